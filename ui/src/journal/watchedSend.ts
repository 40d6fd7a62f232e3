// One dicom_send of many files as a job of the import, telling of each file as soon as
// its answer arrives: the send's progress names every file that ended, and the send's
// own answer settles those whose report came late or not at all.
import { invoke, newJobId, onProgress, type ProgressReport } from "../bridge";
import type { ImportRun } from "../progress/importRun";
import { outcomesOf, type SendAnswer } from "./tracker";

// A file of the list whose C-STORE ended: stored, or refused with its line.
export interface FileAnswer {
  path: string;
  sent: boolean;
  error: string | null;
  // The TLS version the file went over; absent over plain TCP.
  tls?: string;
}

interface EndedItem {
  index: number;
  path: string;
  sent: boolean;
  error: string | null;
}

interface SendReport extends ProgressReport {
  ended?: EndedItem[];
  tlsVersion?: string;
}

// The error line the answer gives for `path` ("{path}: …").
function lineOf(answer: SendAnswer, path: string): string | null {
  return answer.errors.find((line) => line.startsWith(`${path}: `)) ?? null;
}

// Sends `files` with `request` as one job of `run`; `onAnswer` hears of each file once,
// in the order the files ended. Files the answer leaves unsent (stopped, or the node went
// away with them) are not told of.
export async function watchedSend(
  run: ImportRun | undefined,
  files: string[],
  request: Record<string, unknown>,
  onAnswer: (answer: FileAnswer) => void,
): Promise<SendAnswer> {
  const told = new Set<number>();
  let tls: string | undefined;
  const tell = (index: number, sent: boolean, error: string | null) => {
    if (told.has(index) || index < 0 || index >= files.length) return;
    told.add(index);
    onAnswer({ path: files[index], sent, error, ...(tls ? { tls } : {}) });
  };
  const jobId = run ? run.job() : newJobId("media-send");
  const stop = onProgress((report: SendReport) => {
    if (report.jobId !== jobId) return;
    if (report.tlsVersion) tls = report.tlsVersion;
    for (const item of report.ended ?? []) tell(item.index, item.sent, item.sent ? null : item.error);
  });
  try {
    const answer = await invoke<SendAnswer>("dicom_send", { request, jobId });
    if (answer.tlsVersion) tls = answer.tlsVersion;
    const outcomes = outcomesOf(files, answer);
    outcomes.forEach((outcome, index) => {
      if (outcome !== "unsent")
        tell(index, outcome === "sent", outcome === "sent" ? null : lineOf(answer, files[index]));
    });
    // An answer without outcomes whose failures name no file: its refused files are the
    // first of those it did not store, each with the next of those lines.
    if (!answer.outcomes) {
      const unnamed = answer.errors.filter((line) => !files.some((path) => line.startsWith(`${path}: `)));
      let refused = answer.failed - outcomes.filter((outcome) => outcome === "failed").length;
      outcomes.forEach((outcome, index) => {
        if (outcome !== "unsent" || refused <= 0) return;
        refused--;
        tell(index, false, unnamed.shift() ?? null);
      });
    }
    return answer;
  } finally {
    stop();
    run?.ended(jobId);
  }
}
