// Matching a CD's foreign patients to the practice's own in Chromium, against the real
// command table and Orthanc as the PACS: one patient taken from the PACS's search, one
// entered by hand, a study the PACS already holds under another ID; afterwards Orthanc
// holds both patients' studies under the local IDs.

import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import { createServer } from "node:net";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { eventually, freePort, launchBrowser, openTab, python, removeDir, screenshot, tempDir, withSession } from "./lib.mjs";
import { assertNoViolations } from "./axe.mjs";
import { startOrthanc } from "./peers/orthanc.mjs";

const MAX = { name: "Muster^Max", id: "4711", birth: "19600201", sex: "M" };
const ERIKA = { name: "Beispiel^Erika", id: "0815", birth: "19551224", sex: "F" };
// The same man as the practice's PACS knows him.
const LOCAL_MAX = { name: "Muster^Max", id: "P-000318", birth: "19600201", sex: "M" };

// Writes DICOM files with pydicom: each spec is {path, patient, study, date, description, modality}
// where `study` names a study shared by specs; returns the StudyInstanceUID of each named study.
function writeImages(root, specs, studyUids = {}) {
  const out = python(
    `
import json, os, sys
import pydicom
from pydicom.uid import generate_uid
from support.dicom_data import make_image
root, specs, uids = sys.argv[1], json.loads(sys.argv[2]), json.loads(sys.argv[3])
for i, spec in enumerate(specs):
    uid = uids.setdefault(spec["study"], generate_uid())
    path = os.path.join(root, spec["path"])
    os.makedirs(os.path.dirname(path), exist_ok=True)
    make_image(path, modality=spec["modality"], study_uid=uid, instance_number=i + 1, seed=i,
               patient_name=spec["patient"]["name"])
    ds = pydicom.dcmread(path)
    ds.PatientID = spec["patient"]["id"]
    ds.PatientBirthDate = spec["patient"]["birth"]
    ds.PatientSex = spec["patient"]["sex"]
    ds.StudyDate = spec["date"]
    ds.StudyDescription = spec["description"]
    ds.save_as(path)
print(json.dumps(uids))
`,
    [root, JSON.stringify(specs), JSON.stringify(studyUids)],
  );
  return JSON.parse(out);
}

const CD = [
  { path: "DICOM/P1/IM1", patient: MAX, study: "ct", date: "20240105", description: "CT Thorax", modality: "CT" },
  { path: "DICOM/P1/IM2", patient: MAX, study: "ct", date: "20240105", description: "CT Thorax", modality: "CT" },
  { path: "DICOM/P2/IM1", patient: ERIKA, study: "mr", date: "20231110", description: "MRT Knie", modality: "MR" },
];

// The study card once it has read the scanned files: the scan's last word may list the
// files anew, and the card then reads them again.
async function settledCard(page) {
  const heading = page.locator(".study-card h2", { hasText: "Studie(n) von" });
  await heading.waitFor();
  await new Promise((settle) => setTimeout(settle, 1000));
  await heading.waitFor();
  return page.locator(".study-card");
}

