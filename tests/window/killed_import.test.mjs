// The real program killed during a DLX import of three studies: tarvolin-dederu under
// Xvfb, driven by WebKitWebDriver, gets SIGKILL at random moments of the import. Each
// start after a kill that left the run unfinished offers it on the card of both import
// tabs, and "Fortsetzen" takes it up. At the end every image is at storescp, every
// container filed exactly once in the history folder, the work folder empty, no
// temporary file anywhere, and the journal says done.
//
// Two kills of an import of 3 × 60 images by default; DEDERU_WINDOW_KILLS=30 makes the
// longer run (3 × 200 images unless DEDERU_WINDOW_IMAGES says otherwise). The moments
// come from a seed that is printed (DEDERU_WINDOW_SEED repeats them), and so is the step
// of the journal each kill landed in. An import that ends by itself before the last
// kill is not started again: the test says so and ends with fewer kills.

import assert from "node:assert/strict";
import { execFile, spawn, spawnSync } from "node:child_process";
import {
  chmodSync,
  existsSync,
  mkdirSync,
  mkdtempSync,
  readFileSync,
  readdirSync,
  rmSync,
  writeFileSync,
} from "node:fs";
import { createConnection } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { describe, test } from "node:test";
import { promisify } from "node:util";
import { DlxPeer } from "../e2e/views/peers/dlxPeer.mjs";
import { startDlxImport } from "./page_steps.mjs";
import { Session, freePort, sleep, suiteDriver } from "./webdriver.mjs";

const BUILD_DIR = process.env.DEDERU_BUILD_DIR ?? join(import.meta.dirname, "..", "..", "build");
const PROGRAM = join(BUILD_DIR, "tarvolin-dederu");
const TESTS = join(import.meta.dirname, "..");
const KILLS = Number(process.env.DEDERU_WINDOW_KILLS ?? 2);
const SEED = Number(process.env.DEDERU_WINDOW_SEED ?? Date.now() % 2 ** 31);
// A longer run imports larger studies, so that its kills spread over more of the work.
const IMAGES_PER_STUDY = Number(process.env.DEDERU_WINDOW_IMAGES ?? (KILLS > 2 ? 200 : 60));
// The steps of a study as the journal records them, in their order; a run that ended is
// one step past its studies. The pace of the import on this machine, in steps per
// millisecond, is learnt from the kills, so that the moments spread over what is left
// of the import instead of falling after its end on a fast machine.
const STEP = {
  waiting: 0,
  cancelled: 0,
  downloading: 1,
  downloaded: 2,
  extracted: 3,
  sending: 4,
  nodeWaiting: 4,
  sent: 5,
};
const STUDY_STEPS = 6;
const RUN_STEPS = 3 * STUDY_STEPS + 1;
// The span of the first kill, before the pace is known; short, as the whole import takes
// well under a second on a fast machine.
const FIRST_SPAN_MS = 300;
const MOST_SPAN_MS = 10000;
// The share of what is left of the import that a kill's moment falls in, so that few
// kills come after its end.
const KILL_SHARE = 0.5;
// How long the last start may take to end the import.
const FINISH_MS = 120000;

const suite = suiteDriver("dederu-window-killed-");
const execFileAsync = promisify(execFile);

// A small deterministic generator, so that a failing run can be repeated from its seed.
function random(seed) {
  let state = seed >>> 0;
  return () => {
    state = (state * 1664525 + 1013904223) >>> 0;
    return state / 2 ** 32;
  };
}

function python(script, args) {
  const made = spawnSync("/usr/bin/python3", ["-c", script, ...args], {
    env: { ...process.env, PYTHONPATH: TESTS },
    encoding: "utf8",
    timeout: 120000,
  });
  assert.equal(made.status, 0, made.stderr || made.error?.message);
  return made.stdout;
}

