// Matching in the DLX import: the list names each study's patient by name only, so a
// local patient is chosen per name, and after extraction only files of that name are
// sent under it.
import { describeInBatches, displayName, isFailure, type DescribedFile } from "../media/studies";
import { patientNameKey, samePatientName } from "./names";
import { sentAsText, type Reconciliation } from "./reconcile";

export interface ListPatient {
  key: string;
  // As the list spells it (a DICOM name).
  name: string;
  // The list's study ids of this name, in list order.
  studyIds: string[];
}

// The names of the list, each once, in the order the list first names them.
export function listPatients(studies: { id: string; patientsName: string }[]): ListPatient[] {
  const byKey = new Map<string, ListPatient>();
  for (const study of studies) {
    const key = patientNameKey(study.patientsName);
    const known = byKey.get(key);
    if (known) known.studyIds.push(study.id);
    else byKey.set(key, { key, name: study.patientsName, studyIds: [study.id] });
  }
  return [...byKey.values()];
}

// The study's error text for files that do not name the list's patient.
export function otherPatientText(count: number, total: number, listName: string): string {
  return `${count} von ${total} Datei(en) nicht gesendet – Patientenname ist nicht „${displayName(listName) || listName}“`;
}

export interface PatientSplit {
  // Files that name the list's patient, in the order given.
  matching: string[];
  // Files that name another patient, or cannot be read.
  others: string[];
  // The patient IDs the matching files carry, each once.
  oldIds: string[];
  // The study's error text when there are others, else "".
  text: string;
}

export async function splitByPatientName(
  paths: string[],
  listName: string,
  describe: (batch: string[]) => Promise<DescribedFile[]>,
): Promise<PatientSplit> {
  const described = new Map<string, DescribedFile>();
  await describeInBatches(paths, describe, (records) => {
    for (const record of records) described.set(record.path, record);
  });
  const split: PatientSplit = { matching: [], others: [], oldIds: [], text: "" };
  for (const path of paths) {
    const file = described.get(path);
    if (file && !isFailure(file) && samePatientName(file.patientName, listName)) {
      split.matching.push(path);
      if (!split.oldIds.includes(file.patientId)) split.oldIds.push(file.patientId);
    } else {
      split.others.push(path);
    }
  }
  if (split.others.length > 0) split.text = otherPatientText(split.others.length, paths.length, listName);
  return split;
}

// The send log's line for a DLX study: the IDs the sent files carried are only known
// after extraction.
export function dlxSentAsText(reconciliation: Reconciliation, oldIds: string[]): string {
  return sentAsText({ ...reconciliation, oldId: oldIds.join(", ") });
}

// A kept match applied to files sent again: the files that go out under it, the text
// for those left out (a DLX container's files of another name), and the send log's line.
export async function filesForMatch(
  match: { reconciliation: Reconciliation; listName: string } | undefined,
  files: string[],
  describe: (batch: string[]) => Promise<DescribedFile[]>,
): Promise<{ files: string[]; leftOut: string | null; sentAs?: string }> {
  if (!match) return { files, leftOut: null };
  if (match.listName === "") return { files, leftOut: null, sentAs: sentAsText(match.reconciliation) };
  const split = await splitByPatientName(files, match.listName, describe);
  return {
    files: split.matching,
    leftOut: split.others.length > 0 ? split.text : null,
    sentAs: dlxSentAsText(match.reconciliation, split.oldIds),
  };
}
