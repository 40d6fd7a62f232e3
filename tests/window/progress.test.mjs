// Progress and a safe close in the real window: a progress event of a real download
// reaches the page, and closing the window during a media import asks first and, on
// "Abbrechen und beenden", ends the program with status 0 once the import has stopped.
// While that import runs, a second window on the same settings folder says that an import
// runs in another window and offers no resume of it.

import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { describe, test } from "node:test";
import { Session, freePort, sleep, startDriver, suiteDriver } from "./webdriver.mjs";

const BUILD_DIR = process.env.DEDERU_BUILD_DIR ?? join(import.meta.dirname, "..", "..", "build");
const PROGRAM = join(BUILD_DIR, "tarvolin-dederu");
const TESTS = join(import.meta.dirname, "..");

const suite = suiteDriver("dederu-window-progress-");

function writeSettings(settings) {
  mkdirSync(join(suite.dataHome, "TarvolinRiravu"), { recursive: true });
  writeFileSync(join(suite.dataHome, "TarvolinRiravu", "config.json"), JSON.stringify(settings));
}

// The program behind a small script that records its exit status, since the driver
// starts it and would not tell.
function recordingProgram(statusFile) {
  const script = join(suite.dataHome, "program.sh");
  writeFileSync(script, `#!/bin/sh\n"${PROGRAM}" "$@"\necho $? > "${statusFile}"\n`);
  chmodSync(script, 0o755);
  return script;
}

async function openProgram(binary, driver = suite.driver) {
  const session = await Session.open(driver.base, binary, 30000);
  await session.call("POST", "/timeouts", { script: 30000, pageLoad: 5000 });
  await session.waitFor(async () => (await session.findAll(".tab")).length === 4, "the tabs");
  return session;
}

function running(pid) {
  try {
    return !/^\d+ \(.*\) Z/.test(readFileSync(`/proc/${pid}/stat`, "utf8"));
  } catch {
    return false;
  }
}

// A second window of the program on the same settings folder, through a driver of its
// own (one driver drives one window): while the first window imports, neither import tab
// offers that run to be resumed; each says that it runs in another window. The second
// window is gone again before the test goes on, so that one window bears the title.
async function secondWindowSeesTheRunElsewhere(root) {
  const env = { ...process.env, TARVOLIN_AUTOMATION: "1", XDG_DATA_HOME: suite.dataHome };
  delete env.DBUS_SESSION_BUS_ADDRESS;
  const pidFile = join(root, "second.pid");
  const wrapper = join(root, "second.sh");
  writeFileSync(wrapper, `#!/bin/sh\necho $$ > "${pidFile}"\nexec "${PROGRAM}" "$@"\n`);
  chmodSync(wrapper, 0o755);
  const driver = await startDriver(env);
  let session;
  try {
    session = await openProgram(wrapper, driver);
    const tabs = await session.findAll(".tab");
    for (const tab of [tabs[0], tabs[1]]) {
      await session.click(tab);
      const said = await session.waitFor(async () => {
        const notes = await session.findAll("[data-running-elsewhere]");
        return notes.length === 1 ? session.text(notes[0]) : null;
      }, "the note of the import in the other window");
      assert.equal(said, "Ein Import läuft in einem anderen Fenster – er wird dort fortgesetzt oder verworfen.");
      assert.equal((await session.findAll("[data-resume-card]")).length, 0, "the other window's run is offered");
    }
  } finally {
    await session?.close();
    driver.child.kill("SIGTERM");
    const pid = existsSync(pidFile) ? Number(readFileSync(pidFile, "utf8")) : undefined;
    for (let i = 0; pid !== undefined && running(pid) && i < 100; i++) await sleep(100);
    if (pid !== undefined && running(pid)) process.kill(pid, "SIGKILL");
  }
}

