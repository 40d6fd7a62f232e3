// The media import view in Chromium against the real command table, a portal peer
// and DCMTK's storescp: what is uploaded, sent, copied, moved and logged.

import assert from "node:assert/strict";
import { existsSync, mkdirSync, readFileSync, readdirSync, rmSync, statSync, writeFileSync } from "node:fs";
import { basename, dirname, join } from "node:path";
import { after, before, describe, it } from "node:test";
import { eventually, freePort, launchBrowser, makeImages, openTab, removeDir, screenshot, startStoreScp, subfolders, tempDir, withSession } from "./lib.mjs";
import { WebPeer, multipartParts } from "./peers/webPeer.mjs";

const IMPORT_BUTTON = "Datei(en) importieren";

// The commands the page called, without the study card's header reading, which runs
// beside the scan and the import.
// The PACS is asked about each study before a send; those questions are no step of a file.
async function importCalls(harness) {
  return (await harness.calls()).filter(
    (call) => call.command !== "describe_dicom_files" && call.command !== "dicom_find_study",
  );
}
// The file a call of one file's steps names: a copy's source, the first file of a send
// or of a filing (each study of these media holds one file).
function filePathOf(call) {
  return call.args.src ?? call.args.request?.files?.[0] ?? call.args.files?.[0]?.src;
}
// A file name from the medium that looks like markup (it cannot hold a "/").
const MARKUP_NAME = "IM2<b>fett<b>.dcm";
const NO_BACKEND_WARNING = '⚠ Kein Backend konfiguriert — wähle Modus "Lokal speichern" oder "Nur DICOM-Versand".';

