import type { DesktopConfig } from "../types";
import { withoutOneTrailingSlash } from "../urls";
import { tlsKeyOf } from "./dicomTls";

export type ImportMode = "portal" | "local" | "portal_local" | "portal_dicom" | "dicom";

export interface ImportModeInfo {
  key: ImportMode;
  label: string;
  description: string;
  saveLocally: boolean;
  upload: boolean;
  cStore: boolean;
}

// In the order the mode selector offers them.
export const IMPORT_MODES: readonly ImportModeInfo[] = [
  {
    key: "portal",
    label: "Ins Portal laden",
    description: "Importierte Studien werden ins Portal hochgeladen.",
    saveLocally: false,
    upload: true,
    cStore: false,
  },
  {
    key: "local",
    label: "Lokal speichern",
    description: "Importierte Studien werden lokal gespeichert — kein Portal erforderlich.",
    saveLocally: true,
    upload: false,
    cStore: false,
  },
  {
    key: "portal_local",
    label: "Portal + lokal speichern",
    description: "Importierte Studien werden ins Portal hochgeladen und zusätzlich lokal gespeichert.",
    saveLocally: true,
    upload: true,
    cStore: false,
  },
  {
    key: "portal_dicom",
    label: "Portal + DICOM-Versand",
    description:
      "Importierte Studien werden ins Portal hochgeladen und über das konfigurierte Foreign-Studies-Archiv an den DICOM-Knoten weitergeleitet.",
    saveLocally: false,
    upload: true,
    cStore: true,
  },
  {
    key: "dicom",
    label: "Nur DICOM-Versand",
    description:
      "Importierte Studien werden direkt per C-STORE an den konfigurierten DICOM-Knoten gesendet — kein Portal erforderlich.",
    saveLocally: false,
    upload: false,
    cStore: true,
  },
];

export const DEFAULT_IMPORT_MODE: ImportMode = "portal";

// A text setting counts only when it holds something.
export function isSet(value: string | null | undefined): value is string {
  return typeof value === "string" && value !== "";
}

export function portalConfigured(config: DesktopConfig): boolean {
  return isSet(config.backendUrl) && isSet(config.backendToken);
}

// The address of a portal endpoint: the portal's address without a trailing "/",
// then the endpoint's path. An address written into the settings file by hand may
// end in "/".
export function portalEndpoint(config: DesktopConfig, path: string): string {
  return `${withoutOneTrailingSlash(config.backendUrl ?? "")}${path}`;
}

// The mode in force: the stored one, or the default when none is stored.
export function modeOf(config: DesktopConfig): string {
  return isSet(config.importMode) ? config.importMode : DEFAULT_IMPORT_MODE;
}

export function modeInfo(mode: string): ImportModeInfo | undefined {
  return IMPORT_MODES.find((info) => info.key === mode);
}

// The label shown for the mode in force. A stored value that is no known mode is
// shown as it is, so the user sees what is configured.
export function modeLabel(config: DesktopConfig): string {
  const mode = modeOf(config);
  return modeInfo(mode)?.label ?? mode;
}

export interface Activities {
  saveLocally: boolean;
  upload: boolean;
  cStore: boolean;
}

// What an import does under the current settings: a mode's activity takes place
// only when the settings it needs are filled in.
export function activitiesFor(config: DesktopConfig): Activities {
  const info = modeInfo(modeOf(config));
  return {
    saveLocally: Boolean(info?.saveLocally) && isSet(config.downloadDir),
    upload: Boolean(info?.upload) && portalConfigured(config),
    cStore: Boolean(info?.cStore) && isSet(config.dicomAet) && isSet(config.dicomHost),
  };
}

export function anyActivity(activities: Activities): boolean {
  return activities.saveLocally || activities.upload || activities.cStore;
}

// Why an import cannot start when no activity would take place.
export function missingSettingsText(mode: string): string {
  if (mode === "local") {
    return "Kein Downloadverzeichnis konfiguriert — bitte unter Einstellungen → Allgemein festlegen.";
  }
  if (mode === "dicom") {
    return "Kein DICOM-Knoten konfiguriert — bitte unter Einstellungen → DICOM festlegen.";
  }
  return "Kein Backend konfiguriert — bitte unter Einstellungen → Portal festlegen.";
}

// The DICOM port a node has when none is given.
export const DEFAULT_DICOM_PORT = 104;

// The port of the DICOM node for requests: the stored number, the default when none is stored.
export function dicomPortOf(config: DesktopConfig): number {
  return typeof config.dicomPort === "number" ? config.dicomPort : DEFAULT_DICOM_PORT;
}

// The configured node as every DICOM call names it: AE titles, address and TLS.
export function nodeRequest(config: DesktopConfig) {
  return {
    aet: config.dicomAet ?? "",
    host: config.dicomHost ?? "",
    port: dicomPortOf(config),
    localAet: isSet(config.localAet) ? config.localAet : null,
    ...tlsKeyOf(config),
  };
}

// Associations a send opens side by side when none are stored, and the most it may.
export const DEFAULT_DICOM_ASSOCIATIONS = 4;
export const MAX_DICOM_ASSOCIATIONS = 8;

// The stored number of associations when it is one a send can use, else the default.
export function dicomAssociationsOf(config: DesktopConfig): number {
  const stored = config.dicomAssociations;
  return typeof stored === "number" && Number.isInteger(stored) && stored >= 1 && stored <= MAX_DICOM_ASSOCIATIONS
    ? stored
    : DEFAULT_DICOM_ASSOCIATIONS;
}

// The request for one send to the configured node.
export function sendRequest(config: DesktopConfig, files: string[]) {
  return { files, ...nodeRequest(config), associations: dicomAssociationsOf(config) };
}
