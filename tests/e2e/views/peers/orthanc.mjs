// Orthanc as the practice's PACS for page tests: its own configuration, database and
// storage in a temporary folder, DICOM and REST on free loopback ports, answering
// C-FIND from any calling AE title. Stopped by its PID.

import { spawn } from "node:child_process";
import { mkdtempSync, openSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createConnection } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { freePort } from "../lib.mjs";

const START_MS = 60_000;

async function waitForPort(port, child) {
  const deadline = Date.now() + START_MS;
  while (Date.now() < deadline) {
    if (child.exitCode !== null) throw new Error(`Orthanc exited with ${child.exitCode}`);
    const open = await new Promise((done) => {
      const socket = createConnection({ host: "127.0.0.1", port }, () => {
        socket.end();
        done(true);
      });
      socket.on("error", () => done(false));
    });
    if (open) return;
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error(`Orthanc did not listen on port ${port}`);
}

export async function startOrthanc(aet = "ORTHANC") {
  const dir = mkdtempSync(join(tmpdir(), "views-orthanc-"));
  const [dicomPort, httpPort] = [await freePort(), await freePort()];
  const config = {
    Name: "dederu-page-test",
    StorageDirectory: join(dir, "storage"),
    IndexDirectory: join(dir, "storage"),
    DicomAet: aet,
    DicomPort: dicomPort,
    HttpPort: httpPort,
    RemoteAccessAllowed: false,
    AuthenticationEnabled: false,
    DicomCheckCalledAet: false,
    DicomAlwaysAllowFind: true,
    Plugins: [],
    StorageCompression: false,
  };
  writeFileSync(join(dir, "orthanc.json"), JSON.stringify(config));
  const log = openSync(join(dir, "orthanc.log"), "w");
  const child = spawn("/usr/sbin/Orthanc", [join(dir, "orthanc.json")], { stdio: ["ignore", log, log] });
  const base = `http://127.0.0.1:${httpPort}`;
  const stop = () =>
    new Promise((done) => {
      const finish = () => {
        rmSync(dir, { recursive: true, force: true });
        done();
      };
      if (child.exitCode !== null || child.signalCode !== null) return finish();
      const timer = setTimeout(() => child.kill("SIGKILL"), 10_000);
      child.once("exit", () => {
        clearTimeout(timer);
        finish();
      });
      child.kill("SIGTERM");
    });
  try {
    await waitForPort(httpPort, child);
    await waitForPort(dicomPort, child);
  } catch (error) {
    await stop();
    throw error;
  }
  const rest = async (path, init) => {
    const answer = await fetch(`${base}${path}`, init);
    if (!answer.ok) throw new Error(`Orthanc ${path}: HTTP ${answer.status}`);
    return answer.json();
  };
  return {
    aet,
    dicomPort,
    rest,
    // Stores Part 10 files through the REST API, as an earlier import would have.
    async upload(paths) {
      for (const path of paths) await rest("/instances", { method: "POST", body: readFileSync(path) });
    },
    // The StudyInstanceUIDs Orthanc holds under a patient ID.
    async studiesOf(patientId) {
      const found = await rest("/tools/find", {
        method: "POST",
        body: JSON.stringify({ Level: "Study", Query: { PatientID: patientId }, Expand: true }),
      });
      return found.map((study) => study.MainDicomTags.StudyInstanceUID).sort();
    },
    log: () => readFileSync(join(dir, "orthanc.log"), "utf8"),
    stop,
  };
}
