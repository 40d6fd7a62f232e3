// Importing scanned media files: each file copied and uploaded in turn, then the files
// of one study sent through one call, each filed and logged as soon as its answer is in.
import { invoke, readFileBlob } from "../../bridge";
import { failureText } from "../../failureText";
import { sendTarget } from "../../sendLog";
import type { AppendLog, DesktopConfig, SendLogInput } from "../../types";
import { isSet, sendRequest, type Activities } from "../importModes";
import { folderBelow, subfoldersFor } from "./placement";
import type { ImportRun } from "../../progress/importRun";
import { moveToFolder } from "../filing";
import { sentAsText, withPatient, type Reconciliation } from "../reconcile/reconcile";
import type { JournalFile } from "../../journal/journalApi";
import type { NodeWait, RetryHooks } from "../../journal/nodeWait";
import { sendAll, settleFiles, type SendTotal, type StudyTracker } from "../../journal/tracker";
import { PacsChecks, type InstanceOf } from "../pacsCheck/pacsCheck";
import { watchedSend, type FileAnswer } from "../../journal/watchedSend";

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
  // A sent file's row as soon as the node answered for it, before it is filed.
  onFileAnswered?: (result: FileResult) => void;
  studies?: Map<string, string>;
  // The study each file belongs to (its Study Instance UID), by path: the files of one
  // study go out through one send. Without it, the journal's study decides.
  sendGroups?: Map<string, string>;
  // The local patient a file goes out as, by path, for the files of matched patients.
  patients?: Map<string, Reconciliation>;
  // Where each file goes below the destination folders, when the import is part of a
  // larger one (an unfinished run goes on with the files left of it).
  subfolders?: Map<string, string>;
  // The journal's record of each file, by path; absent without a journal.
  journal?: Map<string, FileJournal>;
  // Each file's study and instance as the run's start read them from its header just now,
  // by path: the check at the PACS need not read them again.
  instances?: Map<string, InstanceOf>;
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

// What one file's copy and upload left: the row's problems so far, where the copy went,
// and whether the file goes on to its send.
interface BeforeSend {
  file: DicomFileInfo;
  problems: string[];
  filedAs?: string;
  goesOn: boolean;
}

// What importing a file needs besides the file itself.
interface Context {
  config: DesktopConfig;
  activities: Activities;
  subfolders: Map<string, string>;
  givenLog: AppendLog;
  follow: MediaImportFollow;
  finish: (result: FileResult) => void;
  // The files answered or done so far, for the progress line.
  seen: Set<string>;
  // The first file of the send after the one in hand: the file in hand once the last
  // answer of this send has come.
  following?: DicomFileInfo;
  // Asks the PACS afterwards what it holds of each study sent; null when not asked.
  checks?: PacsChecks | null;
}

// Tells the progress line which file is in hand.
function inHand(ctx: Context, file: DicomFileInfo | undefined) {
  if (file) ctx.follow.onFileStart?.(ctx.seen.size, file);
}

function resultOf(file: DicomFileInfo, problems: string[], filedAs?: string): FileResult {
  return {
    name: file.name,
    path: file.path,
    ok: problems.length === 0,
    ...(problems.length > 0 ? { problems } : {}),
    ...(filedAs ? { filedAs } : {}),
  };
}

// The copy and the upload of one file, in this order.
async function beforeSend(ctx: Context, file: DicomFileInfo): Promise<BeforeSend> {
  const { config, activities } = ctx;
  const problems: string[] = [];
  let filedAs: string | undefined;
  if (activities.saveLocally) {
    try {
      const destDir = folderBelow(config.downloadDir ?? "", ctx.subfolders.get(file.path) ?? "");
      filedAs = pathOrUndefined(await invoke<unknown>("copy_file_to_dir", { src: file.path, destDir }));
    } catch {
      return { file, problems: [COPY_FAILED], goesOn: false };
    }
  }
  if (activities.upload) {
    const refused = await upload(config, file);
    if (refused !== null) problems.push(refused.problem);
    if (refused?.stop) return { file, problems, filedAs, goesOn: false };
  }
  return { file, problems, filedAs, goesOn: true };
}

// A file whose answer is in, waiting to be filed by it.
interface Answered {
  before: BeforeSend;
  sent: boolean;
  error: string | null;
  tls?: string;
}

