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

  it("sends exactly the instances Orthanc lost again from the history folder, and confirms the study then", async () => {
    const folders = tempDir("pacs-check-missing");
    const [cd, history] = subfolders(folders, ["cd", "verlauf"]);
    const study = `1.2.826.0.1.3680043.10.1.78.${Date.now()}`;
    mkdirSync(join(cd, "DICOM"));
    const sops = makeImages([1, 2, 3, 4].map((n) => ({ path: join(cd, "DICOM", `IM${n}`), studyUid: study })));
    const lost = [sops[1], sops[2]];
    const config = {
      importMode: "dicom",
      dicomAet: orthanc.aet,
      dicomHost: "127.0.0.1",
      dicomPort: orthanc.dicomPort,
      historyDir: history,
      verifyAtPacs: "on",
    };
    try {
      await withSession(
        browser,
        config,
        async (page, harness) => {
          // Short waits between the asks, so that the missing ones are called missing soon.
          await page.addInitScript(() => {
            globalThis.__dederuPacsCheckWaitsMs = [100, 200];
          });
          await page.reload();
          await openTab(page, "💿 CD / USB");
          // The first check waits until two instances are deleted through Orthanc's REST
          // API, as an archive that drops images after it took them.
          let release;
          const released = new Promise((resolve) => (release = resolve));
          let held = false;
          await page.route("**/__bridge", async (route) => {
            const request = JSON.parse(route.request().postData() ?? "{}");
            if (request.command === "dicom_verify_study" && !held) {
              held = true;
              await released;
            }
            await route.continue();
          });
          await importCd(page, cd);
          await eventually(async () => held, "the check asked");
          for (const sop of lost) {
            const [found] = await orthanc.rest("/tools/lookup", { method: "POST", body: sop });
            await orthanc.rest(`/instances/${found.ID}`, { method: "DELETE" });
          }
          release();
          const lines = await checkLines(page, 2);
          assert.deepEqual(lines, ["Im PACS fehlen 2 von 4 Bildern", "Im PACS bestätigt: 0 von 1 Studien"]);

          await page.locator("button", { hasText: "Fehlende erneut senden" }).click();
          await eventually(
            async () => (await page.locator("[data-pacs-check]").first().textContent()) === "Im PACS bestätigt: 4 von 4 Bildern",
            "the new check's line",
          );
          // Exactly the lost instances went out again, from the history folder.
          const sends = (await harness.calls()).filter((call) => call.command === "dicom_send");
          const resent = sends.at(-1).args.request.files;
          assert.equal(sends.length, 2);
          assert.deepEqual(resent.map((path) => path.slice(path.lastIndexOf("/") + 1)).sort(), ["IM2", "IM3"]);
          assert.ok(resent.every((path) => path.startsWith(history)));
          for (const sop of lost) {
            assert.equal((await orthanc.rest("/tools/lookup", { method: "POST", body: sop })).length, 1);
          }
          // The button is gone with the confirmation.
          assert.equal(await page.locator("button", { hasText: "Fehlende erneut senden" }).count(), 0);
          await screenshot(page, "pacs-check-missing-resent");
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