describe("matching a medium's patients to the PACS's", () => {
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

  it("sends one patient as the match from the search and one as entered, after the warning of a held study", async () => {
    const folders = tempDir("reconcile");
    const cd = join(folders, "cd");
    const earlier = join(folders, "earlier");
    mkdirSync(cd);
    mkdirSync(earlier);
    const uids = writeImages(cd, CD);
    // The practice's own record of Max, and an earlier import of Erika's study under
    // her foreign ID.
    const held = writeImages(
      earlier,
      [
        { path: "old", patient: LOCAL_MAX, study: "old", date: "20190301", description: "CT Abdomen", modality: "CT" },
        { path: "erika", patient: ERIKA, study: "mr", date: "20231110", description: "MRT Knie", modality: "MR" },
      ],
      { mr: uids.mr },
    );
    await orthanc.upload([join(earlier, "old"), join(earlier, "erika")]);
    const config = {
      importMode: "dicom",
      dicomAet: orthanc.aet,
      dicomHost: "127.0.0.1",
      dicomPort: orthanc.dicomPort,
      localAet: "PRAXIS",
    };
    try {
      await withSession(
        browser,
        config,
        async (page, harness) => {
          await page.locator('input[placeholder="Pfad zu CD, USB oder Ordner …"]').fill(cd);
          await page.locator("button", { hasText: "Scannen" }).click();
          const card = await settledCard(page);
          const block = (name) => card.locator(".patient-group", { hasText: name });

          // Max: the panel searches the PACS with his family name and birth date at once.
          await block("Muster, Max").getByRole("button", { name: "Patient abgleichen" }).click();
          const panel = page.getByRole("region", { name: "Patient abgleichen: Muster, Max" });
          assert.equal(
            await panel.locator("p.muted").first().textContent(),
            "Auf dem Medium: Muster, Max · ID 4711 · geb. 01.02.1960 · Geschlecht M",
          );
          const match = panel.locator(".pacs-match");
          await match.first().waitFor();
          assert.equal(await panel.getByLabel("Name", { exact: true }).inputValue(), "Muster*");
          // The keyboard focus moves into the panel, and to "Aufheben" once a patient is taken.
          const focused = () => page.evaluate(() => document.activeElement?.getAttribute("aria-label") ?? document.activeElement?.labels?.[0]?.textContent);
          assert.equal(await focused(), "Name");
          assert.equal(await panel.getByLabel("Geburtsdatum", { exact: true }).inputValue(), "1960-02-01");
          assert.deepEqual(await match.allInnerTexts(), [
            "Muster, Max\nID P-000318 · geb. 01.02.1960 · Geschlecht M · 1 Studie(n)\nÜbernehmen",
          ]);
          const finds = (await harness.calls()).filter((call) => call.command === "dicom_find_patients");
          // The node keys are those of the send; only name and birth date are asked for.
          assert.deepEqual(
            finds.map(({ args: { request: r } }) => [r.aet, r.host, r.port, r.localAet, r.patientName, r.patientBirthDate, r.patientId]),
            [[orthanc.aet, "127.0.0.1", orthanc.dicomPort, "PRAXIS", "Muster*", "19600201", undefined]],
          );
          await screenshot(page, "reconcile-panel");
          await assertNoViolations(page, "with the panel open");
          await match.getByRole("button", { name: "Muster, Max, P-000318 übernehmen" }).click();
          assert.equal(
            await block("Muster, Max").locator(".reconciled-row").innerText(),
            "Wird gesendet als: Muster, Max, P-000318 (bisher 4711)\nAufheben",
          );
          assert.equal(await focused(), "Abgleich für Muster, Max aufheben");

          // "Aufheben" undoes the choice; choosing again brings it back.
          await block("Muster, Max").getByRole("button", { name: "Abgleich für Muster, Max aufheben" }).click();
          assert.equal(await block("Muster, Max").locator(".reconciled-row").count(), 0);
          await block("Muster, Max").getByRole("button", { name: "Patient abgleichen" }).click();
          await panel.getByRole("button", { name: "Muster, Max, P-000318 übernehmen" }).click();

          // Erika: the PACS knows her only by the foreign ID; she is entered by hand.
          await block("Beispiel, Erika").getByRole("button", { name: "Patient abgleichen" }).click();
          const erikaPanel = page.getByRole("region", { name: "Patient abgleichen: Beispiel, Erika" });
          await erikaPanel.locator(".pacs-match").first().waitFor();
          await erikaPanel.getByRole("button", { name: "Als neuen Patienten anlegen" }).click();
          await erikaPanel.getByRole("button", { name: "Als neuen Patienten übernehmen" }).click();
          assert.equal(await erikaPanel.locator(".alert-error").textContent(), "Bitte eine Patienten-ID eingeben.");
          await assertNoViolations(page, "with the new patient's form");
          await erikaPanel.getByLabel("Lokale Patienten-ID").fill("P-000999");
          await erikaPanel.getByRole("button", { name: "Als neuen Patienten übernehmen" }).click();
          assert.equal(
            await block("Beispiel, Erika").locator(".reconciled-row .chip").textContent(),
            "Wird gesendet als: Beispiel, Erika, P-000999 (bisher 0815)",
          );
          await screenshot(page, "reconcile-study-card");

          // The import first asks the PACS about each study: Erika's is held under 0815.
          await page.locator("button", { hasText: "3 Datei(en) importieren" }).click();
          const warning = page.locator(".held-studies .alert-warning");
          await warning.waitFor();
          assert.equal(
            await warning.locator("div").first().textContent(),
            "Die Studie „Beispiel, Erika – 10.11.2023“ liegt im PACS bereits unter Patient 0815 (Beispiel, Erika).",
          );
          const importButton = page
            .locator(".card", { has: page.locator("h2", { hasText: "DICOM-Datei(en) gefunden" }) })
            .locator("button.btn-primary");
          assert.equal(
            (await importButton.textContent()).trim(),
            "🔒 Bitte „Trotzdem senden“ bestätigen: 1 Studie(n) liegen im PACS unter anderem Patienten",
          );
          assert.equal(await importButton.isDisabled(), true);
          assert.deepEqual(await orthanc.studiesOf("P-000999"), []);
          await screenshot(page, "reconcile-held-study");
          await assertNoViolations(page, "with a held study's warning");
          await warning.getByRole("checkbox", { name: "Trotzdem senden: Beispiel, Erika – 10.11.2023" }).check();
          await page.locator("button", { hasText: "3 Datei(en) importieren" }).click();
          await page.locator("h2", { hasText: "Ergebnis" }).waitFor({ timeout: 120_000 });
          assert.equal(await page.locator(".alert-success").first().textContent(), "3/3 erfolgreich hochgeladen");

          const studyChecks = (await harness.calls()).filter((call) => call.command === "dicom_find_study");
          assert.deepEqual(
            [...new Set(studyChecks.map((call) => call.args.request.studyInstanceUID))].sort(),
            [uids.ct, uids.mr].sort(),
          );
          // One send per study, each file under its study's local patient.
          const sends = (await harness.calls()).filter((call) => call.command === "dicom_send");
          assert.equal(sends.length, 2);
          assert.deepEqual(
            sends
              .flatMap((call) => call.args.request.files.map((path) => [path.slice(cd.length), call.args.request.patient]))
              .sort(([a], [b]) => a.localeCompare(b)),
            [
              [
                "/DICOM/P1/IM1",
                {
                  patientId: "P-000318",
                  issuerOfPatientId: "",
                  patientName: "Muster^Max",
                  patientBirthDate: "19600201",
                  patientSex: "M",
                },
              ],
              [
                "/DICOM/P1/IM2",
                {
                  patientId: "P-000318",
                  issuerOfPatientId: "",
                  patientName: "Muster^Max",
                  patientBirthDate: "19600201",
                  patientSex: "M",
                },
              ],
              [
                "/DICOM/P2/IM1",
                {
                  patientId: "P-000999",
                  issuerOfPatientId: "",
                  patientName: "Beispiel^Erika",
                  patientBirthDate: "19551224",
                  patientSex: "F",
                },
              ],
            ],
          );

          await openTab(page, "📤 DICOM-Versand");
          await eventually(
            async () => (await page.locator(".card", { hasText: "Gesendet als" }).count()) === 3,
            "three send-log entries naming the local patient",
          );
          const sentAs = await page.locator(".card .muted", { hasText: "Gesendet als" }).allTextContents();
          assert.deepEqual(sentAs.sort(), [
            "Gesendet als Beispiel, Erika, P-000999 (bisher 0815)",
            "Gesendet als Muster, Max, P-000318 (bisher 4711)",
            "Gesendet als Muster, Max, P-000318 (bisher 4711)",
          ]);
        },
        "💿 CD / USB",
      );
      // Both patients' studies are in the PACS under the local IDs, none under the foreign ones
      // but the one imported earlier.
      assert.deepEqual(await orthanc.studiesOf("P-000318"), [held.old, uids.ct].sort());
      assert.deepEqual(await orthanc.studiesOf("P-000999"), [uids.mr]);
      assert.deepEqual(await orthanc.studiesOf("4711"), []);
      assert.deepEqual(await orthanc.studiesOf("0815"), [uids.mr]);
    } finally {
      removeDir(folders);
    }
  });

  it("sends only the matched patient's files of a study that holds two patients under the match", async () => {
    const folders = tempDir("reconcile-mixed");
    const cd = join(folders, "cd");
    mkdirSync(cd);
    const karl = { name: "Klein^Karl", id: "K-4711", birth: "19500101", sex: "M" };
    const gerda = { name: "Gross^Gerda", id: "G-0815", birth: "19520202", sex: "F" };
    const uids = writeImages(cd, [
      { path: "DICOM/IM1", patient: karl, study: "mix", date: "20240105", description: "CT Kopf", modality: "CT" },
      { path: "DICOM/IM2", patient: gerda, study: "mix", date: "20240105", description: "CT Kopf", modality: "CT" },
      { path: "DICOM/IM3", patient: karl, study: "mix", date: "20240105", description: "CT Kopf", modality: "CT" },
    ]);
    const config = { importMode: "dicom", dicomAet: orthanc.aet, dicomHost: "127.0.0.1", dicomPort: orthanc.dicomPort };
    try {
      await withSession(
        browser,
        config,
        async (page, harness) => {
          await page.locator('input[placeholder="Pfad zu CD, USB oder Ordner …"]').fill(cd);
          await page.locator("button", { hasText: "Scannen" }).click();
          const card = await settledCard(page);
          assert.equal(
            await card.locator(".alert-warning", { hasText: "CT Kopf" }).textContent(),
            "Achtung: Die Studie „05.01.2024 CT Kopf“ enthält Bilder von 2 Patienten.",
          );
          // The study is a row under each patient, each with that patient's files alone.
          const block = (name) => card.locator(".patient-group", { hasText: name });
          assert.match(await block("Klein, Karl").locator(".study-row").innerText(), /2 Datei\(en\)\nNur die Bilder dieses Patienten/);
          assert.match(await block("Gross, Gerda").locator(".study-row").innerText(), /1 Datei\(en\)\nNur die Bilder dieses Patienten/);
          await block("Klein, Karl").getByRole("button", { name: "Patient abgleichen" }).click();
          const panel = page.getByRole("region", { name: "Patient abgleichen: Klein, Karl" });
          await panel.getByRole("button", { name: "Als neuen Patienten anlegen" }).click();
          await panel.getByLabel("Lokale Patienten-ID").fill("P-KARL");
          await panel.getByRole("button", { name: "Als neuen Patienten übernehmen" }).click();
          await page.locator("button", { hasText: "3 Datei(en) importieren" }).click();
          await page.locator("h2", { hasText: "Ergebnis" }).waitFor({ timeout: 120_000 });
          assert.equal(await page.locator(".alert-success").first().textContent(), "3/3 erfolgreich hochgeladen");
          const sends = (await harness.calls()).filter((call) => call.command === "dicom_send");
          assert.deepEqual(
            sends
              .flatMap((call) => call.args.request.files.map((path) => [path.slice(cd.length), call.args.request.patient?.patientId ?? null]))
              .sort(([a], [b]) => a.localeCompare(b)),
            [
              ["/DICOM/IM1", "P-KARL"],
              ["/DICOM/IM2", null],
              ["/DICOM/IM3", "P-KARL"],
            ],
          );
        },
        "💿 CD / USB",
      );
      // Gerda's image reached the PACS as hers; Karl's under the local ID alone.
      assert.deepEqual(await orthanc.studiesOf("P-KARL"), [uids.mix]);
      assert.deepEqual(await orthanc.studiesOf("G-0815"), [uids.mix]);
      assert.deepEqual(await orthanc.studiesOf("K-4711"), []);
      const gerdas = await orthanc.rest("/tools/find", {
        method: "POST",
        body: JSON.stringify({ Level: "Instance", Query: { PatientID: "G-0815" } }),
      });
      assert.equal(gerdas.length, 1);
      const tags = await orthanc.rest(`/instances/${gerdas[0]}/simplified-tags`);
      assert.deepEqual([tags.PatientName, tags.PatientBirthDate], ["Gross^Gerda", "19520202"]);
    } finally {
      removeDir(folders);
    }
  });

  it("warns of a study the PACS holds under two patients, whichever of them the medium names", async () => {
    const folders = tempDir("reconcile-held-twice");
    const [hans, hanna] = [
      { name: "Eins^Hans", id: "H-1", birth: "19600101", sex: "M" },
      { name: "Zwei^Hanna", id: "H-2", birth: "19610202", sex: "F" },
    ];
    const spec = (path, patient) => ({ path, patient, study: "twice", date: "20240105", description: "CT", modality: "CT" });
    const uids = writeImages(folders, [spec("held/hans", hans), spec("held/hanna", hanna)]);
    writeImages(folders, [spec("cd-hans/IM1", hans)], uids);
    writeImages(folders, [spec("cd-hanna/IM1", hanna)], uids);
    await orthanc.upload([join(folders, "held/hans"), join(folders, "held/hanna")]);
    const config = { importMode: "dicom", dicomAet: orthanc.aet, dicomHost: "127.0.0.1", dicomPort: orthanc.dicomPort };
    try {
      await withSession(
        browser,
        config,
        async (page, harness) => {
          for (const [cd, label, other] of [
            ["cd-hans", "Eins, Hans – 05.01.2024", "H-2 (Zwei, Hanna)"],
            ["cd-hanna", "Zwei, Hanna – 05.01.2024", "H-1 (Eins, Hans)"],
          ]) {
            await page.locator('input[placeholder="Pfad zu CD, USB oder Ordner …"]').fill(join(folders, cd));
            await page.locator("button", { hasText: "Scannen" }).click();
            await settledCard(page);
            await page.locator("button", { hasText: "1 Datei(en) importieren" }).click();
            const warning = page.locator(".held-studies .alert-warning");
            await warning.waitFor();
            assert.equal(
              await warning.locator("div").first().textContent(),
              `Die Studie „${label}“ liegt im PACS bereits unter Patient ${other}.`,
            );
          }
          assert.equal((await harness.calls()).filter((call) => call.command === "dicom_send").length, 0);
        },
        "💿 CD / USB",
      );
    } finally {
      removeDir(folders);
    }
  });

  it("finds the patient the PACS spells in capitals with more name parts, and offers no match the send would refuse", async () => {
    const folders = tempDir("reconcile-spelling");
    const cd = join(folders, "cd");
    mkdirSync(cd);
    const sabine = { name: "Sonnenschein^Sabine", id: "EXT-31", birth: "19700707", sex: "F" };
    writeImages(cd, [{ path: "IM1", patient: sabine, study: "cd", date: "20240105", description: "CT", modality: "CT" }]);
    const spec = (path, patient) => ({ path, patient, study: path, date: "20200101", description: "CT", modality: "CT" });
    writeImages(folders, [
      spec("doctor", { name: "SONNENSCHEIN^SABINE^^DR", id: "S-1", birth: "19700707", sex: "F" }),
      spec("unsendable", { name: "Sonnenschein^Sabine", id: "S-2", birth: "19700707", sex: "X" }),
      // An ID longer than an LO value may be: the answer is left out with a note.
      spec("overlong", { name: "Sonnenschein^Sabine", id: `S-${"9".repeat(63)}`, birth: "19700707", sex: "F" }),
    ]);
    await orthanc.upload([join(folders, "doctor"), join(folders, "unsendable"), join(folders, "overlong")]);
    const config = { importMode: "dicom", dicomAet: orthanc.aet, dicomHost: "127.0.0.1", dicomPort: orthanc.dicomPort };
    try {
      await withSession(
        browser,
        config,
        async (page) => {
          await page.locator('input[placeholder="Pfad zu CD, USB oder Ordner …"]').fill(cd);
          await page.locator("button", { hasText: "Scannen" }).click();
          const card = await settledCard(page);
          await card.getByRole("button", { name: "Patient abgleichen" }).click();
          const panel = page.getByRole("region", { name: "Patient abgleichen: Sonnenschein, Sabine" });
          const match = panel.locator(".pacs-match");
          await match.first().waitFor();
          const rows = (await match.allInnerTexts()).sort();
          assert.deepEqual(rows, [
            "SONNENSCHEIN, SABINE, DR\nID S-1 · geb. 07.07.1970 · Geschlecht F · 1 Studie(n)\nÜbernehmen",
            "Sonnenschein, Sabine\nID S-2 · geb. 07.07.1970 · Geschlecht X · 1 Studie(n)\nUngültiger Patient: Geschlecht ist nicht M, F oder O",
          ]);
          assert.equal(await match.getByRole("button").count(), 1);
          assert.equal(
            await panel.locator(".left-out").textContent(),
            "1 Antwort(en) des PACS ausgelassen: Werte, die DICOM nicht erlaubt (zu lang, Steuerzeichen oder „\\“).",
          );
          await match.getByRole("button", { name: "SONNENSCHEIN, SABINE, DR, S-1 übernehmen" }).click();
          assert.equal(
            await card.locator(".reconciled-row .chip").textContent(),
            "Wird gesendet als: SONNENSCHEIN, SABINE, DR, S-1 (bisher EXT-31)",
          );
        },
        "💿 CD / USB",
      );
    } finally {
      removeDir(folders);
    }
  });

  it("holds an import back in required mode until every ticked patient is matched", async () => {
    const folders = tempDir("reconcile-required");
    const cd = join(folders, "cd");
    mkdirSync(cd);
    writeImages(cd, CD);
    const config = {
      importMode: "dicom",
      dicomAet: orthanc.aet,
      dicomHost: "127.0.0.1",
      dicomPort: orthanc.dicomPort,
      patientReconciliation: "required",
    };
    try {
      await withSession(
        browser,
        config,
        async (page, harness) => {
          await page.locator('input[placeholder="Pfad zu CD, USB oder Ordner …"]').fill(cd);
          await page.locator("button", { hasText: "Scannen" }).click();
          const card = await settledCard(page);
          const importButton = page
            .locator(".card", { has: page.locator("h2", { hasText: "DICOM-Datei(en) gefunden" }) })
            .locator("button.btn-primary");
          const buttonText = async () => (await importButton.textContent()).trim();
          // The card may read the files once more after the scan; the button speaks once it has.
          const blockedText = "🔒 Patientenabgleich erforderlich: 2 Patient(en) noch nicht abgeglichen";
          await eventually(async () => (await buttonText()) === blockedText, "the button to say why");
          assert.equal(await importButton.isDisabled(), true);
          // Unticking Erika's study leaves Max alone to match.
          await card.locator(".study-row", { hasText: "MRT Knie" }).locator("input").click();
          assert.equal(await buttonText(), "🔒 Patientenabgleich erforderlich: 1 Patient(en) noch nicht abgeglichen");
          const max = card.locator(".patient-group", { hasText: "Muster, Max" });
          await max.getByRole("button", { name: "Patient abgleichen" }).click();
          const panel = page.getByRole("region", { name: "Patient abgleichen: Muster, Max" });
          await panel.getByRole("button", { name: "Als neuen Patienten anlegen" }).click();
          await panel.getByLabel("Lokale Patienten-ID").fill("P-1");
          await panel.getByRole("button", { name: "Als neuen Patienten übernehmen" }).click();
          assert.equal(await buttonText(), "⬆ 2 Datei(en) importieren");
          assert.equal(await importButton.isDisabled(), false);
          assert.equal((await harness.calls()).filter((call) => call.command === "dicom_send").length, 0);
        },
        "💿 CD / USB",
      );
    } finally {
      removeDir(folders);
    }
  });

  it("stops the panel's search and the check before an import of a node that never answers", async () => {
    const folders = tempDir("reconcile-stop");
    const cd = join(folders, "cd");
    mkdirSync(cd);
    writeImages(cd, [CD[0]]);
    // Takes the connection and says nothing: every wait on it lasts a read's whole time-out
    // (60 s) unless it is stopped.
    const port = await freePort();
    const held = new Set();
    const silent = createServer((socket) => {
      held.add(socket);
      // Read and dropped, so that the end of the connection is seen.
      socket.resume();
      socket.on("error", () => {});
      socket.on("close", () => held.delete(socket));
    });
    await new Promise((listening) => silent.listen(port, "127.0.0.1", listening));
    const config = { importMode: "dicom", dicomAet: "PACS", dicomHost: "127.0.0.1", dicomPort: port };
    try {
      await withSession(
        browser,
        config,
        async (page, harness) => {
          await page.locator('input[placeholder="Pfad zu CD, USB oder Ordner …"]').fill(cd);
          await page.locator("button", { hasText: "Scannen" }).click();
          const card = await settledCard(page);
          await card.getByRole("button", { name: "Patient abgleichen" }).click();
          const panel = page.getByRole("region", { name: "Patient abgleichen: Muster, Max" });
          const stopSearch = panel.getByRole("button", { name: "Suche abbrechen" });
          await stopSearch.waitFor();
          await assertNoViolations(page, "with a search running");
          // Reached by the keyboard as any button: the search's own button is disabled meanwhile.
          await stopSearch.focus();
          await page.keyboard.press("Enter");
          await panel.locator("p.muted", { hasText: "Suche abgebrochen." }).waitFor();
          assert.equal(await stopSearch.count(), 0);
          const searchButton = panel.getByRole("button", { name: "Im PACS suchen" });
          assert.equal(await searchButton.isDisabled(), false);
          assert.equal(await page.evaluate(() => document.activeElement?.textContent?.trim()), "🔍 Im PACS suchen");
          const finds = (await harness.calls()).filter((call) => call.command === "dicom_find_patients");
          assert.equal(finds.length, 1, "no wider search after the stop");
          assert.match(finds[0].args.jobId, /^pacs-search-/);
          // The query itself ends, not only its showing: the node is left well before its
          // read's time-out.
          await eventually(async () => held.size === 0, "the search's connection to be closed");

          // The import asks the node about the study first; its "Abbrechen" stops the check and
          // the import does not start.
          await panel.getByRole("button", { name: "Als neuen Patienten anlegen" }).click();
          await panel.getByLabel("Lokale Patienten-ID").fill("P-1");
          await panel.getByRole("button", { name: "Als neuen Patienten übernehmen" }).click();
          const importButton = page.locator("button", { hasText: "1 Datei(en) importieren" });
          await importButton.click();
          const checking = page.locator(".held-studies");
          await checking.locator("p.muted", { hasText: "Studien werden im PACS geprüft …" }).waitFor();
          await checking.getByRole("button", { name: "Abbrechen" }).click();
          await checking
            .locator("p.muted", { hasText: "Prüfung im PACS abgebrochen – der Import wurde nicht gestartet." })
            .waitFor();
          assert.equal(await checking.getByRole("button", { name: "Abbrechen" }).count(), 0);
          await eventually(async () => held.size === 0, "the check's connection to be closed");
          await eventually(async () => !(await importButton.isDisabled()), "the import button to be ready again");
          const checks = (await harness.calls()).filter((call) => call.command === "dicom_find_study");
          assert.equal(checks.length, 1);
          assert.match(checks[0].args.jobId, /^pacs-check-/);

          // A new scan while the check still asks about the last list's studies stops that
          // check: the new list's button is ready, and the last list's import never starts.
          await importButton.click();
          await checking.locator("p.muted", { hasText: "Studien werden im PACS geprüft …" }).waitFor();
          await page.locator("button", { hasText: "Scannen" }).click();
          await settledCard(page);
          await eventually(async () => held.size === 0, "the stopped check's connection to be closed");
          await eventually(
            async () => (await importButton.getAttribute("aria-disabled")) === null && !(await importButton.isDisabled()),
            "the new list's import button to be ready",
          );
          assert.equal(await checking.locator("p.muted").count(), 0);
          const calls = await harness.calls();
          assert.equal(calls.filter((call) => call.command === "dicom_find_study").length, 2);
          assert.deepEqual(
            calls.filter((call) => call.command === "dicom_send"),
            [],
          );
        },
        "💿 CD / USB",
      );
    } finally {
      for (const socket of held) socket.destroy();
      await new Promise((closed) => silent.close(closed));
      removeDir(folders);
    }
  });

  it("offers nothing and asks the PACS nothing when matching is off", async () => {
    const folders = tempDir("reconcile-off");
    const cd = join(folders, "cd");
    mkdirSync(cd);
    const uids = writeImages(cd, CD);
    const config = {
      importMode: "dicom",
      dicomAet: orthanc.aet,
      dicomHost: "127.0.0.1",
      dicomPort: orthanc.dicomPort,
      patientReconciliation: "off",
    };
    try {
      await withSession(
        browser,
        config,
        async (page, harness) => {
          await page.locator('input[placeholder="Pfad zu CD, USB oder Ordner …"]').fill(cd);
          await page.locator("button", { hasText: "Scannen" }).click();
          const card = await settledCard(page);
          assert.equal(await card.getByRole("button", { name: /Patient abgleichen/ }).count(), 0);
          await page.locator("button", { hasText: "3 Datei(en) importieren" }).click();
          await page.locator("h2", { hasText: "Ergebnis" }).waitFor({ timeout: 120_000 });
          const calls = await harness.calls();
          assert.deepEqual(
            calls.filter((call) => call.command.startsWith("dicom_find")),
            [],
          );
          // One send per study: the CT's two files together, the MR's one.
          const sends = calls.filter((call) => call.command === "dicom_send");
          assert.deepEqual(sends.map((call) => call.args.request.files.length).sort(), [1, 2]);
          assert.ok(sends.every((call) => !("patient" in call.args.request)));
        },
        "💿 CD / USB",
      );
      // The foreign IDs reach the PACS as they are.
      assert.deepEqual(await orthanc.studiesOf("4711"), [uids.ct]);
    } finally {
      removeDir(folders);
    }
  });
});
