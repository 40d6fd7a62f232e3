// The import report ("Importprotokoll") in Chromium against the real command table: a DLX
// import of two studies into Orthanc, one matched to the practice's own patient and one
// the PACS refuses, and a media import into storescp. Each report, saved as a PDF and read
// with pdftotext, names the run, the source, each study's patient as delivered and as
// sent, its counts and filing, the destination and every failure line; a report opened
// later from the send log, on a page loaded anew, reads the same.

import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { hostname, userInfo } from "node:os";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import {
  launchBrowser,
  makeImages,
  makeZip,
  openPage,
  openTab,
  python,
  removeDir,
  saveReportPdf,
  screenshot,
  startHarness,
  startStoreScp,
  subfolders,
  tempDir,
  SettingsHome,
} from "./lib.mjs";
import { DlxPeer } from "./peers/dlxPeer.mjs";
import { startOrthanc } from "./peers/orthanc.mjs";

const MAX_UID = "1.2.826.0.1.3680043.10.9.81";
const BERT_UID = "1.2.826.0.1.3680043.10.9.82";
const STUDIES = [
  {
    id: "m1",
    studyInstanceUID: MAX_UID,
    patientsName: "Muster^Max",
    date: "20240105",
    modalities: "CT",
    description: "CT Thorax",
    mimeType: "application/zip",
  },
  {
    id: "b2",
    studyInstanceUID: BERT_UID,
    patientsName: "Weg^Bert",
    date: "20240210",
    modalities: "MR",
    description: "MR Knie",
    mimeType: "application/zip",
  },
];
// An image class no PACS knows: Orthanc refuses the presentation context, and the file
// fails.
const UNKNOWN_CLASS = "1.2.826.0.1.3680043.10.9.1";

// Sets header fields the test images leave out: [path, {keyword: value}].
function setTags(changes) {
  python(
    `
import json, sys
import pydicom
for path, tags in json.loads(sys.argv[1]):
    ds = pydicom.dcmread(path)
    for key, value in tags.items():
        setattr(ds, key, value)
        if key == "SOPClassUID":
            ds.file_meta.MediaStorageSOPClassUID = value
    ds.save_as(path)
`,
    [JSON.stringify(changes)],
  );
}

// The PDF's text with its line breaks and runs of blanks as single blanks.
function flat(text) {
  return text.replace(/\s+/g, " ");
}

function assertHolds(text, facts) {
  const shown = flat(text);
  for (const fact of facts) assert.ok(shown.includes(fact), `the report lacks "${fact}":\n${text}`);
}

