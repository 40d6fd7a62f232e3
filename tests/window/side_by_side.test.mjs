// Commands side by side in the real window: while a send waits on a node that holds its
// answer, a scan, the settings, an echo to another node, a patient search and the send log
// each answer; the send, let go afterwards, still delivers every file. Then both import
// tabs import at once: a DLX import whose first file the node holds, and meanwhile a media
// import that ends, each filed and logged as if alone. The nodes hold their answers until
// the test lets them go, so the order is decided by the test, not by timing.

import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, statSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { describe, test } from "node:test";
import { DlxPeer } from "../e2e/views/peers/dlxPeer.mjs";
import { startDlxImport } from "./page_steps.mjs";
import { Session, suiteDriver } from "./webdriver.mjs";

const BUILD_DIR = process.env.DEDERU_BUILD_DIR ?? join(import.meta.dirname, "..", "..", "build");
const PROGRAM = join(BUILD_DIR, "tarvolin-dederu");
const TESTS = join(import.meta.dirname, "..");
const FILES = 3;
// The two imports: a DLX container of one study, and a medium of one study.
const DLX_FILES = 3;
const MEDIUM_FILES = 4;
const DLX_STUDY = {
  id: "c0",
  studyInstanceUID: "1.2.826.0.1.3680043.10.29.1",
  patientsName: "Patient^Dlx",
  date: "20261201",
  modalities: "CT",
  description: "Studie DLX",
  mimeType: "application/zip",
};

const suite = suiteDriver("dederu-window-side-by-side-");

// Three fake nodes: one that holds its first answer until the file `release` exists, one
// that answers at once, and the imports' node, which holds its first answer until
// `release-import` exists. Prints their ports, the images, the medium and the DLX
// container, then "held" once the first C-STORE waits, "import held" once the imports'
// first one does, and at the end (stdin closed) how many C-STOREs the two holding nodes took.
const NODES = `import json, os, sys, threading, time, zipfile
from pathlib import Path
from peers.fake_scp import FakeScp
from support.dicom_data import make_image
root, count = Path(sys.argv[1]), int(sys.argv[2])
dlx_files, medium_files, dlx_uid = int(sys.argv[3]), int(sys.argv[4]), sys.argv[5]
images = root / "images"
images.mkdir()
files = []
for i in range(count):
    files.append(str(images / f"IM{i}"))
    make_image(files[-1], seed=i, instance_number=i + 1)
medium = root / "medium"
medium.mkdir()
for i in range(medium_files):
    make_image(medium / f"IM{i}", seed=100 + i, instance_number=i + 1, patient_name="Patient^Medium")
with zipfile.ZipFile(root / "dlx.zip", "w") as z:
    for i in range(dlx_files):
        path = root / f"dlx-IM{i}"
        make_image(path, seed=200 + i, study_uid=dlx_uid, patient_name="Patient^Dlx", instance_number=i + 1)
        z.write(path, f"DICOM/IM{i:04d}")
        path.unlink()
# The imports' node serves side by side, turning no association away (two imports of
# four associations each), and holds its first answer until "release-import".
with FakeScp(responses=[("hold", str(root / "release"), 0)]) as held, FakeScp() as quick, \\
        FakeScp(at_a_time=16, responses=[("hold", str(root / "release-import"), 0)]) as imports:
    print(json.dumps({"held": held.port, "quick": quick.port, "imports": imports.port, "files": files,
                      "medium": str(medium), "dlx": str(root / "dlx.zip")}), flush=True)
    for _ in range(600):
        if held.messages:
            print("held", flush=True)
            break
        time.sleep(0.05)
    def tell_import_held():
        while not imports.messages:
            time.sleep(0.05)
        print("import held", flush=True)
    threading.Thread(target=tell_import_held, daemon=True).start()
    sys.stdin.read()
    print(json.dumps({"stored": len(held.messages), "imported": len(imports.messages)}), flush=True)
`;

