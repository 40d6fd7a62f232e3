// Sending again what failed: a DLX container (unpacked again) or a media file, wherever
// it was filed, and files in the error folder from before the journal. A success files
// it into the history folder by the rules of a first send and adds a send-log entry.
import { invoke } from "../bridge";
import { failureText } from "../failureText";
import { sendTarget } from "../sendLog";
import type { AppendLog, DesktopConfig, SendLogEntry } from "../types";
import { NO_DICOM_IN_CONTAINER } from "../views/dlx/dlxImport";
import { extractionFolder, workRoot } from "../views/dlx/dlxRules";
import { moveToFolder, notSentText, sendVerdict } from "../views/filing";
import { isSet, sendRequest } from "../views/importModes";
import { folderBelow } from "../views/media/placement";
import { refusalOf, UNRECORDED_UNDER_MATCH } from "./fileCheck";
import { journal, type FileCheck, type JournalRun, type KnownPath } from "./journalApi";
import { outcomesOf, type SendAnswer } from "./tracker";
import { StudyTracker } from "./tracker";
import { keptReconciliations } from "../views/reconcile/keptMatches";
import { reconcileModeOf, withPatient, type Reconciliation } from "../views/reconcile/reconcile";
import { filesForMatch } from "../views/reconcile/dlxReconcile";
import type { DescribedFile } from "../views/media/studies";

export interface ResendItem {
  kind: "zip" | "dicom";
  path: string;
  // The journal's record it belongs to; absent for a file from before the journal.
  runId?: number;
  studyId?: number;
  fileId?: number;
  study?: string;
  // The local patient the run sent it as, kept with the run: it goes out as that again.
  match?: { reconciliation: Reconciliation; listName: string };
}

export function nodeAwayText(reason: string): string {
  return `PACS nicht erreichbar – nicht erneut gesendet (${reason})`;
}

export const MISSING_RECORD = "Eintrag im Importprotokoll nicht gefunden";

// A file without a match is not sent while every send must be matched.
export const NO_MATCH_REQUIRED =
  "Nicht gesendet: ohne Patientenabgleich (Patientenabgleich „Erforderlich“) – bitte über den Import einlesen und abgleichen";

// What a send-log entry refers to, as the journal knows it now. `runs` keeps the runs
// already read for a caller that asks for many.
export async function resendItemOf(
  entry: Partial<SendLogEntry>,
  runs: Map<number, Promise<JournalRun>> = new Map(),
): Promise<ResendItem> {
  if (typeof entry.runId !== "number") throw MISSING_RECORD;
  let read = runs.get(entry.runId);
  if (!read) {
    read = journal.run(entry.runId);
    runs.set(entry.runId, read);
  }
  const run = await read;
  const kept = keptReconciliations(run.source);
  const matchOf = (key: string) => (kept.has(key) ? { match: kept.get(key) } : {});
  for (const study of run.studies) {
    if (typeof entry.fileId === "number") {
      const file = study.files.find((candidate) => candidate.fileId === entry.fileId);
      if (file) {
        return {
          kind: "dicom",
          path: file.filedTo ?? file.path,
          runId: run.runId,
          studyId: study.studyId,
          fileId: file.fileId,
          ...(study.label ? { study: study.label } : {}),
          ...matchOf(file.path),
        };
      }
    } else if (study.studyId === entry.studyId) {
      const path = study.filedTo ?? study.container;
      if (path === null) break;
      return { kind: "zip", path, runId: run.runId, studyId: study.studyId, ...matchOf(study.key) };
    }
  }
  throw MISSING_RECORD;
}

// Why the item must not be sent as it is: a listed file that is not its run's any more,
// one listed without its patient that would go out under a match, or a send without a
// match where every send must have one.
async function refusedBeforeSend(config: DesktopConfig, item: ResendItem): Promise<string | null> {
  if (item.fileId !== undefined) {
    let check: FileCheck | undefined;
    try {
      [check] = await journal.checkFiles([item.fileId]);
    } catch (error) {
      return failureText(error);
    }
    if (!check) return MISSING_RECORD;
    const refusal = refusalOf([check], null);
    if (refusal !== null) return refusal;
    if (check.verdict === "unrecorded" && item.match) return UNRECORDED_UNDER_MATCH;
  }
  if (reconcileModeOf(config) === "required" && !item.match) return NO_MATCH_REQUIRED;
  return null;
}

// Where below the history folder a file from the error folder goes: the folders it sat
// in below the error folder, so that same-named images of a CD stay apart.
export function subfolderIn(path: string, folder: string | null | undefined): string {
  if (!isSet(folder)) return "";
  const base = folder.replace(/\/+$/, "");
  if (!path.startsWith(`${base}/`)) return "";
  const rest = path.slice(base.length + 1);
  return rest.includes("/") ? rest.slice(0, rest.lastIndexOf("/")) : "";
}

function baseName(path: string): string {
  return path.slice(path.lastIndexOf("/") + 1);
}