// Three studies as DLX containers; returns the SOP instances of every image in them.
function makeStudies(root, studies) {
  const out = python(
    `import json, sys, zipfile
from pathlib import Path
from support.dicom_data import make_image
root, count, studies = Path(sys.argv[1]), int(sys.argv[2]), json.loads(sys.argv[3])
for s, study in enumerate(studies):
    with zipfile.ZipFile(root / f"{study['id']}.zip", "w") as z:
        for i in range(count):
            path = root / f"{study['id']}-IM{i}"
            print(make_image(path, seed=s * 1000 + i, study_uid=study["studyInstanceUID"],
                             patient_name=study["patientsName"], instance_number=i + 1))
            z.write(path, f"DICOM/IM{i:04d}")
            path.unlink()`,
    [root, String(IMAGES_PER_STUDY), JSON.stringify(studies)],
  );
  return out.trim().split("\n");
}

// The journal as the program left it: its runs, the studies of each and the send log.
// Null while there is no journal file. Read through SQLite itself, which also takes up
// what a killed program left in the write-ahead log; read without blocking this
// process, which also serves the DLX containers.
async function readJournal(path) {
  if (!existsSync(path)) return null;
  const { stdout } = await execFileAsync(
    "/usr/bin/python3",
    [
      "-c",
      `import json, sqlite3, sys
db = sqlite3.connect(f"file:{sys.argv[1]}?mode=rw", uri=True, timeout=10)
runs = [dict(id=i, state=s, started=t) for i, s, t in db.execute("SELECT id, state, started FROM runs ORDER BY id")]
for run in runs:
    run["studies"] = [dict(key=k, state=s, error=e) for k, s, e in
                      db.execute("SELECT key, state, error FROM studies WHERE run_id = ? ORDER BY id", (run["id"],))]
log = [dict(json.loads(e), studyId=s) for s, e in db.execute("SELECT study_id, entry FROM send_log ORDER BY id")]
db.close()
print(json.dumps(dict(runs=runs, log=log)))`,
      path,
    ],
    { timeout: 30000 },
  );
  return JSON.parse(stdout);
}

// Where the import stood when the program died, as its journal tells it.
function landedIn(journal) {
  const runs = journal?.runs ?? [];
  if (runs.length === 0) return "before the run was recorded";
  const run = runs.at(-1);
  if (run.state !== "running") return `after the run ended (${run.state})`;
  return `studies ${run.studies.map((study) => study.state).join(" · ")}`;
}

// How far the import got, in steps.
function progress(journal) {
  const run = journal?.runs.at(-1);
  if (!run) return 0;
  if (run.state !== "running") return RUN_STEPS;
  return run.studies.reduce((sum, study) => sum + (STEP[study.state] ?? STUDY_STEPS), 0);
}

function allFiles(dir) {
  if (!existsSync(dir)) return [];
  return readdirSync(dir, { recursive: true }).map(String);
}

// Whether a process still runs; a zombie waiting for its parent to reap it does not.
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

