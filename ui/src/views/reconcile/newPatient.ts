// "Als neuen Patienten anlegen": the form as typed, and the local patient it describes.
import { displayName } from "../media/studies";
import { dicomName } from "./names";
import type { MediumPatient, PatientIdentity, Reconciliation } from "./reconcile";

const orNull = (value: string) => (value.trim() === "" ? null : value.trim());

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
// DICOM separates the values of one element with a backslash, so no single value may hold one.
export const NAME_BACKSLASH = "Der Name darf keinen umgekehrten Schrägstrich (\\) enthalten.";
export const ISSUER_BACKSLASH = "Der Aussteller darf keinen umgekehrten Schrägstrich (\\) enthalten.";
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
  if (form.name.includes("\\")) return NAME_BACKSLASH;
  if (form.issuerOfPatientId.includes("\\")) return ISSUER_BACKSLASH;
  const birthDate = dicomDate(form.birthDate);
  if (birthDate === null) return BAD_BIRTH_DATE;
  const as: PatientIdentity = {
    patientId,
    // A local patient without an issuer: "" drops the file's.
    issuerOfPatientId: form.issuerOfPatientId.trim(),
    patientName: orNull(dicomName(form.name)),
    patientBirthDate: orNull(birthDate),
    patientSex: orNull(form.sex),
  };
  return { as, name: as.patientName ?? medium.name, oldId: medium.id };
}