// Sends the item again. Resolves with null when every file was stored, else with the
// text that says why not; a send-log entry is added for every send that took place.
export async function resend(config: DesktopConfig, item: ResendItem, onLog: AppendLog): Promise<string | null> {
  const refused = await refusedBeforeSend(config, item);
  if (refused !== null) return refused;
  const track =
    item.runId !== undefined && item.studyId !== undefined ? new StudyTracker(item.runId, item.studyId) : null;
  let files = [item.path];
  let unpacked: string | null = null;
  try {
    if (item.kind === "zip") {
      const work = await invoke<string>("prepare_work_dir", { parentDir: workRoot(config) });
      unpacked = extractionFolder(work, { id: `erneut-${item.studyId ?? baseName(item.path)}` });
      // A resend that was interrupted may have left another container's files there.
      await invoke("remove_dir_tree", { dir: unpacked });
      files = await invoke<string[]>("extract_dicom_zip", { zipPath: item.path, outputDir: unpacked });
      if (!Array.isArray(files) || files.length === 0) return NO_DICOM_IN_CONTAINER;
    }
    const matched = await filesForMatch(item.match, files, (batch) =>
      invoke<DescribedFile[]>("describe_dicom_files", { paths: batch }),
    );
    if (matched.files.length === 0 && matched.leftOut !== null) return matched.leftOut;
    const all = files.length;
    files = matched.files;
    let answer: SendAnswer;
    try {
      answer = await invoke<SendAnswer>("dicom_send", {
        request: { ...withPatient(sendRequest(config, files), item.match?.reconciliation), nodeWait: true },
      });
    } catch (error) {
      return failureText(error);
    }
    if (answer.nodeDown) return nodeAwayText(answer.nodeDown);
    const verdict = sendVerdict(answer, files.length);
    const target = sendTarget(config);
    const ids = item.fileId !== undefined ? { fileId: item.fileId } : {};
    const entry = (filedAs: string | null, resendable: boolean) => ({
      target,
      sent: answer.sent,
      failed: answer.failed,
      errors: answer.errors,
      filedAs: filedAs ?? undefined,
      ...(item.study ? { study: item.study } : {}),
      ...(matched.sentAs ? { sentAs: matched.sentAs } : {}),
      ...(answer.tlsVersion ? { tls: answer.tlsVersion } : {}),
      ...(track ? { runId: item.runId, studyId: item.studyId, ...ids } : {}),
      resendable,
    });
    if (!verdict.allStored || matched.leftOut !== null) {
      // Stays where it lies, ready to be sent again.
      onLog(entry(null, true));
      return answer.errors[0] ?? (verdict.allStored ? matched.leftOut : notSentText(verdict, all));
    }
    const folder = isSet(config.historyDir)
      ? folderBelow(config.historyDir, item.kind === "dicom" ? subfolderIn(item.path, config.errorDir) : "")
      : null;
    const filedAs = track ? await track.move(item.path, folder, item.fileId) : await moveToFolder(item.path, folder);
    const log = entry(filedAs, false);
    // The new state and its entry go into the journal in one step.
    if (track && item.fileId !== undefined) {
      const stored = outcomesOf(files, answer)[0] === "sent";
      await track.files([item.fileId], { state: stored ? "filed" : "failed", filedTo: filedAs ?? item.path, log });
    } else if (track) {
      await track.step({ state: "filed", error: null, filedTo: filedAs ?? item.path, log });
    }
    onLog(track ? { ...log, inJournal: true } : log);
    return null;
  } catch (error) {
    return failureText(error);
  } finally {
    if (unpacked !== null) await invoke("remove_dir_tree", { dir: unpacked }).catch(() => {});
  }
}

// Files in the error folder that no send-log entry on screen offers: ZIP containers and
// DICOM files. One that a run of the journal records (however old its entries) goes out
// as that run sent it, under its match; the rest are from before the journal.
export async function errorFolderItems(config: DesktopConfig, known: Set<string>): Promise<ResendItem[]> {
  const found = (await listErrorFolder(config)).filter((item) => !known.has(item.path));
  let records: (KnownPath | null)[];
  try {
    records = await journal.knownPaths(found.map((item) => item.path));
  } catch (error) {
    console.warn(`Importprotokoll nicht gelesen: ${failureText(error)}`);
    return found;
  }
  const runs = new Map<number, Promise<JournalRun>>();
  const items: ResendItem[] = [];
  for (const [index, item] of found.entries()) {
    const record = records[index];
    if (!record) {
      items.push(item);
      continue;
    }
    try {
      const recorded = await resendItemOf(
        { runId: record.runId, studyId: record.studyId, fileId: record.fileId ?? undefined },
        runs,
      );
      items.push({ ...recorded, kind: item.kind, path: item.path });
    } catch {
      // Pruned meanwhile: as old as a file from before the journal.
      items.push(item);
    }
  }
  return items;
}

async function listErrorFolder(config: DesktopConfig): Promise<ResendItem[]> {
  const dir = config.errorDir ?? "";
  let found: ResendItem[];
  try {
    const listed = await invoke<{ path: string; kind: "zip" | "dicom" }[]>("list_error_dir", { dir });
    found = listed.map(({ path, kind }) => ({ path, kind }));
  } catch (error) {
    // A program without the listing still finds the DICOM files.
    if (!String(error).includes("list_error_dir")) throw error;
    const scanned = await invoke<{ path: string }[]>("scan_media_for_dicom", { path: dir });
    found = scanned.map(({ path }) => ({ path, kind: "dicom" as const }));
  }
  return found;
}
