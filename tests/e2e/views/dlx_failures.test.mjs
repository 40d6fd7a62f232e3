// DLX studies that fail before their send, in Chromium against the real command table,
// a DLX server and DCMTK's storescp: a download the server refuses and a send that cannot
// start both reach the send log, and the container of the second lies in the error
// folder, offered for "Erneut senden".

import assert from "node:assert/strict";
import { readFileSync, readdirSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import {
  launchBrowser,
  makeImages,
  makeZip,
  openTab,
  removeDir,
  startStoreScp,
  subfolders,
  tempDir,
  withSession,
} from "./lib.mjs";
import { DlxPeer } from "./peers/dlxPeer.mjs";

const STUDIES = ["1.2.826.0.1.3680043.10.28.1", "1.2.826.0.1.3680043.10.28.2"].map((uid, index) => ({
  id: `s${index + 1}`,
  studyInstanceUID: uid,
  patientsName: `Patient^${"AB"[index]}`,
  date: "20261201",
  modalities: "CT",
  description: `Studie ${index + 1}`,
  mimeType: "application/zip",
}));

describe("DLX studies that fail before their send", () => {
  let browser;
  let data;
  let container;

  before(async () => {
    browser = await launchBrowser();
    data = tempDir("dlx-failures");
    const image = join(data, "IM1");
    makeImages([{ path: image, patient: "Patient^B", studyUid: STUDIES[1].studyInstanceUID }]);
    makeZip(join(data, "s2.zip"), [["DICOM/IM1", image]]);
    container = readFileSync(join(data, "s2.zip"));
  });

  after(async () => {
    await browser?.close();
    removeDir(data);
  });

  it("logs a refused download and a send that cannot start, and files the container of the second", async () => {
    // The server refuses the first study's download; the second arrives, but its send
    // cannot start: the CA file the settings name is gone.
    const dlx = await new DlxPeer().start({ studies: STUDIES, containers: { s1: 401, s2: container } });
    const folders = tempDir("dlx-failures-run");
    const [pacsDir, tmpDir, historyDir, errorDir] = subfolders(folders, ["pacs", "tmp", "history", "error"]);
    const scp = await startStoreScp(pacsDir);
    const caFile = join(folders, "moved-ca.pem");
    const config = {
      importMode: "dicom",
      dicomAet: scp.aet,
      dicomHost: "127.0.0.1",
      dicomPort: scp.port,
      dicomTls: true,
      dicomTlsCaFile: caFile,
      tmpDir,
      historyDir,
      errorDir,
    };
    try {
      await withSession(browser, config, async (page) => {
        await page.getByLabel("DLX-URL").fill(dlx.linkUrl);
        await page.locator("button", { hasText: "Verbinden" }).click();
        await page.locator("h2", { hasText: "Studien auswählen" }).waitFor();
        await page.locator("button", { hasText: "2 Studie(n) importieren" }).click();
        await page.locator(".alert", { hasText: "Studie 2" }).first().waitFor({ timeout: 60_000 });

        await openTab(page, "📤 DICOM-Versand");
        const cards = page.locator(".card:has(.chip)");
        await cards.nth(1).waitFor();
        assert.equal(await cards.count(), 2);
        // Newest first: the send that could not start, then the refused download.
        const [sendCard, downloadCard] = [cards.nth(0), cards.nth(1)];
        assert.deepEqual(await sendCard.locator(".chip").allTextContents(), ["0 gesendet", "1 fehlgeschlagen"]);
        assert.match(await sendCard.innerText(), /moved-ca\.pem/);
        await sendCard.locator("button", { hasText: "Erneut senden" }).waitFor();
        assert.deepEqual(await downloadCard.locator(".chip").allTextContents(), ["0 gesendet", "1 fehlgeschlagen"]);
        assert.match(await downloadCard.innerText(), /401/);
        // Nothing was downloaded of it: there is nothing to send again.
        assert.equal(await downloadCard.locator("button", { hasText: "Erneut senden" }).count(), 0);

        assert.deepEqual(readdirSync(errorDir), [`dlx-${STUDIES[1].studyInstanceUID}.zip`]);
        assert.deepEqual(readdirSync(historyDir), []);
        assert.deepEqual(readdirSync(pacsDir), []);
      });
    } finally {
      await scp.stop();
      await dlx.stop();
      removeDir(folders);
    }
  });
});