// Files answered files in batches, one batch at a time, so that the files that end
// while a batch is filed go together into the next one: the journal writes each batch
// in two steps, however many files it holds. A progress report of the send names
// hundreds of files, told of one after another in one task: the first batch begins once
// the report's last file is added, not with its first file alone. Once a batch is filed,
// the next goes to the program before the page logs the batch and draws its rows, so
// that the program files it meanwhile.
class Filer {
  private queue: Answered[] = [];
  private running: Promise<void> = Promise.resolve();
  private busy = false;

  constructor(private readonly ctx: Context) {}

  add(item: Answered) {
    this.queue.push(item);
    if (this.busy) return;
    this.busy = true;
    this.running = (async () => {
      await Promise.resolve();
      let filing = this.next();
      while (filing !== null) {
        const filed = await filing;
        filing = this.next();
        showFiled(this.ctx, filed);
      }
      this.busy = false;
    })();
  }

  private next(): Promise<FiledBatch> | null {
    if (this.queue.length === 0) return null;
    const batch = this.queue;
    this.queue = [];
    return fileBatch(this.ctx, batch);
  }

  // Resolves once every file added so far is filed.
  drained(): Promise<void> {
    return this.running;
  }
}

// The send-log entry of one file's send, as a send of that file alone would give it.
function entryOf(ctx: Context, item: Answered, target = sendTarget(ctx.config)): SendLogInput {
  const { path } = item.before.file;
  const study = ctx.follow.studies?.get(path);
  const matched = ctx.follow.patients?.get(path);
  return {
    target,
    sent: item.sent ? 1 : 0,
    failed: item.sent ? 0 : 1,
    errors: item.sent ? [] : [item.error ?? SEND_FAILED],
    ...(study === undefined ? {} : { study }),
    ...(matched && item.sent ? { sentAs: sentAsText(matched) } : {}),
    ...(item.tls ? { tls: item.tls } : {}),
  };
}

function folderFor(ctx: Context, item: Answered): string | null {
  const base = item.sent ? ctx.config.historyDir : ctx.config.errorDir;
  return isSet(base) ? folderBelow(base, ctx.subfolders.get(item.before.file.path) ?? "") : null;
}

// A filed batch: where each of its files went, and the send-log entry that says so.
interface FiledBatch {
  batch: Answered[];
  filed: Map<Answered, { filedAs: string | null; entry: SendLogInput; inJournal: boolean }>;
}

// Files each file of the batch by its own outcome (history folder when stored, error
// folder when refused). The PACS holds a stored file whatever the portal said, so the
// send alone decides where the file goes.
async function fileBatch(ctx: Context, batch: Answered[]): Promise<FiledBatch> {
  const journal = ctx.follow.journal;
  const known = batch.filter((item) => journal?.has(item.before.file.path));
  const plain = batch.filter((item) => !journal?.has(item.before.file.path));
  const filed: FiledBatch["filed"] = new Map();
  if (known.length > 0 && journal) {
    const target = sendTarget(ctx.config);
    const entries = known.map((item) => {
      const { track, file } = journal.get(item.before.file.path) as FileJournal;
      return track.logEntry(entryOf(ctx, item, target), file.fileId);
    });
    const settled = await settleFiles(
      known.map((item, index) => ({
        fileId: (journal.get(item.before.file.path) as FileJournal).file.fileId,
        state: item.sent ? "sent" : "failed",
        error: item.sent ? null : (item.error ?? SEND_FAILED),
        src: item.before.file.path,
        destDir: folderFor(ctx, item),
        log: entries[index],
      })),
    );
    if (settled === null) {
      plain.push(...known);
    } else {
      known.forEach((item, index) => {
        const filedAs = settled[index]?.filedTo ?? null;
        filed.set(item, { filedAs, entry: { ...entries[index], filedAs: filedAs ?? undefined }, inJournal: true });
      });
    }
  }
  for (const item of plain) {
    const filedAs = await moveToFolder(item.before.file.path, folderFor(ctx, item));
    filed.set(item, { filedAs, entry: { ...entryOf(ctx, item), filedAs: filedAs ?? undefined }, inJournal: false });
  }
  return { batch, filed };
}