describe("an import killed in the real window", () => {
  test("is offered again after each kill, and taken up it ends complete, filed once", async () => {
    console.log(`seed ${SEED} (DEDERU_WINDOW_SEED=${SEED} repeats these moments), ${KILLS} kill(s)`);
    const root = mkdtempSync(join(tmpdir(), "dederu-window-killed-data-"));
    const [data, pacs, tmp, history, errors] = ["data", "pacs", "tmp", "history", "error"].map((name) => {
      mkdirSync(join(root, name));
      return join(root, name);
    });
    const studies = [0, 1, 2].map((s) => ({
      id: `c${s}`,
      studyInstanceUID: `1.2.826.0.1.3680043.10.19.2${s}`,
      patientsName: `Patient^${"ABC"[s]}`,
      date: "20261201",
      modalities: "CT",
      description: `Studie ${s + 1}`,
      mimeType: "application/zip",
    }));
    const instances = makeStudies(data, studies);
    const containers = Object.fromEntries(studies.map((s) => [s.id, readFileSync(join(data, `${s.id}.zip`))]));
    const settingsDir = join(suite.dataHome, "TarvolinRiravu");
    const journalPath = join(settingsDir, "imports.sqlite");
    // The program behind a script that tells its process id, so that it can be killed.
    const pidFile = join(root, "program.pid");
    const wrapper = join(root, "program.sh");
    writeFileSync(wrapper, `#!/bin/sh\necho $$ > "${pidFile}"\nexec "${PROGRAM}" "$@"\n`);
    chmodSync(wrapper, 0o755);

    const next = random(SEED);
    const landed = [];
    const pace = { steps: 0, ms: 0 };
    let offered = 0;
    let dlx;
    let scp;
    try {
      dlx = await new DlxPeer().start({ studies, containers });
      const port = await freePort();
      scp = await startStoreScp(port, pacs);
      mkdirSync(settingsDir, { recursive: true });
      writeFileSync(
        join(settingsDir, "config.json"),
        JSON.stringify({
          importMode: "dicom",
          dicomAet: "STORESCP",
          dicomHost: "127.0.0.1",
          dicomPort: port,
          tmpDir: tmp,
          historyDir: history,
          errorDir: errors,
          // The send log is counted entry by entry; the check at the PACS has tests of its own.
          verifyAtPacs: "off",
        }),
      );

      let finished = false;
      for (let start = 0; start <= KILLS + 1 && !finished; start++) {
        // What this start should find, read while no program holds the journal.
        const before = await readJournal(journalPath);
        const unfinished = before?.runs.find((run) => run.state === "running");
        rmSync(pidFile, { force: true });
        let session;
        let pid;
        // What a failure shows: the page's text and the last words of the program and the driver.
        const page = async () =>
          `\n--- page ---\n${(await session.execute("return document.body.innerText").catch(() => "")).trim()}` +
          `\n--- program and driver ---\n${suite.driver.output().slice(-3000)}`;
        try {
          session = await Session.open(suite.driver.base, wrapper, 30000);
          pid = Number(readFileSync(pidFile, "utf8"));
          await session.call("POST", "/timeouts", { script: 30000, pageLoad: 5000 });
          await session.waitFor(async () => (await session.findAll(".tab")).length === 4, "the tabs");
          const tabs = await session.findAll(".tab");
          const cardText = async () => {
            const cards = await session.findAll("[data-resume-card] p");
            return cards.length === 1 ? session.text(cards[0]) : "";
          };
          if (unfinished) {
            const done = unfinished.studies.filter((study) => study.state === "filed" && study.error === null).length;
            const expected = `Unterbrochener Import vom ${new Date(unfinished.started).toLocaleString("de-DE")}: ${done} von 3 erledigt`;
            // Both import tabs offer it; the media tab first, so that the DLX tab is the one that goes on.
            for (const tab of [tabs[1], tabs[0]]) {
              await session.click(tab);
              await session
                .waitFor(async () => (await cardText()) === expected, `the card "${expected}"`)
                .catch(async (error) => {
                  throw new Error(`${error.message} after a kill ${landed.at(-1)?.step}${await page()}`);
                });
              const buttons = await session.findAll("[data-resume-card] button");
              assert.deepEqual(await Promise.all(buttons.map((b) => session.text(b))), ["Fortsetzen", "Verwerfen"]);
            }
            offered++;
            await session.click(await session.findXPath("//*[@data-resume-card]//button[.='Fortsetzen']"));
          } else if (!before?.runs.length) {
            // Killed before the run was recorded, or the first start: the import starts from the link.
            await startDlxImport(session, dlx.linkUrl, 3);
          } else {
            // Killed after the run ended: once the journal's send log is on the page, the
            // journal was read, and no card offers anything.
            await session.click(tabs[2]);
            await session.waitFor(
              async () => (await session.findAll("#main-panel-send .card")).length === before.log.length,
              `the send log's ${before.log.length} entries read from the journal`,
            );
            await session.click(tabs[0]);
            assert.equal(await cardText(), "", "a finished run is offered again");
            finished = true;
            break;
          }
          const began = Date.now();
          if (landed.length < KILLS) {
            const left = RUN_STEPS - progress(before);
            // Kills that found no step done yet came too early: the next may come later.
            const span = Math.min(
              pace.steps > 0 ? (KILL_SHARE * left * pace.ms) / pace.steps : FIRST_SPAN_MS * 2 ** landed.length,
              MOST_SPAN_MS,
            );
            const after = Math.round(next() * span);
            await sleep(after);
            // An import that ended by itself before this moment is not killed: this start is the last.
            if ((await session.findAll('[aria-busy="true"]')).length > 0) {
              await killAndWait(pid);
              const killedAt = await readJournal(journalPath);
              pace.steps += progress(killedAt) - progress(before);
              pace.ms += after;
              landed.push({ after, step: landedIn(killedAt) });
              continue;
            }
            console.log(`the import ended by itself before kill ${landed.length + 1}, ${after} ms in`);
          }
          // The last start goes to the end.
          const end = began + FINISH_MS;
          let journal = await readJournal(journalPath);
          while (journal?.runs.at(-1)?.state !== "done" && Date.now() < end) {
            await sleep(250);
            journal = await readJournal(journalPath);
          }
          assert.equal(
            journal?.runs.at(-1)?.state,
            "done",
            `the import did not end within ${FINISH_MS / 1000} s: ${landedIn(journal)}${await page()}`,
          );
          console.log(`the last start ended the import ${Date.now() - began} ms after it went on`);
          finished = true;
        } finally {
          await session?.close();
          // A start that failed part-way may still have started the program.
          if (pid === undefined && existsSync(pidFile)) pid = Number(readFileSync(pidFile, "utf8"));
          if (pid !== undefined) await killAndWait(pid);
        }
      }
      assert.ok(finished, `the import did not end after ${landed.length} kill(s)`);
    } finally {
      scp?.kill("SIGKILL");
      await dlx?.stop();
      console.log(`${landed.length} kill(s); the step of the journal each landed in:`);
      landed.forEach(({ after, step }, index) => console.log(`  kill ${index + 1}, ${after} ms in: ${step}`));
      const counts = new Map();
      for (const { step } of landed) counts.set(step, (counts.get(step) ?? 0) + 1);
      for (const [step, count] of [...counts].sort()) console.log(`  ${count} × ${step}`);
    }

    try {
      const journal = await readJournal(journalPath);
      assert.deepEqual(
        journal.runs.map((run) => run.state),
        ["done"],
      );
      // One success per study in the send log, however often its steps were repeated.
      assert.deepEqual(
        journal.log
          .map(({ studyId, sent, failed }) => ({ studyId, sent, failed }))
          .sort((a, b) => a.studyId - b.studyId),
        [1, 2, 3].map((studyId) => ({
          studyId,
          sent: IMAGES_PER_STUDY,
          failed: 0,
        })),
      );
      const stored = python(
        `import sys, pydicom
from pathlib import Path
for p in sorted(Path(sys.argv[1]).iterdir()):
    print(pydicom.dcmread(p, stop_before_pixels=True).SOPInstanceUID)`,
        [pacs],
      )
        .trim()
        .split("\n");
      assert.deepEqual([...new Set(stored)].sort(), [...instances].sort());
      assert.deepEqual(readdirSync(history).sort(), studies.map((s) => `dlx-${s.studyInstanceUID}.zip`).sort());
      for (const s of studies) {
        assert.ok(readFileSync(join(history, `dlx-${s.studyInstanceUID}.zip`)).equals(containers[s.id]), s.id);
      }
      assert.deepEqual(readdirSync(errors), []);
      assert.deepEqual(allFiles(join(tmp, "dlx-tmp")), []);
      for (const dir of [root, suite.dataHome]) {
        assert.deepEqual(
          allFiles(dir).filter((name) => /(^|\/)\.dederu-.*\.part$/.test(name)),
          [],
          `temporary files in ${dir}`,
        );
      }
      // No kill damaged the journal so that it had to be set aside.
      assert.deepEqual(
        readdirSync(settingsDir).filter((name) => name.includes("damaged")),
        [],
      );
      if (KILLS > 0) assert.ok(offered > 0, "no kill landed in the import, so no start offered it");
    } finally {
      rmSync(root, { recursive: true, force: true });
    }
  });
});