function startNodes(root) {
  const child = spawn(
    "/usr/bin/python3",
    ["-c", NODES, root, String(FILES), String(DLX_FILES), String(MEDIUM_FILES), DLX_STUDY.studyInstanceUID],
    {
      env: { ...process.env, PYTHONPATH: TESTS },
      stdio: ["pipe", "pipe", "inherit"],
    },
  );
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
  test("a send waiting on a node holds no scan, settings, echo, search or send log; both tabs import at once", async () => {
    const root = mkdtempSync(join(tmpdir(), "dederu-window-side-"));
    const nodes = startNodes(root);
    let session;
    let dlx;
    try {
      const setup = JSON.parse(await until(() => nodes.lines[0], "the nodes"));
      dlx = await new DlxPeer().start({ studies: [DLX_STUDY], containers: { c0: readFileSync(setup.dlx) } });
      const [history, tmp, errors] = ["history", "tmp", "error"].map((name) => {
        mkdirSync(join(root, name));
        return join(root, name);
      });
      mkdirSync(join(suite.dataHome, "TarvolinRiravu"), { recursive: true });
      writeFileSync(
        join(suite.dataHome, "TarvolinRiravu", "config.json"),
        JSON.stringify({
          localAet: "DEDERU",
          importMode: "dicom",
          dicomAet: "PACS",
          dicomHost: "127.0.0.1",
          dicomPort: setup.imports,
          historyDir: history,
          tmpDir: tmp,
          errorDir: errors,
          verifyAtPacs: "off",
          patientReconciliation: "off",
        }),
      );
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
         window.__call("find", "dicom_find_patients",
           { request: { aet: "QUICK", host: "127.0.0.1", port: arguments[1], patientName: "Muster*" }, jobId: "f-1" });
         window.__call("log", "journal_send_log", { limit: 5 });`,
        [join(root, "images"), setup.quick],
      );
      await session.waitFor(
        async () => (await session.execute("return window.__answers.length")) === 5,
        "the five answers beside the waiting send",
      );
      const beside = await session.execute("return window.__answers");
      // The send still waits: the others did not wait for it.
      assert.deepEqual(beside.map((a) => a.name).sort(), ["config", "echo", "find", "log", "scan"]);
      const byName = Object.fromEntries(beside.map((a) => [a.name, a]));
      assert.equal(byName.scan.value.length, FILES, JSON.stringify(byName.scan));
      assert.equal(byName.config.value.localAet, "DEDERU");
      assert.deepEqual(byName.echo.value, { success: true, message: "C-ECHO erfolgreich" });
      assert.deepEqual(byName.find.value, { patients: [], truncated: false, leftOut: 0 });
      assert.ok(Array.isArray(byName.log.value), JSON.stringify(byName.log));

      // Let go, the send delivers every file.
      writeFileSync(join(root, "release"), "");
      await session.waitFor(
        async () => (await session.execute("return window.__answers.length")) === 6,
        "the send's answer",
      );
      const sent = (await session.execute("return window.__answers"))[5];
      assert.equal(sent.name, "send");
      assert.deepEqual(sent.value, { sent: FILES, failed: 0, errors: [] });

      // Both import tabs at once: the DLX import waits on the node for its first file ...
      const tabs = await session.findAll(".tab");
      await session.click(tabs[0]);
      await startDlxImport(session, dlx.linkUrl, 1);
      await until(() => nodes.lines.includes("import held"), "the DLX import's first file at the node", 60000);
      // ... while the media import, started meanwhile in the other tab, goes through.
      await session.click(tabs[1]);
      await session.type(await session.find('input[aria-label="Pfad zu CD, USB oder Ordner"]'), setup.medium);
      await session.click(await session.findXPath("//button[contains(., 'Scannen')]"));
      const mediumButton = `//button[contains(., '${MEDIUM_FILES} Datei(en) importieren') and not(@disabled)]`;
      await session.click(await session.waitFor(() => session.findXPath(mediumButton), "the medium's import button", 30000));
      const mediumResult = await session.waitFor(
        () => session.findXPath("//h2[.='Ergebnis']/following::*[contains(@class, 'alert')][1]"),
        "the media import's result beside the waiting DLX import",
        60000,
      );
      assert.equal(await session.text(mediumResult), `${MEDIUM_FILES}/${MEDIUM_FILES} erfolgreich hochgeladen`);
      // The DLX import still waits for its first file's answer: the media import did not wait for it.
      assert.ok(!existsSync(join(history, `dlx-${DLX_STUDY.studyInstanceUID}.zip`)), "the DLX import ended first");
      writeFileSync(join(root, "release-import"), "");
      await until(() => existsSync(join(history, `dlx-${DLX_STUDY.studyInstanceUID}.zip`)), "the DLX container filed", 60000);

      // Each filed and logged as if alone, under its own run: the DLX study as one entry that
      // names its container in the history folder, the medium as one entry per file.
      const logs = await session.waitFor(
        async () => {
          await session.execute(
            `window.__logs = null;
             window.webkit.messageHandlers.dederu.postMessage(JSON.stringify({ kind: "invoke", command: "journal_send_log", args: { limit: 100 } }))
               .then((value) => { window.__logs = JSON.parse(value); });`,
          );
          const read = await session.waitFor(() => session.execute("return window.__logs"), "the send log");
          return read.length === MEDIUM_FILES + 1 ? read : null;
        },
        "the send log of both imports",
        30000,
      );
      const dlxEntries = logs.filter((entry) => entry.filedAs?.endsWith(".zip"));
      assert.equal(dlxEntries.length, 1, JSON.stringify(logs));
      assert.deepEqual(
        [dlxEntries[0].sent, dlxEntries[0].failed, dlxEntries[0].filedAs],
        [DLX_FILES, 0, join(history, `dlx-${DLX_STUDY.studyInstanceUID}.zip`)],
      );
      const mediumEntries = logs.filter((entry) => entry !== dlxEntries[0]);
      assert.deepEqual(
        mediumEntries.map((entry) => [entry.sent, entry.failed, entry.filedAs]).sort(),
        [...Array(MEDIUM_FILES).keys()].map((i) => [1, 0, join(history, `IM${i}`)]),
      );
      assert.ok(
        mediumEntries.every((entry) => entry.runId === mediumEntries[0].runId && entry.runId !== dlxEntries[0].runId),
        "two runs, one per import",
      );
      const filed = readdirSync(history, { recursive: true }).filter((name) => !statSync(join(history, name)).isDirectory());
      assert.equal(filed.filter((name) => name.endsWith(".zip")).length, 1, filed.join(", "));
      assert.equal(filed.filter((name) => !name.endsWith(".zip")).length, MEDIUM_FILES, filed.join(", "));
      assert.deepEqual(readdirSync(setup.medium), []);

      nodes.child.stdin.end();
      const stored = JSON.parse(await until(() => nodes.lines.find((l) => l.startsWith('{"stored"')), "the count"));
      assert.equal(stored.stored, FILES);
      assert.equal(stored.imported, DLX_FILES + MEDIUM_FILES);
    } finally {
      await dlx?.stop();
      await session?.close();
      if (nodes.child.exitCode === null) nodes.child.kill("SIGTERM");
      rmSync(root, { recursive: true, force: true });
    }
  });
});
