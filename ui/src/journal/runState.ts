// What an unfinished run still needs, read from the journal's states.
import type { JournalFile, JournalRun, JournalStudy, StepState } from "./journalApi";

// The counts the resume card shows: studies for a DLX run, files for a media run. A
// study or file is done once it was sent and filed; one filed as failed is not.
export function doneAndTotal(run: JournalRun): { done: number; total: number } {
  if (run.kind === "dlx") {
    return { done: run.studies.filter(isDone).length, total: run.studies.length };
  }
  const files = run.studies.flatMap((study) => study.files);
  return { done: files.filter(isDone).length, total: files.length };
}

function isDone(item: { state: StepState; error: string | null }): boolean {
  return item.state === "filed" && item.error === null;
}

// The next step of a study or file when the run goes on. Every step is safe to repeat,
// so the one in flight at a crash is simply done again:
//   fetch  – download the container (again: a download cut short leaves no complete file)
//   send   – unpack the container when there is one, then send what was not stored yet
//   file   – the send's verdict is known; file it by that verdict
//   none   – nothing left
export type NextStep = "fetch" | "send" | "file" | "none";

export function nextStudyStep(study: JournalStudy): NextStep {
  switch (study.state) {
    case "waiting":
    case "downloading":
    case "cancelled":
      return "fetch";
    case "downloaded":
    case "extracted":
    case "sending":
    case "nodeWaiting":
      return study.container === null ? "fetch" : "send";
    case "sent":
      return "file";
    // A failed study that lies where it was filed waits for a resend from the log; one
    // whose container never arrived is fetched again.
    case "failed":
      if (study.container === null) return "fetch";
      return study.filedTo === null ? "file" : "none";
    case "filed":
    case "discarded":
      return "none";
  }
}

export function nextFileStep(file: JournalFile): NextStep {
  switch (file.state) {
    case "waiting":
    case "downloading":
    case "downloaded":
    case "extracted":
    case "sending":
    case "nodeWaiting":
    case "cancelled":
      return "send";
    case "sent":
      return "file";
    case "failed":
      return file.filedTo === null ? "file" : "none";
    case "filed":
    case "discarded":
      return "none";
  }
}

// The files of a study that still have to reach the node, in their order.
export function unsentFiles(study: JournalStudy): JournalFile[] {
  return study.files.filter((file) => file.state !== "sent" && file.state !== "filed");
}

// What "Verwerfen" files as failed: whatever was neither sent nor already filed. A
// study or file sent but not yet filed goes on to the history folder as any other.
export function leftUnsent(run: JournalRun): { studies: JournalStudy[]; files: JournalFile[] } {
  if (run.kind === "dlx") {
    const studies = run.studies.filter((study) => nextStudyStep(study) !== "none" && study.state !== "sent");
    return { studies, files: [] };
  }
  const files = run.studies
    .flatMap((study) => study.files)
    .filter((file) => nextFileStep(file) !== "none" && file.state !== "sent");
  return { studies: [], files };
}

// The card's line for an unfinished run.
export function resumeText(run: JournalRun): string {
  const { done, total } = doneAndTotal(run);
  return `Unterbrochener Import vom ${new Date(run.started).toLocaleString("de-DE")}: ${done} von ${total} erledigt`;
}
