// Importing scanned media files, one file after the other: copy, upload, send.
import { invoke, readFileBlob } from "../../bridge";
import { failureText } from "../../failureText";
import { sendTarget } from "../../sendLog";
import type { AppendLog, DesktopConfig, SendLogInput } from "../../types";
import { isSet, sendRequest, type Activities } from "../importModes";
import { folderBelow, subfoldersFor } from "./placement";
import type { ImportRun } from "../../progress/importRun";
import { invokeAsJob } from "../../progress/jobCall";
import { moveToFolder, type SendResult } from "../filing";
import { sentAsText, withPatient, type Reconciliation } from "../reconcile/reconcile";
import type { JournalFile, StepState } from "../../journal/journalApi";
import type { NodeWait, RetryHooks } from "../../journal/nodeWait";
import { sendAll, type SendAnswer, type SendTotal, type StudyTracker } from "../../journal/tracker";

export interface DicomFileInfo {
  path: string;
  name: string;
  size: number;
}

export interface FileResult {
  name: string;
  // Which of several files of one name this is.
  path: string;
  // Every activity of the mode succeeded for this file.
  ok: boolean;
  // The activities that failed, as the row names them ("Portal: abgelehnt (HTTP 401)").
  problems?: string[];
  // Where the import put the file (its copy, or where it was moved after the send),
  // as the command reported it: a taken name makes it choose another.
  filedAs?: string;
}

// How each activity's failure is named in the file's row.
export const COPY_FAILED = "Lokal speichern: fehlgeschlagen";
export const UNREADABLE_FOR_PORTAL = "Portal: Datei nicht lesbar";
export const PORTAL_UNREACHABLE = "Portal: nicht erreichbar";
export const SEND_FAILED = "DICOM-Versand: fehlgeschlagen";
export function portalRefused(status: number): string {
  return `Portal: abgelehnt (HTTP ${status})`;
}

// Uploads one file to the portal as the multipart form its import endpoint takes.
// Resolves with null when the portal took it, else with the row's text for the
// failure; `stop` says that the file's remaining steps are skipped: it could not be
// read, or the request could not be made at all.
async function upload(config: DesktopConfig, file: DicomFileInfo): Promise<{ problem: string; stop: boolean } | null> {
  let bytes: Blob;
  try {
    bytes = await readFileBlob(file.path);
  } catch {
    return { problem: UNREADABLE_FOR_PORTAL, stop: true };
  }
  const form = new FormData();
  form.append("file", new Blob([bytes], { type: "application/dicom" }), file.name);
  let response: Response;
  try {
    response = await fetch(`${config.backendUrl}/api/import/dicom`, {
      method: "POST",
      headers: { Authorization: `Bearer ${config.backendToken}` },
      body: form,
    });
  } catch {
    return { problem: PORTAL_UNREACHABLE, stop: true };
  }
  return response.ok ? null : { problem: portalRefused(response.status), stop: false };
}

function pathOrUndefined(value: unknown): string | undefined {
  return typeof value === "string" && value !== "" ? value : undefined;
}

// What following a run adds: the run that can stop the import, a word before each
// file starts and after each is done (for the progress card and the rows), and the
// study of each file (by path) that the send log names.
export interface MediaImportFollow {
  run?: ImportRun;
  onFileStart?: (index: number, file: DicomFileInfo) => void;
  onFileDone?: (result: FileResult) => void;
  studies?: Map<string, string>;
  // The local patient a file goes out as, by path, for the files of matched patients.
  patients?: Map<string, Reconciliation>;
  // Where each file goes below the destination folders, when the import is part of a
  // larger one (an unfinished run goes on with the files left of it).
  subfolders?: Map<string, string>;
  // The journal's record of each file, by path; absent without a journal.
  journal?: Map<string, FileJournal>;
  // Told when the node cannot be reached and the send waits, and with null when it goes on.
  onNodeWait?: (wait: NodeWait | null) => void;
  retry?: Pick<RetryHooks, "delays" | "sleep" | "now">;
}

// One file in the journal: the study record it belongs to, and the file as the journal
// last knew it (its state decides where an unfinished run goes on).
export interface FileJournal {
  track: StudyTracker;
  file: JournalFile;
}

// A file whose send the user stopped before it started: it was not handled at all.
const NOT_STARTED = "not started";

// The file succeeded when no activity names a problem.
interface FileOutcome {
  problems: string[];
  filedAs?: string;
}

