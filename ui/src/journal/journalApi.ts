// The import journal as the page sees it: typed calls of the native journal commands.
// The journal keeps every import run, its studies and files with their states, and the
// send log, across restarts of the program.
import { invoke } from "../bridge";
import type { ListedStudy, ReportDestination } from "../report/reportFacts";
import type { SendLogInput } from "../types";

export type StepState =
  | "waiting"
  | "downloading"
  | "downloaded"
  | "extracted"
  | "sending"
  | "sent"
  | "failed"
  | "nodeWaiting"
  | "cancelled"
  | "discarded"
  | "filed";

export type RunKind = "dlx" | "media";

// Which image a listed file held and whose it was, as its header said when the run
// listed it.
export interface RecordedInstance {
  sopInstanceUID: string;
  studyInstanceUID: string;
  patientId: string;
  issuerOfPatientId: string;
  patientName: string;
  patientBirthDate: string;
}

export interface JournalFile {
  fileId: number;
  path: string;
  state: StepState;
  error: string | null;
  filedTo: string | null;
  // Null: listed without it (by an earlier version, or its header was unreadable).
  recorded?: RecordedInstance | null;
}

// Whether a listed file is still the one its run listed: "differs" for another image
// or patient, "missing" when it is not there or not readable, "unrecorded" when the
// run listed it without what it was.
export type FileVerdict = "same" | "differs" | "missing" | "unrecorded";

export interface FileCheck {
  fileId: number;
  path: string;
  verdict: FileVerdict;
  recorded: RecordedInstance | null;
  found: RecordedInstance | null;
  error: string | null;
}

// The record that names a path: a file of a run, or a study's container.
export interface KnownPath {
  runId: number;
  studyId: number;
  fileId: number | null;
}

export interface JournalStudy {
  studyId: number;
  key: string;
  label: string;
  state: StepState;
  error: string | null;
  nextTry: string | null;
  container: string | null;
  filedTo: string | null;
  files: JournalFile[];
}

// What a DLX run needs to go on after a restart: the server, the token that
// authorises its downloads, and the studies as the list named them.
export interface DlxSource {
  base: string;
  accessToken: string;
  studies: ({ id: string; label: string; studyInstanceUID?: string } & ListedStudy)[];
  // The matches kept with the run (keptMatches).
  patients?: Record<string, unknown>;
  // What the run's report needs besides (reportFacts).
  report?: { destination: ReportDestination };
}

export interface MediaSource {
  folder: string;
  // Added by the journal when the run starts, where the system knows the medium's label.
  volumeLabel?: string;
  report?: { destination: ReportDestination };
}

export interface JournalRun {
  runId: number;
  kind: RunKind;
  mode: string;
  destination: string;
  source: DlxSource | MediaSource;
  started: string;
  ended?: string | null;
  state: "running" | "done" | "discarded";
  studies: JournalStudy[];
}

export interface OpenedJournal {
  setAside: string | null;
  unfinished: JournalRun | null;
  // Running runs another window holds: never offered here.
  runningElsewhere?: number;
}

// A send-log entry as the journal keeps it.
export interface JournalLogEntry extends SendLogInput {
  // The journal's number of the entry, by which older ones are asked for.
  entryId: number;
  // When the journal stored it (ISO 8601, UTC).
  timestamp: string;
  runId: number | null;
  studyId?: number | null;
  fileId?: number | null;
  resendable?: boolean;
}

export interface NewRun {
  kind: RunKind;
  mode: string;
  destination: string;
  source: DlxSource | MediaSource;
  studies: { key: string; label: string; files?: string[] }[];
}

export interface StudyStep {
  state: StepState;
  error?: string | null;
  nextTry?: string | null;
  container?: string | null;
  filedTo?: string | null;
  // The send-log entry that goes with this step, stored in one go with it.
  log?: SendLogInput;
}

export interface FilesStep {
  state: StepState;
  error?: string | null;
  filedTo?: string | null;
  log?: SendLogInput;
}

// The entry as the journal stores it: without what only the page needs.
function logArgument(log: SendLogInput | undefined) {
  if (!log) return {};
  const entry: SendLogInput = { ...log };
  delete entry.inJournal;
  return { log: entry };
}

export const journal = {
  open: (retentionDays: number | null, folders: string[]) =>
    invoke<OpenedJournal>("journal_open", { retentionDays, folders }),
  startRun: (run: NewRun) => invoke<JournalRun>("journal_start_run", { ...run }),
  run: (runId: number) => invoke<JournalRun>("journal_run", { runId }),
  // Takes the run over for this window and answers it as it stands now; refused while
  // another window holds it.
  claimRun: (runId: number) => invoke<JournalRun>("journal_claim_run", { runId }),
  finishRun: (runId: number, state: "done" | "discarded") => invoke<null>("journal_finish_run", { runId, state }),
  setStudy: (studyId: number, step: StudyStep) =>
    invoke<null>("journal_set_study", {
      studyId,
      state: step.state,
      error: step.error ?? null,
      nextTry: step.nextTry ?? null,
      container: step.container ?? null,
      filedTo: step.filedTo ?? null,
      ...logArgument(step.log),
    }),
  addFiles: (studyId: number, files: string[]) => invoke<number[]>("journal_add_files", { studyId, files }),
  setFiles: (fileIds: number[], step: FilesStep) =>
    invoke<null>("journal_set_files", {
      fileIds,
      state: step.state,
      error: step.error ?? null,
      filedTo: step.filedTo ?? null,
      ...logArgument(step.log),
    }),
  // Files a journalled container or file; repeated after a crash it finds where the
  // first move put it instead of filing it twice.
  moveToDir: (src: string, destDir: string, ids: { studyId?: number; fileId?: number }) =>
    invoke<string>("journal_move_to_dir", {
      src,
      destDir,
      studyId: ids.studyId ?? null,
      fileId: ids.fileId ?? null,
    }),
  checkFiles: (fileIds: number[]) => invoke<FileCheck[]>("journal_check_files", { fileIds }),
  knownPaths: (paths: string[]) => invoke<(KnownPath | null)[]>("journal_known_paths", { paths }),
  log: (runId: number | null, entry: SendLogInput) =>
    invoke<null>("journal_log", { runId, entry: logArgument(entry).log }),
  // Newest first: the newest `limit`, or with `before` those older than that entry.
  sendLog: (limit: number, before: number | null = null) =>
    invoke<JournalLogEntry[]>("journal_send_log", { limit, before }),
  // Checks at the PACS kept until they have their answer.
  beginCheck: (runId: number | null, studyId: number | null, request: object) =>
    invoke<number>("journal_begin_check", { runId, studyId, request }),
  endCheck: (checkId: number) => invoke<null>("journal_end_check", { checkId }),
  pendingChecks: () => invoke<PendingCheck[]>("journal_pending_checks"),
};

// A check at the PACS a close cut off, with what the page asked.
export interface PendingCheck {
  checkId: number;
  runId: number | null;
  studyId: number | null;
  request: unknown;
}
