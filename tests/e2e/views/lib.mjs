// Shared set-up of the views' page tests: the harness with the real command table,
// headless Chromium, a PACS node, DICOM data and temporary folders. Everything
// started here is stopped by its PID.

import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import { createConnection, createServer } from "node:net";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

export const REPO = resolve(fileURLToPath(new URL("../../..", import.meta.url)));
export const BUILD_DIR = resolve(process.env.DEDERU_BUILD_DIR ?? join(REPO, "build"));
export const INVOKE = resolve(process.env.DEDERU_INVOKE ?? join(BUILD_DIR, "tarvolin-invoke"));
// The build puts the page beside the programs.
export const UI_DIST = resolve(process.env.DEDERU_UI_DIST ?? join(BUILD_DIR, "ui-dist"));
export const PYTHON = "/usr/bin/python3";
export const WAIT_MS = 30_000;

const requireFromUi = createRequire(join(REPO, "ui", "package.json"));
const { chromium } = requireFromUi("playwright-core");

export function tempDir(prefix) {
  return mkdtempSync(join(tmpdir(), `views-${prefix}-`));
}

// Makes the named folders below `root` and returns their paths, in the order named.
export function subfolders(root, names) {
  return names.map((name) => {
    mkdirSync(join(root, name));
    return join(root, name);
  });
}

export function freePort() {
  return new Promise((resolvePort, reject) => {
    const server = createServer();
    server.on("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolvePort(port));
    });
  });
}

function stopProcess(child) {
  return new Promise((done) => {
    if (!child || child.exitCode !== null || child.signalCode !== null) {
      done();
      return;
    }
    const timer = setTimeout(() => child.kill("SIGKILL"), 5000);
    child.once("exit", () => {
      clearTimeout(timer);
      done();
    });
    child.kill("SIGTERM");
  });
}

// Waits until a process prints a line matching the pattern; returns the match.
function waitForLine(child, pattern, what) {
  return new Promise((resolveLine, reject) => {
    let seen = "";
    const timer = setTimeout(() => reject(new Error(`${what} did not start: ${seen}`)), WAIT_MS);
    const onData = (chunk) => {
      seen += chunk;
      const match = pattern.exec(seen);
      if (match) {
        clearTimeout(timer);
        child.stdout.off("data", onData);
        resolveLine(match);
      }
    };
    child.stdout.setEncoding("utf8").on("data", onData);
    child.once("exit", (code) => {
      clearTimeout(timer);
      reject(new Error(`${what} exited with ${code}: ${seen}`));
    });
  });
}

