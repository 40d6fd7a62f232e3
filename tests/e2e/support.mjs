// Shared set-up of the page tests: the harness on a free port with its own settings
// folder, and Debian's Chromium driven through playwright-core.

import { spawn } from "node:child_process";
import { mkdtempSync, mkdirSync, rmSync, utimesSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
export const REPO = join(here, "..", "..");
const BUILD_DIR = process.env.DEDERU_BUILD_DIR ?? join(REPO, "build");
export const INVOKE = process.env.DEDERU_INVOKE ?? join(BUILD_DIR, "tarvolin-invoke");

// playwright-core is one of the page's development packages.
const requireFromUi = createRequire(join(REPO, "ui", "package.json"));
const { chromium } = requireFromUi("playwright-core");

export const CHROMIUM_ARGS = [
  "--no-sandbox",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
  "--no-first-run",
  "--disable-gpu",
];

export function launchBrowser() {
  return chromium.launch({ executablePath: "/usr/bin/chromium", headless: true, args: CHROMIUM_ARGS });
}

// A temporary folder removed by the returned function.
export function tempFolder(prefix = "dederu-e2e-") {
  const path = mkdtempSync(join(tmpdir(), prefix));
  // The journal may still take a last write from a command the closed page started.
  return { path, remove: () => rmSync(path, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 }) };
}

// Writes the settings file where the program looks for it below `dataHome`.
export function writeSettings(dataHome, settings) {
  writeSettingsText(dataHome, JSON.stringify(settings, null, 2));
}

export function writeSettingsText(dataHome, text) {
  const folder = join(dataHome, "TarvolinRiravu");
  mkdirSync(folder, { recursive: true });
  writeFileSync(join(folder, "config.json"), text);
}

// A file whose modification time lies `days` days in the past.
export function oldFile(path, days) {
  mkdirSync(dirname(path), { recursive: true });
  writeFileSync(path, "old");
  const when = new Date(Date.now() - days * 24 * 3600 * 1000);
  utimesSync(path, when, when);
}

// Starts the harness as any browser test would: PORT, DEDERU_INVOKE and the
// settings folder in the environment. Resolves once it listens.
export async function startHarness({ dataHome, env = {} }) {
  const child = spawn(process.execPath, [join(here, "harness.mjs")], {
    env: {
      ...process.env,
      PORT: "0",
      DEDERU_INVOKE: INVOKE,
      XDG_DATA_HOME: dataHome,
      ...env,
    },
    stdio: ["ignore", "pipe", "pipe"],
  });
  let output = "";
  const url = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`harness did not start: ${output}`)), 15000);
    child.stdout.setEncoding("utf8").on("data", (chunk) => {
      output += chunk;
      const match = output.match(/harness listening on (http:\/\/127\.0\.0\.1:\d+\/)/);
      if (match) {
        clearTimeout(timer);
        resolve(match[1]);
      }
    });
    child.stderr.setEncoding("utf8").on("data", (chunk) => (output += chunk));
    child.on("exit", (code) => {
      clearTimeout(timer);
      reject(new Error(`harness exited ${code}: ${output}`));
    });
  });
  return {
    url,
    async calls() {
      return (await fetch(new URL("__harness/calls", url))).json();
    },
    async queueFolder(path) {
      await fetch(new URL("__harness/pick-folder", url), { method: "POST", body: JSON.stringify({ path }) });
    },
    stop() {
      return new Promise((resolve) => {
        if (child.exitCode !== null) return resolve();
        child.once("exit", () => resolve());
        child.kill("SIGTERM");
      });
    },
  };
}

// Polls until `probe` yields a truthy value; bounded in time.
export async function eventually(probe, what, timeoutMs = 10000) {
  const deadline = Date.now() + timeoutMs;
  let last;
  while (Date.now() < deadline) {
    last = await probe();
    if (last) return last;
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  throw new Error(`timed out waiting for ${what} (last: ${JSON.stringify(last)})`);
}
