// A DLX run taken up again after it was stopped during a download, in Chromium against
// the real command table, a DLX server and DCMTK's storescp: "Fortsetzen" fetches the
// study anew and never takes up an older container that lies under the same name (one
// of an earlier share of the study, another link's study of the same id, or last week's
// "Nur herunterladen").

import assert from "node:assert/strict";
import { mkdirSync, readFileSync, readdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import {
  launchBrowser,
  makeImages,
  makeZip,
  python,
  removeDir,
  slowly,
  startStoreScp,
  subfolders,
  tempDir,
  withSession,
} from "./lib.mjs";
import { DlxPeer } from "./peers/dlxPeer.mjs";

const UID = "1.2.826.0.1.3680043.10.27.1";

// The Patient's Name and SOP Instance UID of each file storescp received, sorted.
function received(dir) {
  const out = python(
    `
import json, os, sys, pydicom
seen = []
for name in os.listdir(sys.argv[1]):
    ds = pydicom.dcmread(os.path.join(sys.argv[1], name), stop_before_pixels=True)
    seen.append([str(ds.PatientName), ds.SOPInstanceUID])
print(json.dumps(sorted(seen)))
`,
    [dir],
  );
  return JSON.parse(out);
}

describe("a DLX run taken up again after a stopped download", () => {
  let browser;
  let data;
  // The study as the server shares it now (two series), as it was shared before (one),
  // and another patient's study of another link.
  let now;
  let before1;
  let other;
  let nowUids;

  before(async () => {
    browser = await launchBrowser();
    data = tempDir("dlx-resume-data");
    nowUids = makeImages([
      { path: join(data, "IM1"), patient: "Jetzt^Anna", studyUid: UID },
      { path: join(data, "IM2"), patient: "Jetzt^Anna", studyUid: UID, modality: "MR" },
    ]);
    makeImages([{ path: join(data, "OLD"), patient: "Jetzt^Anna", studyUid: UID }]);
    makeImages([{ path: join(data, "FREMD"), patient: "Fremd^Franz" }]);
    makeZip(join(data, "now.zip"), [
      ["DICOM/IM1", join(data, "IM1")],
      ["DICOM/IM2", join(data, "IM2")],
    ]);
    makeZip(join(data, "before.zip"), [["DICOM/IM1", join(data, "OLD")]]);
    makeZip(join(data, "other.zip"), [["DICOM/IM1", join(data, "FREMD")]]);
    now = readFileSync(join(data, "now.zip"));
    before1 = readFileSync(join(data, "before.zip"));
    other = readFileSync(join(data, "other.zip"));
  });

  after(async () => {
    await browser?.close();
    removeDir(data);
  });

  // Starts the import of the one study, stops it while its container downloads, and
  // takes the run up again after a restart; resolves once the resumed run ended.
  async function stopAndResume(page, dlx, study) {
    let requests = 0;
    // The first download is far too slow to finish; the one after the restart is not.
    dlx.route("GET", `/dlx/v1/download/${study.id}`, () =>
      ++requests === 1 ? slowly(now, 500, 1024) : slowly(now, 0, now.length),
    );
    await page.getByLabel("DLX-URL").fill(dlx.linkUrl);
    await page.locator("button", { hasText: "Verbinden" }).click();
    await page.locator("button", { hasText: "1 Studie(n) importieren" }).click();
    await page.locator("[data-progress-line]", { hasText: "Herunterladen:" }).waitFor();
    await page.locator("button", { hasText: "Abbrechen" }).click();
    await page.locator(".alert-info", { hasText: "Abgebrochen nach 0 von 1 Studie(n)" }).waitFor();
    await page.reload();
    const card = page.locator("[data-resume-card]");
    await card.locator("button", { hasText: "Fortsetzen" }).click();
    await card.locator(".alert-success", { hasText: "✔ 1 von 1 Studie(n) heruntergeladen bzw. gesendet." }).waitFor({
      timeout: 120_000,
    });
    return requests;
  }

  // An older container under the name the study's container takes in the work folder:
  // the one "Fortsetzen" used to send without asking the server.
  const cases = [
    ["a study shared again with a series added", { id: "s1", studyInstanceUID: UID }, `dlx-${UID}.zip`, () => before1],
    ["a list without UIDs whose id names another link's container", { id: "1" }, "dlx-1.zip", () => other],
  ];
  for (const [label, item, name, planted] of cases) {
    it(`sends the container it downloads for ${label}, not the one lying under its name`, async () => {
      const study = { patientsName: "Jetzt^Anna", date: "20261201", modalities: "CT", description: "Kopf", ...item };
      const dlx = await new DlxPeer().start({ studies: [study], containers: {} });
      const folders = tempDir("dlx-resume");
      const [pacsDir, tmpDir, historyDir, errorDir] = subfolders(folders, ["pacs", "tmp", "history", "error"]);
      const work = join(tmpDir, "dlx-tmp");
      mkdirSync(work, { mode: 0o700 });
      writeFileSync(join(work, name), planted());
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
        await withSession(browser, config, async (page) => {
          const requests = await stopAndResume(page, dlx, study);
          assert.equal(requests, 2);
        });
        assert.deepEqual(received(pacsDir), nowUids.map((uid) => ["Jetzt^Anna", uid]).sort());
        // The older container is left as it was, and this run's container is filed.
        assert.deepEqual(readFileSync(join(work, name)), planted());
        assert.deepEqual(readdirSync(work), [name]);
        assert.deepEqual(readFileSync(join(historyDir, name)), now);
        assert.deepEqual(readdirSync(errorDir), []);
      } finally {
        await scp.stop();
        await dlx.stop();
        removeDir(folders);
      }
    });
  }

  it("downloads anew in mode local when last week's download lies under the name, and keeps that one", async () => {
    const study = { id: "s1", studyInstanceUID: UID, patientsName: "Jetzt^Anna", description: "Kopf" };
    const dlx = await new DlxPeer().start({ studies: [study], containers: {} });
    const folders = tempDir("dlx-resume-local");
    const [downloadDir] = subfolders(folders, ["downloads"]);
    const name = `dlx-${UID}.zip`;
    writeFileSync(join(downloadDir, name), before1);
    try {
      await withSession(browser, { importMode: "local", downloadDir }, async (page) => {
        const requests = await stopAndResume(page, dlx, study);
        assert.equal(requests, 2);
      });
      assert.deepEqual(readdirSync(downloadDir).sort(), [`dlx-${UID} (2).zip`, name]);
      assert.deepEqual(readFileSync(join(downloadDir, name)), before1);
      assert.deepEqual(readFileSync(join(downloadDir, `dlx-${UID} (2).zip`)), now);
    } finally {
      await dlx.stop();
      removeDir(folders);
    }
  });
});
