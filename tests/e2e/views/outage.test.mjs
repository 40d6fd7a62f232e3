// The PACS stopped in the middle of an import and started again later, in Chromium
// against the real command table, its import journal and DCMTK's storescp: the study
// waits with its line, then goes through by itself; the send log holds one success per
// study (per file for a medium) and nothing reaches the error folder.

import assert from "node:assert/strict";
import { readFileSync, readdirSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import {
  storeScpOn,
  WAIT_MS,
  eventually,
  freePort,
  launchBrowser,
  makeImages,
  makeZip,
  openTab,
  removeDir,
  subfolders,
  tempDir,
  withSession,
} from "./lib.mjs";
import { DlxPeer } from "./peers/dlxPeer.mjs";

const WAITING_LINE = /^PACS nicht erreichbar – nächster Versuch um \d{2}:\d{2}:\d{2} \(Verbindung zu 127\.0\.0\.1:\d+ .+\)$/;
// Long enough that the node is back before the next try, short enough for a test.
const RETRY_MS = [2_000];

// storescp on a given port, so that the same node can be stopped and started again.

async function withShortRetries(page) {
  await page.addInitScript((delays) => {
    window.__dederuRetryDelaysMs = delays;
  }, RETRY_MS);
  await page.reload();
  await page.locator(".tabs").waitFor();
}

function nodeConfig(port, folders) {
  return { importMode: "dicom", dicomAet: "STORESCP", dicomHost: "127.0.0.1", dicomPort: port, ...folders };
}

async function logChips(page) {
  await openTab(page, "📤 DICOM-Versand");
  const cards = page.locator(".card:has(.chip)");
  await cards.first().waitFor();
  return Promise.all((await cards.all()).map((card) => card.locator(".chip").allTextContents()));
}

// Stops the node once it holds `count` images, waits for the page's waiting line, and
// starts the node again on the same port.
async function outage(page, port, pacsDir, count) {
  let scp = await storeScpOn(port, pacsDir);
  try {
    await eventually(() => readdirSync(pacsDir).length >= count, `${count} image(s) at the node`);
    await scp.stop();
    const waiting = page.locator("[data-node-wait]");
    await waiting.waitFor({ timeout: 60_000 });
    assert.match(await waiting.textContent(), WAITING_LINE);
    scp = await storeScpOn(port, pacsDir);
    return scp;
  } catch (error) {
    await scp.stop();
    throw error;
  }
}

describe("a PACS that goes away during an import", () => {
  let browser;

  before(async () => {
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.close();
  });

  it("a media import waits for the node and goes on by itself", async () => {
    const folders = tempDir("outage-media");
    const [medium, pacsDir, historyDir, errorDir] = subfolders(folders, ["medium", "pacs", "history", "error"]);
    const names = Array.from({ length: 60 }, (_, i) => `IM${String(i + 1).padStart(6, "0")}`);
    makeImages(names.map((name) => ({ path: join(medium, name) })));
    const port = await freePort();
    let scp = null;
    try {
      await withSession(browser, nodeConfig(port, { historyDir, errorDir }), async (page) => {
        await withShortRetries(page);
        await openTab(page, "💿 CD / USB");
        await page.locator('input[placeholder="Pfad zu CD, USB oder Ordner …"]').fill(medium);
        await page.locator("button", { hasText: "Scannen" }).click();
        const start = page.locator("button", { hasText: `${names.length} Datei(en) importieren` });
        await start.waitFor();
        const started = start.click();
        scp = await outage(page, port, pacsDir, 5);
        await started;
        await page
          .locator(".alert-success", { hasText: `${names.length}/${names.length} erfolgreich hochgeladen` })
          .waitFor({ timeout: 180_000 });
        assert.equal(await page.locator("[data-node-wait]").count(), 0);
        assert.equal(readdirSync(pacsDir).length, names.length);
        assert.deepEqual(readdirSync(historyDir).sort(), names);
        assert.deepEqual(readdirSync(errorDir), []);
        assert.deepEqual(readdirSync(medium), []);
        const chips = await logChips(page);
        assert.equal(chips.length, names.length);
        for (const chip of chips) assert.deepEqual(chip, ["1 gesendet"]);
      });
    } finally {
      await scp?.stop();
      removeDir(folders);
    }
  });

  it("a DLX import waits for the node and goes on by itself", async () => {
    const data = tempDir("outage-dlx-data");
    const uids = ["1.2.826.0.1.3680043.10.19.11", "1.2.826.0.1.3680043.10.19.12", "1.2.826.0.1.3680043.10.19.13"];
    const studies = uids.map((uid, index) => ({
      id: `o${index + 1}`,
      studyInstanceUID: uid,
      patientsName: `Patient^${"ABC"[index]}`,
      date: "20261201",
      modalities: "CT",
      description: `Studie ${index + 1}`,
      mimeType: "application/zip",
    }));
    const containers = {};
    for (const [index, study] of studies.entries()) {
      const images = Array.from({ length: 20 }, (_, i) => join(data, `${study.id}-IM${i + 1}`));
      makeImages(images.map((path) => ({ path, patient: study.patientsName, studyUid: study.studyInstanceUID })));
      makeZip(
        join(data, `${study.id}.zip`),
        images.map((path, i) => [`DICOM/IM${index + 1}${String(i).padStart(3, "0")}`, path]),
      );
      containers[study.id] = readFileSync(join(data, `${study.id}.zip`));
    }
    const dlx = await new DlxPeer().start({ studies, containers });
    const folders = tempDir("outage-dlx");
    const [pacsDir, tmpDir, historyDir, errorDir] = subfolders(folders, ["pacs", "tmp", "history", "error"]);
    const port = await freePort();
    let scp = null;
    try {
      await withSession(browser, nodeConfig(port, { tmpDir, historyDir, errorDir }), async (page) => {
        await withShortRetries(page);
        await page.getByLabel("DLX-URL").fill(dlx.linkUrl);
        await page.locator("button", { hasText: "Verbinden" }).click();
        await page.locator("h2", { hasText: "Studien auswählen" }).waitFor();
        const started = page.locator("button", { hasText: "3 Studie(n) importieren" }).click();
        scp = await outage(page, port, pacsDir, 5);
        await started;
        await page.locator("button", { hasText: "Weiteren Import starten" }).waitFor({ timeout: 180_000 });
        assert.deepEqual(await page.locator(".card .alert").allTextContents(), [
          "✔ 3 von 3 Studie(n) heruntergeladen bzw. gesendet.",
        ]);
        assert.equal(readdirSync(pacsDir).length, 60);
        assert.deepEqual(readdirSync(historyDir).sort(), uids.map((uid) => `dlx-${uid}.zip`).sort());
        assert.deepEqual(readdirSync(errorDir), []);
        assert.deepEqual(readdirSync(join(tmpDir, "dlx-tmp")), []);
        const chips = await logChips(page);
        assert.equal(chips.length, 3);
        for (const chip of chips) assert.deepEqual(chip, ["20 gesendet"]);
      });
    } finally {
      await scp?.stop();
      await dlx.stop();
      removeDir(folders);
      removeDir(data);
    }
  });
});
