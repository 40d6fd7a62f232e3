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
