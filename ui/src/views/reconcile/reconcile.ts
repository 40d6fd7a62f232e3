// Matching a foreign patient to the practice's own before the send: the setting, the
// identity a patient goes out under and the texts that say so.
import { formatDicomDate } from "../../format";
import type { DesktopConfig } from "../../types";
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
// file's own value (the issuer aside, which the send drops with another ID); an empty
// issuer is a patient without one, and drops the file's.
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
  // Why the send would refuse this patient as the identity of a match; null when it would not.
  refusal?: string | null;
}

export interface PacsPatients {
  patients: PacsPatient[];
  truncated: boolean;
  // Answers left out because their values break DICOM's rules.
  leftOut?: number;
}

export const leftOutText = (count: number) =>
  `${count} Antwort(en) des PACS ausgelassen: Werte, die DICOM nicht erlaubt (zu lang, Steuerzeichen oder „\\“).`;

// A patient under whom the PACS holds a study.
export interface HeldPatient {
  patientId: string;
  issuerOfPatientId: string;
  patientName: string;
}

// A study the PACS already holds, as dicom_find_study answers: the first answer's
// values, and every patient that holds it.
export interface HeldStudy extends HeldPatient {
  patientBirthDate: string;
  studyDate: string;
  studyDescription: string;
  patients?: HeldPatient[];
}

const orNull = (value: string) => (value.trim() === "" ? null : value.trim());

export function reconciliationFromPacs(patient: PacsPatient, medium: MediumPatient): Reconciliation {
  const as: PatientIdentity = {
    patientId: patient.patientId.trim(),
    // The PACS's issuer, also where it names none: "" drops the file's.
    issuerOfPatientId: patient.issuerOfPatientId.trim(),
    patientName: orNull(patient.patientName),
    patientBirthDate: orNull(patient.patientBirthDate),
    patientSex: orNull(patient.patientSex),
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

// Names every other patient the PACS holds the study under.
export function heldStudyWarning(label: string, others: HeldPatient[]): string {
  const named = others.map((patient) => `Patient ${patient.patientId} (${shownName(patient.patientName)})`);
  const list = named.length < 2 ? named.join("") : `${named.slice(0, -1).join(", ")} und ${named[named.length - 1]}`;
  return `Die Studie „${label}“ liegt im PACS bereits unter ${list}.`;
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

// A send's request with the local identity, when the patient is matched.
export function withPatient<T extends object>(request: T, reconciliation: Reconciliation | undefined) {
  return reconciliation === undefined ? request : { ...request, patient: reconciliation.as };
}