// Logs each file of a filed batch and shows its final row.
function showFiled(ctx: Context, { batch, filed }: FiledBatch) {
  for (const item of batch) {
    const done = filed.get(item);
    if (!done) continue;
    ctx.givenLog(done.inJournal ? { ...done.entry, inJournal: true } : done.entry);
    const problems = item.sent ? item.before.problems : [...item.before.problems, SEND_FAILED];
    ctx.finish(resultOf(item.before.file, problems, done.filedAs ?? item.before.filedAs));
  }
}

// Records a step of these files in the journal (those it knows), in one go.
async function recordFiles(
  ctx: Context,
  files: DicomFileInfo[],
  step: { state: "sending" | "nodeWaiting" | "cancelled" | "failed"; error?: string | null; filedTo?: string | null },
) {
  const journal = ctx.follow.journal;
  const known = files.map((file) => journal?.get(file.path)).filter((entry) => entry !== undefined);
  if (known.length > 0)
    await known[0].track.files(
      known.map((entry) => entry.file.fileId),
      step,
    );
}

// One study's files: each copied and uploaded in turn, then those going on sent through
// one call and filed as their answers come in. Resolves with true when the user stopped
// the import before every file of the study was handled.
async function importStudy(ctx: Context, files: DicomFileInfo[]): Promise<boolean> {
  const { activities, follow } = ctx;
  const { run } = follow;
  const filer = new Filer(ctx);
  const toSend: BeforeSend[] = [];
  for (const file of files) {
    // Once stopped, no further file starts; those left stay where they are.
    if (run?.stopping) break;
    const known = follow.journal?.get(file.path);
    // Sent or refused before a restart, not filed yet: filed now by that verdict.
    if (known && activities.cStore && (known.file.state === "sent" || known.file.state === "failed")) {
      const before: BeforeSend = { file, problems: [], goesOn: true };
      filer.add({ before, sent: known.file.state === "sent", error: known.file.error });
      continue;
    }
    // A file with nothing to do before its send is told of when the send starts: the
    // view draws the line anew for each file it is told of.
    if (activities.saveLocally || activities.upload) inHand(ctx, file);
    const before = await beforeSend(ctx, file);
    if (!activities.cStore || !before.goesOn) {
      // Without a send, the file is done once its copy and upload are.
      if (known && !activities.cStore) {
        const error = before.problems.length > 0 ? before.problems.join("; ") : null;
        await known.track.files([known.file.fileId], { state: "filed", error, filedTo: before.filedAs ?? null });
      }
      ctx.finish(resultOf(file, before.problems, before.filedAs));
      continue;
    }
    toSend.push(before);
  }
  if (run?.stopping) {
    // Stopped before their C-STOREs began: they stay where they are, unlogged.
    await filer.drained();
    await recordFiles(
      ctx,
      toSend.map((before) => before.file),
      { state: "cancelled" },
    );
    return true;
  }
  if (toSend.length === 0) {
    await filer.drained();
    return false;
  }
  const byPath = new Map(toSend.map((before) => [before.file.path, before]));
  const answered = new Set<string>();
  // Answers come about in the order of the files: the first file without one is found
  // by going on from where the last search stopped, not by searching all files anew.
  let firstOpen = 0;
  const firstUnanswered = (): DicomFileInfo | undefined => {
    while (firstOpen < toSend.length && answered.has(toSend[firstOpen].file.path)) firstOpen++;
    return toSend[firstOpen]?.file;
  };
  const onAnswer = (answer: FileAnswer) => {
    const before = byPath.get(answer.path);
    if (!before || answered.has(answer.path)) return;
    answered.add(answer.path);
    if (answer.sent) stored.push(answer.path);
    ctx.seen.add(answer.path);
    inHand(ctx, firstUnanswered() ?? ctx.following);
    const problems = answer.sent ? before.problems : [...before.problems, SEND_FAILED];
    follow.onFileAnswered?.(resultOf(before.file, problems, before.filedAs));
    filer.add({ before, sent: answer.sent, error: answer.error, tls: answer.tls });
  };
  const unanswered = () => toSend.filter((before) => !answered.has(before.file.path)).map((before) => before.file);
  const patient = follow.patients?.get(toSend[0].file.path);
  // Read before the send files them away.
  const instances = await ctx.checks?.read(
    toSend.map((before) => before.file.path),
    follow.instances,
  );
  const stored: string[] = [];
  inHand(ctx, toSend[0].file);
  let total: SendTotal | null;
  try {
    await recordFiles(ctx, unanswered(), { state: "sending" });
    total = await sendAll(
      toSend.map((before) => before.file.path),
      (remaining) =>
        watchedSend(
          run,
          remaining,
          { ...withPatient(sendRequest(ctx.config, remaining), patient), nodeWait: true },
          onAnswer,
        ),
      {
        ...follow.retry,
        stopped: () => run?.stopping ?? false,
        onWait: async (wait) => {
          follow.onNodeWait?.(wait);
          if (wait !== null) await recordFiles(ctx, unanswered(), { state: "nodeWaiting", error: wait.reason });
        },
      },
    );
  } catch (error) {
    // The send could not start: the files without an answer stay where they are, as
    // before the journal, and nothing is logged for them.
    await filer.drained();
    const left = unanswered();
    for (const file of left) {
      await recordFiles(ctx, [file], { state: "failed", error: failureText(error), filedTo: file.path });
      const before = byPath.get(file.path) as BeforeSend;
      ctx.finish(resultOf(file, [...before.problems, SEND_FAILED], before.filedAs));
    }
    return false;
  }
  await filer.drained();
  const left = unanswered();
  // Stopped before their C-STOREs began: they stay where they are, unlogged.
  if (total === null || left.length > 0) {
    await recordFiles(ctx, left, { state: "cancelled" });
    return true;
  }
  if (instances && !run?.stopping) {
    const known = follow.journal?.get(toSend[0].file.path);
    ctx.checks?.checkFiles(instances, stored, {
      patientId: patient?.as.patientId,
      label: follow.studies?.get(toSend[0].file.path),
      runId: known?.track.runId,
      studyId: known?.track.studyId,
    });
  }
  return run?.stopping ?? false;
}

