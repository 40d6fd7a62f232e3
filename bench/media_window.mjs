// One CD import through the real window, as a user makes it: tarvolin-dederu under
// WebKitWebDriver (on the X display it is given), scanning STUDY_DIR and importing every
// file in mode "Nur DICOM-Versand" into the node, each sent file moved into HISTORY_DIR.
// Prints one line of JSON: the seconds from the click on "Scannen" until the import
// button can be pressed (the scan and the study card's reading), the seconds from the
// click on the import button until the result shows, the resident memory of the program
// and of its WebKit web process after the import (MB), and the milliseconds from a click
// on a file's tick box until the button shows the new count and the frame is drawn
// (median and largest of TICKS clicks, made before the import); and the CPU seconds of
// the program and of its web process during the scan and during the import.
//
//   node bench/media_window.mjs STUDY_DIR HISTORY_DIR AET PORT
//
// BENCH_PROGRAM names the program (default: build/tarvolin-dederu).

import { mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { basename, join } from "node:path";
import { Session, startDriver } from "../tests/window/webdriver.mjs";

const [studyDir, historyDir, aet, port] = process.argv.slice(2);
const program = process.env.BENCH_PROGRAM ?? join(import.meta.dirname, "..", "build", "tarvolin-dederu");
const ticks = Number(process.env.TICKS ?? 10);
const IMPORT_BUTTON = "Datei(en) importieren";
// BENCH_VERBOSE=1 tells each step on standard error as it starts.
const step = (what) => process.env.BENCH_VERBOSE && console.error(`${new Date().toISOString()} ${what}`);

// The processes below `root` by their parent, read from /proc.
function descendants(root) {
  const parentOf = new Map();
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, "utf8");
      parentOf.set(Number(entry), Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]));
    } catch {
      // Gone meanwhile.
    }
  }
  const found = [];
  const open = [root];
  while (open.length > 0) {
    const parent = open.pop();
    for (const [pid, ppid] of parentOf) {
      if (ppid === parent) {
        found.push(pid);
        open.push(pid);
      }
    }
  }
  return found;
}

// Resident megabytes by program name, summed over the processes of that name.
function residentBelow(root) {
  const byName = {};
  for (const pid of descendants(root)) {
    try {
      const status = readFileSync(`/proc/${pid}/status`, "utf8");
      const name = basename(readFileSync(`/proc/${pid}/cmdline`, "utf8").split("\0")[0]);
      const kb = Number(/^VmRSS:\s+(\d+)/m.exec(status)?.[1] ?? 0);
      byName[name] = (byName[name] ?? 0) + kb / 1024;
    } catch {
      // Gone meanwhile.
    }
  }
  return byName;
}

// CPU seconds (user + system) by program name, summed over the processes of that name.
function cpuBelow(root) {
  const byName = {};
  for (const pid of descendants(root)) {
    try {
      const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
      const [utime, stime] = stat.slice(stat.lastIndexOf(")") + 2).split(" ").slice(11, 13).map(Number);
      const name = basename(readFileSync(`/proc/${pid}/cmdline`, "utf8").split("\0")[0]);
      byName[name] = (byName[name] ?? 0) + (utime + stime) / 100;
    } catch {
      // Gone meanwhile.
    }
  }
  return byName;
}

// Starts a watch in the page that notes the page's clock once `until` (a function body)
// yields a value, checking every 10 ms; the page keeps the time, so the polls from here
// do not count. Resolves with { at, value }; bounded by `limitMs`.
async function whenReady(session, until, limitMs) {
  const name = `__ready${whenReady.count = (whenReady.count ?? 0) + 1}`;
  await session.execute(
    `const [name, until] = arguments;
     const ready = new Function(until);
     const timer = setInterval(() => {
       let value = null;
       try { value = ready(); } catch { value = null; }
       if (value) { clearInterval(timer); window[name] = { at: performance.now(), value }; }
     }, 10);`,
    [name, until],
  );
  const deadline = Date.now() + limitMs;
  while (Date.now() < deadline) {
    const found = await session.execute(`return window[arguments[0]] ?? null;`, [name]);
    if (found) return found;
    await new Promise((resolve) => setTimeout(resolve, 250));
  }
  const shown = await session.execute(`return document.querySelector("main, body").innerText.slice(0, 2000);`);
  throw new Error(`timed out; the page shows:\n${shown}`);
}

const importButton = `[...document.querySelectorAll("button")].find((b) => b.textContent.includes("${IMPORT_BUTTON}"))`;

