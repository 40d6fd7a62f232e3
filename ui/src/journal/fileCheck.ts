// Knowing a listed file again before it is sent, moved or counted. A disc is mounted at
// the place of the one before it and names its images alike, so a path says nothing of
// whose images lie there now: the journal reads each file's header again and compares
// it with what the run listed. Its verdict decides; the page only says what it means.
import { displayName } from "../views/media/studies";
import type { FileCheck, JournalFile, JournalRun, MediaSource, RecordedInstance } from "./journalApi";
import { journal } from "./journalApi";

// Files per call: the journal reads each header, so a long run is asked in parts.
const CHECK_BATCH = 500;

export function patientText(patient: Pick<RecordedInstance, "patientName" | "patientId">): string {
  const name = displayName(patient.patientName) || "ohne Namen";
  return patient.patientId === "" ? name : `${name} (${patient.patientId})`;
}

// The patients the given records name, each once, in their order.
export function patientsOf(records: (RecordedInstance | null | undefined)[]): string[] {
  const seen = new Set<string>();
  const out: string[] = [];
  for (const record of records) {
    if (!record) continue;
    const key = JSON.stringify([
      record.patientId,
      record.issuerOfPatientId,
      record.patientName,
      record.patientBirthDate,
    ]);
    if (seen.has(key)) continue;
    seen.add(key);
    out.push(patientText(record));
  }
  return out;
}

export function runFolder(run: JournalRun): string | null {
  if (run.kind !== "media") return null;
  const folder = (run.source as MediaSource).folder;
  return typeof folder === "string" && folder !== "" ? folder : null;
}

// The line under the resume card's first: whose images the run holds, and where it read them.
export function runOrigin(run: JournalRun): string | null {
  const patients = patientsOf(run.studies.flatMap((study) => study.files.map((file) => file.recorded)));
  const folder = runFolder(run);
  const parts = [
    ...(patients.length > 0 ? [`Patient: ${patients.join("; ")}`] : []),
    ...(folder !== null ? [`Ordner: ${folder}`] : []),
  ];
  return parts.length > 0 ? parts.join(" · ") : null;
}

export function notThisImportText(folder: string, patients: string[]): string {
  const whose = patients.length > 0 ? patients.join("; ") : "diesem Import";
  return `Die Dateien unter ${folder} gehören nicht zu diesem Import – bitte den Datenträger von ${whose} einlegen`;
}

// A file listed by an earlier version, without its patient: it is not sent under a match
// made for whoever the run's patient was.
export const UNRECORDED_UNDER_MATCH =
  "Nicht unter dem Patientenabgleich gesendet: das Importprotokoll kennt den Patienten dieser Datei nicht – bitte den Datenträger neu einlesen";

export function folderOf(path: string): string {
  const cut = path.lastIndexOf("/");
  return cut > 0 ? path.slice(0, cut) : "/";
}

// The journal's verdict on each file, by its id.
export async function checkFiles(files: JournalFile[]): Promise<Map<number, FileCheck>> {
  const checks = new Map<number, FileCheck>();
  for (let start = 0; start < files.length; start += CHECK_BATCH) {
    const ids = files.slice(start, start + CHECK_BATCH).map((file) => file.fileId);
    for (const check of await journal.checkFiles(ids)) checks.set(check.fileId, check);
  }
  return checks;
}

export function discMissingText(folder: string, patients: string[]): string {
  const whose = patients.length > 0 ? patients.join("; ") : "diesem Import";
  return `Die Dateien dieses Imports unter ${folder} sind nicht da – bitte den Datenträger von ${whose} einlegen`;
}

// What to say when any of these files is not its run's: none when all are. With
// `missingRefuses`, a file that is not there refuses as well: a send of it could only
// fail and end the run, so that the disc put back later would never be sent.
export function refusalOf(checks: Iterable<FileCheck>, folder: string | null, missingRefuses = false): string | null {
  const all = [...checks];
  const differing = all.filter((check) => check.verdict === "differs");
  if (differing.length > 0) {
    return notThisImportText(
      folder ?? folderOf(differing[0].path),
      patientsOf(differing.map((check) => check.recorded)),
    );
  }
  const missing = missingRefuses ? all.filter((check) => check.verdict === "missing") : [];
  if (missing.length === 0) return null;
  return discMissingText(folder ?? folderOf(missing[0].path), patientsOf(missing.map((check) => check.recorded)));
}
