// Matching a foreign patient to the practice's own before the send: the identity a
// patient goes out under, the texts that say so, and the rules that hold an import
// back. Pure functions; the panel and the views call the PACS.
import { formatDicomDate } from "../../format";
import type { DesktopConfig } from "../../types";
import { sendRequest } from "../importModes";
import { displayName } from "../media/studies";

export type ReconcileMode = "off" | "offer" | "required";

// "offer" when nothing (or something unknown) is stored: matching is offered but
// never forced.
export function reconcileModeOf(config: DesktopConfig): ReconcileMode {
  const stored = config.patientReconciliation;
  return stored === "off" || stored === "required" ? stored : "offer";
}

export const RECONCILE_MODES: readonly { key: ReconcileMode; label: string; description: string }[] = [
  { key: "off", label: "Aus", description: "Studien werden mit den Patientendaten des Mediums gesendet." },
  {
    key: "offer",
    label: "Anbieten",
    description: "Pro Patient kann vor dem Senden der passende Patient im PACS gewählt oder angelegt werden.",
  },
  {
    key: "required",
    label: "Erforderlich",
    description: "Ein Import an den DICOM-Knoten startet erst, wenn jeder Patient abgeglichen ist.",
  },
];

// The `patient` of a send: the values the images go out under. A null keeps the
// file's own value (the issuer aside, which the send drops with another ID).
export interface PatientIdentity {
  patientId: string;
  issuerOfPatientId: string | null;
  patientName: string | null;
  patientBirthDate: string | null;
  patientSex: string | null;
}

// A patient of the medium matched to the local one.
export interface Reconciliation {
  as: PatientIdentity;
  // The name the images will carry, as a DICOM name (the medium's when none is given).
  name: string;
  // The medium's patient ID.
  oldId: string;
}

// What the medium says about a patient.
export interface MediumPatient {
  name: string;
  id: string;
  birthDate: string;
  sex: string;
}

// One patient as dicom_find_patients answers.
export interface PacsPatient {
  patientId: string;
  issuerOfPatientId: string;
  patientName: string;
  patientBirthDate: string;
  patientSex: string;
  studies: number | null;
}

export interface PacsPatients {
  patients: PacsPatient[];
  truncated: boolean;
}

// A study the PACS already holds, as dicom_find_study answers.
export interface HeldStudy {
  patientId: string;
  issuerOfPatientId: string;
  patientName: string;
  patientBirthDate: string;
  studyDate: string;
  studyDescription: string;
}

const orNull = (value: string) => (value.trim() === "" ? null : value.trim());

export function reconciliationFromPacs(patient: PacsPatient, medium: MediumPatient): Reconciliation {
  const as: PatientIdentity = {
    patientId: patient.patientId.trim(),
    issuerOfPatientId: orNull(patient.issuerOfPatientId),
    patientName: orNull(patient.patientName),
    patientBirthDate: orNull(patient.patientBirthDate),
    patientSex: orNull(patient.patientSex),
  };
  return { as, name: as.patientName ?? medium.name, oldId: medium.id };
}

// The "Als neuen Patienten anlegen" form, as typed.
export interface NewPatientForm {
  patientId: string;
  issuerOfPatientId: string;
  // "Nachname, Vorname" or a DICOM name.
  name: string;
  // YYYY-MM-DD as a date input holds it, or DD.MM.YYYY / YYYYMMDD as typed.
  birthDate: string;
  sex: string;
}

// The longest Patient ID (a DICOM LO value).
export const PATIENT_ID_LIMIT = 64;
export const NO_PATIENT_ID = "Bitte eine Patienten-ID eingeben.";
export const PATIENT_ID_TOO_LONG = `Die Patienten-ID darf höchstens ${PATIENT_ID_LIMIT} Zeichen lang sein.`;
export const PATIENT_ID_BACKSLASH = "Die Patienten-ID darf keinen umgekehrten Schrägstrich (\\) enthalten.";
export const BAD_BIRTH_DATE = "Das Geburtsdatum bitte als TT.MM.JJJJ eingeben.";