describe("media import view", () => {
  let browser;

  before(async () => {
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.close();
  });

  // A medium: two images in a subfolder (one without extension), a text file beside them.
  function makeMedium() {
    const root = tempDir("medium");
    mkdirSync(join(root, "DICOM", "S1"), { recursive: true });
    writeFileSync(join(root, "liesmich.txt"), "Begleittext\n");
    const files = [join(root, "DICOM", "S1", "IM000001"), join(root, "DICOM", "S1", MARKUP_NAME)];
    try {
      makeImages(files.map((path) => ({ path })));
    } catch (error) {
      removeDir(root);
      throw error;
    }
    const bytes = Object.fromEntries(files.map((path) => [basename(path), readFileSync(path)]));
    return { root, files, bytes };
  }

  // The request's body is exactly one form part "file" with the file's name, the
  // DICOM content type and the file's bytes, framed by the boundary the browser chose.
  function assertUploadBody(upload, bytesByName) {
    const boundary = /^multipart\/form-data; boundary=(\S+)$/.exec(upload.headers["content-type"])?.[1];
    assert.ok(boundary, `multipart content type: ${upload.headers["content-type"]}`);
    const name = multipartParts(upload)[0]?.filename;
    assert.ok(bytesByName[name], `a scanned file's name: ${name}`);
    const expected = Buffer.concat([
      Buffer.from(
        `--${boundary}\r\nContent-Disposition: form-data; name="file"; filename="${name}"\r\n` +
          "Content-Type: application/dicom\r\n\r\n",
      ),
      bytesByName[name],
      Buffer.from(`\r\n--${boundary}--\r\n`),
    ]);
    assert.ok(upload.body.equals(expected), `the upload body of ${name}`);
    assert.equal(Number(upload.headers["content-length"]), expected.length);
  }

  const session = (config, body) => withSession(browser, config, body, "💿 CD / USB");

  async function scan(page, path) {
    await page.locator('input[placeholder="Pfad zu CD, USB oder Ordner …"]').fill(path);
    await page.locator("button", { hasText: "Scannen" }).click();
  }

  // The portal refuses one of the two files. A file counts only when both the upload
  // and the C-STORE went through, and its row names the refusal; the send alone
  // decides the filing, since the PACS holds the file.
  it("uploads every file and sends it in mode portal_dicom; a refused upload fails its file", async () => {
    const medium = makeMedium();
    const folders = tempDir("media-pd");
    const [pacsDir, historyDir, errorDir] = subfolders(folders, ["pacs", "history", "error"]);
    const scp = await startStoreScp(pacsDir);
    const portal = await new WebPeer().start();
    portal.route("POST", "/api/import/dicom", (request) =>
      multipartParts(request)[0]?.filename === MARKUP_NAME
        ? { status: 403, body: "Speicher voll" }
        : { status: 201, body: "{}" },
    );
    try {
      const config = {
        importMode: "portal_dicom",
        backendUrl: portal.base,
        backendToken: "PT-7",
        dicomAet: scp.aet,
        dicomHost: "127.0.0.1",
        dicomPort: scp.port,
        historyDir,
        errorDir,
      };
      await session(config, async (page, harness) => {
        assert.equal(await page.locator(".alert-info").count(), 0);
        await harness.queueFolder(medium.root);
        await page.locator("button", { hasText: "Auswählen" }).click();
        const pathField = page.locator('input[placeholder="Pfad zu CD, USB oder Ordner …"]');
        await page.waitForFunction(
          (expected) => document.querySelector("input[type=text]")?.value === expected,
          medium.root,
        );
        assert.equal(await pathField.inputValue(), medium.root);
        await page.locator("button", { hasText: "Scannen" }).click();
        await page.locator("h2", { hasText: "DICOM-Datei(en) gefunden" }).waitFor();
        assert.equal(await page.locator("h2", { hasText: "DICOM-Datei(en)" }).textContent(), "2 DICOM-Datei(en) gefunden");
        const rows = page.locator(".file-item");
        const size = statSync(medium.files[0]).size;
        const shownSize = size < 1024 ? `${size} B` : `${(size / 1024).toFixed(1)} KB`;
        // The scan lists files in the file system's order, whatever that is.
        const shown = await rows.evaluateAll((all) =>
          all.map((row) => {
            const [name, size] = row.querySelectorAll("span");
            return [row.querySelector("input").checked, name.textContent, name.title, size.textContent];
          }),
        );
        assert.deepEqual(
          [...shown].sort(),
          medium.files.map((path) => [true, basename(path), path, shownSize]).sort(),
        );
        assert.equal(await page.locator(".file-item b").count(), 0);
        const mode = await page.locator("p.muted", { hasText: "Modus:" }).textContent();
        assert.equal(mode, "Modus: Portal + DICOM-Versand");

        await page.locator("button", { hasText: `2 ${IMPORT_BUTTON}` }).click();
        await page.locator("h2", { hasText: "Ergebnis" }).waitFor({ timeout: 120_000 });
        assert.equal(await page.locator(".alert-error").textContent(), "1/2 erfolgreich hochgeladen");
        assert.equal(await page.locator(".alert-success").count(), 0);
        const resultRows = await page
          .locator(".card")
          .last()
          .locator(".chip")
          .evaluateAll((chips) => chips.map((chip) => chip.parentElement.textContent));
        assert.deepEqual(
          resultRows.sort(),
          [
            `OKIM000001Abgelegt unter ${join(historyDir, "IM000001")}`,
            `Fehler${MARKUP_NAME}Portal: abgelehnt (HTTP 403)Abgelegt unter ${join(historyDir, MARKUP_NAME)}`,
          ].sort(),
        );
        await screenshot(page, "views-media-done");

        // The portal got each file's bytes as one multipart part.
        const uploads = portal.requestsTo("/api/import/dicom");
        assert.equal(uploads.length, 2);
        uploads.forEach((upload, index) => {
          assert.equal(upload.headers.authorization, "Bearer PT-7");
          const parts = multipartParts(upload);
          assert.equal(parts.length, 1);
          assert.equal(parts[0].name, "file");
          // Uploads follow the scan order.
          assert.equal(parts[0].filename, shown[index][1]);
          assert.equal(parts[0].contentType, "application/dicom");
          assert.deepEqual(parts[0].data, medium.bytes[parts[0].filename]);
        });
        // Both sent, then moved off the medium into the history folder: the refused
        // upload does not send the file the PACS holds to the error folder.
        assert.equal(readdirSync(pacsDir).length, 2);
        assert.deepEqual(readdirSync(historyDir).sort(), ["IM000001", MARKUP_NAME].sort());
        assert.deepEqual(readdirSync(errorDir), []);
        assert.deepEqual(readdirSync(join(medium.root, "DICOM", "S1")), []);
        assert.equal(existsSync(join(medium.root, "liesmich.txt")), true);

        await openTab(page, "📤 DICOM-Versand");
        assert.deepEqual(await page.locator(".card .chip").allTextContents(), ["1 gesendet", "1 gesendet"]);
      });
    } finally {
      await scp.stop();
      await portal.stop();
      removeDir(medium.root);
      removeDir(folders);
    }
  });

  // Every mode with every setting present: the steps each file goes through, in order,
  // as the command table and the portal see them.
  const MODE_STEPS = [
    ["portal", ["upload"]],
    ["local", ["copy_file_to_dir"]],
    ["dicom", ["dicom_send", "journal_settle_files"]],
    ["portal_local", ["copy_file_to_dir", "upload"]],
    ["portal_dicom", ["upload", "dicom_send", "journal_settle_files"]],
  ];

  for (const [mode, steps] of MODE_STEPS) {
    it(`takes every file through its steps one file after the other in mode ${mode}`, async () => {
      const medium = makeMedium();
      const folders = tempDir(`media-${mode}`);
      const [pacsDir, downloads, historyDir, errorDir] = ["pacs", "downloads", "history", "error"].map((name) =>
        join(folders, name),
      );
      mkdirSync(pacsDir);
      const scp = await startStoreScp(pacsDir);
      const portal = await new WebPeer().start();
      const config = {
        importMode: mode,
        downloadDir: downloads,
        backendUrl: portal.base,
        backendToken: "PT-9",
        localAet: "PRAXIS_1",
        dicomAet: scp.aet,
        dicomHost: "127.0.0.1",
        dicomPort: scp.port,
        historyDir,
        errorDir,
      };
      try {
        await session(config, async (page, harness) => {
          const events = [];
          portal.route("POST", "/api/import/dicom", async (request) => {
            // Where the upload falls among the commands the page has called so far.
            events.push({ at: (await importCalls(harness)).length, step: "upload", name: multipartParts(request)[0].filename });
            return { status: 201, body: "{}" };
          });
          await scan(page, medium.root);
          // Clicked as soon as the list shows: the button waits until the study card has
          // read the files, so that the send log names each file's study.
          const importButton = page.locator("button", { hasText: `2 ${IMPORT_BUTTON}` });
          await importButton.waitFor();
          await importButton.click();
          await page.locator("h2", { hasText: "Ergebnis" }).waitFor({ timeout: 120_000 });
          assert.equal(await page.locator(".card .alert-success").textContent(), "2/2 erfolgreich hochgeladen");
          assert.equal(await page.locator(".alert-error").count(), 0);

          const calls = await importCalls(harness);
          const scanAt = calls.findIndex((call) => call.command === "scan_media_for_dicom");
          const order = calls.slice(scanAt + 1).map((call, index) => ({ at: scanAt + 1 + index, call }));
          // Merge the uploads into the command sequence at the place they happened.
          const sequence = [];
          for (const { at, call } of order) {
            for (const upload of events.filter((event) => event.at === at)) sequence.push(["upload", upload.name]);
            sequence.push([call.command, basename(filePathOf(call))]);
          }
          for (const upload of events.filter((event) => event.at >= calls.length)) sequence.push(["upload", upload.name]);
          const names = await page.locator(".file-item span[title]").allTextContents();
          const paths = await page.locator(".file-item span[title]").evaluateAll((all) => all.map((s) => s.title));
          assert.deepEqual(
            sequence,
            names.flatMap((name) => steps.map((step) => [step, name])),
          );

          // Each command's arguments, exactly.
          for (const { call } of order) {
            const path = filePathOf(call);
            assert.ok(paths.includes(path), `${call.command} names a scanned file: ${path}`);
            if (call.command === "copy_file_to_dir") assert.deepEqual(call.args, { src: path, destDir: downloads });
            // Filed through the journal, which knows the file by its id.
            if (call.command === "journal_settle_files") {
              const [file] = call.args.files;
              assert.ok(Number.isInteger(file.fileId), `the file's id: ${file.fileId}`);
              assert.deepEqual(
                { ...call.args, files: [{ ...file, log: undefined }] },
                { files: [{ fileId: file.fileId, state: "sent", error: null, src: path, destDir: historyDir, log: undefined }] },
              );
            }
            if (call.command === "dicom_send") {
              // Each send runs as a job of the import (so that it can be cancelled).
              assert.match(call.args.jobId, /^media-\d+-\d+$/);
              assert.deepEqual(call.args, {
                request: { files: [path], aet: scp.aet, host: "127.0.0.1", port: scp.port, localAet: "PRAXIS_1", associations: 4, nodeWait: true },
                jobId: call.args.jobId,
              });
            }
          }
          for (const upload of portal.requestsTo("/api/import/dicom")) {
            assert.equal(upload.method, "POST");
            assert.equal(upload.url, "/api/import/dicom");
            assert.equal(upload.headers.authorization, "Bearer PT-9");
            assertUploadBody(upload, medium.bytes);
          }

          // What the disk and the node hold afterwards.
          const copies = steps.includes("copy_file_to_dir");
          const sends = steps.includes("dicom_send");
          assert.deepEqual(existsSync(downloads) ? readdirSync(downloads).sort() : [], copies ? names.slice().sort() : []);
          for (const name of copies ? names : []) assert.deepEqual(readFileSync(join(downloads, name)), medium.bytes[name]);
          assert.deepEqual(existsSync(historyDir) ? readdirSync(historyDir).sort() : [], sends ? names.slice().sort() : []);
          assert.equal(existsSync(errorDir), false);
          assert.equal(readdirSync(pacsDir).length, sends ? 2 : 0);
          assert.equal(readdirSync(join(medium.root, "DICOM", "S1")).length, sends ? 0 : 2);
          // Each result row tells where its file went, as the copy or the move reported it.
          const filedIn = sends ? historyDir : copies ? downloads : null;
          const rows = await page.locator(".card").last().locator(".chip").evaluateAll((chips) =>
            chips.map((chip) => [...chip.parentElement.children].slice(1).map((part) => part.textContent)),
          );
          assert.deepEqual(rows, names.map((name) => (filedIn ? [name, `Abgelegt unter ${join(filedIn, name)}`] : [name])));

          // One log entry per send, newest first, each for one file.
          await openTab(page, "📤 DICOM-Versand");
          if (!sends) {
            assert.match(await page.locator(".card").textContent(), /^Noch keine DICOM-Sendeprozesse\./);
            return;
          }
          const cards = await page.locator(".card").evaluateAll((all) =>
            all.map((card) => {
              const [target, time] = card.firstElementChild.querySelectorAll("span");
              const parts = [...card.children];
              const chipsRow = parts.findIndex((part) => part.querySelector(".chip") !== null);
              return [
                target.textContent,
                time.textContent,
                [...card.querySelectorAll(".chip")].map((c) => c.className + "|" + c.textContent),
                parts.slice(chipsRow + 1).map((part) => part.textContent),
                parts.slice(1, chipsRow).map((part) => part.textContent),
              ];
            }),
          );
          assert.equal(cards.length, 2);
          for (const [index, [target, time, chips, rest, above]] of cards.entries()) {
            assert.equal(target, `${scp.aet}@127.0.0.1:${scp.port}`);
            assert.match(time, /^\d{1,2}\.\d{1,2}\.\d{4}, \d{2}:\d{2}:\d{2}$/);
            assert.deepEqual(chips, ["chip chip-ok|1 gesendet"]);
            // The study the file belongs to, as its header names it.
            assert.deepEqual(above, ["Studie: Muster, Max"]);
            // No error lines; where the file was filed (newest first), and its run's report.
            assert.deepEqual(rest, [
              `Abgelegt unter ${join(historyDir, names[names.length - 1 - index])}`,
              "Importprotokoll",
            ]);
          }
        });
      } finally {
        await scp.stop();
        await portal.stop();
        removeDir(medium.root);
        removeDir(folders);
      }
    });
  }

  // A step that fails half-way through a file: that file is marked "Fehler" (or keeps
  // the send's outcome when only the filing fails), its remaining steps are skipped,
  // nothing leaves the medium unless it reached the node, and the next file goes on.
  const HALF_WAY = [
    {
      what: "the file vanished before its upload",
      mode: "portal_dicom",
      spoil: (ctx) => rmSync(ctx.medium.files[0]),
      // The vanished file is neither uploaded nor sent; the other one is both.
      steps: (first) => (first ? [] : ["upload", "dicom_send", "journal_settle_files"]),
      chips: ["Fehler", "OK"],
      logged: 1,
    },
    {
      what: "the portal cannot be reached",
      mode: "portal_dicom",
      config: async (ctx) => ({ backendUrl: `http://127.0.0.1:${await freePort()}`, historyDir: ctx.historyDir }),
      steps: () => [],
      chips: ["Fehler", "Fehler"],
      logged: 0,
    },
    {
      what: "the download folder cannot be created",
      mode: "portal_local",
      config: (ctx) => ({ downloadDir: join(ctx.blocker, "downloads") }),
      steps: () => ["copy_file_to_dir"],
      chips: ["Fehler", "Fehler"],
      logged: 0,
    },
    {
      what: "the portal refuses the copied file",
      mode: "portal_local",
      refuse: true,
      steps: () => ["copy_file_to_dir", "upload"],
      chips: ["Fehler", "Fehler"],
      copied: true,
      logged: 0,
    },
    {
      what: "the history folder cannot be created after the send",
      mode: "dicom",
      config: (ctx) => ({ historyDir: join(ctx.blocker, "history") }),
      steps: () => ["dicom_send", "journal_settle_files"],
      chips: ["OK", "OK"],
      logged: 2,
    },
  ];

  for (const testCase of HALF_WAY) {
    it(`tells which files failed and keeps them when ${testCase.what}`, async () => {
      const medium = makeMedium();
      const folders = tempDir("media-halfway");
      const ctx = {
        medium,
        downloads: join(folders, "downloads"),
        historyDir: join(folders, "history"),
        pacsDir: join(folders, "pacs"),
        // A plain file where a folder would have to be created.
        blocker: join(folders, "blocker"),
      };
      mkdirSync(ctx.pacsDir);
      writeFileSync(ctx.blocker, "");
      const scp = await startStoreScp(ctx.pacsDir);
      const portal = await new WebPeer().start();
      portal.route("POST", "/api/import/dicom", () => ({ status: testCase.refuse ? 401 : 200, body: "" }));
      const config = {
        importMode: testCase.mode,
        downloadDir: ctx.downloads,
        backendUrl: portal.base,
        backendToken: "PT-1",
        dicomAet: scp.aet,
        dicomHost: "127.0.0.1",
        dicomPort: scp.port,
        historyDir: ctx.historyDir,
        ...(await testCase.config?.(ctx)),
      };
      try {
        await session(config, async (page, harness) => {
          await scan(page, medium.root);
          await page.locator("h2", { hasText: "2 DICOM-Datei(en) gefunden" }).waitFor();
          // Put the file that the case spoils first in scan order.
          const shown = await page.locator(".file-item span[title]").evaluateAll((all) => all.map((s) => s.title));
          if (shown[0] !== medium.files[0]) medium.files.reverse();
          testCase.spoil?.(ctx);
          await page.locator("button", { hasText: `2 ${IMPORT_BUTTON}` }).click();
          await page.locator("h2", { hasText: "Ergebnis" }).waitFor({ timeout: 120_000 });

          const ok = testCase.chips.filter((chip) => chip === "OK").length;
          const summary = page.locator(".card").last().locator(".alert");
          assert.equal(await summary.textContent(), `${ok}/2 erfolgreich hochgeladen`);
          assert.equal(await summary.getAttribute("class"), ok === 2 ? "alert alert-success" : "alert alert-error");
          assert.deepEqual(await page.locator(".card").last().locator(".chip").allTextContents(), testCase.chips);
          // No error text beyond the summary: the command's texts are not shown.
          assert.equal(await page.locator(".alert-error").count(), ok === 2 ? 0 : 1);

          const calls = (await harness.calls()).filter((call) => filePathOf(call));
          const uploads = portal.requestsTo("/api/import/dicom").map((r) => multipartParts(r)[0].filename);
          medium.files.forEach((path, index) => {
            const name = basename(path);
            const done = calls
              .filter((call) => filePathOf(call) === path)
              .map((call) => call.command);
            if (uploads.includes(name)) done.splice(done.indexOf("copy_file_to_dir") + 1, 0, "upload");
            assert.deepEqual(done, testCase.steps(index === 0), name);
          });

          // What was not sent stays on the medium; what was copied is in the download folder.
          const sent = readdirSync(ctx.pacsDir).length;
          const left = readdirSync(join(medium.root, "DICOM", "S1"));
          const historyFiled = existsSync(ctx.historyDir) ? readdirSync(ctx.historyDir).length : 0;
          assert.equal(left.length + historyFiled, testCase.spoil ? 1 : 2);
          assert.equal(historyFiled, testCase.logged && config.historyDir === ctx.historyDir ? sent : 0);
          if (testCase.copied) assert.equal(readdirSync(ctx.downloads).length, 2);

          await openTab(page, "📤 DICOM-Versand");
          assert.equal(await page.locator(".card .chip-ok").count(), testCase.logged);
        });
      } finally {
        await scp.stop();
        await portal.stop();
        removeDir(medium.root);
        removeDir(folders);
      }
    });
  }

  // Modes whose activities all lack a setting: the import is refused with the
  // mode's text before anything is touched; the warning shows where the mode wants
  // the portal.
  const NO_PORTAL = "Kein Backend konfiguriert — bitte unter Einstellungen → Portal festlegen.";
  const MODE_LABELS = {
    portal: "Ins Portal laden",
    local: "Lokal speichern",
    portal_local: "Portal + lokal speichern",
    portal_dicom: "Portal + DICOM-Versand",
    dicom: "Nur DICOM-Versand",
    null: "Ins Portal laden",
  };
  const REFUSED = [
    ["portal", { backendUrl: "http://127.0.0.1:9" }, NO_PORTAL, true],
    ["portal_local", { backendToken: "T" }, NO_PORTAL, true],
    ["portal_dicom", { dicomAet: "PACS" }, NO_PORTAL, true],
    [
      "local",
      { backendUrl: "http://127.0.0.1:9", backendToken: "T" },
      "Kein Downloadverzeichnis konfiguriert — bitte unter Einstellungen → Allgemein festlegen.",
      false,
    ],
    [
      "dicom",
      { dicomHost: "127.0.0.1", downloadDir: "/tmp" },
      "Kein DICOM-Knoten konfiguriert — bitte unter Einstellungen → DICOM festlegen.",
      false,
    ],
    [null, { dicomAet: "PACS", dicomHost: "127.0.0.1", downloadDir: "/tmp" }, NO_PORTAL, true],
  ];

  for (const [mode, settings, refusal, warned] of REFUSED) {
    it(`refuses an import in mode ${mode ?? "(not set)"} whose settings are missing`, async () => {
      const medium = makeMedium();
      try {
        await session({ importMode: mode, ...settings }, async (page, harness) => {
          const warnings = await page.locator(".alert-info").allTextContents();
          assert.deepEqual(warnings, warned ? [NO_BACKEND_WARNING] : []);
          await scan(page, medium.root);
          assert.equal(await page.locator("p.muted", { hasText: "Modus:" }).textContent(), `Modus: ${MODE_LABELS[mode]}`);
          await page.locator("button", { hasText: `2 ${IMPORT_BUTTON}` }).click();
          await page.locator(".alert-error").waitFor();
          assert.deepEqual(await page.locator(".alert-error").allTextContents(), [refusal]);
          assert.equal(await page.locator("h2", { hasText: "Ergebnis" }).count(), 0);
          assert.deepEqual(
            (await importCalls(harness)).map((call) => call.command),
            ["get_config", "scan_media_for_dicom"],
          );
          // A new scan clears the refusal; the files stay ticked.
          await page.locator("button", { hasText: "Scannen" }).click();
          await page.locator(`button:has-text("2 ${IMPORT_BUTTON}"):enabled`).waitFor();
          assert.equal(await page.locator(".alert-error").count(), 0);
          assert.equal(readdirSync(join(medium.root, "DICOM", "S1")).length, 2);
        });
      } finally {
        removeDir(medium.root);
      }
    });
  }

  it("copies in mode portal_local without a portal and keeps the warning about it", async () => {
    const medium = makeMedium();
    const downloads = tempDir("media-copy");
    try {
      await session({ importMode: "portal_local", downloadDir: downloads }, async (page) => {
        const warning = NO_BACKEND_WARNING;
        assert.equal(await page.locator(".alert-info").textContent(), warning);
        await scan(page, medium.root);
        // Only the ticked file is taken.
        await page.locator(".file-item", { hasText: MARKUP_NAME }).locator("input").click();
        await page.locator("button", { hasText: `1 ${IMPORT_BUTTON}` }).click();
        await page.locator("h2", { hasText: "Ergebnis" }).waitFor();
        assert.equal(await page.locator(".alert-success").textContent(), "1/1 erfolgreich hochgeladen");
        assert.equal(await page.locator(".alert-info").textContent(), warning);
        assert.deepEqual(readdirSync(downloads), ["IM000001"]);
        assert.deepEqual(readFileSync(join(downloads, "IM000001")), medium.bytes.IM000001);
        // A copy leaves the medium as it was.
        assert.equal(readdirSync(join(medium.root, "DICOM", "S1")).length, 2);

        await page.locator(".file-item", { hasText: "IM000001" }).locator("input").click();
        assert.equal(await page.locator("button", { hasText: IMPORT_BUTTON }).isDisabled(), true);
      });
    } finally {
      removeDir(medium.root);
      removeDir(downloads);
    }
  });

  // A CD names the images of every series folder alike. Files of one import that
  // share a name keep their series folders below the destination, so that none
  // replaces another there; a name that occurs once goes straight into it.
  const SHARED_NAMES = [
    ["copied in mode local", "local", "downloadDir"],
    ["filed in the error folder after a refused send", "dicom", "errorDir"],
  ];

  for (const [what, mode, folderKey] of SHARED_NAMES) {
    it(`keeps every file of a medium whose series folders share names when they are ${what}`, async () => {
      const root = tempDir("medium-shared");
      const folders = tempDir("media-shared");
      const relative = ["DICOM/S1/IM000001", "DICOM/S2/IM000001", "DICOM/S2/IM000002"];
      const pacsDir = join(folders, "pacs");
      mkdirSync(pacsDir);
      const scp = await startStoreScp(pacsDir);
      // A node that cannot store refuses every C-STORE.
      removeDir(pacsDir);
      try {
        for (const dir of ["DICOM/S1", "DICOM/S2"]) mkdirSync(join(root, dir), { recursive: true });
        makeImages(relative.map((name) => ({ path: join(root, name) })));
        const bytes = relative.map((name) => readFileSync(join(root, name)));
        const target = join(folders, "ziel");
        const config = {
          importMode: mode,
          dicomAet: scp.aet,
          dicomHost: "127.0.0.1",
          dicomPort: scp.port,
          [folderKey]: target,
        };
        await session(config, async (page) => {
          await scan(page, root);
          await page.locator("button", { hasText: `3 ${IMPORT_BUTTON}` }).click();
          await page.locator("h2", { hasText: "Ergebnis" }).waitFor({ timeout: 120_000 });
          // Result rows of the same name tell their files apart by the path they show on hover.
          const titles = (card) => card.locator("span[title]").evaluateAll((all) => all.map((span) => span.title));
          assert.deepEqual(await titles(page.locator(".card").last()), await titles(page.locator(".file-list")));
          const filed = { "S1/IM000001": bytes[0], "S2/IM000001": bytes[1], IM000002: bytes[2] };
          assert.deepEqual(readdirSync(target, { recursive: true }).filter((p) => p.includes("IM")).sort(),
            Object.keys(filed).sort());
          for (const [path, content] of Object.entries(filed)) assert.ok(readFileSync(join(target, path)).equals(content), path);
        });
      } finally {
        await scp.stop();
        removeDir(root);
        removeDir(folders);
      }
    });
  }

  it("keeps the list and the ticks for a second import and starts afresh with every scan", async () => {
    const medium = makeMedium();
    const downloads = tempDir("media-again");
    const empty = tempDir("media-empty");
    try {
      await session({ importMode: "local", downloadDir: downloads }, async (page, harness) => {
        // A folder without DICOM files: no list, no message.
        await scan(page, empty);
        await eventually(async () => (await harness.calls()).some((call) => call.command === "scan_media_for_dicom"),
          "the scan");
        await page.locator("button:enabled", { hasText: "Scannen" }).waitFor();
        assert.equal(await page.locator(".file-item").count(), 0);
        assert.equal(await page.locator(".alert").count(), 0);
        assert.deepEqual(await page.locator(".card h2").allTextContents(), ["Verzeichnis scannen"]);

        await scan(page, `${medium.root}/`);
        await page.locator(".file-item").first().locator("input").click();
        const button = page.locator("button", { hasText: IMPORT_BUTTON });
        for (let round = 0; round < 2; round += 1) {
          await button.click();
          await page.locator("h2", { hasText: "Ergebnis" }).waitFor();
          await page.locator("button:enabled", { hasText: IMPORT_BUTTON }).waitFor();
          // Each import shows only its own results.
          assert.equal(await page.locator(".card").last().locator(".alert").textContent(), "1/1 erfolgreich hochgeladen");
          assert.equal(await button.textContent(), `⬆ 1 ${IMPORT_BUTTON}`);
          assert.deepEqual(
            await page.locator(".file-item input").evaluateAll((boxes) => boxes.map((box) => box.checked)),
            [false, true],
          );
        }
        await page.locator("button", { hasText: "Scannen" }).click();
        await page.locator("h2", { hasText: "Ergebnis" }).waitFor({ state: "detached" });
        await page.locator(`button:has-text("⬆ 2 ${IMPORT_BUTTON}")`).waitFor();
        assert.equal(readdirSync(downloads).length, 1);
      });
    } finally {
      removeDir(medium.root);
      removeDir(downloads);
      removeDir(empty);
    }
  });

  // CDs of one vendor name their images alike. The second CD's image takes a free
  // name beside the first one's, and its result row shows that name, not its own.
  it("keeps both images of two media that name them alike and shows where the second went", async () => {
    const media = [tempDir("medium-one"), tempDir("medium-two")];
    const downloads = tempDir("media-alike");
    try {
      for (const [index, root] of media.entries()) {
        mkdirSync(join(root, "DICOM"));
        makeImages([{ path: join(root, "DICOM", "IM000001"), patient: index === 0 ? "Erste^CD" : "Zweite^CD" }]);
      }
      const bytes = media.map((root) => readFileSync(join(root, "DICOM", "IM000001")));
      await session({ importMode: "local", downloadDir: downloads }, async (page) => {
        const shown = [];
        for (const root of media) {
          await scan(page, root);
          // This medium's file is listed, so the previous results are gone.
          await page.locator(`.file-item span[title="${join(root, "DICOM", "IM000001")}"]`).waitFor();
          await page.locator("button", { hasText: `1 ${IMPORT_BUTTON}` }).click();
          const row = page.locator(".card").last().locator("span.muted", { hasText: "Abgelegt unter" });
          await row.waitFor({ timeout: 120_000 });
          shown.push((await row.textContent()).slice("Abgelegt unter ".length));
        }
        assert.equal(shown[0], join(downloads, "IM000001"));
        assert.notEqual(shown[1], shown[0]);
        assert.equal(dirname(shown[1]), downloads);
        assert.deepEqual(readdirSync(downloads).sort(), [basename(shown[0]), basename(shown[1])].sort());
        assert.ok(readFileSync(shown[0]).equals(bytes[0]), "the first CD's image is kept");
        assert.ok(readFileSync(shown[1]).equals(bytes[1]), "the second CD's image is where the page says");
      });
    } finally {
      for (const root of media) removeDir(root);
      removeDir(downloads);
    }
  });

  it("files what the node refused in the error folder and logs the refusal", async () => {
    const medium = makeMedium();
    const folders = tempDir("media-refused");
    const [pacsDir, errorDir] = subfolders(folders, ["pacs", "error"]);
    const scp = await startStoreScp(pacsDir);
    // A node that cannot store answers every C-STORE with a failure status (A700H).
    removeDir(pacsDir);
    try {
      const config = {
        importMode: "dicom",
        dicomAet: scp.aet,
        dicomHost: "127.0.0.1",
        dicomPort: scp.port,
        errorDir,
      };
      await session(config, async (page) => {
        await scan(page, medium.root);
        await page.locator("h2", { hasText: "2 DICOM-Datei(en) gefunden" }).waitFor();
        const imported = await page.locator(".file-item span[title]").allTextContents();
        await page.locator("button", { hasText: `2 ${IMPORT_BUTTON}` }).click();
        await page.locator("h2", { hasText: "Ergebnis" }).waitFor({ timeout: 120_000 });
        assert.equal(await page.locator(".alert-error").textContent(), "0/2 erfolgreich hochgeladen");
        assert.deepEqual(readdirSync(errorDir).sort(), ["IM000001", MARKUP_NAME].sort());
        assert.deepEqual(readdirSync(join(medium.root, "DICOM", "S1")), []);
        await openTab(page, "📤 DICOM-Versand");
        const cards = page.locator(".card");
        assert.equal(await cards.count(), 2);
        // Newest first: the file imported last heads the log.
        const newestFirst = imported.slice().reverse();
        for (const [index, card] of (await cards.all()).entries()) {
          assert.equal(await card.locator("span").first().textContent(), `${scp.aet}@127.0.0.1:${scp.port}`);
          assert.deepEqual(await card.locator(".chip").allTextContents(), ["0 gesendet", "1 fehlgeschlagen"]);
          const errorLines = await card.locator("div[style*='font-size: 11px'] > div").allTextContents();
          assert.equal(errorLines.length, 1);
          assert.match(errorLines[0], /: C-STORE fehlgeschlagen \(Status A700H\)$/);
          assert.ok(errorLines[0].includes(newestFirst[index]), `${errorLines[0]} names ${newestFirst[index]}`);
        }
      });
    } finally {
      await scp.stop();
      removeDir(medium.root);
      removeDir(folders);
    }
  });

  it("waits while the node cannot be reached, and leaves every file where it is when stopped", async () => {
    const medium = makeMedium();
    const errorDir = tempDir("media-err");
    const closedPort = await freePort();
    try {
      const config = {
        importMode: "dicom",
        dicomAet: "NOBODY",
        dicomHost: "127.0.0.1",
        dicomPort: closedPort,
        errorDir,
      };
      await session(config, async (page) => {
        await scan(page, join(medium.root, "fehlt"));
        await page
          .locator(".alert-error", {
            hasText: `Scan fehlgeschlagen: Path does not exist: ${join(medium.root, "fehlt")}`,
          })
          .waitFor();
        await scan(page, medium.root);
        await page.locator("button", { hasText: `2 ${IMPORT_BUTTON}` }).click();
        // A node that is away is waited for, not a failure of the file.
        const waiting = page.locator("[data-node-wait]");
        await waiting.waitFor();
        assert.match(
          await waiting.textContent(),
          new RegExp(`^PACS nicht erreichbar – nächster Versuch um \\d{2}:\\d{2}:\\d{2} \\(Verbindung zu 127\\.0\\.0\\.1:${closedPort} fehlgeschlagen: .+\\)$`),
        );
        await page.locator("button", { hasText: "Abbrechen" }).click();
        await page
          .locator(".alert-info", {
            hasText: "Abgebrochen nach 0 von 2 Datei(en) — die übrigen wurden nicht importiert und bleiben, wo sie sind.",
          })
          .waitFor();
        assert.deepEqual(readdirSync(errorDir), []);
        assert.equal(readdirSync(join(medium.root, "DICOM", "S1")).length, 2);
        await openTab(page, "📤 DICOM-Versand");
        assert.equal(await page.locator(".card .chip").count(), 0);
      });
    } finally {
      removeDir(medium.root);
      removeDir(errorDir);
    }
  });
});
