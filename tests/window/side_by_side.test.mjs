// Commands side by side in the real window: while a send waits on a node that holds its
// answer, a scan, the settings, an echo to another node and the send log each answer;
// the send, let go afterwards, still delivers every file. The node holds its answer
// until the test lets it go, so the order is decided by the test, not by timing.

import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { describe, test } from "node:test";
import { Session, suiteDriver } from "./webdriver.mjs";

const BUILD_DIR = process.env.DEDERU_BUILD_DIR ?? join(import.meta.dirname, "..", "..", "build");
const PROGRAM = join(BUILD_DIR, "tarvolin-dederu");
const TESTS = join(import.meta.dirname, "..");
const FILES = 3;

const suite = suiteDriver("dederu-window-side-by-side-");

// Two fake nodes: one that holds its first answer until the file `release` exists, one
// that answers at once. Prints their ports and the images, then "held" once the first
// C-STORE waits, and at the end (stdin closed) how many C-STOREs the held node took.
const NODES = `import json, os, sys, time
from pathlib import Path
from peers.fake_scp import FakeScp
from support.dicom_data import make_image
root, count = Path(sys.argv[1]), int(sys.argv[2])
images = root / "images"
images.mkdir()
files = []
for i in range(count):
    files.append(str(images / f"IM{i}"))
    make_image(files[-1], seed=i, instance_number=i + 1)
with FakeScp(responses=[("hold", str(root / "release"), 0)]) as held, FakeScp() as quick:
    print(json.dumps({"held": held.port, "quick": quick.port, "files": files}), flush=True)
    for _ in range(600):
        if held.messages:
            print("held", flush=True)
            break
        time.sleep(0.05)
    sys.stdin.read()
    print(json.dumps({"stored": len(held.messages)}), flush=True)
`;

function startNodes(root) {
  const child = spawn("/usr/bin/python3", ["-c", NODES, root, String(FILES)], {
    env: { ...process.env, PYTHONPATH: TESTS },
    stdio: ["pipe", "pipe", "inherit"],
  });
  const nodes = { child, lines: [] };
  let buffer = "";
  child.stdout.on("data", (chunk) => {
    buffer += chunk;
    const parts = buffer.split("\n");
    buffer = parts.pop();
    nodes.lines.push(...parts);
  });
  return nodes;
}

async function until(probe, what, timeoutMs = 30000) {
  const deadline = Date.now() + timeoutMs;
  while (Date.now() < deadline) {
    const value = probe();
    if (value) return value;
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  throw new Error(`timed out waiting for ${what}`);
}

describe("commands side by side in the window", () => {
  test("a send waiting on a node holds no scan, settings, echo or send log", async () => {
    const root = mkdtempSync(join(tmpdir(), "dederu-window-side-"));
    const nodes = startNodes(root);
    let session;
    try {
      const setup = JSON.parse(await until(() => nodes.lines[0], "the nodes"));
      mkdirSync(join(suite.dataHome, "TarvolinRiravu"), { recursive: true });
      writeFileSync(join(suite.dataHome, "TarvolinRiravu", "config.json"), JSON.stringify({ localAet: "DEDERU" }));
      session = await Session.open(suite.driver.base, PROGRAM, 30000);
      await session.call("POST", "/timeouts", { script: 30000, pageLoad: 5000 });
      await session.waitFor(async () => (await session.findAll(".tab")).length === 4, "the tabs");

      // Each call's answer goes into window.__answers, in the order the answers came.
      await session.execute(
        `window.__answers = [];
         window.__call = (name, command, args) =>
           window.webkit.messageHandlers.dederu.postMessage(JSON.stringify({ kind: "invoke", command, args }))
             .then((value) => window.__answers.push({ name, value: JSON.parse(value) }),
                   (e) => window.__answers.push({ name, error: e.message }));
         window.__call("send", "dicom_send",
           { request: { files: arguments[0], aet: "PACS", host: "127.0.0.1", port: arguments[1] }, jobId: "s-1" });`,
        [setup.files, setup.held],
      );
      await until(() => nodes.lines.includes("held"), "the send's first file at the node");

      await session.execute(
        `window.__call("scan", "scan_media_for_dicom", { path: arguments[0] });
         window.__call("config", "get_config", {});
         window.__call("echo", "dicom_echo", { request: { aet: "QUICK", host: "127.0.0.1", port: arguments[1] } });
         window.__call("log", "journal_send_log", { limit: 5 });`,
        [join(root, "images"), setup.quick],
      );
      await session.waitFor(
        async () => (await session.execute("return window.__answers.length")) === 4,
        "the four answers beside the waiting send",
      );
      const beside = await session.execute("return window.__answers");
      // The send still waits: the others did not wait for it.
      assert.deepEqual(beside.map((a) => a.name).sort(), ["config", "echo", "log", "scan"]);
      const byName = Object.fromEntries(beside.map((a) => [a.name, a]));
      assert.equal(byName.scan.value.length, FILES, JSON.stringify(byName.scan));
      assert.equal(byName.config.value.localAet, "DEDERU");
      assert.deepEqual(byName.echo.value, { success: true, message: "C-ECHO erfolgreich" });
      assert.ok(Array.isArray(byName.log.value), JSON.stringify(byName.log));

      // Let go, the send delivers every file.
      writeFileSync(join(root, "release"), "");
      await session.waitFor(
        async () => (await session.execute("return window.__answers.length")) === 5,
        "the send's answer",
      );
      const sent = (await session.execute("return window.__answers"))[4];
      assert.equal(sent.name, "send");
      assert.deepEqual(sent.value, { sent: FILES, failed: 0, errors: [] });
      nodes.child.stdin.end();
      const stored = JSON.parse(await until(() => nodes.lines.find((l) => l.startsWith('{"stored"')), "the count"));
      assert.equal(stored.stored, FILES);
    } finally {
      await session?.close();
      if (nodes.child.exitCode === null) nodes.child.kill("SIGTERM");
      rmSync(root, { recursive: true, force: true });
    }
  });
});