export function newPatientForm(medium: MediumPatient): NewPatientForm {
  return {
    patientId: "",
    issuerOfPatientId: "",
    name: displayName(medium.name),
    birthDate: dateInputValue(medium.birthDate),
    sex: medium.sex,
  };
}

// "Muster, Max" as the DICOM name "Muster^Max"; a name with "^" stays as it is.
export function dicomName(typed: string): string {
  const trimmed = typed.trim();
  if (trimmed.includes("^")) return trimmed;
  return trimmed
    .split(",")
    .map((part) => part.trim())
    .join("^");
}

// A typed birth date as YYYYMMDD, "" for none, null when it is no date.
export function dicomDate(typed: string): string | null {
  const value = typed.trim();
  if (value === "") return "";
  const iso = /^(\d{4})-(\d{2})-(\d{2})$/.exec(value);
  const german = /^(\d{1,2})\.(\d{1,2})\.(\d{4})$/.exec(value);
  const plain = /^(\d{4})(\d{2})(\d{2})$/.exec(value);
  let parts: [string, string, string] | null = null;
  if (iso) parts = [iso[1], iso[2], iso[3]];
  else if (german) parts = [german[3], german[2].padStart(2, "0"), german[1].padStart(2, "0")];
  else if (plain) parts = [plain[1], plain[2], plain[3]];
  if (parts === null) return null;
  const [year, month, day] = parts.map(Number);
  const date = new Date(Date.UTC(year, month - 1, day));
  if (date.getUTCFullYear() !== year || date.getUTCMonth() !== month - 1 || date.getUTCDate() !== day) return null;
  return parts.join("");
}

// A DICOM date as a date input's value (YYYY-MM-DD), "" when it is none.
export function dateInputValue(date: string): string {
  const match = /^(\d{4})(\d{2})(\d{2})$/.exec(date.trim());
  return match ? `${match[1]}-${match[2]}-${match[3]}` : "";
}

// The reconciliation the form describes, or the text that says what is missing.
export function reconciliationFromForm(form: NewPatientForm, medium: MediumPatient): Reconciliation | string {
  const patientId = form.patientId.trim();
  if (patientId === "") return NO_PATIENT_ID;
  if (patientId.length > PATIENT_ID_LIMIT) return PATIENT_ID_TOO_LONG;
  if (patientId.includes("\\")) return PATIENT_ID_BACKSLASH;
  const birthDate = dicomDate(form.birthDate);
  if (birthDate === null) return BAD_BIRTH_DATE;
  const as: PatientIdentity = {
    patientId,
    issuerOfPatientId: orNull(form.issuerOfPatientId),
    patientName: orNull(dicomName(form.name)),
    patientBirthDate: orNull(birthDate),
    patientSex: orNull(form.sex),
  };
  return { as, name: as.patientName ?? medium.name, oldId: medium.id };
}

const shownName = (name: string) => displayName(name) || "Ohne Namen";

// "(bisher …)" names the medium's ID; a list that names none (DLX) leaves it out.
function formerly(oldId: string): string {
  return oldId.trim() === "" ? "" : ` (bisher ${oldId})`;
}

// The patient's row once a local patient is chosen.
export function sendingAsText(reconciliation: Reconciliation): string {
  const { as, name, oldId } = reconciliation;
  return `Wird gesendet als: ${shownName(name)}, ${as.patientId}${formerly(oldId)}`;
}

// The send log's line for a study sent under the local identity.
export function sentAsText(reconciliation: Reconciliation): string {
  const { as, name, oldId } = reconciliation;
  return `Gesendet als ${shownName(name)}, ${as.patientId}${formerly(oldId)}`;
}

export function heldStudyWarning(label: string, held: HeldStudy): string {
  return `Die Studie „${label}“ liegt im PACS bereits unter Patient ${held.patientId} (${shownName(held.patientName)}).`;
}

