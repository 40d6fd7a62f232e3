// Matching in the DLX import: the list names each study's patient by name only, so a
// local patient is chosen per name, and after extraction only files of that name are
// sent under it.
import { formatDicomDate } from "../../format";
import { describeInBatches, displayName, isFailure, type DescribedFile } from "../media/studies";
import { patientNameKey, samePatientName } from "./names";
import { sentAsText, type Reconciliation } from "./reconcile";
import type { ForeignPerson, KeptMatch } from "./keptMatches";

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

// Under a name of several ticked studies: the list cannot tell whether they are one person.
export function sharedMatchText(studies: number): string {
  return `${studies} Studien unter diesem Namen – der Abgleich gilt nur für die Person der zuerst gesendeten Studie`;
}

// The study's error text for files that do not name the list's patient.
export function otherPatientText(count: number, total: number, listName: string): string {
  return `${count} von ${total} Datei(en) nicht gesendet – Patientenname ist nicht „${displayName(listName) || listName}“`;
}

// "EXT-1 (geb. 01.02.1960)", or the ID alone when the files give no birth date.
function identityText(identity: ForeignPerson): string {
  const id = identity.id === "" ? "ohne ID" : identity.id;
  return identity.birthDate === "" ? id : `${id} (geb. ${formatDicomDate(identity.birthDate)})`;
}

// The study's error text when the files of the list's name carry several people: a
// match made for the name cannot tell which of them it was made for.
export function severalPeopleText(count: number, total: number, listName: string, identities: ForeignPerson[]): string {
  const name = displayName(listName) || listName;
  return (
    `${count} von ${total} Datei(en) nicht gesendet – unter „${name}“ liegen ${identities.length} ` +
    `verschiedene Patienten: ${identities.map(identityText).join(", ")}`
  );
}

export interface PatientSplit {
  // Files that name the list's patient, in the order given; none when they carry
  // more than one person.
  matching: string[];
  // Files that name another patient, or cannot be read.
  others: string[];
  // The patient IDs the matching files carry, each once.
  oldIds: string[];
  // The study's error text when there are others, else "".
  text: string;
  // The text when the files of the list's name carry more than one person (ID and
  // birth date), else "": then nothing of the study is sent under the match.
  severalPeople: string;
  // The one person the matching files carry; null when there are none, or several.
  person: ForeignPerson | null;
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
  const split: PatientSplit = {
    matching: [],
    others: [],
    oldIds: [],
    text: "",
    severalPeople: "",
    person: null,
  };
  const identities: ForeignPerson[] = [];
  for (const path of paths) {
    const file = described.get(path);
    if (file && !isFailure(file) && samePatientName(file.patientName, listName)) {
      split.matching.push(path);
      if (!split.oldIds.includes(file.patientId)) split.oldIds.push(file.patientId);
      const identity = { id: file.patientId.trim(), birthDate: file.patientBirthDate.trim() };
      if (!identities.some((known) => known.id === identity.id && known.birthDate === identity.birthDate)) {
        identities.push(identity);
      }
    } else {
      split.others.push(path);
    }
  }
  if (split.others.length > 0) split.text = otherPatientText(split.others.length, paths.length, listName);
  if (identities.length > 1) {
    split.severalPeople = severalPeopleText(split.matching.length, paths.length, listName, identities);
    split.matching = [];
  } else if (identities.length === 1) {
    split.person = identities[0];
  }
  return split;
}

function samePerson(a: ForeignPerson, b: ForeignPerson): boolean {
  return a.id === b.id && a.birthDate === b.birthDate;
}

// A match is for one person: the one its first study sent carried. The text when the
// study's files of the name are another person, else null; `total` counts the study's files.
export function otherPersonText(split: PatientSplit, total: number, listName: string, bound?: ForeignPerson) {
  if (!bound || split.person === null || samePerson(bound, split.person)) return null;
  return severalPeopleText(split.matching.length, total, listName, [bound, split.person]);
}

// The send log's line for a DLX study: the IDs the sent files carried are only known
// after extraction.
export function dlxSentAsText(reconciliation: Reconciliation, oldIds: string[]): string {
  return sentAsText({ ...reconciliation, oldId: oldIds.join(", ") });
}

// A kept match applied to files sent again: the files that go out under it, the text
// for those left out (a DLX container's files of another name), and the send log's line.
export async function filesForMatch(
  match: KeptMatch | undefined,
  files: string[],
  describe: (batch: string[]) => Promise<DescribedFile[]>,
): Promise<{ files: string[]; leftOut: string | null; sentAs?: string }> {
  if (!match) return { files, leftOut: null };
  if (match.listName === "") return { files, leftOut: null, sentAs: sentAsText(match.reconciliation) };
  const split = await splitByPatientName(files, match.listName, describe);
  if (split.severalPeople !== "") return { files: [], leftOut: split.severalPeople };
  const otherPerson = otherPersonText(split, files.length, match.listName, match.person);
  if (otherPerson !== null) return { files: [], leftOut: otherPerson };
  return {
    files: split.matching,
    leftOut: split.others.length > 0 ? split.text : null,
    sentAs: dlxSentAsText(match.reconciliation, split.oldIds),
  };
}