const dataHome = mkdtempSync(join(tmpdir(), "dederu-bench-window-"));
mkdirSync(join(dataHome, "TarvolinRiravu"));
writeFileSync(
  join(dataHome, "TarvolinRiravu", "config.json"),
  JSON.stringify({
    importMode: "dicom",
    dicomAet: aet,
    dicomHost: "127.0.0.1",
    dicomPort: Number(port),
    historyDir,
    patientReconciliation: "off",
  }),
);
const env = { ...process.env, TARVOLIN_AUTOMATION: "1", XDG_DATA_HOME: dataHome };
delete env.DBUS_SESSION_BUS_ADDRESS;
const driver = await startDriver(env);
let session;
try {
  session = await Session.open(driver.base, program, 30000);
  await session.call("POST", "/timeouts", { script: 900000, pageLoad: 5000 });
  await session.waitFor(async () => (await session.findAll(".tab")).length === 4, "the tabs");
  await session.click((await session.findAll(".tab"))[1]);
  await session.type(await session.find("input[type=text]"), studyDir);

  step("scan");
  const cpuBeforeScan = cpuBelow(driver.child.pid);
  const scanStart = await session.execute(
    `const scan = [...document.querySelectorAll("button")].find((b) => b.textContent.includes("Scannen"));
     const at = performance.now(); scan.click(); return at;`,
  );
  const scanned = await whenReady(
    session,
    `const b = ${importButton};
     return document.querySelector(".study-card") && b && !b.disabled ? b.textContent.trim() : null;`,
    600000,
  );

  const cpuAfterScan = cpuBelow(driver.child.pid);

  step("ticks");
  // Ticks before the import, in pairs, so that every file is ticked again at its end.
  const tickTimes = await session.executeAsync(
    `const [count, done] = [arguments[0], arguments[arguments.length - 1]];
     const box = document.querySelector(".file-list input[type=checkbox]");
     const button = ${importButton};
     const times = [];
     const one = () => {
       if (times.length === count) return done(times);
       const before = button.textContent;
       const at = performance.now();
       box.click();
       const look = () => {
         if (performance.now() - at > 10000) return done(times.concat([Infinity]));
         if (button.textContent === before) return requestAnimationFrame(look);
         // The count is in the page; the time ends once the frame that shows it is drawn.
         requestAnimationFrame(() => setTimeout(() => { times.push(performance.now() - at); setTimeout(one, 50); }, 0));
       };
       look();
     };
     one();`,
    [ticks % 2 === 0 ? ticks : ticks + 1],
    120000,
  );

  step("import");
  const scannedMemory = residentBelow(driver.child.pid);
  const cpuBefore = cpuBelow(driver.child.pid);
  const importStart = await session.execute(`const b = ${importButton}; const at = performance.now(); b.click(); return at;`);
  const imported = await whenReady(
    session,
    `const h = [...document.querySelectorAll("h2")].some((h) => h.textContent === "Ergebnis");
     return h ? [...document.querySelectorAll(".card .alert")].pop().textContent : null;`,
    900000,
  );
  if (!/^(\d+)\/\1 erfolgreich hochgeladen$/.test(imported.value ?? "")) {
    throw new Error(`not every file went: ${imported.value}`);
  }
  const memory = residentBelow(driver.child.pid);
  const cpuAfter = cpuBelow(driver.child.pid);
  const spent = (after, before, name) => Math.round(((after[name] ?? 0) - (before[name] ?? 0)) * 100) / 100;
  const cpu = (name) => spent(cpuAfter, cpuBefore, name);
  // The web process gives memory back to the system some seconds after its work.
  await new Promise((resolve) => setTimeout(resolve, 5000));
  const settled = residentBelow(driver.child.pid);
  const sorted = [...tickTimes].sort((a, b) => a - b);
  const mb = (name) => Math.round(memory[name] ?? 0);
  console.log(
    JSON.stringify({
      files: Number(/^(\d+)/.exec(imported.value)[1]),
      scan: (scanned.at - scanStart) / 1000,
      import: (imported.at - importStart) / 1000,
      programMB: mb("tarvolin-dederu"),
      webMB: mb("WebKitWebProcess"),
      webMB5sLater: Math.round(settled.WebKitWebProcess ?? 0),
      webMBAfterScan: Math.round(scannedMemory.WebKitWebProcess ?? 0),
      scanCpuProgram: spent(cpuAfterScan, cpuBeforeScan, "tarvolin-dederu"),
      scanCpuWeb: spent(cpuAfterScan, cpuBeforeScan, "WebKitWebProcess"),
      importCpuProgram: cpu("tarvolin-dederu"),
      importCpuWeb: cpu("WebKitWebProcess"),
      tickMedianMs: sorted[Math.floor(sorted.length / 2)],
      tickMaxMs: sorted[sorted.length - 1],
      processes: Object.fromEntries(Object.entries(memory).map(([name, value]) => [name, Math.round(value)])),
    }),
  );
} finally {
  await session?.close();
  if (driver.child.exitCode === null) driver.child.kill("SIGTERM");
  rmSync(dataHome, { recursive: true, force: true });
}