// A match of the search, as its row shows it.
export function pacsPatientDetails(patient: PacsPatient): string[] {
  return [
    patient.patientId === "" ? "ohne ID" : `ID ${patient.patientId}`,
    patient.issuerOfPatientId === "" ? "" : `Aussteller ${patient.issuerOfPatientId}`,
    patient.patientBirthDate === "" ? "" : `geb. ${formatDicomDate(patient.patientBirthDate)}`,
    patient.patientSex === "" ? "" : `Geschlecht ${patient.patientSex}`,
    patient.studies === null ? "" : `${patient.studies} Studie(n)`,
  ].filter((part) => part !== "");
}

// The node keys of every DICOM call, built as the send builds them.
export function nodeRequest(config: DesktopConfig) {
  const node: Partial<ReturnType<typeof sendRequest>> = { ...sendRequest(config, []) };
  delete node.files;
  return node as Omit<ReturnType<typeof sendRequest>, "files">;
}

// The search as typed: the name may hold "*" and "?", the date comes from a date input.
export interface PatientSearch {
  name: string;
  patientId: string;
  birthDate: string;
}

export function searchFor(medium: MediumPatient): PatientSearch {
  return { name: displayName(medium.name), patientId: "", birthDate: dateInputValue(medium.birthDate) };
}

export const SEARCH_EMPTY = "Bitte Name, Patienten-ID oder Geburtsdatum eingeben.";

// The dicom_find_patients request of a search, or the text that says why there is none.
export function findPatientsRequest(config: DesktopConfig, search: PatientSearch) {
  const name = dicomName(search.name);
  const patientId = search.patientId.trim();
  const birthDate = dicomDate(search.birthDate);
  if (birthDate === null) return BAD_BIRTH_DATE;
  if (name === "" && patientId === "" && birthDate === "") return SEARCH_EMPTY;
  return {
    ...nodeRequest(config),
    ...(name === "" ? {} : { patientName: name }),
    ...(patientId === "" ? {} : { patientId }),
    ...(birthDate === "" ? {} : { patientBirthDate: birthDate }),
  };
}

export function findStudyRequest(config: DesktopConfig, studyInstanceUID: string) {
  return { ...nodeRequest(config), studyInstanceUID };
}

function nameGroups(name: string): string[] {
  return dicomName(name)
    .split("=")
    .map((group) => {
      const parts = group.split("^").map((part) => part.trim().toLocaleUpperCase("de-DE"));
      while (parts.length > 0 && parts[parts.length - 1] === "") parts.pop();
      return parts.join("^");
    });
}

// The alphabetic group of a name as the comparison reads it: one key per person of a list.
export function patientNameKey(name: string): string {
  return nameGroups(name)[0];
}

// A DICOM person name compared as people read it: components trimmed, letter case
// and trailing empty components ignored; "Muster, Max" reads as "Muster^Max". When
// either side holds only the alphabetic group, only that group counts.
export function samePatientName(a: string, b: string): boolean {
  const left = nameGroups(a);
  const right = nameGroups(b);
  if (left.length === 1 || right.length === 1) return left[0] === right[0];
  return left.join("=") === right.join("=");
}

// The study the PACS holds under another patient than the one it goes out under.
export interface HeldElsewhere {
  key: string;
  label: string;
  held: HeldStudy;
}

export function heldElsewhere(key: string, label: string, outgoingId: string, held: HeldStudy | null) {
  if (held === null || typeof held !== "object" || held.patientId.trim() === outgoingId.trim()) return null;
  return { key, label, held };
}

