// Matching a medium's patient in the real window: the panel opens, asks Orthanc through
// the real bridge and command table while the window stays responsive, and the choice
// becomes the patient's row; the search can be refined by hand and fails with its text
// against a node that is not there. The matched study is sent, and the send log shows
// what Orthanc confirmed of it.

import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { startOrthanc } from "../e2e/views/peers/orthanc.mjs";
import { Session, sleep, suiteDriver } from "./webdriver.mjs";

const BUILD_DIR = process.env.DEDERU_BUILD_DIR ?? join(import.meta.dirname, "..", "..", "build");
const PROGRAM = join(BUILD_DIR, "tarvolin-dederu");
const TESTS = join(import.meta.dirname, "..");

const suite = suiteDriver("dederu-window-reconcile-");

// One image of `name` with the given ID and birth date.
function writeImage(path, name, id, birth) {
  const made = spawnSync(
    "/usr/bin/python3",
    [
      "-c",
      `import sys, pydicom
from support.dicom_data import make_image
make_image(sys.argv[1], patient_name=sys.argv[2])
ds = pydicom.dcmread(sys.argv[1]); ds.PatientID = sys.argv[3]; ds.PatientBirthDate = sys.argv[4]; ds.PatientSex = "M"
ds.save_as(sys.argv[1])`,
      path,
      name,
      id,
      birth,
    ],
    { env: { ...process.env, PYTHONPATH: TESTS }, encoding: "utf8", timeout: 60000 },
  );
  assert.equal(made.status, 0, made.stderr);
}

function writeSettings(settings) {
  mkdirSync(join(suite.dataHome, "TarvolinRiravu"), { recursive: true });
  writeFileSync(join(suite.dataHome, "TarvolinRiravu", "config.json"), JSON.stringify(settings));
}

async function withScannedMedium(settings, medium, body) {
  writeSettings(settings);
  const session = await Session.open(suite.driver.base, PROGRAM, 30000);
  try {
    await session.call("POST", "/timeouts", { script: 30000, pageLoad: 5000 });
    await session.waitFor(async () => (await session.findAll(".tab")).length === 4, "the tabs");
    await session.click((await session.findAll(".tab"))[1]);
    await session.type(await session.find("input[type=text]"), medium);
    await session.click(await session.findXPath("//button[contains(., 'Scannen')]"));
    const card = async () => (await session.findAll(".study-card .patient-group")).length === 1;
    await session.waitFor(card, "the card", 30000);
    // The scan's last word may list the files anew, and the card then reads them again.
    await sleep(1000);
    await session.waitFor(card, "the card read again", 30000);
    await body(session);
  } finally {
    await session.close();
  }
}

const texts = async (session, css) => Promise.all((await session.findAll(css)).map((element) => session.text(element)));

describe("matching a patient in the window", () => {
  let orthanc;
  let root;

  before(async () => {
    root = mkdtempSync(join(tmpdir(), "dederu-window-reconcile-data-"));
    mkdirSync(join(root, "cd"));
    writeImage(join(root, "cd", "IM1"), "Muster^Max", "4711", "19600201");
    writeImage(join(root, "local"), "Muster^Max", "P-000318", "19600201");
    orthanc = await startOrthanc();
    await orthanc.upload([join(root, "local")]);
  });

  after(async () => {
    await orthanc?.stop();
    rmSync(root, { recursive: true, force: true });
  });

  test("the panel opens, searches the PACS and the chosen patient becomes the row", async () => {
    const settings = {
      importMode: "dicom",
      dicomAet: orthanc.aet,
      dicomHost: "127.0.0.1",
      dicomPort: orthanc.dicomPort,
      localAet: "PRAXIS",
    };
    await withScannedMedium(settings, join(root, "cd"), async (session) => {
      await session.click(await session.findXPath("//button[normalize-space(.)='Patient abgleichen']"));
      await session.waitFor(async () => (await session.findAll(".pacs-match")).length === 1, "the match", 30000);
      assert.deepEqual(await texts(session, ".pacs-match .muted"), [
        "ID P-000318 · geb. 01.02.1960 · Geschlecht M · 1 Studie(n)",
      ]);
      // A search by hand: a wildcard name finds the same patient.
      const name = await session.find(".reconcile-panel input[type=text]");
      await session.clear(name);
      await session.type(name, "Must*");
      await session.click(await session.findXPath("//button[contains(., 'Im PACS suchen')]"));
      await session.waitFor(
        async () => (await texts(session, ".pacs-match .muted")).join() === "ID P-000318 · geb. 01.02.1960 · Geschlecht M · 1 Studie(n)",
        "the match of the wildcard search",
        30000,
      );
      await session.click(await session.find(".pacs-match button"));
      await session.waitFor(async () => (await session.findAll(".reconciled-row")).length === 1, "the row");
      assert.deepEqual(await texts(session, ".reconciled-row .chip"), [
        "Wird gesendet als: Muster, Max, P-000318 (bisher 4711)",
      ]);
      assert.equal((await session.findAll(".reconcile-panel")).length, 0);

      // Sent under the match, the study is looked up in Orthanc afterwards, under the ID
      // it went out as, and the send log in the window says what Orthanc holds.
      await session.click(await session.findXPath("//button[contains(., '1 Datei(en) importieren')]"));
      await session.waitFor(async () => (await texts(session, "h2")).some((text) => text.includes("Ergebnis")), "the result", 60000);
      await session.click((await session.findAll(".tab"))[2]);
      const lines = await session.waitFor(
        async () => {
          const shown = await texts(session, "[data-pacs-check]");
          return shown.length >= 2 ? shown : null;
        },
        "the check's lines in the send log",
        60000,
      );
      assert.deepEqual(lines, ["Im PACS bestätigt: 1 von 1 Studien", "Im PACS bestätigt: 1 von 1 Bildern"]);
      assert.deepEqual(await orthanc.studiesOf("4711"), []);
    });
  });

  test("a search at a node that is not there ends with its text", async () => {
    const settings = { importMode: "dicom", dicomAet: "NIEMAND", dicomHost: "127.0.0.1", dicomPort: 9 };
    await withScannedMedium(settings, join(root, "cd"), async (session) => {
      await session.click(await session.findXPath("//button[normalize-space(.)='Patient abgleichen']"));
      const failure = await session.waitFor(
        async () => (await texts(session, ".reconcile-panel .alert-error")).join(),
        "the failure text",
        30000,
      );
      assert.match(failure, /^Suche im PACS fehlgeschlagen: Verbindung zu 127\.0\.0\.1:9 fehlgeschlagen: /);
      // The window still answers while and after the search.
      assert.equal((await session.findAll(".tab")).length, 4);
    });
  });
});
