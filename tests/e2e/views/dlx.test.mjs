// The DLX import wizard in Chromium against the real command table, a DLX server,
// a portal and DCMTK's storescp: what lands in the PACS, the folders, the portal
// and the send log.

import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, symlinkSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { basename, join } from "node:path";
import { after, before, describe, it } from "node:test";
import { eventually, field, freePort, INVOKE, launchBrowser, makeImages, makeZip, openTab, python, removeDir, screenshot, startStoreScp, subfolders, tempDir, withSession } from "./lib.mjs";
import { DlxPeer } from "./peers/dlxPeer.mjs";
import { WebPeer, json } from "./peers/webPeer.mjs";

const MARKUP = '<img src=x onerror="window.__injected=1"><b>Knie</b>';
const QUESTIONS = [
  {
    questionId: "q1",
    question: [
      { language: "en", text: "Date of birth" },
      { language: "de", text: "Geburtsdatum des Patienten" },
    ],
    answerFormat: "DATE",
    questionType: "TEXT",
  },
  { questionId: "q2", question: [{ language: "en", text: "PIN from the letter" }], questionType: "PASSWORD" },
  { questionId: "q3", question: [{ language: "de", text: "<i>Postleitzahl</i>" }], answerFormat: "TEXT" },
];
const UID = { a: "1.2.826.0.1.3680043.10.9.1", b: "1.2.826.0.1.3680043.10.9.2", c: "1.2.826.0.1.3680043.10.9.3" };
const STUDIES = [
  {
    id: "a1",
    studyInstanceUID: UID.a,
    patientsName: "Alpha^Anna",
    date: "20240305",
    modalities: "CT",
    description: "Thorax",
    fileCount: 1,
    mimeType: "application/zip",
  },
  {
    id: "b2",
    studyInstanceUID: UID.b,
    patientsName: "Beta^Bert",
    date: "2024-03-06",
    modalities: "MR",
    description: "",
  },
  {
    id: "c3",
    studyInstanceUID: UID.c,
    patientsName: "Gamma^Gina",
    date: "20240307",
    modalities: "MR",
    description: MARKUP,
    mimeType: "application/dicom",
  },
  { id: "d4", patientsName: "Delta^Dora", date: "20240308", modalities: "DOC", mimeType: "application/pdf" },
];

// The error text a native command gives for these arguments.
function invokeError(command, args) {
  const ran = spawnSync(INVOKE, [command, JSON.stringify(args)], { encoding: "utf8", timeout: 60_000 });
  const answer = JSON.parse(ran.stdout);
  assert.equal(answer.ok, false, ran.stdout);
  return answer.error;
}

// What unpacking these container bytes fails with.
function extractionError(bytes) {
  const dir = mkdtempSync(join(tmpdir(), "views-extract-"));
  try {
    writeFileSync(join(dir, "c.zip"), bytes);
    return invokeError("extract_dicom_zip", { zipPath: join(dir, "c.zip"), outputDir: join(dir, "out") });
  } finally {
    removeDir(dir);
  }
}

// A ZIP container of one small stored entry whose central directory claims 1 PiB for
// it (in a Zip64 field): the extraction refuses it for lack of free space before it
// writes anything.
function claimingAPebibyte() {
  const out = python(`
import struct, sys, zlib
data, name = b"DICM" * 8, b"IM1"
crc = zlib.crc32(data)
local = struct.pack("<IHHHHHIIIHH", 0x04034B50, 45, 0, 0, 0, 0x21, crc, len(data), len(data), len(name), 0) + name + data
extra = struct.pack("<HHQ", 1, 8, 1 << 50)
central = struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 45, 45, 0, 0, 0, 0x21, crc, len(data), 0xFFFFFFFF,
                      len(name), len(extra), 0, 0, 0, 0, 0) + name + extra
end = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, 1, 1, len(central), len(local), 0)
sys.stdout.write((local + central + end).hex())
`);
  return Buffer.from(out.trim(), "hex");
}

// A certificate for 127.0.0.1 that no trust store knows; the program trusts it
// only through SSL_CERT_FILE.
function selfSignedCertificate(parent) {
  const dir = mkdtempSync(join(parent, "tls-"));
  const [certFile, keyFile] = [join(dir, "cert.pem"), join(dir, "key.pem")];
  const made = spawnSync(
    "openssl",
    [
      ...["req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=127.0.0.1"],
      ...["-addext", "subjectAltName=IP:127.0.0.1", "-keyout", keyFile, "-out", certFile],
    ],
    { encoding: "utf8", timeout: 60_000 },
  );
  if (made.status !== 0) throw new Error(`openssl failed: ${made.stderr}`);
  return { certFile, cert: readFileSync(certFile), key: readFileSync(keyFile) };
}