async function waitForPort(port, child, what) {
  const deadline = Date.now() + WAIT_MS;
  while (Date.now() < deadline) {
    if (child.exitCode !== null) throw new Error(`${what} exited with ${child.exitCode}`);
    const open = await new Promise((done) => {
      const socket = createConnection({ host: "127.0.0.1", port }, () => {
        socket.end();
        done(true);
      });
      socket.on("error", () => done(false));
    });
    if (open) return;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(`${what} did not listen on port ${port}`);
}

// The settings folder of one test: the harness hands XDG_DATA_HOME to tarvolin-invoke.
export class SettingsHome {
  constructor() {
    this.dir = tempDir("xdg");
    this.file = join(this.dir, "TarvolinRiravu", "config.json");
  }
  write(config) {
    mkdirSync(join(this.dir, "TarvolinRiravu"), { recursive: true });
    writeFileSync(this.file, JSON.stringify(config, null, 2));
  }
  read() {
    return JSON.parse(readFileSync(this.file, "utf8"));
  }
  remove() {
    // The journal may still take a last write from a command the closed page started.
    // A folder that cannot go is a leftover in /tmp, not a fault of the page under test:
    // say what was left, and go on.
    try {
      rmSync(this.dir, { recursive: true, force: true, maxRetries: 20, retryDelay: 100 });
    } catch (error) {
      const left = spawnSync("ls", ["-laR", this.dir], { encoding: "utf8" }).stdout;
      console.warn(`settings folder not removed: ${error.message}\n${left}`);
    }
  }
}

export async function startHarness(settingsHome) {
  const child = spawn(process.execPath, [join(REPO, "tests", "e2e", "harness.mjs")], {
    env: {
      ...process.env,
      PORT: "0",
      DEDERU_INVOKE: INVOKE,
      DEDERU_UI_DIST: UI_DIST,
      XDG_DATA_HOME: settingsHome.dir,
    },
    stdio: ["ignore", "pipe", "inherit"],
  });
  const match = await waitForLine(child, /harness listening on (http:\/\/127\.0\.0\.1:\d+\/)/, "harness");
  const url = match[1];
  return {
    url,
    // The commands the page called. The import journal's bookkeeping (journal_* but its
    // moves, which file a study or a send's files) is left out unless asked for: it goes
    // with every step and is tested on its own.
    async calls({ journal = false } = {}) {
      const all = await (await fetch(`${url}__harness/calls`)).json();
      const filing = new Set(["journal_move_to_dir", "journal_settle_files"]);
      const bookkeeping = (command) => command.startsWith("journal_") && !filing.has(command);
      return journal ? all : all.filter((call) => !bookkeeping(call.command));
    },
    async queueFolder(path) {
      await fetch(`${url}__harness/pick-folder`, { method: "POST", body: JSON.stringify({ path }) });
    },
    async queuePdf(path) {
      await fetch(`${url}__harness/save-pdf`, { method: "POST", body: JSON.stringify({ path }) });
    },
    async prints() {
      return (await fetch(`${url}__harness/prints`)).json();
    },
    stop: () => stopProcess(child),
  };
}

export async function launchBrowser() {
  return chromium.launch({
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: [
      "--no-sandbox",
      "--disable-gpu",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--no-first-run",
    ],
  });
}

// Opens the page and waits for the frame to be loaded.
export async function openPage(browser, harness) {
  const page = await browser.newPage({ viewport: { width: 900, height: 1000 } });
  page.setDefaultTimeout(WAIT_MS);
  const problems = [];
  page.on("pageerror", (error) => problems.push(String(error)));
  await page.goto(harness.url);
  await page.locator(".tabs").waitFor();
  page.problems = problems;
  return page;
}

export async function openTab(page, label) {
  await page.locator(".tab", { hasText: label }).click();
}

// The input of the labelled field with exactly this label.
export function field(page, label) {
  const exact = new RegExp(`^${escape(label)}$`);
  return page.locator(".field").filter({ has: page.locator("label", { hasText: exact }) });
}

function escape(text) {
  return text.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
}

// DCMTK's storescp on a free port, writing what it receives into `dir`; `options` are
// further storescp options.
export async function startStoreScp(dir, aet = "STORESCP", options = []) {
  const port = await freePort();
  const child = spawn("storescp", ["-aet", aet, "-od", dir, ...options, String(port)], { stdio: "ignore" });
  await waitForPort(port, child, "storescp");
  return { port, aet, dir, stop: () => stopProcess(child) };
}

// Runs Python with the project's test helpers on its path.
export function python(script, args = []) {
  const result = spawnSync(PYTHON, ["-c", script, ...args], {
    env: { ...process.env, PYTHONPATH: join(REPO, "tests") },
    encoding: "utf8",
    timeout: 120_000,
  });
  if (result.status !== 0) throw new Error(`python failed: ${result.stderr}`);
  return result.stdout;
}

// Writes DICOM images: specs is a list of {path, patient?, patientId?, modality?, studyUid?}.
// Returns the SOP Instance UIDs in the same order.
export function makeImages(specs) {
  const out = python(
    `
import json, sys
from support.dicom_data import make_image
specs = json.loads(sys.argv[1])
uids = []
for i, spec in enumerate(specs):
    uids.append(make_image(spec["path"], modality=spec.get("modality", "CT"), seed=i,
                           patient_name=spec.get("patient", "Muster^Max"), study_uid=spec.get("studyUid"),
                           instance_number=i + 1, patient_id=spec.get("patientId", "4711")))
print(json.dumps(uids))
`,
    [JSON.stringify(specs)],
  );
  return JSON.parse(out);
}

// Writes a ZIP container holding the given files under the given names:
// entries is a list of [name inside the container, path on disk].
export function makeZip(zipPath, entries) {
  python(
    `
import json, sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_DEFLATED) as z:
    for name, path in json.loads(sys.argv[2]):
        z.write(path, name)
`,
    [zipPath, JSON.stringify(entries)],
  );
}

export function removeDir(dir) {
  rmSync(dir, { recursive: true, force: true });
}

// Polls a condition until it holds; fails after WAIT_MS.
export async function eventually(check, what) {
  const deadline = Date.now() + WAIT_MS;
  let last;
  while (Date.now() < deadline) {
    try {
      const value = await check();
      if (value) return value;
    } catch (error) {
      last = error;
    }
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error(`timed out waiting for ${what}${last ? `: ${last}` : ""}`);
}

// Keeps a picture of what the user sees, when DEDERU_SCREENSHOT_DIR names a folder.
export async function screenshot(page, name) {
  const dir = process.env.DEDERU_SCREENSHOT_DIR;
  if (!dir) return;
  mkdirSync(dir, { recursive: true });
  await page.screenshot({ path: join(dir, `${name}.png`), fullPage: true, animations: "disabled" });
}

// Runs `body(page, harness)` on one page against a fresh harness and settings folder
// holding `config`, opened on `tab` when given; stops everything afterwards. A failing
// body's error carries what the page showed, for the log.
export async function withSession(browser, config, body, tab = null) {
  const home = new SettingsHome();
  // Sessions check nothing at the PACS unless they say so: their send logs read as
  // without the check.
  home.write({ verifyAtPacs: "off", ...config });
  const harness = await startHarness(home);
  try {
    const page = await openPage(browser, harness);
    if (tab) await openTab(page, tab);
    try {
      await body(page, harness);
    } catch (error) {
      const shown = await page.locator("body").innerText().catch(() => "");
      if (process.env.VIEWS_DEBUG) console.log(JSON.stringify(await harness.calls(), null, 1));
      throw new Error(`${error.message}\n--- page ---\n${shown}`);
    }
    assert.deepEqual(page.problems, []);
    await page.close();
  } finally {
    await harness.stop();
    home.remove();
  }
}

// storescp on a given port, so that a test can stop it and start it again where the
// page expects its node.
export async function storeScpOn(port, dir) {
  const child = spawn("storescp", ["-aet", "STORESCP", "-od", dir, String(port)], { stdio: "ignore" });
  const deadline = Date.now() + WAIT_MS;
  for (;;) {
    if (child.exitCode !== null) throw new Error(`storescp exited with ${child.exitCode}`);
    const open = await new Promise((done) => {
      const socket = createConnection({ host: "127.0.0.1", port }, () => {
        socket.end();
        done(true);
      });
      socket.on("error", () => done(false));
    });
    if (open) break;
    if (Date.now() > deadline) throw new Error(`storescp did not listen on ${port}`);
    await new Promise((r) => setTimeout(r, 50));
  }
  return {
    stop: () =>
      new Promise((done) => {
        if (child.exitCode !== null) return done();
        child.once("exit", done);
        child.kill("SIGTERM");
      }),
  };
}

// The project's latency relay in front of `targetPort`, holding each chunk `delayMs` each way;
// resolves once it listens.
export async function startRelay(targetPort, delayMs) {
  const port = await freePort();
  const child = spawn(PYTHON, [join(REPO, "bench", "latency_relay.py"), String(port), String(targetPort), String(delayMs)], {
    stdio: ["ignore", "pipe", "inherit"],
  });
  await new Promise((ready, fail) => {
    child.stdout.setEncoding("utf8").once("data", (line) => (line.startsWith("ready") ? ready() : fail(new Error(line))));
    child.once("exit", (code) => fail(new Error(`relay exited with ${code}`)));
  });
  return {
    port,
    stop: () =>
      new Promise((done) => {
        if (child.exitCode !== null) return done();
        child.once("exit", done);
        child.kill("SIGTERM");
      }),
  };
}

// The container in chunks with a pause after each, its length announced; it ends early
// when the client goes away.
export function slowly(bytes, pauseMs, chunk) {
  return {
    status: 200,
    headers: { "Content-Type": "application/zip", "Content-Length": String(bytes.length) },
    stream: async (res) => {
      for (let at = 0; at < bytes.length && !res.destroyed; at += chunk) {
        res.write(bytes.subarray(at, at + chunk));
        await new Promise((r) => setTimeout(r, pauseMs));
      }
      res.end();
    },
  };
}

// "Als PDF speichern" on the report shown: the save dialog answers `path`, and the page
// as it stands is written there as the window writes it, A4 in print layout. Returns the
// PDF's text as pdftotext reads it (in reading order, without layout).
export async function saveReportPdf(page, harness, path) {
  await harness.queuePdf(path);
  await page.getByRole("button", { name: "Als PDF speichern" }).click();
  await page.locator(".alert-success", { hasText: `Gespeichert unter ${path}` }).waitFor();
  await page.pdf({ path, format: "A4", printBackground: true });
  const text = spawnSync("pdftotext", ["-enc", "UTF-8", path, "-"], { encoding: "utf8", timeout: 60_000 });
  if (text.status !== 0) throw new Error(`pdftotext failed: ${text.stderr}`);
  return text.stdout;
}
