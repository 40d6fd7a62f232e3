// The media view's study card in Chromium against the real command table and DCMTK's
// storescp: a CD of two patients and three studies, read from the files' headers,
// picked by study and imported.

import assert from "node:assert/strict";
import { mkdirSync, readdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { launchBrowser, openTab, python, removeDir, screenshot, startStoreScp, tempDir, withSession } from "./lib.mjs";

const MAX = { name: "Muster^Max", id: "4711", birth: "19700203" };
const ERIKA = { name: "Beispiel^Erika", id: "0815", birth: "19551224" };

const STUDIES = {
  ct: { patient: MAX, date: "20240105", description: "CT Thorax", modality: "CT" },
  mr: { patient: MAX, date: "20190301", description: "MRT Knie", modality: "MR" },
  erika: { patient: ERIKA, date: "20231110", description: "CT <b>Schädel</b>", modality: "CT" },
};
// Each file: where it lies on the CD, its study and its series.
const IMAGES = [
  ["DICOM/P1/S1/IM1", "ct", 1],
  ["DICOM/P1/S1/IM2", "ct", 1],
  ["DICOM/P1/S1/IM3", "ct", 2],
  ["DICOM/P1/S2/IM1", "mr", 1],
  ["DICOM/P2/S1/IM1", "erika", 1],
  ["DICOM/P2/S1/IM2", "erika", 1],
].map(([path, study, series]) => ({ path, study, series, ...STUDIES[study] }));
const BROKEN = "DICOM/P2/S1/IM3";

// Writes the CD with pydicom; returns each image's SOP Instance UID, in IMAGES order.
function makeCd(root) {
  const out = python(
    `
import json, sys
import pydicom
from pydicom.uid import generate_uid
from support.dicom_data import make_image
root, images = sys.argv[1], json.loads(sys.argv[2])
studies, uids = {}, []
for i, image in enumerate(images):
    study = studies.setdefault(image["study"], {"uid": generate_uid(), "series": {}})
    series = study["series"].setdefault(image["series"], generate_uid())
    path = f"{root}/{image['path']}"
    import os; os.makedirs(os.path.dirname(path), exist_ok=True)
    uids.append(make_image(path, modality=image["modality"], study_uid=study["uid"], series_uid=series,
                           instance_number=i + 1, seed=i, patient_name=image["patient"]["name"]))
    ds = pydicom.dcmread(path)
    ds.PatientID = image["patient"]["id"]
    ds.PatientBirthDate = image["patient"]["birth"]
    ds.StudyDate = image["date"]
    ds.StudyDescription = image["description"]
    ds.SeriesNumber = image["series"]
    ds.save_as(path)
print(json.dumps(uids))
`,
    [root, JSON.stringify(IMAGES)],
  );
  // "DICM" where the scan looks for it, and no readable header behind it.
  const header = Buffer.from([0x44, 0x49, 0x43, 0x4d, 0x02, 0x00, 0x10, 0x00, 0x55, 0x49, 0xff, 0xff]);
  writeFileSync(join(root, BROKEN), Buffer.concat([Buffer.alloc(128), header]));
  return JSON.parse(out);
}

// The SOP Instance UIDs of the files storescp wrote.
function receivedUids(dir) {
  const out = python(
    `
import json, os, sys
import pydicom
d = sys.argv[1]
print(json.dumps(sorted(pydicom.dcmread(os.path.join(d, n), stop_before_pixels=True).SOPInstanceUID
                        for n in os.listdir(d))))
`,
    [dir],
  );
  return JSON.parse(out);
}

describe("media import by study", () => {
  let browser;

  before(async () => {
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.close();
  });

  it("shows a CD's studies by patient, ticks a study's files and imports exactly that study", async () => {
    const folders = tempDir("media-studies");
    const cd = join(folders, "cd");
    const pacsDir = join(folders, "pacs");
    mkdirSync(pacsDir, { recursive: true });
    const uids = makeCd(cd);
    const scp = await startStoreScp(pacsDir);
    const config = { importMode: "dicom", dicomAet: scp.aet, dicomHost: "127.0.0.1", dicomPort: scp.port };
    try {
      await withSession(
        browser,
        config,
        async (page) => {
          await page.locator('input[placeholder="Pfad zu CD, USB oder Ordner …"]').fill(cd);
          await page.locator("button", { hasText: "Scannen" }).click();
          const card = page.locator(".study-card");
          await card.locator("h2", { hasText: "Studie(n) von" }).waitFor();
          assert.equal(await card.locator("h2").textContent(), "3 Studie(n) von 2 Patient(en)");
          const found = page.locator("h2", { hasText: "DICOM-Datei(en) gefunden" });
          assert.equal(await found.textContent(), "7 DICOM-Datei(en) gefunden");

          // Patients in the order the scan met them, each with their studies, newest first.
          const blocks = await card.locator(".patient-group").evaluateAll((all) =>
            all.map((block) => [
              block.firstElementChild.textContent,
              [...block.querySelectorAll(".study-row")].map((row) => row.textContent),
            ]),
          );
          const byName = Object.fromEntries(blocks.map(([head, rows]) => [head, rows]));
          assert.deepEqual(byName, {
            "Muster, MaxID 4711 · geb. 03.02.1970": [
              "05.01.2024 · CT · CT Thorax2 Serie(n), 3 Datei(en)",
              "01.03.2019 · MR · MRT Knie1 Serie(n), 1 Datei(en)",
            ],
            "Beispiel, ErikaID 0815 · geb. 24.12.1955": ["10.11.2023 · CT · CT <b>Schädel</b>1 Serie(n), 2 Datei(en)"],
          });
          assert.equal(await card.locator("b").count(), 0);
          assert.equal(await card.locator(".unreadable-row").textContent(), "Nicht lesbar: 1 Datei(en)");
          // After the scan every file is ticked: two patients.
          assert.equal(
            await card.locator(".alert-warning").textContent(),
            "Achtung: Die Auswahl enthält Bilder von 2 Patienten.",
          );
          await screenshot(page, "media-studies-card");

          const ticked = () =>
            page.locator(".file-item").evaluateAll((rows) =>
              rows
                .filter((row) => row.querySelector("input").checked)
                .map((row) => row.querySelector("span").title)
                .sort(),
            );
          const studyBox = (text) => card.locator(".study-row", { hasText: text }).locator("input");
          // Untick everything by study, then tick the CT of Max alone.
          for (const text of ["CT Thorax", "MRT Knie", "Schädel", "Nicht lesbar"]) await studyBox(text).click();
          assert.deepEqual(await ticked(), []);
          assert.equal(await page.locator("button", { hasText: "Datei(en) importieren" }).isDisabled(), true);
          await studyBox("CT Thorax").click();
          const ctPaths = IMAGES.filter((image) => image.study === "ct").map((image) => join(cd, image.path));
          assert.deepEqual(await ticked(), [...ctPaths].sort());
          assert.equal(await card.locator(".alert-warning").count(), 0);
          // A second patient's study brings the warning back; unticking it takes it away.
          await studyBox("Schädel").click();
          assert.equal(await card.locator(".alert-warning").count(), 1);
          await studyBox("Schädel").click();
          assert.equal(await card.locator(".alert-warning").count(), 0);
          // Unticking one file of the study leaves its box half ticked; the box ticks it again.
          await page.locator(`.file-item:has(span[title="${ctPaths[0]}"]) input`).click();
          assert.equal(await studyBox("CT Thorax").evaluate((box) => box.indeterminate), true);
          await studyBox("CT Thorax").click();
          assert.deepEqual(await ticked(), [...ctPaths].sort());

          await page.locator("button", { hasText: "3 Datei(en) importieren" }).click();
          await page.locator("h2", { hasText: "Ergebnis" }).waitFor({ timeout: 120_000 });
          assert.equal(await page.locator(".alert-success").textContent(), "3/3 erfolgreich hochgeladen");
          const ctUids = IMAGES.flatMap((image, i) => (image.study === "ct" ? [uids[i]] : []));
          assert.deepEqual(receivedUids(pacsDir), [...ctUids].sort());

          await openTab(page, "📤 DICOM-Versand");
          assert.deepEqual(await page.locator(".card > .muted:not(span)").allTextContents(), [
            "Studie: Muster, Max – 05.01.2024",
            "Studie: Muster, Max – 05.01.2024",
            "Studie: Muster, Max – 05.01.2024",
          ]);
        },
        "💿 CD / USB",
      );
      assert.equal(readdirSync(pacsDir).length, 3);
    } finally {
      await scp.stop();
      removeDir(folders);
    }
  });
});
