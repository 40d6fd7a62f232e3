// Matching in the DLX list, in Chromium against the real command table, a DLX server and
// Orthanc as the PACS: the list's patient is matched from the PACS's search; of the
// container's files only those of the list's name reach the PACS, under the local ID,
// and the study fails with a line for the other one.

import assert from "node:assert/strict";
import { readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import {
  eventually,
  launchBrowser,
  makeImages,
  makeZip,
  openTab,
  python,
  removeDir,
  startStoreScp,
  subfolders,
  tempDir,
  withSession,
} from "./lib.mjs";
import { DlxPeer } from "./peers/dlxPeer.mjs";
import { startOrthanc } from "./peers/orthanc.mjs";

const UID = "1.2.826.0.1.3680043.10.9.77";
const STUDY = {
  id: "m1",
  studyInstanceUID: UID,
  patientsName: "Muster^Max",
  date: "20240105",
  modalities: "CT",
  description: "CT Thorax",
  mimeType: "application/zip",
};

describe("matching in the DLX list", () => {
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

  it("sends only the files of the list's name under the local patient and fails the study for the rest", async () => {
    const folders = tempDir("reconcile-dlx");
    const [files, tmpDir, historyDir, errorDir] = subfolders(folders, ["files", "tmp", "history", "error"]);
    const [maxOne, maxTwo, other, local] = ["IM1", "IM2", "IM3", "local"].map((name) => join(files, name));
    makeImages([
      { path: maxOne, patient: "Muster^Max", studyUid: UID },
      { path: maxTwo, patient: "Muster^Max", studyUid: UID },
      { path: other, patient: "Fremd^Frieda", studyUid: UID },
      { path: local, patient: "Muster^Max" },
    ]);
    // The practice's own record of Max, under its own ID.
    const localFile = readFileSync(local);
    const patched = Buffer.from(localFile.toString("latin1").replace("4711", "P-31"), "latin1");
    await orthanc.rest("/instances", { method: "POST", body: patched });
    const container = join(folders, "m1.zip");
    makeZip(container, [
      ["DICOM/IM1", maxOne],
      ["DICOM/IM2", maxTwo],
      ["DICOM/IM3", other],
    ]);
    const dlx = await new DlxPeer().start({ studies: [STUDY], containers: { m1: readFileSync(container) } });
    const config = {
      importMode: "dicom",
      dicomAet: orthanc.aet,
      dicomHost: "127.0.0.1",
      dicomPort: orthanc.dicomPort,
      localAet: "PRAXIS",
      tmpDir,
      historyDir,
      errorDir,
    };
    try {
      await withSession(browser, config, async (page) => {
        await page.getByLabel("DLX-URL").fill(dlx.linkUrl);
        await page.locator("button", { hasText: "Verbinden" }).click();
        await page.locator("h2", { hasText: "Studien auswählen" }).waitFor();
        const patients = page.locator(".dlx-patients .patient-group");
        assert.deepEqual(await patients.locator("> div:first-child").allTextContents(), ["Muster, Max"]);
        await patients.getByRole("button", { name: "Patient abgleichen: Muster, Max" }).click();
        const panel = page.getByRole("region", { name: "Patient abgleichen: Muster, Max" });
        const match = panel.locator(".pacs-match");
        await match.first().waitFor();
        assert.deepEqual(await match.locator(".muted").allTextContents(), ["ID P-31 · 1 Studie(n)"]);
        await match.getByRole("button").click();
        assert.equal(
          await patients.locator(".reconciled-row .chip").textContent(),
          "Wird gesendet als: Muster, Max, P-31",
        );

        await page.locator("button", { hasText: "1 Studie(n) importieren" }).click();
        await page.locator("button", { hasText: "Weiteren Import starten" }).waitFor({ timeout: 120_000 });
        assert.deepEqual(await page.locator(".alert-error > div").allTextContents(), [
          "Muster, Max · 05.01.2024 · CT · CT Thorax: 1 von 3 Datei(en) nicht gesendet – Patientenname ist nicht „Muster, Max“",
        ]);

        await openTab(page, "📤 DICOM-Versand");
        await eventually(async () => (await page.locator(".card .chip").count()) > 0, "the send-log entry");
        assert.deepEqual(await page.locator(".card .muted", { hasText: "Gesendet als" }).allTextContents(), [
          "Gesendet als Muster, Max, P-31 (bisher 4711)",
        ]);
      });
      // The two files of Max are in the PACS under the local ID, nothing under the foreign one.
      const instances = await orthanc.rest("/tools/find", {
        method: "POST",
        body: JSON.stringify({ Level: "Instance", Query: { StudyInstanceUID: UID }, Expand: true }),
      });
      const held = await Promise.all(
        instances.map(async (instance) => {
          const tags = await orthanc.rest(`/instances/${instance.ID}/simplified-tags`);
          return [tags.PatientID, tags.PatientName];
        }),
      );
      assert.deepEqual(held, [
        ["P-31", "Muster^Max"],
        ["P-31", "Muster^Max"],
      ]);
      assert.deepEqual(await orthanc.studiesOf("4711"), []);
      // A study not sent whole keeps its container in the error folder.
      assert.equal(readdirSync(errorDir).length, 1);
      assert.deepEqual(readdirSync(historyDir), []);
    } finally {
      await dlx.stop();
      removeDir(folders);
    }
  });

  it("sends two studies of one name under one match only for the person the first one was, and the other one on its own match", async () => {
    const folders = tempDir("reconcile-dlx-two-people");
    const [files, tmpDir, historyDir, errorDir, arrived] = subfolders(folders, ["files", "tmp", "history", "error", "arrived"]);
    const [firstUid, secondUid] = [`${UID}.1`, `${UID}.2`];
    const [annaOne, annaTwo, otherAnna] = ["A1", "A2", "B1"].map((name) => join(files, name));
    makeImages([
      { path: annaOne, patient: "Müller^Anna", patientId: "EXT-1", studyUid: firstUid },
      { path: annaTwo, patient: "Müller^Anna", patientId: "EXT-1", studyUid: firstUid },
      { path: otherAnna, patient: "Müller^Anna", patientId: "EXT-2", studyUid: secondUid },
    ]);
    // Two women of one name, born ten years apart.
    python(
      `
import sys, pydicom
for path, born in zip(sys.argv[1::2], sys.argv[2::2]):
    ds = pydicom.dcmread(path)
    ds.PatientBirthDate = born
    ds.save_as(path)
`,
      [annaOne, "19600201", annaTwo, "19600201", otherAnna, "19700101"],
    );
    const [firstZip, secondZip] = [join(folders, "a1.zip"), join(folders, "a2.zip")];
    makeZip(firstZip, [
      ["DICOM/IM1", annaOne],
      ["DICOM/IM2", annaTwo],
    ]);
    makeZip(secondZip, [["DICOM/IM1", otherAnna]]);
    const study = { ...STUDY, patientsName: "Müller^Anna" };
    const dlx = await new DlxPeer().start({
      studies: [
        { ...study, id: "a1", studyInstanceUID: firstUid, description: "CT Kopf" },
        { ...study, id: "a2", studyInstanceUID: secondUid, description: "CT Knie" },
      ],
      containers: { a1: readFileSync(firstZip), a2: readFileSync(secondZip) },
    });
    const storescp = await startStoreScp(arrived);
    const config = {
      importMode: "dicom",
      dicomAet: storescp.aet,
      dicomHost: "127.0.0.1",
      dicomPort: storescp.port,
      localAet: "PRAXIS",
      tmpDir,
      historyDir,
      errorDir,
    };
    try {
      await withSession(browser, config, async (page) => {
        await page.getByLabel("DLX-URL").fill(dlx.linkUrl);
        await page.locator("button", { hasText: "Verbinden" }).click();
        await page.locator("h2", { hasText: "Studien auswählen" }).waitFor();
        // The list names the two studies by one name: one match for both.
        const patients = page.locator(".dlx-patients .patient-group");
        assert.deepEqual(await patients.locator("> div:first-child").allTextContents(), ["Müller, Anna"]);
        assert.equal(
          await patients.locator("> .muted").textContent(),
          "2 Studien unter diesem Namen – der Abgleich gilt nur für die Person der zuerst gesendeten Studie",
        );
        const matchAs = async (id) => {
          await patients.getByRole("button", { name: "Patient abgleichen: Müller, Anna" }).click();
          const panel = page.getByRole("region", { name: "Patient abgleichen: Müller, Anna" });
          await panel.getByRole("button", { name: "Als neuen Patienten anlegen" }).click();
          await panel.getByLabel("Lokale Patienten-ID").fill(id);
          await panel.getByRole("button", { name: "Als neuen Patienten übernehmen" }).click();
        };
        await matchAs("P-77");

        await page.locator("button", { hasText: "2 Studie(n) importieren" }).click();
        await page.locator("button", { hasText: "Weiteren Import starten" }).waitFor({ timeout: 120_000 });
        assert.deepEqual(await page.locator(".alert-error > div").allTextContents(), [
          "Müller, Anna · 05.01.2024 · CT · CT Knie: 1 von 1 Datei(en) nicht gesendet – unter „Müller, Anna“ " +
            "liegen 2 verschiedene Patienten: EXT-1 (geb. 01.02.1960), EXT-2 (geb. 01.01.1970)",
        ]);

        const refusal =
          "1 von 1 Datei(en) nicht gesendet – unter „Müller, Anna“ liegen 2 verschiedene Patienten: " +
          "EXT-1 (geb. 01.02.1960), EXT-2 (geb. 01.01.1970)";
        // Sent again from the log, the study left out keeps to the run's match, which is the first Anna's.
        await openTab(page, "📤 DICOM-Versand");
        const resendButton = page.locator(".card button", { hasText: "Erneut senden" });
        await resendButton.first().waitFor();
        assert.equal(await resendButton.count(), 1);
        await resendButton.click();
        // The entry's own error, and under it what the resend said.
        const card = page.locator(".card", { has: page.locator("button", { hasText: "Erneut senden" }) });
        await eventually(async () => (await card.innerText()).split(refusal).length === 3, "the resend's refusal");
        assert.doesNotMatch(await card.innerText(), /Erneut gesendet\./);

        // The study left out is imported again on its own and matched to its own patient.
        await openTab(page, "🔗 DLX-Import");
        await page.getByLabel("DLX-URL").fill(dlx.linkUrl);
        await page.locator("button", { hasText: "Verbinden" }).click();
        await page.locator("h2", { hasText: "Studien auswählen" }).waitFor();
        await page.locator(".study-row input").first().click();
        await matchAs("P-88");
        await page.locator("button", { hasText: "1 Studie(n) importieren" }).click();
        await page.locator("button", { hasText: "Weiteren Import starten" }).waitFor({ timeout: 120_000 });
        assert.equal(await page.locator(".alert-error").count(), 0);

        await openTab(page, "📤 DICOM-Versand");
        await eventually(async () => (await page.locator(".card .chip").count()) > 2, "the three send-log entries");
        assert.deepEqual((await page.locator(".card .muted", { hasText: "Gesendet als" }).allTextContents()).sort(), [
          "Gesendet als Müller, Anna, P-77 (bisher EXT-1)",
          "Gesendet als Müller, Anna, P-88 (bisher EXT-2)",
        ]);
      });
      // The first Anna's two images arrived under her local ID, the second one's under hers.
      const held = JSON.parse(
        python(
          `
import json, os, sys, pydicom
folder = sys.argv[1]
held = []
for name in sorted(os.listdir(folder)):
    ds = pydicom.dcmread(os.path.join(folder, name))
    held.append([ds.PatientID, str(ds.PatientName), ds.PatientBirthDate, ds.StudyInstanceUID])
print(json.dumps(sorted(held)))
`,
          [arrived],
        ),
      );
      assert.deepEqual(held, [
        ["P-77", "Müller^Anna", "19600201", firstUid],
        ["P-77", "Müller^Anna", "19600201", firstUid],
        ["P-88", "Müller^Anna", "19700101", secondUid],
      ]);
      // The first import left the second study's container in the error folder; its own import filed it.
      assert.equal(readdirSync(errorDir).length, 1);
      assert.equal(readdirSync(historyDir).length, 2);
    } finally {
      await storescp.stop();
      await dlx.stop();
      removeDir(folders);
    }
  });

  it("holds the import back in required mode until the list's patient is matched", async () => {
    const folders = tempDir("reconcile-dlx-required");
    const dlx = await new DlxPeer().start({ studies: [STUDY, { ...STUDY, id: "m2", patientsName: "MUSTER^MAX^" }] });
    const config = {
      importMode: "dicom",
      dicomAet: orthanc.aet,
      dicomHost: "127.0.0.1",
      dicomPort: orthanc.dicomPort,
      tmpDir: folders,
      patientReconciliation: "required",
    };
    try {
      await withSession(browser, config, async (page, harness) => {
        await page.getByLabel("DLX-URL").fill(dlx.linkUrl);
        await page.locator("button", { hasText: "Verbinden" }).click();
        await page.locator("h2", { hasText: "Studien auswählen" }).waitFor();
        // Two spellings of one name are one patient.
        const patients = page.locator(".dlx-patients .patient-group");
        assert.equal(await patients.count(), 1);
        const importButton = page.locator(".card button.btn-primary");
        assert.equal(
          (await importButton.textContent()).trim(),
          "🔒 Patientenabgleich erforderlich: 1 Patient(en) noch nicht abgeglichen",
        );
        assert.equal(await importButton.isDisabled(), true);
        await patients.getByRole("button", { name: "Patient abgleichen: Muster, Max" }).click();
        const panel = page.getByRole("region", { name: "Patient abgleichen: Muster, Max" });
        await panel.getByRole("button", { name: "Als neuen Patienten anlegen" }).click();
        await panel.getByLabel("Lokale Patienten-ID").fill("P-77");
        await panel.getByRole("button", { name: "Als neuen Patienten übernehmen" }).click();
        assert.equal((await importButton.textContent()).trim(), "⬇ 2 Studie(n) importieren");
        assert.equal(await importButton.isDisabled(), false);
        // Unticking a study of the name keeps the match for the other.
        await page.locator(".study-row input").first().click();
        assert.equal((await importButton.textContent()).trim(), "⬇ 1 Studie(n) importieren");
        assert.equal((await harness.calls()).filter((call) => call.command === "dlx_download_to_file").length, 0);
      });
    } finally {
      await dlx.stop();
      removeDir(folders);
    }
  });
});
