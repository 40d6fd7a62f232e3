// "Als PDF speichern" in the real window: the report of a run the journal holds is
// printed by WebKit's print operation into the file the user names in the save dialog,
// without a print dialog; the PDF's text names the study's patient and its counts. With
// DEDERU_REPORT_SHOTS set, the screen (PNG) and the PDF's first page (pdftoppm) are kept
// there to be looked at.

import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { deflateSync } from "node:zlib";
import { describe, test } from "node:test";
import { readXwd } from "./screen.mjs";
import { Session, suiteDriver } from "./webdriver.mjs";

const BUILD_DIR = process.env.DEDERU_BUILD_DIR ?? join(import.meta.dirname, "..", "..", "build");
const PROGRAM = join(BUILD_DIR, "tarvolin-dederu");
const INVOKE = join(BUILD_DIR, "tarvolin-invoke");
const TESTS = join(import.meta.dirname, "..");
const FBDIR = process.env.DEDERU_XVFB_FBDIR;
const SHOTS = process.env.DEDERU_REPORT_SHOTS;

const suite = suiteDriver("dederu-window-report-");

function invoke(command, args) {
  const run = spawnSync(INVOKE, [command, "-"], {
    input: JSON.stringify(args),
    env: { ...process.env, XDG_DATA_HOME: suite.dataHome },
    encoding: "utf8",
    timeout: 60000,
  });
  const answer = JSON.parse(run.stdout.trim().split("\n").pop());
  assert.equal(answer.ok, true, `${command}: ${answer.error}`);
  return answer.value;
}

function writeImages(paths) {
  const made = spawnSync(
    "/usr/bin/python3",
    [
      "-c",
      `import sys, pydicom
from support.dicom_data import make_image
for i, path in enumerate(sys.argv[1:]):
    make_image(path, patient_name="Muster^Erika", patient_id="EXT-4711", seed=i, instance_number=i + 1)
    ds = pydicom.dcmread(path); ds.PatientBirthDate = "19650315"; ds.save_as(path)`,
      ...paths,
    ],
    { env: { ...process.env, PYTHONPATH: TESTS }, encoding: "utf8", timeout: 60000 },
  );
  assert.equal(made.status, 0, made.stderr);
}

// The screen as a PNG, for a person to look at.
function screenPng(xwdPath, pngPath) {
  const screen = readXwd(xwdPath);
  const rows = [];
  for (let y = 0; y < screen.height; y++) {
    const row = Buffer.alloc(1 + screen.width * 3);
    for (let x = 0; x < screen.width; x++) row.set(screen.pixel(x, y), 1 + x * 3);
    rows.push(row);
  }
  const chunk = (type, data) => {
    const head = Buffer.alloc(8);
    head.writeUInt32BE(data.length, 0);
    head.write(type, 4, "ascii");
    const crc = Buffer.alloc(4);
    crc.writeUInt32BE(crc32(Buffer.concat([head.subarray(4), data])), 0);
    return Buffer.concat([head, data, crc]);
  };
  const header = Buffer.alloc(13);
  header.writeUInt32BE(screen.width, 0);
  header.writeUInt32BE(screen.height, 4);
  header.set([8, 2, 0, 0, 0], 8);
  writeFileSync(
    pngPath,
    Buffer.concat([
      Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
      chunk("IHDR", header),
      chunk("IDAT", deflateSync(Buffer.concat(rows))),
      chunk("IEND", Buffer.alloc(0)),
    ]),
  );
}

function crc32(bytes) {
  let crc = 0xffffffff;
  for (const byte of bytes) {
    crc ^= byte;
    for (let k = 0; k < 8; k++) crc = (crc >>> 1) ^ (0xedb88320 & -(crc & 1));
  }
  return (crc ^ 0xffffffff) >>> 0;
}

describe("the report in the window", () => {
  test("Als PDF speichern writes the report where the user names it, with the patient and the counts", async () => {
    const folder = mkdtempSync(join(tmpdir(), "dederu-report-"));
    const images = ["IM1", "IM2"].map((name) => join(folder, name));
    writeImages(images);
    mkdirSync(join(suite.dataHome, "TarvolinRiravu"), { recursive: true });
    writeFileSync(join(suite.dataHome, "TarvolinRiravu", "config.json"), JSON.stringify({ importMode: "dicom" }));
    invoke("journal_open", { retentionDays: null, folders: [] });
    const run = invoke("journal_start_run", {
      kind: "media",
      mode: "dicom",
      destination: "PACS@127.0.0.1:104",
      source: { folder },
      studies: [{ key: "Muster, Erika", label: "Muster, Erika", files: images }],
    });
    const fileIds = run.studies[0].files.map((file) => file.fileId);
    invoke("journal_set_files", {
      fileIds,
      state: "sent",
      error: null,
      filedTo: null,
      log: { target: "PACS@127.0.0.1:104", sent: 2, failed: 0, errors: [], studyId: run.studies[0].studyId },
    });
    const pdf = join(folder, "Protokoll Erika.pdf");
    const session = await Session.open(suite.driver.base, PROGRAM, 30000);
    try {
      await session.call("POST", "/timeouts", { script: 30000, pageLoad: 5000 });
      await session.waitFor(async () => (await session.findAll(".tab")).length === 4, "the tabs");
      await session.execute(
        'window.dispatchEvent(new CustomEvent("dederu-open-report", { detail: arguments[0] }));',
        [run.runId],
      );
      await session.waitFor(async () => (await session.findAll(".report-study")).length === 1, "the report");
      if (SHOTS && FBDIR) {
        mkdirSync(SHOTS, { recursive: true });
        screenPng(join(FBDIR, "Xvfb_screen0"), join(SHOTS, "report-window.png"));
      }
      await session.click(await session.findXPath("//button[contains(., 'Als PDF speichern')]"));
      // The dialog offers "Importprotokoll-1.pdf" with the name before ".pdf" selected: what
      // is typed replaces that part.
      const user = spawnSync(
        "/usr/bin/python3",
        [join(import.meta.dirname, "x11.py"), "type-when-shown", "Importprotokoll als PDF speichern", pdf.slice(0, -4)],
        { encoding: "utf8", timeout: 40000 },
      );
      assert.equal(user.status, 0, `the save dialog did not appear: ${user.stderr}`);
      await session.waitFor(async () => (await session.findAll(".alert-success")).length === 1, "the saved PDF", 30000);
      assert.equal(await session.text(await session.find(".alert-success")), `Gespeichert unter ${pdf}`);
      assert.ok(existsSync(pdf));
      const text = spawnSync("pdftotext", ["-enc", "UTF-8", pdf, "-"], { encoding: "utf8", timeout: 60000 });
      assert.equal(text.status, 0, text.stderr);
      const shown = text.stdout.replace(/\s+/g, " ");
      for (const fact of ["Importprotokoll", "Muster, Erika", "EXT-4711", "15.03.1965", "Dateien 2", "Gesendet 2"]) {
        assert.ok(shown.includes(fact), `the PDF lacks "${fact}":\n${text.stdout}`);
      }
      if (SHOTS) {
        copyFileSync(pdf, join(SHOTS, "report-window.pdf"));
        spawnSync("pdftoppm", ["-png", "-r", "60", "-f", "1", "-l", "1", pdf, join(SHOTS, "report-pdf")], { timeout: 60000 });
      }
    } finally {
      await session.close();
      rmSync(folder, { recursive: true, force: true });
    }
  });
});
