// Imports that survive a closed window or a node that is away, in Chromium against the
// real command table and its import journal, a DLX server and DCMTK's storescp: the
// resume card, "Verwerfen", the waiting line, and sending again from the send log.
// Closing the window is a reload of the page: the harness, and with it the journal in
// the test's settings folder, stays, as the journal stays on disk between two starts.

import assert from "node:assert/strict";
import { existsSync, mkdirSync, readFileSync, readdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import {
  storeScpOn,
  freePort,
  eventually,
  launchBrowser,
  makeImages,
  makeZip,
  openTab,
  removeDir,
  screenshot,
  startStoreScp,
  subfolders,
  tempDir,
  withSession,
  WAIT_MS,
} from "./lib.mjs";
import { DlxPeer } from "./peers/dlxPeer.mjs";

const UID = ["1.2.826.0.1.3680043.10.19.1", "1.2.826.0.1.3680043.10.19.2", "1.2.826.0.1.3680043.10.19.3"];
const STUDIES = UID.map((uid, index) => ({
  id: `s${index + 1}`,
  studyInstanceUID: uid,
  patientsName: `Patient^${"ABC"[index]}`,
  date: "20261201",
  modalities: "CT",
  description: `Studie ${index + 1}`,
  mimeType: "application/zip",
}));
const RESUME_LINE = /^Unterbrochener Import vom \d{1,2}\.\d{1,2}\.\d{4}, \d{2}:\d{2}:\d{2}: (\d+) von (\d+) erledigt$/;
const WAITING_LINE = /^PACS nicht erreichbar – nächster Versuch um \d{2}:\d{2}:\d{2} \(Verbindung zu 127\.0\.0\.1:\d+ .+\)$/;

// storescp on a port chosen before it runs, so that settings can name a node that is
// not there yet.

// Reloads the page as a new start of the program would show it, with the pauses before
// each retry shortened (or stretched) for the test.
async function restart(page, retryDelaysMs) {
  await page.addInitScript((delays) => {
    window.__dederuRetryDelaysMs = delays;
  }, retryDelaysMs);
  await page.reload();
  await page.locator(".tabs").waitFor();
}

function nodeConfig(port, folders) {
  return { importMode: "dicom", dicomAet: "STORESCP", dicomHost: "127.0.0.1", dicomPort: port, ...folders };
}

// The send log's cards, newest first: target line and chips, error lines and buttons.
async function logCards(page) {
  await openTab(page, "📤 DICOM-Versand");
  const cards = page.locator(".card:has(.chip)");
  await cards.first().waitFor();
  return cards;
}

describe("import journal in the page", () => {
  let browser;
  let data;
  let containers;

  before(async () => {
    browser = await launchBrowser();
    data = tempDir("journal-data");
    containers = {};
    for (const [index, study] of STUDIES.entries()) {
      const image = join(data, `IM${index + 1}`);
      makeImages([{ path: image, patient: `Patient^${"ABC"[index]}`, studyUid: study.studyInstanceUID }]);
      makeZip(join(data, `${study.id}.zip`), [[`DICOM/IM${index + 1}`, image]]);
      containers[study.id] = readFileSync(join(data, `${study.id}.zip`));
    }
  });

  after(async () => {
    await browser?.close();
    removeDir(data);
  });

  async function importDlx(page, dlx, count) {
    await page.getByLabel("DLX-URL").fill(dlx.linkUrl);
    await page.locator("button", { hasText: "Verbinden" }).click();
    await page.locator("h2", { hasText: "Studien auswählen" }).waitFor();
    await page.locator("button", { hasText: `${count} Studie(n) importieren` }).click();
  }

  it("waits for a node that is away while the containers keep coming, and goes on after the window was closed", async () => {
    const dlx = await new DlxPeer().start({ studies: STUDIES, containers });
    const folders = tempDir("journal-resume");
    const [pacsDir, tmpDir, historyDir, errorDir] = subfolders(folders, ["pacs", "tmp", "history", "error"]);
    const port = await freePort();
    let scp = null;
    try {
      await withSession(browser, nodeConfig(port, { tmpDir, historyDir, errorDir }), async (page, harness) => {
        // No retry before the window closes.
        await restart(page, [600_000]);
        await importDlx(page, dlx, 3);
        const waiting = page.locator("[data-node-wait]");
        await waiting.waitFor();
        assert.match(await waiting.textContent(), WAITING_LINE);
        // While the first study waits, the other two containers are fetched, and the
        // journal knows them complete.
        await eventually(async () => {
          const calls = await harness.calls({ journal: true });
          return calls.filter((call) => call.command === "journal_set_study" && call.args.state === "downloaded").length === 3;
        }, "the containers fetched ahead");
        assert.equal(dlx.downloads().length, 3);
        await page.locator("[data-node-wait]").waitFor();
        await screenshot(page, "journal-waiting-line");

        // The window closes while the study waits; the next start offers the run.
        await restart(page, [300]);
        const card = page.locator("[data-resume-card]");
        await card.waitFor();
        assert.match(await card.locator("p").textContent(), RESUME_LINE);
        assert.deepEqual(RESUME_LINE.exec(await card.locator("p").textContent()).slice(1), ["0", "3"]);
        await screenshot(page, "journal-resume-card");
        await openTab(page, "💿 CD / USB");
        await page.locator("[data-resume-card]", { hasText: "0 von 3 erledigt" }).waitFor();
        await openTab(page, "🔗 DLX-Import");

        scp = await storeScpOn(port, pacsDir);
        await page.locator("[data-resume-card] button", { hasText: "Fortsetzen" }).click();
        await page
          .locator("[data-resume-card] .alert-success", { hasText: "✔ 3 von 3 Studie(n) heruntergeladen bzw. gesendet." })
          .waitFor({ timeout: 120_000 });
        // Complete containers were not fetched again.
        assert.equal(dlx.downloads().length, 3);
        assert.equal(readdirSync(pacsDir).length, 3);
        assert.deepEqual(readdirSync(historyDir).sort(), UID.map((uid) => `dlx-${uid}.zip`).sort());
        assert.deepEqual(readdirSync(errorDir), []);
        assert.deepEqual(readdirSync(join(tmpDir, "dlx-tmp")), []);

        const cards = await logCards(page);
        assert.equal(await cards.count(), 3);
        for (const card of await cards.all()) {
          assert.deepEqual(await card.locator(".chip").allTextContents(), ["1 gesendet"]);
        }
        // Done: the next start offers nothing.
        await restart(page, [300]);
        await page.locator("h2", { hasText: "DLX-Link eingeben" }).waitFor();
        assert.equal(await page.locator("[data-resume-card]").count(), 0);
      });
    } finally {
      await scp?.stop();
      await dlx.stop();
      removeDir(folders);
    }
  });

  // Two images of a medium, waiting for a node that never comes.
  async function interruptedMediaRun(page, medium) {
    await restart(page, [600_000]);
    await openTab(page, "💿 CD / USB");
    await page.locator('input[placeholder="Pfad zu CD, USB oder Ordner …"]').fill(medium);
    await page.locator("button", { hasText: "Scannen" }).click();
    await page.locator("button", { hasText: "2 Datei(en) importieren" }).click();
    await page.locator("[data-node-wait]").waitFor();
    await restart(page, [300]);
    await openTab(page, "💿 CD / USB");
    const card = page.locator("[data-resume-card]");
    await card.waitFor();
    assert.deepEqual(RESUME_LINE.exec(await card.locator("p").textContent()).slice(1), ["0", "2"]);
    return card;
  }

  it("discards an unfinished media run into the error folder, logs it as discarded and sends it again from the log", async () => {
    const folders = tempDir("journal-discard");
    const [medium, pacsDir, historyDir, errorDir] = subfolders(folders, ["medium", "pacs", "history", "error"]);
    const names = ["IM000001", "IM000002"];
    makeImages(names.map((name) => ({ path: join(medium, name) })));
    const port = await freePort();
    let scp = null;
    try {
      await withSession(browser, nodeConfig(port, { historyDir, errorDir }), async (page) => {
        const card = await interruptedMediaRun(page, medium);
        await card.locator("button", { hasText: "Verwerfen" }).click();
        await page
          .locator(".alert-info", { hasText: "Unterbrochener Import verworfen — nicht Gesendetes liegt im Fehler-Verzeichnis." })
          .waitFor();
        // Filed as failed sends are; nothing deleted.
        assert.deepEqual(readdirSync(errorDir).sort(), names);
        assert.deepEqual(readdirSync(medium), []);

        const cards = await logCards(page);
        assert.equal(await cards.count(), 2);
        for (const entry of await cards.all()) {
          assert.deepEqual(await entry.locator(".chip").allTextContents(), ["0 gesendet", "1 fehlgeschlagen"]);
          assert.match(await entry.innerText(), /\nverworfen\n/);
          await entry.locator("button", { hasText: "Erneut senden" }).waitFor();
        }
        // The run is over: the next start offers nothing, the log keeps its entries.
        await restart(page, [300]);
        await openTab(page, "💿 CD / USB");
        await page.locator("h2", { hasText: "Verzeichnis scannen" }).waitFor();
        assert.equal(await page.locator("[data-resume-card]").count(), 0);

        scp = await storeScpOn(port, pacsDir);
        await logCards(page);
        await page.locator("button", { hasText: "Alle fehlgeschlagenen erneut senden" }).click();
        await eventually(() => readdirSync(historyDir).length === 2, "both files in the history folder");
        assert.deepEqual(readdirSync(historyDir).sort(), names);
        assert.deepEqual(readdirSync(errorDir), []);
        assert.equal(readdirSync(pacsDir).length, 2);
        const after = page.locator(".card:has(.chip)");
        await eventually(async () => (await after.count()) === 4, "two new entries");
        assert.deepEqual(await after.nth(0).locator(".chip").allTextContents(), ["1 gesendet"]);
        await eventually(
          async () => (await page.locator("button", { hasText: "Erneut senden" }).count()) === 0,
          "no resend button left",
        );
      });
    } finally {
      await scp?.stop();
      removeDir(folders);
    }
  });

  it("sends a DLX container the node refused again from the send log, and files it as sent", async () => {
    const dlx = await new DlxPeer().start({ studies: STUDIES.slice(0, 1), containers });
    const folders = tempDir("journal-resend-dlx");
    const [pacsDir, tmpDir, historyDir, errorDir] = subfolders(folders, ["pacs", "tmp", "history", "error"]);
    const scp = await startStoreScp(pacsDir);
    // Without its folder, storescp answers every C-STORE with a failure status (A700H).
    removeDir(pacsDir);
    try {
      await withSession(browser, nodeConfig(scp.port, { tmpDir, historyDir, errorDir }), async (page) => {
        await importDlx(page, dlx, 1);
        await page.locator("button", { hasText: "Weiteren Import starten" }).waitFor({ timeout: 120_000 });
        const container = `dlx-${UID[0]}.zip`;
        assert.deepEqual(readdirSync(errorDir), [container]);

        const cards = await logCards(page);
        assert.deepEqual(await cards.first().locator(".chip").allTextContents(), ["0 gesendet", "1 fehlgeschlagen"]);
        const resend = cards.first().locator("button", { hasText: "Erneut senden" });
        await resend.waitFor();
        await page.locator("button", { hasText: "Alle fehlgeschlagenen erneut senden" }).waitFor();
        await screenshot(page, "journal-send-log-resend");

        mkdirSync(pacsDir);
        await resend.click();
        await page.locator("text=Erneut gesendet.").waitFor({ timeout: 120_000 });
        assert.deepEqual(readdirSync(historyDir), [container]);
        assert.deepEqual(readdirSync(errorDir), []);
        assert.equal(readdirSync(pacsDir).length, 1);
        assert.deepEqual(readdirSync(join(tmpDir, "dlx-tmp")), []);
        const newest = page.locator(".card:has(.chip)").first();
        assert.deepEqual(await newest.locator(".chip").allTextContents(), ["1 gesendet"]);
        assert.match(await newest.innerText(), new RegExp(`Abgelegt unter ${join(historyDir, container).replaceAll(".", "\\.")}`));
        // Sent: the log offers it no more.
        await eventually(
          async () => (await page.locator("button", { hasText: "Erneut senden" }).count()) === 0,
          "no resend button left",
        );
        // The container was unpacked again, not fetched again.
        assert.equal(dlx.downloads().length, 1);
      });
    } finally {
      await scp.stop();
      await dlx.stop();
      removeDir(folders);
    }
  });

  it("sends a media file the node refused again from the send log, into the history folder", async () => {
    const folders = tempDir("journal-resend-media");
    const [medium, pacsDir, historyDir, errorDir] = subfolders(folders, ["medium", "pacs", "history", "error"]);
    makeImages([{ path: join(medium, "IM000001") }]);
    const scp = await startStoreScp(pacsDir);
    removeDir(pacsDir);
    try {
      await withSession(browser, nodeConfig(scp.port, { historyDir, errorDir }), async (page) => {
        await openTab(page, "💿 CD / USB");
        await page.locator('input[placeholder="Pfad zu CD, USB oder Ordner …"]').fill(medium);
        await page.locator("button", { hasText: "Scannen" }).click();
        await page.locator("button", { hasText: "1 Datei(en) importieren" }).click();
        await page.locator("h2", { hasText: "Ergebnis" }).waitFor({ timeout: 120_000 });
        assert.deepEqual(readdirSync(errorDir), ["IM000001"]);

        const cards = await logCards(page);
        mkdirSync(pacsDir);
        await cards.first().locator("button", { hasText: "Erneut senden" }).click();
        await eventually(() => existsSync(join(historyDir, "IM000001")), "the file in the history folder");
        assert.deepEqual(readdirSync(errorDir), []);
        assert.equal(readdirSync(pacsDir).length, 1);
        await page.locator("text=Erneut gesendet.").waitFor();
        assert.deepEqual(await page.locator(".card:has(.chip)").first().locator(".chip").allTextContents(), ["1 gesendet"]);
      });
    } finally {
      await scp.stop();
      removeDir(folders);
    }
  });

  it("finds containers and images in an error folder from before the journal and sends them again", async () => {
    const folders = tempDir("journal-old-errors");
    const [pacsDir, historyDir, errorDir, tmpDir] = subfolders(folders, ["pacs", "history", "error", "tmp"]);
    const scp = await startStoreScp(pacsDir);
    mkdirSync(join(errorDir, "CD1"));
    makeImages([{ path: join(errorDir, "CD1", "IM000001"), patient: "Alt^Anna" }]);
    writeFileSync(join(errorDir, `dlx-${UID[1]}.zip`), containers.s2);
    writeFileSync(join(errorDir, "notiz.txt"), "kein DICOM\n");
    // A resend of the container that was interrupted left another container's image
    // where this one is unpacked: it is no part of this container and must not go out.
    const unpacked = join(tmpDir, "dlx-tmp", `erneut-dlx-${UID[1]}.zip`, "DICOM");
    mkdirSync(unpacked, { recursive: true, mode: 0o700 });
    makeImages([{ path: join(unpacked, "IM2"), patient: "Fremd^Frieda" }]);
    try {
      await withSession(browser, nodeConfig(scp.port, { historyDir, errorDir, tmpDir }), async (page) => {
        await openTab(page, "📤 DICOM-Versand");
        await page.locator("button", { hasText: "Fehler-Verzeichnis durchsuchen" }).click();
        const found = page.locator("[data-error-folder]");
        await found.locator("h2", { hasText: "2 ältere Datei(en) im Fehler-Verzeichnis" }).waitFor();
        assert.deepEqual((await found.locator(".file-item").allInnerTexts()).map((t) => t.split("\n")[0]).sort(), [
          "IM000001 · DICOM-Datei",
          `dlx-${UID[1]}.zip · ZIP-Container`,
        ]);
        await found.locator("button", { hasText: "Alle erneut senden" }).click();
        // The image's folder appears in the history folder a moment before the image does.
        await eventually(
          () => existsSync(join(historyDir, "CD1", "IM000001")) && existsSync(join(historyDir, `dlx-${UID[1]}.zip`)),
          "both in the history folder",
        );
        // The image keeps the folder it lay in below the error folder.
        assert.deepEqual(readdirSync(historyDir).sort(), ["CD1", `dlx-${UID[1]}.zip`]);
        assert.deepEqual(readdirSync(join(historyDir, "CD1")), ["IM000001"]);
        assert.deepEqual(readdirSync(errorDir).sort(), ["CD1", "notiz.txt"]);
        assert.equal(readdirSync(pacsDir).length, 2);
        await eventually(async () => (await page.locator(".card:has(.chip)").count()) === 2, "two send-log entries");
      });
    } finally {
      await scp.stop();
      removeDir(folders);
    }
  });
});
