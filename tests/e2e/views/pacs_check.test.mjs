// The PACS check after each study's send, in Chromium against the real command table:
// Orthanc confirms a CD's two studies and the send log says so per study and for the
// run; storescp answers no C-FIND, and the log says once that it cannot be checked.

import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { eventually, launchBrowser, makeImages, openTab, removeDir, screenshot, startStoreScp, subfolders, tempDir, withSession } from "./lib.mjs";
import { startOrthanc } from "./peers/orthanc.mjs";

const IMPORT_BUTTON = "Datei(en) importieren";

// Two studies of Muster^Max on a folder as a CD: three images and one.
function makeCd(root) {
  const uid = (n) => `1.2.826.0.1.3680043.10.1.77.${n}.${Date.now()}`;
  const [ct, mr] = [uid(1), uid(2)];
  mkdirSync(join(root, "DICOM"));
  makeImages([
    { path: join(root, "DICOM", "IM1"), studyUid: ct },
    { path: join(root, "DICOM", "IM2"), studyUid: ct },
    { path: join(root, "DICOM", "IM3"), studyUid: ct },
    { path: join(root, "DICOM", "IM4"), studyUid: mr, modality: "MR" },
  ]);
}

async function importCd(page, root) {
  await page.locator('input[placeholder="Pfad zu CD, USB oder Ordner …"]').fill(root);
  await page.locator("button", { hasText: "Scannen" }).click();
  const button = page.locator("button", { hasText: `4 ${IMPORT_BUTTON}` });
  await button.waitFor();
  await button.click();
  await page.locator("h2", { hasText: "Ergebnis" }).waitFor({ timeout: 120_000 });
}

// The check lines of the send log, oldest first.
async function checkLines(page, count) {
  await openTab(page, "📤 DICOM-Versand");
  const lines = page.locator("[data-pacs-check]");
  await eventually(async () => (await lines.count()) >= count, `${count} check lines in the send log`);
  return (await lines.allTextContents()).reverse();
}

describe("PACS check after the send", () => {
  let browser;
  let orthanc;

  before(async () => {
    browser = await launchBrowser();
    orthanc = await startOrthanc();
  });

  after(async () => {
    await browser?.close();
    await orthanc?.stop();
  });

  it("says per study what Orthanc holds, and counts the confirmed studies of the run", async () => {
    const folders = tempDir("pacs-check");
    const [cd] = subfolders(folders, ["cd"]);
    makeCd(cd);
    const config = {
      importMode: "dicom",
      dicomAet: orthanc.aet,
      dicomHost: "127.0.0.1",
      dicomPort: orthanc.dicomPort,
      verifyAtPacs: "on",
    };
    try {
      await withSession(
        browser,
        config,
        async (page, harness) => {
          await importCd(page, cd);
          const lines = await checkLines(page, 3);
          assert.deepEqual(lines.slice(0, 2).sort(), [
            "Im PACS bestätigt: 1 von 1 Bildern",
            "Im PACS bestätigt: 3 von 3 Bildern",
          ]);
          assert.equal(lines[2], "Im PACS bestätigt: 2 von 2 Studien");
          // Asked through the node record of the send, with the instances it took.
          const asks = (await harness.calls()).filter((call) => call.command === "dicom_verify_study");
          assert.deepEqual(
            asks.map(({ args: { request: r } }) => [r.aet, r.port, r.sopInstanceUIDs.length]).sort(),
            [
              [orthanc.aet, orthanc.dicomPort, 1],
              [orthanc.aet, orthanc.dicomPort, 3],
            ],
          );
          await screenshot(page, "pacs-check-confirmed");
        },
        "💿 CD / USB",
      );
    } finally {
      removeDir(folders);
    }
  });

  it("says once per run that a node without C-FIND cannot be checked", async () => {
    const folders = tempDir("pacs-check-scp");
    const [cd, pacs] = subfolders(folders, ["cd", "pacs"]);
    makeCd(cd);
    const scp = await startStoreScp(pacs);
    const config = {
      importMode: "dicom",
      dicomAet: scp.aet,
      dicomHost: "127.0.0.1",
      dicomPort: scp.port,
      verifyAtPacs: "on",
    };
    try {
      await withSession(
        browser,
        config,
        async (page) => {
          await importCd(page, cd);
          const lines = await checkLines(page, 1);
          assert.deepEqual(lines, [`Im PACS nicht prüfbar: 127.0.0.1:${scp.port} bietet keine Studiensuche an (Study Root)`]);
          // The sends themselves are logged as without the check.
          assert.equal(await page.locator(".card .chip-ok").count() > 0, true);
        },
        "💿 CD / USB",
      );
    } finally {
      await scp.stop();
      removeDir(folders);
    }
  });
});
