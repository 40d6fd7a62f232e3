// Another patient's disc in the drive when an interrupted media import is taken up, in
// the real window: tarvolin-dederu under Xvfb, driven by WebKitWebDriver, is killed
// while its import waits for the PACS; the folder then holds another patient's images
// under the same names. "Fortsetzen" sends none of them and asks for the first
// patient's disc; with that disc's files back, the run ends and only they reach
// storescp.

import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import { chmodSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { createConnection } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { describe, test } from "node:test";
import { Session, freePort, sleep, suiteDriver } from "./webdriver.mjs";

const BUILD_DIR = process.env.DEDERU_BUILD_DIR ?? join(import.meta.dirname, "..", "..", "build");
const PROGRAM = join(BUILD_DIR, "tarvolin-dederu");
const TESTS = join(import.meta.dirname, "..");
const NAMES = ["IM000001", "IM000002"];

const suite = suiteDriver("dederu-window-swap-");

// The disc's images of one patient under NAMES; returns their SOP Instance UIDs.
function writeDisc(folder, name, id) {
  const made = spawnSync(
    "/usr/bin/python3",
    [
      "-c",
      `import json, sys
from support.dicom_data import make_image
folder, name, id = sys.argv[1], sys.argv[2], sys.argv[3]
print(json.dumps([make_image(f"{folder}/{file}", patient_name=name, patient_id=id, seed=i)
                  for i, file in enumerate(json.loads(sys.argv[4]))]))`,
      folder,
      name,
      id,
      JSON.stringify(NAMES),
    ],
    { env: { ...process.env, PYTHONPATH: TESTS }, encoding: "utf8", timeout: 60000 },
  );
  assert.equal(made.status, 0, made.stderr);
  return JSON.parse(made.stdout);
}

function runStates(journalPath) {
  const read = spawnSync(
    "/usr/bin/python3",
    [
      "-c",
      `import json, sqlite3, sys
db = sqlite3.connect(sys.argv[1], timeout=10)
print(json.dumps([s for (s,) in db.execute("SELECT state FROM runs ORDER BY id")]))`,
      journalPath,
    ],
    { encoding: "utf8", timeout: 30000 },
  );
  assert.equal(read.status, 0, read.stderr);
  return JSON.parse(read.stdout);
}

async function listening(port) {
  return new Promise((done) => {
    const socket = createConnection({ host: "127.0.0.1", port }, () => {
      socket.end();
      done(true);
    });
    socket.on("error", () => done(false));
  });
}

async function startStoreScp(port, dir) {
  const child = spawn("storescp", ["-aet", "STORESCP", "-od", dir, String(port)], { stdio: "ignore" });
  for (let i = 0; i < 200 && child.exitCode === null; i++) {
    if (await listening(port)) return child;
    await sleep(50);
  }
  child.kill("SIGKILL");
  throw new Error(`storescp did not listen on port ${port} within 10 s`);
}

function running(pid) {
  try {
    return !/^\d+ \(.*\) Z/.test(readFileSync(`/proc/${pid}/stat`, "utf8"));
  } catch {
    return false;
  }
}

async function killAndWait(pid) {
  if (running(pid)) process.kill(pid, "SIGKILL");
  for (let i = 0; i < 100 && running(pid); i++) await sleep(100);
  assert.ok(!running(pid), `the program (process ${pid}) still runs 10 s after SIGKILL`);
}

const texts = async (session, css) => Promise.all((await session.findAll(css)).map((element) => session.text(element)));

// Starts the program, opens the CD / USB tab and hands the session to `body`.
async function onMediaTab(program, body) {
  const session = await Session.open(suite.driver.base, program, 30000);
  try {
    await session.call("POST", "/timeouts", { script: 30000, pageLoad: 5000 });
    await session.waitFor(async () => (await session.findAll(".tab")).length === 4, "the tabs");
    await session.click((await session.findAll(".tab"))[1]);
    await body(session);
  } finally {
    await session.close();
  }
}

describe("another patient's disc when an import is taken up", () => {
  test("sends nothing of it, asks for the first patient's disc, and with that disc ends the run", async () => {
    const root = mkdtempSync(join(tmpdir(), "dederu-window-swap-data-"));
    const [medium, pacs, history, errors] = ["cdrom", "pacs", "history", "error"].map((name) => {
      mkdirSync(join(root, name));
      return join(root, name);
    });
    const first = writeDisc(medium, "Muster^Max", "EXT-4711");
    const firstDisc = NAMES.map((name) => readFileSync(join(medium, name)));
    const settingsDir = join(suite.dataHome, "TarvolinRiravu");
    const journalPath = join(settingsDir, "imports.sqlite");
    const pidFile = join(root, "program.pid");
    const wrapper = join(root, "program.sh");
    writeFileSync(wrapper, `#!/bin/sh\necho $$ > "${pidFile}"\nexec "${PROGRAM}" "$@"\n`);
    chmodSync(wrapper, 0o755);
    const port = await freePort();
    mkdirSync(settingsDir, { recursive: true });
    writeFileSync(
      join(settingsDir, "config.json"),
      JSON.stringify({
        importMode: "dicom",
        dicomAet: "STORESCP",
        dicomHost: "127.0.0.1",
        dicomPort: port,
        historyDir: history,
        errorDir: errors,
      }),
    );
    let scp;
    try {
      // The import waits for a PACS that is not there yet, and the program dies.
      await onMediaTab(wrapper, async (session) => {
        await session.type(await session.find("input[type=text]"), medium);
        await session.click(await session.findXPath("//button[contains(., 'Scannen')]"));
        await session.click(
          await session.waitFor(
            () => session.findXPath("//button[contains(., '2 Datei(en) importieren')]"),
            "the import button",
            30000,
          ),
        );
        await session.waitFor(async () => (await session.findAll("[data-node-wait]")).length === 1, "the waiting line", 30000);
        await killAndWait(Number(readFileSync(pidFile, "utf8")));
      });
      assert.deepEqual(runStates(journalPath), ["running"]);

      // The next patient's disc in the drive, its images under the same names.
      for (const name of NAMES) rmSync(join(medium, name));
      writeDisc(medium, "Anders^Anna", "EXT-999");
      scp = await startStoreScp(port, pacs);
      const asked = `Die Dateien unter ${medium} gehören nicht zu diesem Import – bitte den Datenträger von Muster, Max (EXT-4711) einlegen`;
      await onMediaTab(PROGRAM, async (session) => {
        await session.waitFor(async () => (await session.findAll("[data-resume-origin]")).length === 1, "the card", 30000);
        assert.deepEqual(await texts(session, "[data-resume-origin]"), [
          `Patient: Muster, Max (EXT-4711) · Ordner: ${medium}`,
        ]);
        await session.click(await session.findXPath("//*[@data-resume-card]//button[.='Fortsetzen']"));
        await session.waitFor(
          async () => (await texts(session, ".alert-error")).includes(asked),
          "the card asking for the first disc",
          30000,
        );
        // Still offered, and nothing of the second disc went anywhere.
        await session.findXPath("//*[@data-resume-card]//button[.='Fortsetzen']");
        assert.deepEqual(readdirSync(pacs), []);
        assert.deepEqual(readdirSync(history), []);
        assert.deepEqual(readdirSync(errors), []);
      });
      assert.deepEqual(runStates(journalPath), ["running"]);

      // The first disc back: the run ends with its images.
      NAMES.forEach((name, index) => writeFileSync(join(medium, name), firstDisc[index]));
      await onMediaTab(PROGRAM, async (session) => {
        await session.click(
          await session.waitFor(
            () => session.findXPath("//*[@data-resume-card]//button[.='Fortsetzen']"),
            "the card",
            30000,
          ),
        );
        await session.waitFor(
          async () => (await texts(session, "[data-resume-card] .alert-success")).includes("2/2 erfolgreich hochgeladen"),
          "the run's end",
          120000,
        );
      });
      assert.deepEqual(readdirSync(pacs).sort(), first.map((uid) => `CT.${uid}`).sort());
      assert.deepEqual(readdirSync(history).sort(), NAMES);
      assert.deepEqual(runStates(journalPath), ["done"]);
    } finally {
      scp?.kill("SIGTERM");
      rmSync(root, { recursive: true, force: true });
    }
  });
});
