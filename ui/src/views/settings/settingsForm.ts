import type { DesktopConfig } from "../../types";
import { verifyAtPacsOf } from "../pacsCheck/pacsCheck";
import { withoutOneTrailingSlash } from "../../urls";
import {
  DEFAULT_DICOM_PORT,
  DEFAULT_IMPORT_MODE,
  MAX_DICOM_ASSOCIATIONS,
  dicomAssociationsOf,
  isSet,
} from "../importModes";
import { tlsKeyOf } from "../dicomTls";
import { reconcileModeOf } from "../reconcile/reconcile";

export const DEFAULT_HISTORY_DAYS = "30";
export const DEFAULT_ERROR_DAYS = "90";

// The form as the user edits it: every field is text, as the inputs hold it, and a
// tick box is a flag.
export interface SettingsForm {
  downloadDir: string;
  tmpDir: string;
  historyDir: string;
  errorDir: string;
  historyDays: string;
  errorDays: string;
  importMode: string;
  backendUrl: string;
  backendToken: string;
  localAet: string;
  dicomAet: string;
  dicomHost: string;
  dicomPort: string;
  dicomAssociations: string;
  patientReconciliation: string;
  verifyAtPacs: string;
  dicomTls: boolean;
  dicomTlsCaFile: string;
  dicomTlsCertFile: string;
  dicomTlsKeyFile: string;
  dicomTlsCheckHost: boolean;
}

function text(value: string | null | undefined): string {
  return isSet(value) ? value : "";
}

function numberText(value: number | null | undefined, fallback: string): string {
  return typeof value === "number" ? String(value) : fallback;
}

// The form filled from the stored settings, with the defaults where nothing is stored.
export function formFromConfig(config: DesktopConfig): SettingsForm {
  return {
    downloadDir: text(config.downloadDir),
    tmpDir: text(config.tmpDir),
    historyDir: text(config.historyDir),
    errorDir: text(config.errorDir),
    historyDays: numberText(config.historyDays, DEFAULT_HISTORY_DAYS),
    errorDays: numberText(config.errorDays, DEFAULT_ERROR_DAYS),
    importMode: isSet(config.importMode) ? config.importMode : DEFAULT_IMPORT_MODE,
    backendUrl: text(config.backendUrl),
    backendToken: text(config.backendToken),
    localAet: text(config.localAet),
    dicomAet: text(config.dicomAet),
    dicomHost: text(config.dicomHost),
    // A stored 0 is no usable port, so the form offers the standard one instead.
    dicomPort: config.dicomPort ? String(config.dicomPort) : String(DEFAULT_DICOM_PORT),
    dicomAssociations: String(dicomAssociationsOf(config)),
    patientReconciliation: reconcileModeOf(config),
    verifyAtPacs: verifyAtPacsOf(config),
    dicomTls: config.dicomTls === true,
    dicomTlsCaFile: text(config.dicomTlsCaFile),
    dicomTlsCertFile: text(config.dicomTlsCertFile),
    dicomTlsKeyFile: text(config.dicomTlsKeyFile),
    dicomTlsCheckHost: config.dicomTlsCheckHost !== false,
  };
}

// The leading integer of a text ("12 Tage" gives 12), or null when it starts with none.
export function leadingInteger(value: string): number | null {
  const match = /^\s*([+-]?\d+)/.exec(value);
  return match ? Number.parseInt(match[1], 10) : null;
}

function trimmedOrNull(value: string): string | null {
  const trimmed = value.trim();
  return trimmed === "" ? null : trimmed;
}

function integerOrNull(value: string): number | null {
  return value === "" ? null : leadingInteger(value);
}

// A typed number of associations, kept within what a send can open; none typed: none stored.
function associationsOrNull(value: string): number | null {
  const typed = integerOrNull(value);
  return typed === null ? null : Math.min(Math.max(typed, 1), MAX_DICOM_ASSOCIATIONS);
}

// The portal address as it is stored and used: trimmed, without one trailing "/".
export function normalisePortalUrl(value: string): string {
  return withoutOneTrailingSlash(value.trim());
}

// The complete settings record the form describes.
export function configFromForm(form: SettingsForm): DesktopConfig {
  const backendUrl = normalisePortalUrl(form.backendUrl);
  return {
    backendUrl: backendUrl === "" ? null : backendUrl,
    backendToken: trimmedOrNull(form.backendToken),
    downloadDir: trimmedOrNull(form.downloadDir),
    importMode: form.importMode || DEFAULT_IMPORT_MODE,
    localAet: trimmedOrNull(form.localAet),
    dicomAet: trimmedOrNull(form.dicomAet),
    dicomHost: trimmedOrNull(form.dicomHost),
    dicomPort: integerOrNull(form.dicomPort),
    dicomAssociations: associationsOrNull(form.dicomAssociations),
    tmpDir: trimmedOrNull(form.tmpDir),
    historyDir: trimmedOrNull(form.historyDir),
    historyDays: integerOrNull(form.historyDays),
    errorDir: trimmedOrNull(form.errorDir),
    errorDays: integerOrNull(form.errorDays),
    patientReconciliation: reconcileModeOf({ patientReconciliation: form.patientReconciliation }),
    verifyAtPacs: verifyAtPacsOf({ verifyAtPacs: form.verifyAtPacs }),
    // Unticked and untouched TLS settings store nothing: plain TCP and a host check
    // are what nothing set means.
    dicomTls: form.dicomTls ? true : null,
    dicomTlsCaFile: trimmedOrNull(form.dicomTlsCaFile),
    dicomTlsCertFile: trimmedOrNull(form.dicomTlsCertFile),
    dicomTlsKeyFile: trimmedOrNull(form.dicomTlsKeyFile),
    dicomTlsCheckHost: form.dicomTlsCheckHost ? null : false,
  };
}

// Where the portal test asks: the address as typed, saved or not.
export function portalTestUrl(backendUrl: string): string {
  return `${normalisePortalUrl(backendUrl)}/api/settings/public/legal`;
}

// The echo request for the node as typed, saved or not.
export function echoRequest(form: SettingsForm) {
  const port = leadingInteger(form.dicomPort);
  return {
    aet: form.dicomAet.trim(),
    host: form.dicomHost.trim(),
    port: port ? port : DEFAULT_DICOM_PORT,
    localAet: trimmedOrNull(form.localAet),
    ...tlsKeyOf(form),
  };
}