async function importFile(
  config: DesktopConfig,
  activities: Activities,
  file: DicomFileInfo,
  subfolder: string,
  givenLog: AppendLog,
  study: string | undefined,
  follow: MediaImportFollow,
  decorate: (entry: SendLogInput) => SendLogInput,
): Promise<FileOutcome | typeof NOT_STARTED> {
  const { run } = follow;
  const known = follow.journal?.get(file.path);
  const fileId = known?.file.fileId;
  const entryFor = (entry: SendLogInput) => (known ? known.track.logEntry(decorate(entry), fileId) : decorate(entry));
  const record = async (
    state: StepState,
    error: string | null = null,
    filedTo: string | null = null,
    log?: SendLogInput,
  ) => {
    if (known) await known.track.files([known.file.fileId], { state, error, filedTo, log });
  };
  const fileInto = async (folder: string | null | undefined) => {
    const into = isSet(folder) ? folderBelow(folder, subfolder) : null;
    return known ? known.track.move(file.path, into, known.file.fileId) : moveToFolder(file.path, into);
  };
  // Stored at the node, or refused by it, and not filed yet: filed now by that verdict,
  // and logged, as the send would have been.
  const settle = async (stored: boolean, error: string | null, counts: SendResult): Promise<FileOutcome> => {
    const moved = await fileInto(stored ? config.historyDir : config.errorDir);
    const entry = entryFor({
      target: sendTarget(config),
      ...counts,
      filedAs: moved ?? undefined,
      ...(study === undefined ? {} : { study }),
    });
    // The file's last step carries its entry, so that a repeat after a crash logs nothing twice.
    await record(stored ? "filed" : "failed", error, moved ?? file.path, entry);
    givenLog(known ? { ...entry, inJournal: true } : entry);
    return { problems: stored ? [] : [SEND_FAILED], filedAs: moved ?? undefined };
  };
  if (known && activities.cStore && (known.file.state === "sent" || known.file.state === "failed")) {
    const stored = known.file.state === "sent";
    const error = known.file.error;
    return settle(stored, error, {
      sent: stored ? 1 : 0,
      failed: stored ? 0 : 1,
      errors: error === null ? [] : [error],
    });
  }
  const problems: string[] = [];
  let filedAs: string | undefined;
  if (activities.saveLocally) {
    try {
      const destDir = folderBelow(config.downloadDir ?? "", subfolder);
      filedAs = pathOrUndefined(await invoke<unknown>("copy_file_to_dir", { src: file.path, destDir }));
    } catch {
      return { problems: [COPY_FAILED] };
    }
  }
  if (activities.upload) {
    const refused = await upload(config, file);
    if (refused !== null) problems.push(refused.problem);
    if (refused?.stop) return { problems, filedAs };
  }
  if (activities.cStore) {
    let total: SendTotal | null;
    try {
      await record("sending");
      total = await sendAll(
        [file.path],
        (remaining) =>
          invokeAsJob<SendAnswer>(run, "dicom_send", {
            request: {
              ...withPatient(sendRequest(config, remaining), follow.patients?.get(file.path)),
              nodeWait: true,
            },
          }),
        {
          ...follow.retry,
          stopped: () => run?.stopping ?? false,
          onWait: async (wait) => {
            follow.onNodeWait?.(wait);
            if (wait !== null) await record("nodeWaiting", wait.reason);
          },
        },
      );
    } catch (error) {
      // The send could not start: the file stays where it is, as before the journal.
      await record("failed", failureText(error), file.path);
      return { problems: [...problems, SEND_FAILED], filedAs };
    }
    // Stopped before its C-STORE began: the file stays where it is, unlogged.
    if (total === null || (run?.stopping && total.sent + total.failed === 0)) {
      await record("cancelled");
      return NOT_STARTED;
    }
    const stored = total.sent > 0;
    if (!stored) problems.push(SEND_FAILED);
    // A refused file is recorded as failed only with its filing and entry, in one step.
    if (stored) await record("sent");
    // The PACS holds a stored file whatever the portal said, so the send alone decides
    // where the file is filed.
    const settled = await settle(stored, stored ? null : (total.errors[0] ?? SEND_FAILED), {
      sent: total.sent,
      failed: total.failed,
      errors: total.errors,
    });
    filedAs = settled.filedAs ?? filedAs;
  }
  return { problems, filedAs };
}

// Imports the files in the order given; a failed file never stops the others.
export async function importMediaFiles(
  config: DesktopConfig,
  activities: Activities,
  files: DicomFileInfo[],
  onLog: AppendLog,
  follow: MediaImportFollow = {},
): Promise<FileResult[]> {
  const { run, onFileStart, onFileDone, studies } = follow;
  const subfolders = follow.subfolders ?? subfoldersFor(files);
  const results: FileResult[] = [];
  for (const [index, file] of files.entries()) {
    // Once stopped, no further file starts; those left stay where they are.
    if (run?.stopping) break;
    onFileStart?.(index, file);
    const subfolder = subfolders.get(file.path) ?? "";
    const matched = follow.patients?.get(file.path);
    const decorate = (entry: SendLogInput): SendLogInput =>
      matched ? { ...entry, sentAs: sentAsText(matched) } : entry;
    const outcome = await importFile(
      config,
      activities,
      file,
      subfolder,
      onLog,
      studies?.get(file.path),
      follow,
      decorate,
    );
    if (outcome === NOT_STARTED) break;
    // Without a send, the file is done once its copy and upload are.
    const known = follow.journal?.get(file.path);
    if (known && !activities.cStore) {
      const error = outcome.problems.length > 0 ? outcome.problems.join("; ") : null;
      await known.track.files([known.file.fileId], { state: "filed", error, filedTo: outcome.filedAs ?? null });
    }
    const result: FileResult = {
      name: file.name,
      path: file.path,
      ok: outcome.problems.length === 0,
      ...(outcome.problems.length > 0 ? { problems: outcome.problems } : {}),
      ...(outcome.filedAs ? { filedAs: outcome.filedAs } : {}),
    };
    results.push(result);
    onFileDone?.(result);
  }
  return results;
}
