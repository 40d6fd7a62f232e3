// The import report ("Importprotokoll") of one run, made from the journal alone: the run
// as `journal_report` reads it and the run's send-log entries. The same for a run that
// just ended and for one of last week, after any number of restarts.
import { formatDicomDate } from "../format";
import { formatTimestamp } from "../sendLog";
import type { JournalLogEntry, JournalRun, JournalStudy, StepState } from "../journal/journalApi";
import { keptReconciliations } from "../views/reconcile/keptMatches";
import { sentAsText } from "../views/reconcile/reconcile";
import type { ListedStudy, ReportDestination } from "./reportFacts";

export interface JournalReport {
  run: JournalRun;
  // The run's entries, oldest first.
  log: JournalLogEntry[];
  // Who started the run, and on which computer, as recorded then; null for a run of a
  // version that did not record them.
  user: string | null;
  host: string | null;
  version: string;
}

export interface ReportPatient {
  name: string;
  id: string;
  issuer: string;
  birthDate: string;
}

export interface ReportStudy {
  label: string;
  delivered: ReportPatient;
  sentAs: string | null;
  date: string;
  description: string;
  modalities: string;
  files: number;
  sent: number;
  failed: number;
  filed: string[];
  // How the study ended, with the journal's error text where it failed.
  outcome: string;
  // The PACS's word on the study, where the run checked it.
  confirmation: string | null;
}

export interface ReportFailure {
  at: string;
  line: string;
}

export interface ReportModel {
  kind: string;
  started: string;
  ended: string;
  user: string;
  host: string;
  version: string;
  source: string[];
  destination: string[];
  studies: ReportStudy[];
  failures: ReportFailure[];
}

const UNKNOWN = "—";
const NOT_RECORDED = "nicht aufgezeichnet";

function shownTime(iso: string | null | undefined): string {
  if (!iso) return UNKNOWN;
  const date = new Date(iso);
  return Number.isNaN(date.getTime()) ? iso : formatTimestamp(date);
}

function text(value: unknown): string {
  return typeof value === "string" ? value : typeof value === "number" ? String(value) : "";
}

function record(value: unknown): Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value) ? (value as Record<string, unknown>) : {};
}

function hostOf(base: string): string {
  try {
    return new URL(base).host || base;
  } catch {
    return base;
  }
}

// A DICOM person name as people write it.
function personName(name: string): string {
  return name
    .split("^")
    .filter((part) => part !== "")
    .join(", ");
}

function sourceLines(run: JournalRun): string[] {
  const source = record(run.source);
  // The DLX list carries no label of its own: its link's host names it.
  if (run.kind === "dlx") return [`DLX-Link: ${hostOf(text(source.base)) || UNKNOWN}`];
  const lines = [`Ordner: ${text(source.folder) || UNKNOWN}`];
  if (text(source.volumeLabel) !== "") lines.push(`Datenträger: ${text(source.volumeLabel)}`);
  return lines;
}

// The TLS versions the run's sends went over, as their entries name them, in order.
function tlsVersions(log: JournalLogEntry[]): string[] {
  const versions = log.map((entry) => (entry as { tls?: unknown }).tls).filter((tls) => typeof tls === "string");
  return [...new Set(versions as string[])];
}

function destinationLines(run: JournalRun, log: JournalLogEntry[]): string[] {
  const facts = record(record(run.source).report).destination as ReportDestination | undefined;
  if (!facts) return run.destination ? [`Ziel: ${run.destination}`] : [];
  const lines: string[] = [];
  if (facts.portal) lines.push(`Portal: ${facts.portal}`);
  if (facts.localFolder) lines.push(`Lokaler Ordner: ${facts.localFolder}`);
  if (facts.node) {
    const { aet, host, port, tls } = facts.node;
    const versions = tlsVersions(log);
    const withTls = versions.length > 0 ? `mit TLS (${versions.join(", ")})` : "mit TLS";
    lines.push(`DICOM-Knoten: ${aet} · ${host}:${port} · ${tls ? withTls : "ohne TLS"}`);
  }
  return lines;
}

// Where a study's containers or files went: the history or the error folder, named.
function filedLines(paths: string[], facts: ReportDestination | undefined): string[] {
  const folders = new Set<string>();
  for (const path of paths) {
    if (facts?.historyDir && path.startsWith(`${facts.historyDir}/`)) folders.add(`Verlauf: ${facts.historyDir}`);
    else if (facts?.errorDir && path.startsWith(`${facts.errorDir}/`))
      folders.add(`Fehler-Verzeichnis: ${facts.errorDir}`);
    else folders.add(`nicht abgelegt, liegt in ${path.slice(0, Math.max(path.lastIndexOf("/"), 0)) || path}`);
  }
  return [...folders];
}

const STATE_TEXT: Record<StepState, string> = {
  waiting: "offen",
  downloading: "offen",
  downloaded: "offen",
  extracted: "offen",
  sending: "offen",
  sent: "gesendet",
  failed: "fehlgeschlagen",
  nodeWaiting: "wartet auf das PACS",
  cancelled: "abgebrochen",
  discarded: "verworfen",
  filed: "abgelegt",
};

const OPEN: StepState[] = ["waiting", "downloading", "downloaded", "extracted", "sending"];

// A media run records the states of its files, not of their study: the study stands as
// its files do.
function stateOf(study: JournalStudy): StepState {
  if (!OPEN.includes(study.state) || study.files.length === 0) return study.state;
  const states = new Set(study.files.map((file) => file.state));
  for (const state of ["failed", "nodeWaiting", "cancelled", "discarded"] as StepState[]) {
    if (states.has(state)) return state;
  }
  if ([...states].every((state) => state === "filed")) return "filed";
  if ([...states].every((state) => state === "sent" || state === "filed")) return "sent";
  return study.state;
}

