// What the media card shows about the scanned files: their studies grouped by patient,
// and the tick rules that let the user pick whole studies. Pure functions over the
// records describe_dicom_files returns.
import { formatDicomDate } from "../../format";

export interface FileDescription {
  path: string;
  patientName: string;
  patientId: string;
  // Absent from describers that predate it; read as none.
  issuerOfPatientId?: string;
  patientBirthDate: string;
  patientSex: string;
  studyInstanceUID: string;
  studyDate: string;
  studyTime: string;
  studyDescription: string;
  accessionNumber: string;
  referringPhysician: string;
  seriesInstanceUID: string;
  seriesNumber: number | null;
  seriesDescription: string;
  modality: string;
  sopClassUID: string;
  numberOfFrames: number | null;
}

export interface DescribeFailure {
  path: string;
  error: string;
}

export type DescribedFile = FileDescription | DescribeFailure;

export interface Patient {
  // Name, ID, issuer and birth date together: files that differ in any of them are not
  // taken to show the same person.
  key: string;
  name: string;
  id: string;
  issuer: string;
  birthDate: string;
  // As the first file read names it; not part of the key.
  sex: string;
}

// One patient's part of a study: a study whose files name several patients is a row
// under each of them, so that each part is ticked, matched and sent as that patient.
export interface Study {
  // The Study Instance UID, shared by the parts of one study.
  key: string;
  patient: Patient;
  date: string;
  time: string;
  description: string;
  modalities: string[];
  seriesCount: number;
  // This patient's files of the study, in scan order.
  paths: string[];
  // How many different patients the whole study's files name; above 1 is a warning.
  patientCount: number;
}

export interface PatientGroup {
  patient: Patient;
  studies: Study[];
}

export interface StudyOverview {
  groups: PatientGroup[];
  studyCount: number;
  patientCount: number;
  // Files that could not be described, in scan order.
  unreadable: string[];
  // The patient each described file names, by path.
  patientOf: Map<string, string>;
}

export function isFailure(file: DescribedFile): file is DescribeFailure {
  return "error" in file;
}

function patientOfFile(file: FileDescription): Patient {
  return {
    key: JSON.stringify([file.patientName, file.patientId, file.issuerOfPatientId ?? "", file.patientBirthDate]),
    name: file.patientName,
    id: file.patientId,
    issuer: file.issuerOfPatientId ?? "",
    birthDate: file.patientBirthDate,
    sex: file.patientSex,
  };
}

// Groups the described files into studies and the studies by patient. Patients keep
// the order in which the scan met them; each patient's studies are newest first. A
// study that names several patients holds under each only that patient's files.
// `paths` are the scanned files in scan order; a path without a description counts
// as unreadable.
export function overviewOf(paths: string[], described: Map<string, DescribedFile>): StudyOverview {
  const parts = new Map<string, Study & { series: Set<string> }>();
  const patientsOfStudy = new Map<string, Set<string>>();
  const patients = new Set<string>();
  const patientOf = new Map<string, string>();
  const unreadable: string[] = [];
  for (const path of paths) {
    const file = described.get(path);
    if (!file || isFailure(file)) {
      unreadable.push(path);
      continue;
    }
    const patient = patientOfFile(file);
    patients.add(patient.key);
    patientOf.set(path, patient.key);
    const partKey = JSON.stringify([file.studyInstanceUID, patient.key]);
    let part = parts.get(partKey);
    if (!part) {
      part = {
        key: file.studyInstanceUID,
        patient,
        date: file.studyDate,
        time: file.studyTime,
        description: file.studyDescription,
        modalities: [],
        seriesCount: 0,
        paths: [],
        patientCount: 0,
        series: new Set(),
      };
      parts.set(partKey, part);
    }
    part.paths.push(path);
    part.series.add(file.seriesInstanceUID);
    if (file.modality !== "" && !part.modalities.includes(file.modality)) part.modalities.push(file.modality);
    const named = patientsOfStudy.get(file.studyInstanceUID) ?? new Set<string>();
    named.add(patient.key);
    patientsOfStudy.set(file.studyInstanceUID, named);
  }
  const groups = new Map<string, PatientGroup>();
  for (const { series, ...part } of parts.values()) {
    const done: Study = { ...part, seriesCount: series.size, patientCount: patientsOfStudy.get(part.key)?.size ?? 1 };
    const group = groups.get(done.patient.key);
    if (group) group.studies.push(done);
    else groups.set(done.patient.key, { patient: done.patient, studies: [done] });
  }
  const newestFirst = (a: Study, b: Study) => `${b.date}${b.time}`.localeCompare(`${a.date}${a.time}`);
  const list = [...groups.values()].map((group) => ({ ...group, studies: [...group.studies].sort(newestFirst) }));
  return { groups: list, studyCount: patientsOfStudy.size, patientCount: patients.size, unreadable, patientOf };
}