// A body of `size` bytes in 16 KiB pieces, `pauseMs` apart, with its length announced.
async function slowServer(size, pauseMs) {
  const server = createServer(async (req, res) => {
    res.writeHead(200, { "Content-Type": "application/zip", "Content-Length": String(size) });
    for (let sent = 0; sent < size && !res.destroyed; sent += 16384) {
      res.write(Buffer.alloc(Math.min(16384, size - sent), 0x78));
      await sleep(pauseMs);
    }
    res.end();
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return {
    url: `http://127.0.0.1:${server.address().port}/c.zip`,
    close: () => new Promise((resolve) => {
      server.closeAllConnections();
      server.close(resolve);
    }),
  };
}

describe("progress in the window", () => {
  test("a progress event of a real download reaches the page, and cancel leaves no file", async () => {
    writeSettings({});
    const server = await slowServer(4 * 1024 * 1024, 100);
    const out = join(suite.dataHome, "downloads");
    const session = await openProgram(PROGRAM);
    try {
      await session.execute(
        `window.__progress = [];
         window.addEventListener("dederu-progress", (event) => window.__progress.push(event.detail));
         window.__answer = "pending";
         const call = { kind: "invoke", command: "dlx_download_to_file",
                        args: { url: arguments[0], outputDir: arguments[1], filename: "c.zip", jobId: "w-1" } };
         window.webkit.messageHandlers.dederu.postMessage(JSON.stringify(call))
           .then((value) => (window.__answer = JSON.parse(value)), (e) => (window.__answer = "error: " + e.message));`,
        [server.url, out],
      );
      await session.waitFor(async () => (await session.execute("return window.__progress.length")) >= 2, "progress events");
      const events = await session.execute("return window.__progress");
      assert.deepEqual(Object.keys(events[0]).sort(), ["done", "jobId", "name", "phase", "total"]);
      assert.equal(events[0].jobId, "w-1");
      assert.equal(events[0].phase, "download");
      assert.equal(events[0].total, 4 * 1024 * 1024);
      assert.ok(events[1].done > events[0].done && events[1].done < events[1].total, JSON.stringify(events));
      // Cancel is answered at once, beside the running download.
      const cancelled = await session.executeAsync(
        `const done = arguments[arguments.length - 1];
         window.webkit.messageHandlers.dederu.postMessage(JSON.stringify({ kind: "cancelJob", jobId: "w-1" }))
           .then((value) => done(value), (e) => done("error: " + e.message));`,
      );
      assert.equal(cancelled, "null");
      await session.waitFor(async () => (await session.execute("return window.__answer")) !== "pending", "the answer");
      assert.equal(await session.execute("return window.__answer"), "error: Abgebrochen");
      assert.deepEqual(existsSync(out) ? readdirSync(out) : [], []);
    } finally {
      await session.close();
      await server.close();
    }
  });

  test("closing during a media import asks first; cancel and quit ends with status 0 and nothing half-written", async () => {
    const root = mkdtempSync(join(tmpdir(), "dederu-window-close-"));
    const [medium, pacs, history] = ["medium", "pacs", "history"].map((name) => {
      mkdirSync(join(root, name));
      return join(root, name);
    });
    const count = 150;
    const made = spawnSync(
      "/usr/bin/python3",
      [
        "-c",
        `import sys
from pathlib import Path
from support.dicom_data import make_image
for i in range(int(sys.argv[2])):
    make_image(Path(sys.argv[1]) / f"IM{i:04d}", seed=i, instance_number=i + 1)`,
        medium,
        String(count),
      ],
      { env: { ...process.env, PYTHONPATH: TESTS }, encoding: "utf8", timeout: 120000 },
    );
    assert.equal(made.status, 0, made.stderr);
    const port = await freePort();
    // A node that takes a second per image keeps the import running while the window is
    // closed, however quickly the program itself works.
    const scp = spawn("storescp", ["-aet", "PACS", "--sleep-during", "1", "-od", pacs, String(port)], {
      stdio: "ignore",
    });
    const statusFile = join(root, "status");
    try {
      await sleep(500);
      writeSettings({ importMode: "dicom", dicomAet: "PACS", dicomHost: "127.0.0.1", dicomPort: port, historyDir: history });
      const session = await openProgram(recordingProgram(statusFile));
      let closed = false;
      try {
        await session.click((await session.findAll(".tab"))[1]);
        await session.type(await session.find("input[type=text]"), medium);
        await session.click(await session.findXPath("//button[contains(., 'Scannen')]"));
        await session.waitFor(
          async () => (await session.findAll(".file-item")).length === count,
          "the scanned files",
          30000,
        );
        await session.click(await session.findXPath("//button[contains(., 'Datei(en) importieren')]"));
        await session.waitFor(async () => readdirSync(history).length >= 3, "the first files sent", 60000);
        await secondWindowSeesTheRunElsewhere(root);

        const closeRequest = spawnSync("/usr/bin/python3", [join(import.meta.dirname, "x11.py"), "close-when-shown", "Tarvolin Dederu"], {
          encoding: "utf8",
          timeout: 40000,
        });
        assert.equal(closeRequest.status, 0, closeRequest.stderr);
        // The dialog holds the window open while the import goes on.
        await sleep(1000);
        assert.ok(!existsSync(statusFile), "the program ended without asking");
        const before = readdirSync(history).length;
        const answer = spawnSync("/usr/bin/python3", [join(import.meta.dirname, "x11.py"), "mnemonic-when-shown", "Import läuft", "a"], {
          encoding: "utf8",
          timeout: 40000,
        });
        assert.equal(answer.status, 0, `the question did not appear: ${answer.stderr}`);
        const deadline = Date.now() + 90000;
        while (!existsSync(statusFile) && Date.now() < deadline) await sleep(200);
        closed = existsSync(statusFile);
        assert.ok(closed, "the program did not end after cancel and quit");
        assert.equal(readFileSync(statusFile, "utf8").trim(), "0");
        const filed = readdirSync(history);
        assert.ok(filed.length >= before && filed.length < count, `${filed.length} filed`);
        // Every file is either filed whole or still on the medium; nothing else is left.
        assert.equal(filed.length + readdirSync(medium).length, count);
        assert.deepEqual(filed.filter((name) => name.startsWith(".")), []);
        assert.equal(readdirSync(pacs).length, filed.length);
      } finally {
        if (!closed) await session.close().catch(() => {});
      }
    } finally {
      scp.kill("SIGTERM");
      rmSync(root, { recursive: true, force: true });
    }
  });
});