function outcomeOf(study: JournalStudy): string {
  const state = STATE_TEXT[stateOf(study)] ?? study.state;
  return study.error ? `${state}: ${study.error}` : state;
}

// The run's failure lines: every error line of its entries, in order, then what the
// journal records of a study or file that failed without a line in any entry (a study
// whose connection failed before anything was sent).
function failuresOf(run: JournalRun, log: JournalLogEntry[]): ReportFailure[] {
  // A line names its study, as the summary at the import's end does.
  const labels = new Map(run.studies.map((study) => [study.studyId, study.label]));
  const named = (entry: JournalLogEntry, line: string) => {
    const label = entry.study ?? (entry.studyId != null ? labels.get(entry.studyId) : undefined);
    return label ? `${label}: ${line}` : line;
  };
  const lines = log.flatMap((entry) =>
    entry.errors.map((line) => ({ at: shownTime(entry.timestamp), line: named(entry, line) })),
  );
  const said = (error: string) => lines.some(({ line }) => line.includes(error));
  for (const study of run.studies) {
    const errors = [study.error, ...study.files.map((file) => file.error)];
    for (const error of errors) {
      if (error && !said(error)) lines.push({ at: "", line: `${study.label}: ${error}` });
    }
  }
  return lines;
}

function entriesOf(study: JournalStudy, log: JournalLogEntry[]): JournalLogEntry[] {
  const files = new Set(study.files.map((file) => file.fileId));
  return log.filter(
    (entry) =>
      entry.studyId === study.studyId ||
      (entry.fileId !== null && entry.fileId !== undefined && files.has(entry.fileId)),
  );
}

// The PACS's confirmation of a study: the newest check's line logged for it.
export function confirmationOf(entries: JournalLogEntry[]): string | null {
  for (const entry of [...entries].reverse()) {
    const confirmation = (entry as { pacsCheck?: unknown }).pacsCheck;
    if (typeof confirmation === "string" && confirmation !== "") return confirmation;
  }
  return null;
}

function deliveredPatient(run: JournalRun, study: JournalStudy, listed: ListedStudy): ReportPatient {
  const mark = study.files.find((file) => file.recorded)?.recorded;
  if (mark) {
    return {
      name: personName(mark.patientName),
      id: mark.patientId,
      issuer: mark.issuerOfPatientId,
      birthDate: formatDicomDate(mark.patientBirthDate),
    };
  }
  const kept = keptReconciliations(run.source).get(study.key);
  return {
    name: personName(text(listed.patientName)),
    id: kept?.person?.id ?? kept?.reconciliation.oldId ?? "",
    issuer: "",
    birthDate: formatDicomDate(kept?.person?.birthDate ?? ""),
  };
}

function listedStudy(run: JournalRun, key: string): ListedStudy {
  const studies = record(run.source).studies;
  if (!Array.isArray(studies)) return {};
  return (studies.map(record).find((item) => text(item.id) === key) ?? {}) as ListedStudy;
}

function sentAsOf(run: JournalRun, study: JournalStudy, entries: JournalLogEntry[], sent: number): string | null {
  const logged = entries.find((entry) => entry.sent > 0 && typeof entry.sentAs === "string")?.sentAs;
  if (logged) return logged;
  if (sent === 0) return null;
  const kept = keptReconciliations(run.source);
  const match = kept.get(study.key) ?? study.files.map((file) => kept.get(file.path)).find((found) => found);
  return match ? sentAsText(match.reconciliation) : null;
}

function reportStudy(run: JournalRun, study: JournalStudy, log: JournalLogEntry[]): ReportStudy {
  const entries = entriesOf(study, log);
  const listed = listedStudy(run, study.key);
  const sent = entries.reduce((sum, entry) => sum + entry.sent, 0);
  const logged = entries.reduce((sum, entry) => sum + entry.failed, 0);
  const files = study.files.length > 0 ? study.files.length : sent + logged;
  // A study that failed as a whole (its connection refused) failed every file not sent.
  const failed = study.state === "failed" ? Math.max(logged, files - sent) : logged;
  const facts = record(record(run.source).report).destination as ReportDestination | undefined;
  const paths = [
    ...(study.filedTo ? [study.filedTo] : []),
    ...study.files.flatMap((file) => (file.filedTo ? [file.filedTo] : [])),
  ];
  return {
    label: study.label,
    delivered: deliveredPatient(run, study, listed),
    sentAs: sentAsOf(run, study, entries, sent),
    date: formatDicomDate(text(listed.date)),
    description: text(listed.description),
    modalities: text(listed.modalities),
    files,
    sent,
    failed,
    filed: filedLines(paths, facts),
    outcome: outcomeOf(study),
    confirmation: confirmationOf(entries),
  };
}

export function reportModel(report: JournalReport): ReportModel {
  const { run, log } = report;
  return {
    kind: run.kind === "dlx" ? "DLX-Import" : "CD / USB",
    started: shownTime(run.started),
    ended: run.state === "running" ? "läuft noch" : shownTime(run.ended),
    user: report.user ?? NOT_RECORDED,
    host: report.host ?? NOT_RECORDED,
    version: report.version,
    source: sourceLines(run),
    destination: destinationLines(run, log),
    studies: run.studies.map((study) => reportStudy(run, study, log)),
    failures: failuresOf(run, log),
  };
}

// The file name offered for the PDF: "Importprotokoll-12.pdf".
export function reportFileName(runId: number): string {
  return `Importprotokoll-${runId}.pdf`;
}
