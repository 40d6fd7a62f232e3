import type { DesktopConfig, SendLogEntry, SendLogInput } from "./types";
import { dicomPortOf } from "./views/importModes";

// The fields toLocaleString shows when given none, made once: a send of thousands of
// files logs an entry per file, and an engine may build its formatter anew on each call.
const GERMAN_TIME = new Intl.DateTimeFormat("de-DE", {
  year: "numeric",
  month: "numeric",
  day: "numeric",
  hour: "numeric",
  minute: "numeric",
  second: "numeric",
});

// The second formatted last, and its text: a send logs thousands of entries within a
// few seconds, and each would be formatted anew.
let lastSecond = Number.NaN;
let lastText = "";

// Local date and time as people in Germany write it, e.g. "5.3.2024, 09:07:02".
export function formatTimestamp(date: Date): string {
  const second = Math.floor(date.getTime() / 1000);
  if (second !== lastSecond) {
    lastText = GERMAN_TIME.format(date);
    lastSecond = second;
  }
  return lastText;
}

// The entry a log input makes. Only the entry's own fields are kept, so a send result can
// be spread into the input.
export function logEntryOf(input: SendLogInput, now: Date = new Date()): SendLogEntry {
  const entry: SendLogEntry = {
    target: input.target,
    sent: input.sent,
    failed: input.failed,
    errors: [...(input.errors ?? [])],
    ...(input.filedAs ? { filedAs: input.filedAs } : {}),
    timestamp: formatTimestamp(now),
  };
  if (input.study !== undefined) entry.study = input.study;
  if (input.sentAs !== undefined) entry.sentAs = input.sentAs;
  if (input.pacsCheck !== undefined) entry.pacsCheck = input.pacsCheck;
  if (input.missingAtPacs !== undefined) entry.missingAtPacs = input.missingAtPacs;
  // A check's line names its study: the study's newest check decides what it offers.
  if (input.pacsCheck !== undefined && typeof input.studyId === "number") entry.studyId = input.studyId;
  if (input.tls !== undefined) entry.tls = input.tls;
  // Its run's report is opened from the entry.
  if (typeof input.runId === "number") entry.runId = input.runId;
  return entry;
}

// The log with one more entry at its end (the log is kept oldest first).
export function appendEntry(log: SendLogEntry[], input: SendLogInput, now: Date = new Date()): SendLogEntry[] {
  return [...log, logEntryOf(input, now)];
}

// The identity an entry's files went out under, as its card shows it: none where nothing
// went out, whatever the entry was logged with (entries kept from earlier runs included).
export function sentAsLine(entry: Pick<SendLogEntry, "sent" | "sentAs">): string | null {
  return entry.sent > 0 && entry.sentAs !== undefined ? entry.sentAs : null;
}

// The node a send went to, as the log shows it: "AET@host:port".
export function sendTarget(config: DesktopConfig): string {
  return `${config.dicomAet ?? ""}@${config.dicomHost ?? ""}:${dicomPortOf(config)}`;
}
