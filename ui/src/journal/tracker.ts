// Records the steps of one study (or one media file) in the journal. A step is
// recorded before it starts and after it ends; a journal that cannot be written must
// not stop an import that can still be done, so a failed record is only reported in
// the console.
import { invoke } from "../bridge";
import { failureText } from "../failureText";
import type { SendLogInput } from "../types";
import { sendUntilReached, type RetryHooks } from "./nodeWait";
import { isSet } from "../views/importModes";
import { journal, type FilesStep, type StudyStep } from "./journalApi";

function warn(what: string, error: unknown) {
  console.warn(`Importprotokoll: ${what} nicht gespeichert: ${failureText(error)}`);
}

export class StudyTracker {
  constructor(
    readonly runId: number,
    readonly studyId: number,
  ) {}

  async step(step: StudyStep): Promise<void> {
    try {
      await journal.setStudy(this.studyId, step);
    } catch (error) {
      warn(`Schritt ${step.state}`, error);
    }
  }

  // The journal's ids of these files, in order; adding a file again gives its old id.
  async addFiles(paths: string[]): Promise<number[] | null> {
    try {
      return await journal.addFiles(this.studyId, paths);
    } catch (error) {
      warn("Dateiliste", error);
      return null;
    }
  }

  async files(fileIds: number[], step: FilesStep): Promise<void> {
    if (fileIds.length === 0) return;
    try {
      await journal.setFiles(fileIds, step);
    } catch (error) {
      warn(`Schritt ${step.state}`, error);
    }
  }

  // Moves the container (or, given its id, one file) into `folder` and resolves with
  // the path it was filed as; null when no folder applies or the move fails: it then
  // stays where it is, and the send's result is what counts.
  async move(src: string, folder: string | null | undefined, fileId?: number): Promise<string | null> {
    if (!isSet(folder)) return null;
    try {
      const moved = await journal.moveToDir(src, folder, fileId === undefined ? { studyId: this.studyId } : { fileId });
      return typeof moved === "string" && moved !== "" ? moved : null;
    } catch (error) {
      warn(`Ablage von ${src}`, error);
      return null;
    }
  }

  // The send-log entry names what it is about, so that it can be resent from the log.
  logEntry(entry: SendLogInput, fileId?: number): SendLogInput {
    return {
      ...entry,
      runId: this.runId,
      studyId: this.studyId,
      ...(fileId === undefined ? {} : { fileId }),
      resendable: entry.sent === 0 || entry.failed > 0,
    };
  }
}

// One file of a send whose answer is in, to be filed by it (`destDir` null: it stays).
export interface SettleFile {
  fileId: number;
  state: "sent" | "failed";
  error: string | null;
  src: string;
  destDir: string | null;
  log: SendLogInput;
}

// Where each file went (null: it stayed where it is), in the order given.
export interface SettledFile {
  filedTo: string | null;
  error: string | null;
}

// Files many files of a send in one call: their outcomes and then their filings are
// each written in one step, however many files there are; each entry gets the path its
// file was filed as. Null when the journal could not take them; the caller then files
// them without it.
export async function settleFiles(files: SettleFile[]): Promise<SettledFile[] | null> {
  const entries = files.map((file) => {
    const log: SendLogInput = { ...file.log };
    delete log.inJournal;
    delete log.filedAs;
    return { ...file, log };
  });
  try {
    return await invoke<SettledFile[]>("journal_settle_files", { files: entries });
  } catch (error) {
    warn("Ablage der gesendeten Dateien", error);
    return null;
  }
}

export type FileOutcome = "sent" | "failed" | "unsent";

export interface SendAnswer {
  sent: number;
  failed: number;
  errors: string[];
  // One per file handed to the send, in its order; absent from a program that does not tell.
  outcomes?: FileOutcome[];
  nodeDown?: string | null;
  // The TLS version the node agreed; absent over plain TCP.
  tlsVersion?: string;
}

// Each file's outcome when the answer does not list them: sends go in list order and
// every failure names its file first, so the stored files are the first `sent` of
// those no error line names, and the rest past the handled ones were never started.
export function outcomesOf(files: string[], answer: SendAnswer): FileOutcome[] {
  if (answer.outcomes && answer.outcomes.length === files.length) return answer.outcomes;
  const named = (path: string) => answer.errors.some((line) => line.startsWith(`${path}: `));
  let stored = 0;
  return files.map((path) => {
    if (named(path)) return "failed";
    if (stored < answer.sent) {
      stored++;
      return "sent";
    }
    return "unsent";
  });
}

export interface SendTotal {
  sent: number;
  failed: number;
  errors: string[];
  outcome: Map<string, FileOutcome>;
  tlsVersion?: string;
}

// Sends the files until the node is reached: each try sends only those no earlier try
// stored or saw refused. Null when the user stopped while the node was away.
export async function sendAll(
  files: string[],
  sendOnce: (files: string[]) => Promise<SendAnswer>,
  hooks: RetryHooks,
): Promise<SendTotal | null> {
  const total: SendTotal = { sent: 0, failed: 0, errors: [], outcome: new Map(files.map((p) => [p, "unsent"])) };
  const answer = await sendUntilReached(async () => {
    const remaining = files.filter((path) => total.outcome.get(path) === "unsent");
    const answer = await sendOnce(remaining);
    total.sent += answer.sent;
    total.failed += answer.failed;
    total.errors.push(...answer.errors);
    if (answer.tlsVersion) total.tlsVersion = answer.tlsVersion;
    outcomesOf(remaining, answer).forEach((outcome, index) => total.outcome.set(remaining[index], outcome));
    return answer;
  }, hooks);
  return answer === null ? null : total;
}

export function pathsWith(total: SendTotal, outcome: FileOutcome): string[] {
  return [...total.outcome].filter(([, value]) => value === outcome).map(([path]) => path);
}