// The studies whose files name more than one patient, each once.
export function mixedStudies(overview: StudyOverview): Study[] {
  const seen = new Set<string>();
  return overview.groups
    .flatMap((group) => group.studies)
    .filter((study) => study.patientCount > 1 && !seen.has(study.key) && Boolean(seen.add(study.key)));
}

export type TickState = "all" | "some" | "none";

export function tickState(paths: string[], selection: Set<string>): TickState {
  const ticked = paths.filter((path) => selection.has(path)).length;
  if (ticked === 0) return "none";
  return ticked === paths.length ? "all" : "some";
}

// A group's box unticks its files when all of them are ticked and ticks all of them
// otherwise; the other files keep their ticks.
export function toggleGroup(selection: Set<string>, paths: string[]): Set<string> {
  const next = new Set(selection);
  if (tickState(paths, selection) === "all") for (const path of paths) next.delete(path);
  else for (const path of paths) next.add(path);
  return next;
}

// How many different patients the ticked files name (unreadable files name none).
export function tickedPatientCount(overview: StudyOverview, selection: Set<string>): number {
  const named = new Set<string>();
  for (const path of selection) {
    const patient = overview.patientOf.get(path);
    if (patient !== undefined) named.add(patient);
  }
  return named.size;
}

// "Muster^Max" as "Muster, Max": empty components are left out, the groups of a
// name in several scripts are kept apart by " = ".
export function displayName(name: string): string {
  return name
    .split("=")
    .map((group) =>
      group
        .split("^")
        .map((part) => part.trim())
        .filter((part) => part !== "")
        .join(", "),
    )
    .filter((group) => group !== "")
    .join(" = ");
}

// A patient's name as the card and the send log show it, also when the file has none.
export function patientLabel(name: string): string {
  return displayName(name) || "Ohne Namen";
}

// How the send log names a study: its patient and its date.
export function studyLabel(study: Study): string {
  const name = patientLabel(study.patient.name);
  return study.date === "" ? name : `${name} – ${formatDicomDate(study.date)}`;
}

// The study label of every described file, by path, for the send log.
export function studyLabels(overview: StudyOverview): Map<string, string> {
  const labels = new Map<string, string>();
  for (const group of overview.groups) {
    for (const study of group.studies) for (const path of study.paths) labels.set(path, studyLabel(study));
  }
  return labels;
}

// The study of every described file (its Study Instance UID), by path: what a send groups by.
export function studyKeys(overview: StudyOverview): Map<string, string> {
  const keys = new Map<string, string>();
  for (const group of overview.groups) {
    for (const study of group.studies) for (const path of study.paths) keys.set(path, study.key);
  }
  return keys;
}

export const headingText = (overview: StudyOverview) =>
  `${overview.studyCount} Studie(n) von ${overview.patientCount} Patient(en)`;
export const selectionWarning = (patients: number) => `Achtung: Die Auswahl enthält Bilder von ${patients} Patienten.`;
export const studyWarning = (study: Study) =>
  `Achtung: Die Studie „${[formatDicomDate(study.date), study.description].filter((part) => part !== "").join(" ") || study.key}“ enthält Bilder von ${study.patientCount} Patienten.`;
export const unreadableText = (count: number) => `Nicht lesbar: ${count} Datei(en)`;
export const seriesText = (study: Study) => `${study.seriesCount} Serie(n), ${study.paths.length} Datei(en)`;

// The files one describe_dicom_files call reads, and how many such calls are in flight.
export const DESCRIBE_BATCH = 500;
export const DESCRIBES_IN_FLIGHT = 2;

// Describes the files in batches, so that thousands of files neither make one huge
// call nor keep the page from drawing; `onBatch` gets each batch's records as they
// come, in the order of the paths. Two batches are read at a time: the program reads
// the next while the page takes in the one before, and a machine with two cores reads
// both at once. A batch whose call fails marks its files with the failure's text; once
// cancelled, no batch starts and none is handed on.
export async function describeInBatches(
  paths: string[],
  describe: (paths: string[]) => Promise<DescribedFile[]>,
  onBatch: (records: DescribedFile[]) => void,
  isCancelled: () => boolean = () => false,
  batchSize = DESCRIBE_BATCH,
): Promise<void> {
  const read = async (batch: string[]): Promise<DescribedFile[]> => {
    try {
      return await describe(batch);
    } catch (error) {
      const text = typeof error === "string" ? error : String(error);
      return batch.map((path) => ({ path, error: text }));
    }
  };
  let start = 0;
  const reading: Promise<DescribedFile[]>[] = [];
  const readNext = () => {
    if (start >= paths.length || isCancelled()) return;
    reading.push(read(paths.slice(start, start + batchSize)));
    start += batchSize;
  };
  for (let started = 0; started < DESCRIBES_IN_FLIGHT; started++) readNext();
  while (reading.length > 0) {
    const records = await (reading.shift() as Promise<DescribedFile[]>);
    if (isCancelled()) return;
    readNext();
    onBatch(records);
  }
}
