// Records the steps of one study (or one media file) in the journal. A step is
// recorded before it starts and after it ends; a journal that cannot be written must
// not stop an import that can still be done, so a failed record is only reported in
// the console.
import { failureText } from "../failureText";
import type { SendLogInput } from "../types";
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

// The paths a send stored, from its answer: sends go in list order and every failure
// names its file first, so the stored files are the first `sent` of those no error
// line names (also when a stop left the rest of the list unsent).
export function storedPaths(files: string[], result: { sent: number; errors: string[] }): Set<string> {
  const failed = (path: string) => result.errors.some((line) => line.startsWith(`${path}: `));
  return new Set(files.filter((path) => !failed(path)).slice(0, result.sent));
}