describe("import report", () => {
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

  it("reports a DLX run of a matched and a refused study, the same at its end and later from the send log", async () => {
    const folders = tempDir("report-dlx");
    const [files, tmpDir, historyDir, errorDir, out] = subfolders(folders, ["files", "tmp", "history", "error", "out"]);
    const [maxOne, maxTwo, bert, local] = ["IM1", "IM2", "IM3", "local"].map((name) => join(files, name));
    makeImages([
      { path: maxOne, patient: "Muster^Max", studyUid: MAX_UID },
      { path: maxTwo, patient: "Muster^Max", studyUid: MAX_UID },
      { path: bert, patient: "Weg^Bert", patientId: "EXT-9", modality: "MR", studyUid: BERT_UID },
      { path: local, patient: "Muster^Max" },
    ]);
    setTags([
      [maxOne, { PatientBirthDate: "19700101" }],
      [maxTwo, { PatientBirthDate: "19700101" }],
      [bert, { SOPClassUID: UNKNOWN_CLASS }],
    ]);
    // The practice's own record of Max, under its own ID.
    const patched = Buffer.from(readFileSync(local).toString("latin1").replace("4711", "P-31"), "latin1");
    await orthanc.rest("/instances", { method: "POST", body: patched });
    makeZip(join(folders, "m1.zip"), [
      ["DICOM/IM1", maxOne],
      ["DICOM/IM2", maxTwo],
    ]);
    makeZip(join(folders, "b2.zip"), [["DICOM/IM3", bert]]);
    const dlx = await new DlxPeer().start({
      studies: STUDIES,
      containers: { m1: readFileSync(join(folders, "m1.zip")), b2: readFileSync(join(folders, "b2.zip")) },
    });
    const dlxHost = new URL(dlx.linkUrl).host;
    const home = new SettingsHome();
    home.write({
      importMode: "dicom",
      dicomAet: orthanc.aet,
      dicomHost: "127.0.0.1",
      dicomPort: orthanc.dicomPort,
      localAet: "PRAXIS",
      tmpDir,
      historyDir,
      errorDir,
    });
    const harness = await startHarness(home);
    try {
      const page = await openPage(browser, harness);
      await page.getByLabel("DLX-URL").fill(dlx.linkUrl);
      await page.locator("button", { hasText: "Verbinden" }).click();
      await page.locator("h2", { hasText: "Studien auswählen" }).waitFor();
      const patients = page.locator(".dlx-patients .patient-group");
      await patients.getByRole("button", { name: "Patient abgleichen: Muster, Max" }).click();
      const panel = page.getByRole("region", { name: "Patient abgleichen: Muster, Max" });
      await panel.locator(".pacs-match").first().getByRole("button").click();
      await page.locator("button", { hasText: "2 Studie(n) importieren" }).click();
      await page.locator("button", { hasText: "Weiteren Import starten" }).waitFor({ timeout: 120_000 });
      const summaryErrors = await page.locator(".alert-error > div").allTextContents();
      assert.deepEqual(summaryErrors, [
        `Weg, Bert · 10.02.2024 · MR · MR Knie: Verbindung zu 127.0.0.1:${orthanc.dicomPort} fehlgeschlagen: no presentation contexts accepted by the server`,
      ]);

      await page.getByRole("button", { name: "Importprotokoll" }).click();
      await page.locator("h2", { hasText: "Importprotokoll" }).waitFor();
      await screenshot(page, "report-dlx");
      const atEnd = await saveReportPdf(page, harness, join(out, "am-ende.pdf"));
      assertHolds(atEnd, [
        "Importprotokoll – Import",
        "(DLX-Import)",
        `Benutzer ${userInfo().username}`,
        `Computer ${hostname()}`,
        "Programmversion Tarvolin Dederu",
        `DLX-Link ${dlxHost}`,
        `DICOM-Knoten ORTHANC · 127.0.0.1:${orthanc.dicomPort} · ohne TLS`,
        // The matched study, as delivered and as sent.
        "Patient (geliefert) Muster, Max Patienten-ID 4711",
        "Geburtsdatum 01.01.1970",
        "Gesendet als Muster, Max, P-31",
        "Studiendatum 05.01.2024 Beschreibung CT Thorax Modalitäten CT Dateien 2 Gesendet 2 Fehlgeschlagen 0",
        `Abgelegt Verlauf: ${historyDir}`,
        "Ergebnis abgelegt",
        // The refused one: nothing of it went out, and the report says why.
        "Patient (geliefert) Weg, Bert",
        "Studiendatum 10.02.2024 Beschreibung MR Knie Modalitäten MR Dateien 1 Gesendet 0 Fehlgeschlagen 1",
        `Ergebnis fehlgeschlagen: Verbindung zu 127.0.0.1:${orthanc.dicomPort} fehlgeschlagen: no presentation contexts accepted by the server`,
        // The failure as the send log keeps it: its time, its study and its text.
        "Fehler (1)",
        `: ${summaryErrors[0]}`,
      ]);
      // "Zurück" leads to the summary as it was.
      await page.getByRole("button", { name: "Zurück" }).click();
      await page.locator("button", { hasText: "Weiteren Import starten" }).waitFor();
      await page.close();

      // A page loaded anew (every command reads the journal afresh, as after a restart):
      // the run's report from its entry in the send log reads the same.
      const later = await openPage(browser, harness);
      await openTab(later, "📤 DICOM-Versand");
      await later.getByRole("button", { name: "Importprotokoll" }).first().click();
      await later.locator("h2", { hasText: "Importprotokoll" }).waitFor();
      const fromLog = await saveReportPdf(later, harness, join(out, "spaeter.pdf"));
      assert.equal(flat(fromLog), flat(atEnd));
      const saves = await harness.prints();
      assert.equal(saves.length, 2);
      assert.ok(saves.every((save) => save.kind === "savePdf" && save.name === saves[0].name));
      assert.match(saves[0].name, /^Importprotokoll-\d+\.pdf$/);
      assert.deepEqual(later.problems, []);
      await later.close();
    } finally {
      await harness.stop();
      home.remove();
      await dlx.stop();
      removeDir(folders);
    }
  });

  it("reports a media run with the patient its files' headers name", async () => {
    const folders = tempDir("report-media");
    const [medium, pacsDir, historyDir, out] = subfolders(folders, ["medium", "pacs", "history", "out"]);
    const images = ["IM000001", "IM000002", "IM000003"].map((name) => join(medium, name));
    makeImages(images.map((path) => ({ path, patient: "Muster^Erika", patientId: "EXT-4711", studyUid: MAX_UID })));
    setTags(images.map((path) => [path, { PatientBirthDate: "19650315", IssuerOfPatientID: "KLINIK-X" }]));
    const scp = await startStoreScp(pacsDir);
    const home = new SettingsHome();
    home.write({
      importMode: "dicom",
      dicomAet: scp.aet,
      dicomHost: "127.0.0.1",
      dicomPort: scp.port,
      historyDir,
      patientReconciliation: "off",
    });
    const harness = await startHarness(home);
    try {
      const page = await openPage(browser, harness);
      await openTab(page, "💿 CD / USB");
      await page.getByRole("textbox", { name: "Pfad zu CD, USB oder Ordner" }).fill(medium);
      await page.getByRole("button", { name: "Scannen" }).click();
      await page.locator(".study-card").waitFor();
      await page.getByRole("button", { name: "3 Datei(en) importieren" }).click();
      await page.locator("h2", { hasText: "Ergebnis" }).waitFor();
      await page.getByRole("button", { name: "Importprotokoll" }).click();
      await page.locator("h2", { hasText: "Importprotokoll" }).waitFor();
      await screenshot(page, "report-media");
      const text = await saveReportPdf(page, harness, join(out, "medium.pdf"));
      assertHolds(text, [
        "(CD / USB)",
        `Ordner ${medium}`,
        `DICOM-Knoten ${scp.aet} · 127.0.0.1:${scp.port} · ohne TLS`,
        "Patient (geliefert) Muster, Erika Patienten-ID EXT-4711 Aussteller der ID KLINIK-X Geburtsdatum 15.03.1965",
        "Dateien 3 Gesendet 3 Fehlgeschlagen 0",
        `Abgelegt Verlauf: ${historyDir} Ergebnis abgelegt`,
        "Fehler (0) Keine Fehler.",
      ]);
      assert.ok(!flat(text).includes("Gesendet als"), "nothing was matched");
      assert.deepEqual(page.problems, []);
      await page.close();

      // The run names the account and computer it was started on, also where its report
      // is read by another account or on another computer (a journal restored there).
      python(
        `import sqlite3, sys
db = sqlite3.connect(sys.argv[1])
db.execute("UPDATE runs SET user_name = 'mfa', host_name = 'praxis-pc'")
db.commit()`,
        [join(home.dir, "TarvolinRiravu", "imports.sqlite")],
      );
      const elsewhere = await openPage(browser, harness);
      await openTab(elsewhere, "📤 DICOM-Versand");
      await elsewhere.getByRole("button", { name: "Importprotokoll" }).first().click();
      await elsewhere.locator("h2", { hasText: "Importprotokoll" }).waitFor();
      await elsewhere.getByText("praxis-pc", { exact: true }).waitFor();
      const shown = flat(await elsewhere.locator("body").innerText());
      assert.ok(shown.includes("Benutzer mfa") && shown.includes("Computer praxis-pc"), shown);
      await elsewhere.close();
    } finally {
      await harness.stop();
      home.remove();
      await scp.stop();
      removeDir(folders);
    }
  });
});
