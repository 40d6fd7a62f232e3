// The requests that ask the PACS: the send's node keys, with the search or the study.
import type { DesktopConfig } from "../../types";
import { sendRequest } from "../importModes";
import { displayName } from "../media/studies";
import { dicomName } from "./names";
import { BAD_BIRTH_DATE, dateInputValue, dicomDate } from "./newPatient";
import type { MediumPatient } from "./reconcile";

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

// The searches the panel tries on opening, in turn until one finds someone: the family
// name as a prefix with the birth date (a PACS may hold "MUSTER^MAX^^DR" for the
// medium's "Muster^Max"), that prefix in capitals for a PACS that matches letter case
// as written, then the birth date alone. A medium without a name or date is searched as
// far as it goes.
export function firstSearches(medium: MediumPatient): PatientSearch[] {
  const birthDate = dateInputValue(medium.birthDate);
  const family = (medium.name.split("=")[0] ?? "").split("^")[0].trim();
  const searches: PatientSearch[] = [];
  const add = (name: string) => {
    if (!searches.some((known) => known.name === name)) searches.push({ name, patientId: "", birthDate });
  };
  if (family !== "" && !/[*?\\,]/.test(family)) {
    add(`${family}*`);
    add(`${family.toLocaleUpperCase("de-DE")}*`);
  }
  if (birthDate !== "") add("");
  return searches.length > 0 ? searches : [searchFor(medium)];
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