// Why an import cannot start yet, as its button says it; null when it can.
export function importBlockedText(input: {
  mode: ReconcileMode;
  sending: boolean;
  unreconciled: number;
  unacknowledged: number;
}): string | null {
  if (!input.sending) return null;
  if (input.mode === "required" && input.unreconciled > 0) {
    return `Patientenabgleich erforderlich: ${input.unreconciled} Patient(en) noch nicht abgeglichen`;
  }
  if (input.mode !== "off" && input.unacknowledged > 0) {
    return `Bitte „Trotzdem senden“ bestätigen: ${input.unacknowledged} Studie(n) liegen im PACS unter anderem Patienten`;
  }
  return null;
}

export const CHECK_FAILED_PREFIX = "Die Studien konnten im PACS nicht geprüft werden: ";

// A send's request with the local identity, when the patient is matched.
export function withPatient<T extends object>(request: T, reconciliation: Reconciliation | undefined) {
  return reconciliation === undefined ? request : { ...request, patient: reconciliation.as };
}

// What a media import does about matching, worked out from the study card's overview,
// the ticked files and the chosen local patients (by patient key).
export interface ReconcilePlan {
  // The studies with a ticked file: key, label, the ID they go out under.
  studies: { key: string; label: string; outgoingId: string }[];
  // Ticked patients without a local patient chosen.
  unreconciled: number;
  // The local patient of every ticked file whose patient is matched, by path.
  byPath: Map<string, Reconciliation>;
}

interface PlanStudy {
  key: string;
  paths: string[];
  patient: { key: string; id: string };
}

export function reconcilePlan<S extends PlanStudy>(
  groups: { patient: { key: string }; studies: S[] }[],
  selection: Set<string>,
  reconciled: Map<string, Reconciliation>,
  labelOf: (study: S) => string,
): ReconcilePlan {
  const plan: ReconcilePlan = { studies: [], unreconciled: 0, byPath: new Map() };
  for (const group of groups) {
    const chosen = reconciled.get(group.patient.key);
    let ticked = false;
    for (const study of group.studies) {
      const sent = study.paths.filter((path) => selection.has(path));
      if (sent.length === 0) continue;
      ticked = true;
      plan.studies.push({
        key: study.key,
        label: labelOf(study),
        outgoingId: chosen?.as.patientId ?? study.patient.id,
      });
      if (chosen) for (const path of sent) plan.byPath.set(path, chosen);
    }
    if (ticked && !chosen) plan.unreconciled++;
  }
  return plan;
}

function isReconciliation(value: unknown): value is Reconciliation {
  if (typeof value !== "object" || value === null) return false;
  const { as, name, oldId } = value as Partial<Reconciliation>;
  return (
    typeof as === "object" &&
    as !== null &&
    typeof as.patientId === "string" &&
    as.patientId !== "" &&
    typeof name === "string" &&
    typeof oldId === "string"
  );
}

// The matches a run kept in the journal, by path (media) or study id (DLX), so that a
// run taken up again after a restart sends under the same local patients. Entries
// that are not a match are left out.
export function keptReconciliations(
  source: unknown,
): Map<string, { reconciliation: Reconciliation; listName: string }> {
  const kept = new Map<string, { reconciliation: Reconciliation; listName: string }>();
  const patients = typeof source === "object" && source !== null ? (source as { patients?: unknown }).patients : null;
  if (typeof patients !== "object" || patients === null) return kept;
  for (const [key, value] of Object.entries(patients)) {
    const { reconciliation, listName } = (value ?? {}) as { reconciliation?: unknown; listName?: unknown };
    if (isReconciliation(reconciliation)) {
      kept.set(key, { reconciliation, listName: typeof listName === "string" ? listName : "" });
    }
  }
  return kept;
}

// The matches as the journal keeps them with the run.
export function reconciliationsToKeep(matches: Map<string, { reconciliation: Reconciliation; listName?: string }>): {
  patients?: Record<string, { reconciliation: Reconciliation; listName: string }>;
} {
  if (matches.size === 0) return {};
  return {
    patients: Object.fromEntries(
      [...matches].map(([key, { reconciliation, listName }]) => [key, { reconciliation, listName: listName ?? "" }]),
    ),
  };
}