// The files of each study, studies in the order their first file comes. The files of
// one study that go out as different local patients are sent apart, and so is a file
// whose study is not known: nothing says that it belongs with others.
function sendGroups(files: DicomFileInfo[], follow: MediaImportFollow): DicomFileInfo[][] {
  const groups = new Map<string, DicomFileInfo[]>();
  for (const file of files) {
    const known = follow.journal?.get(file.path);
    const study =
      follow.sendGroups?.get(file.path) ?? (known ? `journal:${known.track.studyId}` : `alone:${file.path}`);
    const patient = follow.patients?.get(file.path);
    const key = JSON.stringify([study, patient?.as ?? null, patient?.name ?? null]);
    const group = groups.get(key);
    if (group) group.push(file);
    else groups.set(key, [file]);
  }
  return [...groups.values()];
}

// Imports the files in the order given, study by study; a failed file never stops the
// others. The results come in the order of the files given.
export async function importMediaFiles(
  config: DesktopConfig,
  activities: Activities,
  files: DicomFileInfo[],
  onLog: AppendLog,
  follow: MediaImportFollow = {},
): Promise<FileResult[]> {
  const results = new Map<string, FileResult>();
  const place = new Map(files.map((file, index) => [file.path, index]));
  const ctx: Context = {
    config,
    activities,
    subfolders: follow.subfolders ?? subfoldersFor(files),
    givenLog: onLog,
    follow,
    seen: new Set(),
    finish: (result) => {
      if (results.has(result.path)) return;
      results.set(result.path, result);
      ctx.seen.add(result.path);
      follow.onFileDone?.(result);
    },
  };
  const groups = sendGroups(files, follow);
  ctx.checks = activities.cStore ? PacsChecks.forRun(config, onLog) : null;
  for (const [index, group] of groups.entries()) {
    if (follow.run?.stopping) break;
    ctx.following = groups[index + 1]?.[0];
    if (await importStudy(ctx, group)) break;
  }
  // The run's checks end in the send log, with how many studies the PACS confirmed.
  void ctx.checks?.finish();
  return [...results.values()].sort((a, b) => (place.get(a.path) ?? 0) - (place.get(b.path) ?? 0));
}