describe("DLX import wizard", () => {
  let browser;
  let data;
  let withDicom;
  let withoutDicom;
  let otherDicom;
  let oversized;

  before(async () => {
    browser = await launchBrowser();
    data = tempDir("dlx-data");
    const images = [join(data, "IM1"), join(data, "IM2")];
    makeImages(images.map((path) => ({ path, patient: "Alpha^Anna", studyUid: UID.a })));
    makeZip(join(data, "a.zip"), [
      ["DICOM/IM1", images[0]],
      ["DICOM/IM2", images[1]],
    ]);
    writeFileSync(join(data, "readme.txt"), "Nur ein Begleitschreiben.\n");
    makeZip(join(data, "b.zip"), [["readme.txt", join(data, "readme.txt")]]);
    withDicom = readFileSync(join(data, "a.zip"));
    withoutDicom = readFileSync(join(data, "b.zip"));
    const other = join(data, "IM3");
    makeImages([{ path: other, patient: "Gamma^Gina", studyUid: UID.c }]);
    makeZip(join(data, "c.zip"), [["IM3", other]]);
    otherDicom = readFileSync(join(data, "c.zip"));
    oversized = claimingAPebibyte();
  });

  after(async () => {
    await browser?.close();
    removeDir(data);
  });

  const session = (config, body) => withSession(browser, config, body);

  async function connect(page, link) {
    await page.getByLabel("DLX-URL").fill(link);
    await page.locator("button", { hasText: "Verbinden" }).click();
  }

  it("imports in mode dicom after the questions: sends, files, logs and sums up every study", async () => {
    const dlx = await new DlxPeer().start({
      questions: QUESTIONS,
      // After the questions a line break after the token does no harm.
      tokenBody: '"JWT-1"\r\n',
      studies: STUDIES,
      containers: { a1: withDicom, b2: withoutDicom, c3: 401 },
    });
    const folders = tempDir("dlx-dicom");
    const [pacsDir, tmpDir, historyDir, errorDir] = subfolders(folders, ["pacs", "tmp", "history", "error"]);
    const scp = await startStoreScp(pacsDir);
    try {
      const config = {
        importMode: "dicom",
        dicomAet: scp.aet,
        dicomHost: "127.0.0.1",
        dicomPort: scp.port,
        localAet: "DEDERU_TEST",
        tmpDir,
        historyDir,
        errorDir,
      };
      await session(config, async (page) => {
        assert.equal(
          await page.locator(".alert-info").textContent(),
          "⚠ Kein Backend konfiguriert — DLX-Download möglich, Upload ins Portal erfordert Backend-Einstellungen.",
        );
        await connect(page, `  ${dlx.linkUrl}  `);
        await page.locator("h2", { hasText: "Sicherheitsfragen" }).waitFor();
        const labels = await page.locator(".field label").allTextContents();
        assert.deepEqual(labels, ["Geburtsdatum des Patienten", "PIN from the letter", "<i>Postleitzahl</i>"]);
        assert.equal(await page.locator(".field i").count(), 0);
        const inputs = page.locator(".field input");
        assert.deepEqual(
          await inputs.evaluateAll((all) => all.map((input) => [input.type, input.required])),
          [
            ["date", true],
            ["password", true],
            ["text", true],
          ],
        );
        await inputs.nth(0).fill("1980-04-01");
        await inputs.nth(1).fill("1234");
        await inputs.nth(2).fill(" 12345 ");
        await page.locator("button", { hasText: "Verifizieren" }).click();

        await page.locator("h2", { hasText: "Studien auswählen" }).waitFor();
        assert.deepEqual(dlx.tokenRequests().map((request) => request.body), [
          '{"tfaAnswer":[{"questionId":"q1","answer":"19800401"},{"questionId":"q2","answer":"1234"},' +
            '{"questionId":"q3","answer":" 12345 "}]}',
        ]);
        assert.equal(dlx.tokenRequests()[0].headers["content-type"], "application/json");
        assert.equal(dlx.requestsTo("/dlx/v1/list")[0].headers.authorization, "Bearer JWT-1");
        assert.equal(await page.locator("p.muted", { hasText: "verfügbar" }).textContent(), "4 Studie(n) verfügbar");

        const rows = page.locator(".study-row");
        assert.deepEqual(await rows.evaluateAll((all) => all.map((row) => row.innerText.split("\n"))), [
          ["Alpha, Anna", "05.03.2024 · CT · Thorax · 1 Serie(n)"],
          ["Beta, Bert", `2024-03-06 · MR · ${UID.b}`],
          ["Gamma, Gina", `07.03.2024 · MR · ${MARKUP}`],
          [
            "Delta, Dora",
            "08.03.2024 · DOC · ",
            "Nicht importierbar (application/pdf) – nur DICOM-Daten können importiert werden.",
          ].map((line) => line.trimEnd()),
        ]);
        // Markup from the server stays text.
        assert.equal(await page.locator(".study-row b, .study-row img").count(), 0);
        assert.deepEqual(
          await rows.locator("input").evaluateAll((all) => all.map((box) => [box.checked, box.disabled])),
          [
            [true, false],
            [true, false],
            [true, false],
            [false, true],
          ],
        );
        assert.equal(await page.locator("p.muted", { hasText: "Modus:" }).textContent(), "Modus: Nur DICOM-Versand");
        await page.locator("button", { hasText: "3 Studie(n) importieren" }).click();

        const done = page.locator("button", { hasText: "Weiteren Import starten" });
        await done.waitFor({ timeout: 120_000 });
        assert.deepEqual(await page.locator(".card .alert").evaluateAll((all) => all.map((alert) => alert.innerText)), [
          "✔ 1 von 3 Studie(n) heruntergeladen bzw. gesendet.",
          `Beta, Bert · 2024-03-06 · MR · ${UID.b}: keine DICOM-Dateien im ZIP-Container\n` +
            `Gamma, Gina · 07.03.2024 · MR · ${MARKUP}: HTTP 401: Anmeldung beim Quellportal abgelaufen oder ungültig`,
        ]);
        assert.equal(await page.evaluate(() => window.__injected), undefined);

        // What landed where.
        assert.equal(readdirSync(pacsDir).length, 2);
        assert.deepEqual(readdirSync(historyDir), [`dlx-${UID.a}.zip`]);
        assert.deepEqual(readdirSync(errorDir), [`dlx-${UID.b}.zip`]);
        // The unpacked files went after each send; the containers were filed.
        assert.deepEqual(readdirSync(join(tmpDir, "dlx-tmp")), []);
        assert.deepEqual(dlx.downloads(), ["/dlx/v1/download/a1", "/dlx/v1/download/b2", "/dlx/v1/download/c3"]);

        await openTab(page, "📤 DICOM-Versand");
        // The log shows the page's entries at once and the journal's, which know what can
        // be sent again, a moment later.
        await page.locator(".card button", { hasText: "Erneut senden" }).first().waitFor();
        const cards = page.locator(".card");
        assert.equal(await cards.count(), 3);
        const target = `${scp.aet}@127.0.0.1:${scp.port}`;
        // Newest first: the refused download has an entry too, with its study and the
        // server's text, and nothing to send again.
        assert.deepEqual(await cards.nth(0).locator(".chip").allTextContents(), ["0 gesendet", "1 fehlgeschlagen"]);
        assert.match(await cards.nth(0).innerText(), /HTTP 401: Anmeldung beim Quellportal abgelaufen oder ungültig/);
        assert.equal(await cards.nth(0).locator("button", { hasText: "Erneut senden" }).count(), 0);
        assert.match(await cards.nth(1).innerText(), new RegExp(`^${target.replaceAll(".", "\\.")}`));
        assert.deepEqual(await cards.nth(1).locator(".chip").allTextContents(), ["0 gesendet", "1 fehlgeschlagen"]);
        assert.match(await cards.nth(1).innerText(), /Keine DICOM-Dateien im ZIP-Container gefunden/);
        // The failed study can be sent again from its entry, and its run's report opened.
        assert.match(
          await cards.nth(1).innerText(),
          new RegExp(`Abgelegt unter ${join(errorDir, `dlx-${UID.b}.zip`)}\nErneut senden\\s*Importprotokoll$`),
        );
        assert.deepEqual(await cards.nth(2).locator(".chip").allTextContents(), ["2 gesendet"]);
        await screenshot(page, "views-sendlog-after-dlx");
      });
    } finally {
      await scp.stop();
      await dlx.stop();
      removeDir(folders);
    }
  });

  it("keeps the typed answers when the token is refused and tells expired from wrong", async () => {
    const dlx = await new DlxPeer().start({
      questions: QUESTIONS.slice(1, 2),
      tokenReplies: [403, 401, 200],
      studies: [],
    });
    try {
      await session({}, async (page) => {
        await connect(page, dlx.linkUrl);
        await page.locator("h2", { hasText: "Sicherheitsfragen" }).waitFor();
        const answer = page.locator(".field input");
        await answer.fill("9876");
        const verify = page.locator("button", { hasText: "Verifizieren" });
        await verify.click();
        await page
          .locator(".alert-error", {
            hasText:
              "Die Angaben sind korrekt, aber der Zugangslink ist abgelaufen. Bitte wenden Sie sich an die einsendende Einrichtung.",
          })
          .waitFor();
        assert.equal(await answer.inputValue(), "9876");
        await verify.click();
        await page
          .locator(".alert-error", { hasText: "Authentifizierung fehlgeschlagen. Bitte prüfen Sie Ihre Angaben." })
          .waitFor();
        assert.equal(await answer.inputValue(), "9876");
        await verify.click();
        await page.locator("p.muted", { hasText: "Keine Studien vorhanden" }).waitFor();
        assert.equal(await page.locator(".alert-error").count(), 0);
        assert.equal(await page.locator("button", { hasText: "Studie(n) importieren" }).isDisabled(), true);
        await page.locator("button", { hasText: "Zurück" }).click();
        assert.equal(await field(page, "DLX-URL").locator("input").inputValue(), "");
      });
    } finally {
      await dlx.stop();
    }
  });

  it("saves every study in mode portal_local and reports the portal job answered 500", async () => {
    const dlx = await new DlxPeer().start({
      viaApiInfo: true,
      studies: STUDIES.slice(0, 3).map((study) => ({ ...study, mimeType: "application/zip" })),
      containers: { a1: withDicom, b2: withoutDicom, c3: withDicom },
    });
    const portal = await new WebPeer().start();
    portal.route("POST", "/api/import/dlx/jobs", () => ({ status: 500, body: "kaputt" }));
    const downloads = tempDir("dlx-local");
    try {
      const config = {
        importMode: "portal_local",
        backendUrl: portal.base,
        backendToken: "PORTAL-TOKEN",
        downloadDir: downloads,
      };
      await session(config, async (page) => {
        await connect(page, dlx.linkUrl);
        await page.locator("h2", { hasText: "Studien auswählen" }).waitFor();
        // No questions: one token request with an empty answer list.
        assert.deepEqual(dlx.tokenRequests().map((request) => request.body), ['{"tfaAnswer":[]}']);
        await page.locator("button", { hasText: "3 Studie(n) importieren" }).click();
        await page.locator("button", { hasText: "Weiteren Import starten" }).waitFor({ timeout: 120_000 });
        assert.deepEqual(await page.locator(".card .alert").allTextContents(), [
          "✔ 3 von 3 Studie(n) heruntergeladen bzw. gesendet.",
          "Import ins Portal konnte nicht gestartet werden: HTTP 500",
        ]);
        assert.deepEqual(readdirSync(downloads).sort(), [`dlx-${UID.a}.zip`, `dlx-${UID.b}.zip`, `dlx-${UID.c}.zip`]);
        assert.deepEqual(readFileSync(join(downloads, `dlx-${UID.a}.zip`)), withDicom);
        assert.equal(existsSync(join(downloads, "dlx-tmp")), false);

        const [job] = portal.requestsTo("/api/import/dlx/jobs");
        assert.equal(job.headers.authorization, "Bearer PORTAL-TOKEN");
        assert.equal(job.headers["content-type"], "application/json");
        assert.deepEqual(JSON.parse(job.body.toString("utf8")), {
          baseUrl: dlx.apiBase,
          jwt: "JWT-1",
          studies: [
            { id: "a1", label: "Alpha, Anna · 05.03.2024 · CT · Thorax" },
            { id: "b2", label: `Beta, Bert · 2024-03-06 · MR · ${UID.b}` },
            { id: "c3", label: `Gamma, Gina · 07.03.2024 · MR · ${MARKUP}` },
          ],
        });
        await screenshot(page, "views-dlx-done");
      });
    } finally {
      await dlx.stop();
      await portal.stop();
      removeDir(downloads);
    }
  });

  it("in mode portal only starts the portal job, in selection order, and downloads nothing", async () => {
    const dlx = await new DlxPeer().start({ studies: STUDIES, containers: { a1: withDicom, b2: withDicom } });
    const portal = await new WebPeer().start();
    portal.route("POST", "/api/import/dlx/jobs", () => ({ status: 202 }));
    try {
      await session({ backendUrl: portal.base, backendToken: "PT" }, async (page, harness) => {
        await connect(page, dlx.linkUrl);
        await page.locator("h2", { hasText: "Studien auswählen" }).waitFor();
        const boxes = page.locator(".study-row input");
        // Untick the first and tick it again: it moves to the end of the selection.
        await boxes.nth(0).click();
        await boxes.nth(2).click();
        await boxes.nth(0).click();
        assert.equal(await page.locator("p.muted", { hasText: "Modus:" }).textContent(), "Modus: Ins Portal laden");
        await screenshot(page, "views-dlx-select");
        await page.locator("button", { hasText: "2 Studie(n) importieren" }).click();
        await page.locator("button", { hasText: "Weiteren Import starten" }).waitFor();
        assert.deepEqual(await page.locator(".card .alert").allTextContents(), [
          "✔ Import ins Portal gestartet — das Portal lädt die Studien selbst herunter. Den Fortschritt sehen Sie im Portal unter „Upload“.",
        ]);
        const [job] = portal.requestsTo("/api/import/dlx/jobs");
        assert.deepEqual(JSON.parse(job.body.toString("utf8")).studies.map((study) => study.id), ["b2", "a1"]);
        assert.deepEqual(dlx.downloads(), []);
        const commands = (await harness.calls()).map((call) => call.command);
        assert.equal(commands.includes("dlx_download_to_file"), false);

        await page.locator("button", { hasText: "Weiteren Import starten" }).click();
        await page.locator("h2", { hasText: "DLX-Link eingeben" }).waitFor();
        assert.equal(await page.locator(".alert").count(), 0);
      });
    } finally {
      await dlx.stop();
      await portal.stop();
    }
  });

  it("finishes an import after its tab was left: the send still lands in the PACS and the log", async () => {
    const dlx = await new DlxPeer().start({ studies: STUDIES.slice(0, 1), containers: { a1: withDicom } });
    // The download waits until the test has left the tab.
    let release;
    const released = new Promise((resolve) => (release = resolve));
    const serveContainer = dlx.routes.get("GET /dlx/v1/download/a1");
    dlx.route("GET", "/dlx/v1/download/a1", async (request) => {
      await released;
      return serveContainer(request);
    });
    const folders = tempDir("dlx-leave");
    const pacsDir = join(folders, "pacs");
    mkdirSync(pacsDir);
    const scp = await startStoreScp(pacsDir);
    try {
      const config = {
        importMode: "dicom",
        dicomAet: scp.aet,
        dicomHost: "127.0.0.1",
        dicomPort: scp.port,
        tmpDir: folders,
      };
      await session(config, async (page) => {
        await connect(page, dlx.linkUrl);
        await page.locator("button", { hasText: "1 Studie(n) importieren" }).click();
        await page.locator(".card", { hasText: "Importiere … 0/1" }).waitFor();
        await eventually(() => dlx.requestsTo("/dlx/v1/download/a1").length === 1, "the download to start");
        await openTab(page, "📤 DICOM-Versand");
        release();
        await page.locator(".card .chip", { hasText: "2 gesendet" }).waitFor({ timeout: 120_000 });
        assert.equal(readdirSync(pacsDir).length, 2);
        await openTab(page, "🔗 DLX-Import");
        assert.equal(await page.locator("h2").textContent(), "DLX-Link eingeben");
      });
    } finally {
      release();
      await scp.stop();
      await dlx.stop();
      removeDir(folders);
    }
  });

  // One import per mode, with every setting filled in so that the mode alone decides:
  // the native commands in order, the requests at the DLX server and the portal (one
  // peer, so their order shows), the folders, the summary and the send log.
  const PORTAL_STARTED =
    "✔ Import ins Portal gestartet — das Portal lädt die Studien selbst herunter. Den Fortschritt sehen Sie im Portal unter „Upload“.";
  const MODE_RUNS = [
    { mode: "portal", portal: true, save: false, send: false },
    { mode: "local", portal: false, save: true, send: false },
    { mode: "portal_local", portal: true, save: true, send: false },
    { mode: "dicom", portal: false, save: false, send: true },
    { mode: "portal_dicom", portal: true, save: false, send: true },
  ];

  for (const run of MODE_RUNS) {
    it(`runs an import in mode ${run.mode} step by step in the order of its activities`, async () => {
      const studies = [STUDIES[2], STUDIES[0]].map((study) => ({ ...study, mimeType: "application/zip" }));
      const dlx = await new DlxPeer().start({ studies, containers: { a1: withDicom, c3: otherDicom } });
      dlx.route("POST", "/api/import/dlx/jobs", () => ({ status: 201, body: "{}" }));
      const folders = tempDir(`dlx-${run.mode}`);
      const [pacsDir, downloadDir, tmpDir, historyDir, errorDir] = subfolders(folders, [
        "pacs",
        "dl",
        "tmp",
        "history",
        "error",
      ]);
      const scp = await startStoreScp(pacsDir);
      try {
        const config = {
          backendUrl: dlx.base,
          backendToken: "PT",
          downloadDir,
          importMode: run.mode,
          dicomAet: scp.aet,
          dicomHost: "127.0.0.1",
          dicomPort: scp.port,
          tmpDir,
          historyDir,
          errorDir,
        };
        await session(config, async (page, harness) => {
          await connect(page, dlx.linkUrl);
          await page.locator("h2", { hasText: "Studien auswählen" }).waitFor();
          const before = (await harness.calls()).length;
          const journalBefore = dlx.journal().length;
          // Untick c3 and tick it again: a1 is handled first.
          await page.locator(".study-row input").nth(0).click();
          await page.locator(".study-row input").nth(0).click();
          await page.locator("button", { hasText: "2 Studie(n) importieren" }).click();
          await page.locator("button", { hasText: "Weiteren Import starten" }).waitFor({ timeout: 120_000 });

          const summary = [];
          if (run.portal) summary.push(PORTAL_STARTED);
          if (run.save || run.send) summary.push("✔ 2 von 2 Studie(n) heruntergeladen bzw. gesendet.");
          assert.deepEqual(await page.locator(".card .alert").allTextContents(), summary);

          const work = join(tmpDir, "dlx-tmp");
          const expected = run.send ? [["prepare_work_dir", { parentDir: tmpDir }]] : [];
          // Download, unpacking and send run as jobs of the import, named in call order.
          let jobs = 0;
          const job = () => `dlx-1-${++jobs}`;
          const order = [
            ["a1", UID.a],
            ["c3", UID.c],
          ];
          // When sending, each study's container goes into a folder of its own run and study
          // in the work folder (a fresh journal numbers both from 1), each emptied before the
          // first download.
          const folderOf = (id) => (run.send ? join(work, `run-1..study-${id === "a1" ? 1 : 2}`) : downloadDir);
          if (run.send) expected.push(...["a1", "c3"].map((id) => ["remove_dir_tree", { dir: folderOf(id) }]));
          const download = (id, uid) => [
            [
              "dlx_download_to_file",
              {
                url: `${dlx.apiBase}/download/${id}`,
                headers: { Authorization: "Bearer JWT-1" },
                outputDir: folderOf(id),
                filename: `dlx-${uid}.zip`,
                jobId: job(),
              },
            ],
          ];
          for (const [index, [id, uid]] of order.entries()) {
            if (!run.save && !run.send) break;
            const container = join(folderOf(id), `dlx-${uid}.zip`);
            // When sending, a later study's container is asked for beside the send before it.
            if (!run.send || index === 0) expected.push(...download(id, uid));
            if (!run.send) continue;
            // What an interrupted run may have left there goes before unpacking.
            expected.push(["remove_dir_tree", { dir: join(work, id) }]);
            expected.push(["extract_dicom_zip", { zipPath: container, outputDir: join(work, id), jobId: job() }]);
            expected.push([
              "dicom_send",
              { aet: scp.aet, host: "127.0.0.1", port: scp.port, localAet: null, associations: 4, nodeWait: true, jobId: job() },
            ]);
            if (index + 1 < order.length) expected.push(...download(...order[index + 1]));
            expected.push(["remove_dir_tree", { dir: join(work, id) }]);
            // Filed through the journal: a fresh journal numbers the run's studies from 1.
            expected.push([
              "journal_move_to_dir",
              { src: container, destDir: historyDir, studyId: id === "a1" ? 1 : 2, fileId: null },
            ]);
            // The filed container leaves its folder empty.
            expected.push(["remove_dir_tree", { dir: folderOf(id) }]);
          }
          let extractedTo = null;
          const calls = (await harness.calls()).slice(before).map(({ command, args }) => {
            if (command === "extract_dicom_zip") extractedTo = args.outputDir;
            if (command !== "dicom_send") return [command, args];
            const { files, ...node } = args.request;
            // The files unpacked from this study's container just before.
            assert.ok(files.length > 0 && files.every((file) => file.startsWith(`${extractedTo}/`)), files.join());
            return [command, { ...node, jobId: args.jobId }];
          });
          assert.deepEqual(calls, expected);

          const http = dlx.journal().slice(journalBefore).map((entry) => entry.request);
          assert.deepEqual(http, [
            ...(run.portal ? ["POST /api/import/dlx/jobs"] : []),
            ...(run.save || run.send ? ["GET /dlx/v1/download/a1", "GET /dlx/v1/download/c3"] : []),
          ]);
          if (run.portal) {
            const [job] = dlx.requestsTo("/api/import/dlx/jobs");
            assert.equal(job.headers.authorization, "Bearer PT");
            assert.equal(job.headers["content-type"], "application/json");
            assert.equal(
              job.body.toString("utf8"),
              JSON.stringify({
                baseUrl: dlx.apiBase,
                jwt: "JWT-1",
                studies: [
                  { id: "a1", label: "Alpha, Anna · 05.03.2024 · CT · Thorax" },
                  { id: "c3", label: `Gamma, Gina · 07.03.2024 · MR · ${MARKUP}` },
                ],
              }),
            );
          }

          const containers = [`dlx-${UID.a}.zip`, `dlx-${UID.c}.zip`];
          assert.deepEqual(readdirSync(downloadDir).sort(), run.save ? containers : []);
          assert.deepEqual(readdirSync(historyDir).sort(), run.send ? containers : []);
          assert.deepEqual(readdirSync(tmpDir), run.send ? ["dlx-tmp"] : []);
          if (run.send) assert.deepEqual(readdirSync(work), []);
          assert.equal(readdirSync(pacsDir).length, run.send ? 3 : 0);
          assert.deepEqual(readdirSync(errorDir), []);

          await openTab(page, "📤 DICOM-Versand");
          const target = `${scp.aet}@127.0.0.1:${scp.port}`;
          // The button to the run's report, at the foot of each card, is no line of the entry.
          const entries = await page.locator(".card").evaluateAll((cards) =>
            cards.map((card) => card.innerText.split("\n").filter((line) => line !== "" && line !== "Importprotokoll")),
          );
          const stamp = /^\d{1,2}\.\d{1,2}\.\d{4}, \d{2}:\d{2}:\d{2}$/;
          if (run.send) {
            // Newest first: c3 (one image), then a1 (two images), each with where it was filed.
            assert.deepEqual(
              entries.map((lines) => [lines[0], lines.slice(2)]),
              [
                [target, ["1 gesendet", `Abgelegt unter ${join(historyDir, containers[1])}`]],
                [target, ["2 gesendet", `Abgelegt unter ${join(historyDir, containers[0])}`]],
              ],
            );
            assert.ok(entries.every((lines) => stamp.test(lines[1])), JSON.stringify(entries));
          } else {
            assert.deepEqual(entries, [
              [
                'Noch keine DICOM-Sendeprozesse. Starte einen Import mit dem Modus "Nur DICOM-Versand" oder "Portal + DICOM-Versand".',
              ],
            ]);
          }
        });
      } finally {
        await scp.stop();
        await dlx.stop();
        removeDir(folders);
      }
    });
  }

  // A study whose handling fails half-way in mode dicom: what the user is told (an
  // error line, a send-log entry, or both for a container that cannot be unpacked),
  // where the container is left, and the next study still handled. The failure texts
  // are the commands' own, asked of them.
  const A1 = "Alpha, Anna · 05.03.2024 · CT · Thorax";
  const C3 = `Gamma, Gina · 07.03.2024 · MR · ${MARKUP}`;
  const NOT_A_ZIP = Buffer.from("kein ZIP-Container\n");
  // A container that cannot be unpacked failed: one study of two in the summary, its
  // own line, and its send-log entry with the container in the error folder.
  const unpackingFailed = (line, logged) => (node, folders) => ({
    summary: ["✔ 1 von 2 Studie(n) heruntergeladen bzw. gesendet.", `${A1}: ${line}`],
    // Newest first: the second study, then the first.
    log: [
      ["1 gesendet", `Abgelegt unter ${join(folders.history, `dlx-${UID.c}.zip`)}`],
      [
        "0 gesendet",
        "1 fehlgeschlagen",
        logged ?? line,
        `Abgelegt unter ${join(folders.error, `dlx-${UID.a}.zip`)}`,
        "Erneut senden",
      ],
    ],
  });
  const HALF_WAY = [
    {
      name: "a container that is not a ZIP",
      container: () => NOT_A_ZIP,
      told: (node, folders) => unpackingFailed(extractionError(NOT_A_ZIP))(node, folders),
      left: "error",
    },
    {
      name: "a container whose content would not fit beside the free space",
      container: () => oversized,
      told: (node, folders) => {
        const refusal = extractionError(oversized);
        assert.match(refusal, /^ZIP-Container nicht entpackt: sein Inhalt braucht 1\.0 PB, im Zielordner sind nur /);
        return unpackingFailed(refusal)(node, folders);
      },
      left: "error",
    },
    {
      name: "a container that holds no DICOM file",
      container: () => withoutDicom,
      told: unpackingFailed("keine DICOM-Dateien im ZIP-Container", "Keine DICOM-Dateien im ZIP-Container gefunden"),
      left: "error",
    },
    // A PACS node that is down is no failure of the study any more: the study waits for it
    // (journal.test.mjs follows that from the waiting line to the resumed run).
    {
      name: "a history folder that cannot take the container",
      historyIsFile: true,
      container: () => withDicom,
      told: () => ({
        summary: ["✔ 2 von 2 Studie(n) heruntergeladen bzw. gesendet."],
        log: [["1 gesendet"], ["2 gesendet"]],
      }),
      left: "work",
    },
  ];

  for (const failure of HALF_WAY) {
    it(`tells the user about ${failure.name}, loses no container and goes on with the next study`, async () => {
      const studies = [STUDIES[0], STUDIES[2]].map((study) => ({ ...study, mimeType: "application/zip" }));
      const dlx = await new DlxPeer().start({ studies, containers: { a1: failure.container(), c3: otherDicom } });
      const folders = tempDir("dlx-halfway");
      const [pacsDir, tmpDir, errorDir] = subfolders(folders, ["pacs", "tmp", "error"]);
      const historyDir = join(folders, "history");
      if (failure.historyIsFile) writeFileSync(historyDir, "");
      else mkdirSync(historyDir);
      const scp = await startStoreScp(pacsDir);
      const port = scp.port;
      const node = { aet: scp.aet, host: "127.0.0.1", port };
      try {
        const told = failure.told(node, { history: historyDir, error: errorDir });
        const config = { importMode: "dicom", dicomAet: scp.aet, dicomHost: "127.0.0.1", dicomPort: port };
        await session({ ...config, tmpDir, historyDir, errorDir }, async (page) => {
          await connect(page, dlx.linkUrl);
          await page.locator("button", { hasText: "2 Studie(n) importieren" }).click();
          await page.locator("button", { hasText: "Weiteren Import starten" }).waitFor({ timeout: 120_000 });
          assert.deepEqual(
            await page.locator(".card .alert").evaluateAll((all) => all.map((alert) => alert.innerText)),
            told.summary,
          );

          const container = `dlx-${UID.a}.zip`;
          // A container left in the work folder lies in the folder of its run and study.
          const own = join(tmpDir, "dlx-tmp", "run-1..study-1");
          const folder = { work: own, error: errorDir }[failure.left];
          assert.deepEqual(readFileSync(join(folder, container)), failure.container());
          assert.deepEqual(readdirSync(errorDir), failure.left === "error" ? [container] : []);
          // Whatever happened, no unpacked files stay behind: only containers that could not
          // be filed (here both studies'), each in its own folder.
          const work = readdirSync(join(tmpDir, "dlx-tmp"), { recursive: true, withFileTypes: true });
          const second = join(tmpDir, "dlx-tmp", "run-1..study-2");
          assert.deepEqual(
            work.map((entry) => join(entry.parentPath, entry.name)).sort(),
            failure.left === "work" ? [own, join(own, container), second, join(second, `dlx-${UID.c}.zip`)].sort() : [],
          );

          await openTab(page, "📤 DICOM-Versand");
          // A failed study's resend is offered once the journal's entries replace the page's.
          if (told.log.some((lines) => lines.includes("Erneut senden"))) {
            await page.locator(".card button", { hasText: "Erneut senden" }).first().waitFor();
          }
          const log = await page.locator(".card:has(.chip)").evaluateAll((cards) =>
            cards.map((card) =>
              card.innerText
                .split("\n")
                .filter((line) => line !== "" && line !== "Importprotokoll")
                .slice(2),
            ),
          );
          assert.deepEqual(log, told.log);
        });
      } finally {
        await scp.stop();
        await dlx.stop();
        removeDir(folders);
      }
    });
  }

  // A study of which the node stores only some images: storescp files each study in a
  // folder of its own, and a file planted where one study's folder would go makes it
  // refuse that study's image. The container never goes to the history folder, whose
  // clean-up would delete it; it lands in the error folder, or stays in the work folder
  // when there is none, and the study has its own line in the summary.
  const BLOCKED_UID = "1.2.826.0.1.3680043.10.9.99";
  for (const withErrorFolder of [true, false]) {
    it(`files a partly sent study ${withErrorFolder ? "in the error folder" : "nowhere without an error folder"} and tells the user`, async () => {
      const images = [join(data, "part-IM1"), join(data, "part-IM2")];
      makeImages([
        { path: images[0], patient: "Alpha^Anna", studyUid: UID.a },
        { path: images[1], patient: "Alpha^Anna", studyUid: BLOCKED_UID },
      ]);
      const partly = join(data, "partly.zip");
      makeZip(partly, [
        ["DICOM/IM1", images[0]],
        ["DICOM/IM2", images[1]],
      ]);
      const studies = [STUDIES[0], STUDIES[2]].map((study) => ({ ...study, mimeType: "application/zip" }));
      const dlx = await new DlxPeer().start({ studies, containers: { a1: readFileSync(partly), c3: otherDicom } });
      const folders = tempDir("dlx-partly");
      const [pacsDir, tmpDir, historyDir, errorDir] = subfolders(folders, ["pacs", "tmp", "history", "error"]);
      writeFileSync(join(pacsDir, `p_${BLOCKED_UID}`), "");
      const scp = await startStoreScp(pacsDir, "STORESCP", ["-su", "p"]);
      try {
        const config = {
          importMode: "dicom",
          dicomAet: scp.aet,
          dicomHost: "127.0.0.1",
          dicomPort: scp.port,
          tmpDir,
          historyDir,
          ...(withErrorFolder ? { errorDir } : {}),
        };
        await session(config, async (page) => {
          await connect(page, dlx.linkUrl);
          await page.locator("button", { hasText: "2 Studie(n) importieren" }).click();
          await page.locator("button", { hasText: "Weiteren Import starten" }).waitFor({ timeout: 120_000 });
          assert.deepEqual(await page.locator(".card .alert").allTextContents(), [
            "✔ 1 von 2 Studie(n) heruntergeladen bzw. gesendet.",
            `${A1}: 1 von 2 Datei(en) nicht gesendet`,
          ]);

          const container = `dlx-${UID.a}.zip`;
          const work = join(tmpDir, "dlx-tmp");
          const filed = withErrorFolder ? join(errorDir, container) : join(work, "run-1..study-1", container);
          assert.deepEqual(readFileSync(filed), readFileSync(partly));
          assert.deepEqual(readdirSync(historyDir), [`dlx-${UID.c}.zip`]);
          assert.deepEqual(readdirSync(errorDir), withErrorFolder ? [container] : []);
          // The unpacked files of both studies are gone; only an unfiled container stays.
          assert.deepEqual(readdirSync(work), withErrorFolder ? [] : ["run-1..study-1"]);
          assert.equal(readdirSync(join(pacsDir, `p_${UID.a}`)).length, 1);

          // The send log keeps the send's own result.
          await openTab(page, "📤 DICOM-Versand");
          // The failed study is offered again once the journal's entries are read; its
          // button comes a moment after the entry and is not part of the send's result.
          if (withErrorFolder) await page.locator(".card button", { hasText: "Erneut senden" }).first().waitFor();
          const log = await page.locator(".card:has(.chip)").evaluateAll((cards) =>
            cards.map((card) =>
              card.innerText
                .split("\n")
                .filter((line) => line !== "" && line !== "Importprotokoll" && line !== "Erneut senden")
                .slice(2),
            ),
          );
          assert.equal(log.length, 2);
          assert.deepEqual(log[0], ["1 gesendet", `Abgelegt unter ${join(historyDir, `dlx-${UID.c}.zip`)}`]);
          assert.deepEqual(log[1].slice(0, 2), ["1 gesendet", "1 fehlgeschlagen"]);
          assert.match(log[1][2], /\/DICOM\/IM2: C-STORE fehlgeschlagen \(Status A700H\)$/);
          assert.deepEqual(log[1].slice(3), withErrorFolder ? [`Abgelegt unter ${filed}`] : []);
        });
      } finally {
        await scp.stop();
        await dlx.stop();
        removeDir(folders);
      }
    });
  }

  // One container holding two media, CD1/DICOMDIR and CD2/DICOMDIR, of two patients,
  // an image added to CD1 after its DICOMDIR was written and one that no DICOMDIR
  // names at all: every image reaches the node, named files first, and only then
  // does the container go to the history folder.
  it("sends every image of a container with two DICOMDIRs and unnamed files, then files it as sent", async () => {
    const media = join(data, "two-media");
    const made = JSON.parse(
      python(
        `
import json, subprocess, sys
from pathlib import Path
from support.dicom_data import make_image
root = Path(sys.argv[1])
def image(name, patient, study, number):
    path = root / name
    path.parent.mkdir(parents=True, exist_ok=True)
    return {"name": name, "uid": make_image(path, patient_name=patient, study_uid=study, instance_number=number,
                                            seed=number)}
cd1 = [image(f"CD1/DICOM/IM00000{n}", "Alpha^Anna", sys.argv[2], n) for n in (1, 2)]
cd2 = [image("CD2/DICOM/IM000001", "Beta^Bert", sys.argv[3], 1)]
for cd in ("CD1", "CD2"):
    subprocess.run(["dcmmkdir", "--recurse", "--invent", "+D", "DICOMDIR", "DICOM"], cwd=root / cd, check=True,
                   capture_output=True)
unnamed = [image("CD1/DICOM/IM000003", "Alpha^Anna", sys.argv[2], 3), image("EXTRA/IM000009", "Beta^Bert", sys.argv[3], 9)]
print(json.dumps({"cd1": cd1, "cd2": cd2, "unnamed": unnamed}))
`,
        [media, UID.a, UID.b],
      ),
    );
    const entries = [...made.cd1, ...made.cd2, ...made.unnamed].map(({ name }) => [name, join(media, name)]);
    entries.push(["CD1/DICOMDIR", join(media, "CD1", "DICOMDIR")], ["CD2/DICOMDIR", join(media, "CD2", "DICOMDIR")]);
    makeZip(join(data, "two-media.zip"), entries);
    const container = readFileSync(join(data, "two-media.zip"));
    const study = { ...STUDIES[0], mimeType: "application/zip" };
    const dlx = await new DlxPeer().start({ studies: [study], containers: { a1: container } });
    const folders = tempDir("dlx-two-media");
    const [pacsDir, tmpDir, historyDir, errorDir] = subfolders(folders, ["pacs", "tmp", "history", "error"]);
    const scp = await startStoreScp(pacsDir);
    try {
      const config = {
        importMode: "dicom",
        dicomAet: scp.aet,
        dicomHost: "127.0.0.1",
        dicomPort: scp.port,
        tmpDir,
        historyDir,
        errorDir,
      };
      await session(config, async (page, harness) => {
        await connect(page, dlx.linkUrl);
        await page.locator("button", { hasText: "1 Studie(n) importieren" }).click();
        await page.locator("button", { hasText: "Weiteren Import starten" }).waitFor({ timeout: 120_000 });
        assert.deepEqual(await page.locator(".card .alert").allTextContents(), [
          "✔ 1 von 1 Studie(n) heruntergeladen bzw. gesendet.",
        ]);

        // The send got every image once: CD1's named ones, CD2's, then the unnamed ones.
        const sends = (await harness.calls()).filter((call) => call.command === "dicom_send");
        assert.equal(sends.length, 1);
        const unpacked = join(tmpDir, "dlx-tmp", "a1") + "/";
        const sent = sends[0].args.request.files.map((path) => (path.startsWith(unpacked) ? path.slice(unpacked.length) : path));
        const names = (group) => group.map(({ name }) => name).sort();
        assert.deepEqual(sent.slice(0, 2).sort(), names(made.cd1));
        assert.deepEqual(sent.slice(2, 3), names(made.cd2));
        assert.deepEqual(sent.slice(3).sort(), names(made.unnamed));

        // Both patients' studies are in the PACS, every image of them.
        const stored = readdirSync(pacsDir).map((name) => name.replace(/^[A-Z]+\./, ""));
        const uids = [...made.cd1, ...made.cd2, ...made.unnamed].map(({ uid }) => uid);
        assert.deepEqual(stored.sort(), uids.sort());
        assert.deepEqual(readdirSync(historyDir), [`dlx-${UID.a}.zip`]);
        assert.deepEqual(readFileSync(join(historyDir, `dlx-${UID.a}.zip`)), container);
        assert.deepEqual(readdirSync(errorDir), []);

        await openTab(page, "📤 DICOM-Versand");
        assert.deepEqual(await page.locator(".card .chip").allTextContents(), ["5 gesendet"]);
      });
    } finally {
      await scp.stop();
      await dlx.stop();
      removeDir(folders);
    }
  });

  // Two studies whose containers take one name (the same study UID, delivered twice):
  // the second is filed beside the first, and the send log names where each went.
  it("keeps both of two same-named containers in the history folder and logs where each went", async () => {
    const one = join(data, "one.zip");
    makeZip(one, [["DICOM/IM1", join(data, "IM1")]]);
    const twice = [
      { ...STUDIES[0], mimeType: "application/zip" },
      { ...STUDIES[0], id: "a9", mimeType: "application/zip" },
    ];
    const dlx = await new DlxPeer().start({ studies: twice, containers: { a1: withDicom, a9: readFileSync(one) } });
    const folders = tempDir("dlx-alike");
    const [pacsDir, tmpDir, historyDir] = subfolders(folders, ["pacs", "tmp", "history"]);
    const scp = await startStoreScp(pacsDir);
    try {
      const config = { importMode: "dicom", dicomAet: scp.aet, dicomHost: "127.0.0.1", dicomPort: scp.port, tmpDir, historyDir };
      await session(config, async (page) => {
        await connect(page, dlx.linkUrl);
        await page.locator("button", { hasText: "2 Studie(n) importieren" }).click();
        await page.locator("button", { hasText: "Weiteren Import starten" }).waitFor({ timeout: 120_000 });
        assert.deepEqual(await page.locator(".card .alert").allTextContents(), [
          "✔ 2 von 2 Studie(n) heruntergeladen bzw. gesendet.",
        ]);
        await openTab(page, "📤 DICOM-Versand");
        const filed = await page.locator(".card .muted", { hasText: "Abgelegt unter" }).allTextContents();
        // Newest first: the second study, then the first.
        const [second, first] = filed.map((line) => line.slice("Abgelegt unter ".length));
        assert.equal(first, join(historyDir, `dlx-${UID.a}.zip`));
        assert.notEqual(second, first);
        assert.deepEqual(readdirSync(historyDir).sort(), [basename(first), basename(second)].sort());
        assert.deepEqual(readFileSync(first), withDicom);
        assert.deepEqual(readFileSync(second), readFileSync(one));
      });
    } finally {
      await scp.stop();
      await dlx.stop();
      removeDir(folders);
    }
  });

  it("sends nothing and tells each study why when the work folder is not safe to use", async () => {
    const studies = [STUDIES[0], STUDIES[2]].map((study) => ({ ...study, mimeType: "application/zip" }));
    const dlx = await new DlxPeer().start({ studies, containers: { a1: withDicom, c3: otherDicom } });
    const folders = tempDir("dlx-planted");
    const [pacsDir, tmpDir, elsewhere] = subfolders(folders, ["pacs", "tmp", "elsewhere"]);
    // Another user planted the work folder as a link to a folder of their choice.
    symlinkSync(elsewhere, join(tmpDir, "dlx-tmp"));
    const refused = invokeError("prepare_work_dir", { parentDir: tmpDir });
    const scp = await startStoreScp(pacsDir);
    try {
      const config = { importMode: "dicom", dicomAet: scp.aet, dicomHost: "127.0.0.1", dicomPort: scp.port, tmpDir };
      await session(config, async (page, harness) => {
        await connect(page, dlx.linkUrl);
        await page.locator("button", { hasText: "2 Studie(n) importieren" }).click();
        await page.locator("button", { hasText: "Weiteren Import starten" }).waitFor({ timeout: 120_000 });
        assert.deepEqual(
          await page.locator(".card .alert").evaluateAll((all) => all.map((alert) => alert.innerText)),
          [`${A1}: ${refused}\n${C3}: ${refused}`],
        );
        assert.match(refused, /symbolischer Verweis/);
        assert.deepEqual(dlx.downloads(), []);
        assert.deepEqual(readdirSync(elsewhere), []);
        assert.deepEqual(readdirSync(pacsDir), []);
        const commands = (await harness.calls()).map((call) => call.command);
        assert.deepEqual(commands.slice(commands.indexOf("prepare_work_dir")), ["prepare_work_dir"]);
        // Each study's failure is in the send log, with nothing to send again.
        await openTab(page, "📤 DICOM-Versand");
        const cards = page.locator(".card:has(.chip)");
        await cards.nth(1).waitFor();
        assert.equal(await cards.count(), 2);
        for (const card of await cards.all()) {
          assert.deepEqual(await card.locator(".chip").allTextContents(), ["0 gesendet", "1 fehlgeschlagen"]);
          assert.ok((await card.innerText()).includes(refused));
          assert.equal(await card.locator("button", { hasText: "Erneut senden" }).count(), 0);
        }
      });
    } finally {
      await scp.stop();
      await dlx.stop();
      removeDir(folders);
    }
  });

  // What the DLX server sees of the exchange up to the list: each request's method and
  // address, the names of its headers and its body, in arrival order.
  const LINK = { request: "GET", headers: ["accept", "host", "x-dicom-link-exchange"], body: "" };
  const HOP = { request: "GET", headers: ["accept", "host", "referer", "x-dicom-link-exchange"], body: "" };
  const TOKEN = {
    request: "POST",
    headers: ["accept", "content-length", "content-type", "host"],
    body: '{"tfaAnswer":[]}',
  };
  const LIST = { request: "GET", headers: ["accept", "authorization", "host"], body: "" };
  const at = (kind, path) => ({ ...kind, request: `${kind.request} ${path}` });
  const LINK_FORMS = [
    {
      name: "a link that redirects to its token address",
      options: {},
      journal: [
        at(LINK, "/share/TOK1"),
        at(HOP, "/dlx/v1/token/TOK1"),
        at(TOKEN, "/dlx/v1/tokentfa/TOK1"),
        at(LIST, "/dlx/v1/list"),
      ],
    },
    {
      name: "a redirect to a token address with a trailing slash",
      options: { tokenPath: "/dlx/v1/token/TOK1/" },
      journal: [
        at(LINK, "/share/TOK1"),
        at(HOP, "/dlx/v1/token/TOK1/"),
        at(TOKEN, "/dlx/v1/tokentfa/TOK1"),
        at(LIST, "/dlx/v1/list"),
      ],
    },
    {
      name: "a token address in capitals under a longer path",
      options: { apiPrefix: "/x/dlx/v2/token/y/DLX/V2", tokenPath: "/x/dlx/v2/token/y/DLX/V2/TOKEN/TOK1" },
      journal: [
        at(LINK, "/share/TOK1"),
        at(HOP, "/x/dlx/v2/token/y/DLX/V2/TOKEN/TOK1"),
        at(TOKEN, "/x/dlx/v2/token/y/DLX/V2/tokentfa/TOK1"),
        at(LIST, "/x/dlx/v2/token/y/DLX/V2/list"),
      ],
    },
    {
      name: "the token address typed as the link",
      options: { linkPath: "/dlx/v1/token/TOK1" },
      journal: [at(LINK, "/dlx/v1/token/TOK1"), at(TOKEN, "/dlx/v1/tokentfa/TOK1"), at(LIST, "/dlx/v1/list")],
    },
    {
      name: "a link whose answer names the API base",
      options: { viaApiInfo: true, linkPath: "/s/TOK1/" },
      journal: [at(LINK, "/s/TOK1/"), at(TOKEN, "/dlx/v1/tokentfa/TOK1"), at(LIST, "/dlx/v1/list")],
    },
    {
      name: "an https link whose answer names its API base on http",
      tls: true,
      options: { viaApiInfo: true, apiBasePath: (peer) => `http://127.0.0.1:${peer.port}/dlx/v1` },
      journal: [at(LINK, "/share/TOK1"), at(TOKEN, "/dlx/v1/tokentfa/TOK1"), at(LIST, "/dlx/v1/list")],
    },
  ];

  for (const form of LINK_FORMS) {
    it(`reaches the study list through ${form.name}, with exactly the requests of the exchange`, async () => {
      const tls = form.tls ? selfSignedCertificate(data) : null;
      const dlx = await new DlxPeer({ tls }).start({ ...form.options, studies: STUDIES.slice(0, 1) });
      const trusted = process.env.SSL_CERT_FILE;
      if (tls) process.env.SSL_CERT_FILE = tls.certFile;
      try {
        await session({}, async (page, harness) => {
          await connect(page, dlx.linkUrl);
          await page.locator("h2", { hasText: "Studien auswählen" }).waitFor();
          assert.deepEqual(dlx.journal(), form.journal);
          const apiBase = `${dlx.base}${dlx.options.apiPrefix}`;
          const fetches = (await harness.calls()).filter((call) => call.command === "dlx_fetch");
          assert.deepEqual(
            fetches.map((call) => call.args.request),
            [
              { url: dlx.linkUrl, headers: { "X-DICOM-LINK-EXCHANGE": "1" } },
              {
                url: `${apiBase}/tokentfa/TOK1`,
                headers: { "Content-Type": "application/json" },
                method: "POST",
                body: '{"tfaAnswer":[]}',
              },
              { url: `${apiBase}/list`, headers: { Authorization: "Bearer JWT-1" } },
            ],
          );
          assert.equal(dlx.requestsTo(`${dlx.options.apiPrefix}/list`)[0].headers.authorization, "Bearer JWT-1");
        });
      } finally {
        if (trusted === undefined) delete process.env.SSL_CERT_FILE;
        else process.env.SSL_CERT_FILE = trusted;
        await dlx.stop();
      }
    });
  }

  it("shows the spinner in a disabled button while a request runs, and going back drops its answer", async () => {
    const dlx = await new DlxPeer().start({ questions: QUESTIONS.slice(1, 2), studies: STUDIES });
    // Holds the answers of a route until the test releases them.
    const gates = [];
    const hold = (method, path) => {
      const answer = dlx.routes.get(`${method} ${path}`);
      dlx.route(method, path, async (request) => {
        await new Promise((release) => gates.push(release));
        return answer(request);
      });
    };
    const releaseAll = () => gates.splice(0).forEach((release) => release());
    hold("GET", "/dlx/v1/token/TOK1");
    hold("POST", "/dlx/v1/tokentfa/TOK1");
    try {
      await session({}, async (page) => {
        const state = (button) =>
          button.evaluate((b) => ({
            text: b.textContent,
            // Unavailable while it works, but not disabled, so that it keeps the focus.
            disabled: b.disabled || b.getAttribute("aria-disabled") === "true",
            spinner: b.querySelector(".spinner") !== null,
          }));
        const connectButton = page.locator("button[type=submit]");
        assert.deepEqual(await state(connectButton), { text: "🔗 Verbinden", disabled: false, spinner: false });
        await connect(page, dlx.linkUrl);
        await eventually(() => gates.length === 1, "the link request to arrive");
        assert.deepEqual(await state(connectButton), { text: " Verbinden", disabled: true, spinner: true });
        releaseAll();

        await page.locator("h2", { hasText: "Sicherheitsfragen" }).waitFor();
        await page.locator(".field input").fill("1234");
        const verifyButton = page.locator("button[type=submit]");
        assert.deepEqual(await state(verifyButton), { text: "✔ Verifizieren", disabled: false, spinner: false });
        await verifyButton.click();
        await eventually(() => gates.length === 1, "the token request to arrive");
        assert.deepEqual(await state(verifyButton), { text: " Verifizieren", disabled: true, spinner: true });
        const back = page.locator("button", { hasText: "Zurück" });
        assert.equal(await back.isDisabled(), false);
        await back.click();
        await page.locator("h2", { hasText: "DLX-Link eingeben" }).waitFor();
        assert.equal(await field(page, "DLX-URL").locator("input").inputValue(), "");
        releaseAll();
        // The answer that arrives after going back changes nothing: no list is asked for.
        await page.locator("button[type=submit]:not([aria-disabled=true])").waitFor();
        assert.equal(await page.locator("h2").textContent(), "DLX-Link eingeben");
        assert.equal(await page.locator(".alert-error").count(), 0);
        assert.equal(dlx.requestsTo("/dlx/v1/list").length, 0);

        // Connecting again starts from the beginning.
        await connect(page, dlx.linkUrl);
        await eventually(() => gates.length === 1, "the second link request to arrive");
        releaseAll();
        // Until the questions show, the only field is still the link's.
        await page.locator("h2", { hasText: "Sicherheitsfragen" }).waitFor();
        await page.locator(".field input").fill("1234");
        await page.locator("button[type=submit]").click();
        await eventually(() => gates.length === 1, "the second token request to arrive");
        releaseAll();
        await page.locator("h2", { hasText: "Studien auswählen" }).waitFor();
        const importButton = page.locator("button", { hasText: "Studie(n) importieren" });
        const ready = { text: "⬇ 3 Studie(n) importieren", disabled: false, spinner: false };
        assert.deepEqual(await state(importButton), ready);
        for (const index of [0, 1, 2]) await page.locator(".study-row input").nth(index).click();
        assert.deepEqual(await state(importButton), { ...ready, text: "⬇ 0 Studie(n) importieren", disabled: true });
      });
    } finally {
      releaseAll();
      await dlx.stop();
    }
  });

  // Failures while connecting and verifying: the text the user reads and the step
  // that stays, with the typed answers kept. `parseError` stands for the browser's
  // own message for a body that is not JSON.
  const LINK_STEP = "DLX-Link eingeben";
  const QUESTION_STEP = "Sicherheitsfragen";
  const LIST_FAILED =
    "Anmeldung erfolgreich, aber die Liste der verfügbaren Daten konnte nicht abgerufen werden: ";
  const NOT_JSON = { status: 200, body: "kaputt", headers: { "Content-Type": "application/json" } };
  const REFUSALS = [
    {
      name: "a token request answered 500",
      options: { tokenReplies: [500] },
      text: "Server nicht erreichbar: DLX error 500",
    },
    // Without questions even 403 is no expired link: it is the connection that failed.
    {
      name: "a token request answered 403",
      options: { tokenReplies: [403] },
      text: "Server nicht erreichbar: DLX error 403",
    },
    {
      name: "a list answered 401",
      options: { listReply: json(401, {}) },
      text: "Server nicht erreichbar: DLX error 401",
    },
    {
      name: "a list that is not JSON",
      options: { listReply: NOT_JSON },
      text: (parseError) => `Server nicht erreichbar: ${parseError}`,
    },
    {
      name: "a list answered 500 after the questions",
      options: { questions: QUESTIONS.slice(1, 2), listReply: json(500, {}) },
      text: `${LIST_FAILED}DLX error 500`,
    },
    {
      name: "a list that is not JSON after the questions",
      options: { questions: QUESTIONS.slice(1, 2), listReply: NOT_JSON },
      text: (parseError) => `${LIST_FAILED}${parseError}`,
    },
    { name: "a link server that cannot be reached", unreachable: true },
  ];

  for (const refusal of REFUSALS) {
    it(`tells the user about ${refusal.name} and stays where the answer is needed`, async () => {
      const dlx = refusal.unreachable ? null : await new DlxPeer().start({ studies: STUDIES, ...refusal.options });
      const link = dlx ? dlx.linkUrl : `http://127.0.0.1:${await freePort()}/share/TOK1`;
      const asks = Boolean(refusal.options?.questions);
      try {
        await session({}, async (page, harness) => {
          await connect(page, link);
          if (asks) {
            await page.locator("h2", { hasText: QUESTION_STEP }).waitFor();
            await page.locator(".field input").fill("9876");
            await page.locator("button", { hasText: "Verifizieren" }).click();
          }
          const alert = page.locator(".alert-error");
          await alert.waitFor();
          const parseError = await page.evaluate(() => {
            try {
              JSON.parse("kaputt");
            } catch (error) {
              return error.message;
            }
          });
          let expected = typeof refusal.text === "function" ? refusal.text(parseError) : refusal.text;
          if (refusal.unreachable) {
            // The fetch proxy's own text, passed on unchanged.
            const [call] = (await harness.calls()).filter((c) => c.command === "dlx_fetch");
            assert.equal(call.args.request.url, link);
            expected = new RegExp(
              `^Server nicht erreichbar: error sending request for url \\(${link.replaceAll(".", "\\.")}\\): \\S`,
            );
            assert.match(await alert.textContent(), expected);
          } else {
            assert.equal(await alert.textContent(), expected);
          }
          assert.equal(await page.locator("h2").textContent(), asks ? QUESTION_STEP : LINK_STEP);
          if (asks) assert.equal(await page.locator(".field input").inputValue(), "9876");
          else assert.equal(await field(page, "DLX-URL").locator("input").inputValue(), link);
          const button = page.locator("button[type=submit]");
          assert.equal(await button.isDisabled(), false);
          assert.equal(await button.locator(".spinner").count(), 0);
        });
      } finally {
        await dlx?.stop();
      }
    });
  }

  it("stays at the link with a clear text when the link leads to no DLX endpoint or nowhere", async () => {
    const web = await new WebPeer().start();
    web.route("GET", "/nothing", () => ({
      status: 200,
      body: "<html>Hallo</html>",
      headers: { "Content-Type": "text/html" },
    }));
    web.route("GET", "/gone", () => ({ status: 404, body: "weg" }));
    try {
      await session({}, async (page, harness) => {
        // The browser's own check refuses what is no absolute address; nothing is requested.
        for (const typed of ["", "dlx.example/dlx/v1/token/ABCDE"]) {
          await connect(page, typed);
          assert.equal(await page.getByLabel("DLX-URL").evaluate((input) => input.validity.valid), false);
        }
        assert.deepEqual((await harness.calls()).map((call) => call.command), ["get_config"]);
        await connect(page, `${web.base}/nothing`);
        await page
          .locator(".alert-error", {
            hasText: "Kein DLX-Endpunkt gefunden. Der Server hat nicht auf einen DLX-Token-Endpunkt weitergeleitet.",
          })
          .waitFor();
        assert.equal(web.requestsTo("/nothing")[0].headers["x-dicom-link-exchange"], "1");
        await connect(page, `${web.base}/gone`);
        await page.locator(".alert-error", { hasText: "Server nicht erreichbar: DLX error 404" }).waitFor();
        assert.equal(await page.locator("h2").textContent(), "DLX-Link eingeben");
      });
    } finally {
      await web.stop();
    }
  });
});
