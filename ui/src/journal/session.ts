// The journal as this window knows it: whether it could be opened, and the unfinished
// run the resume card offers. Imports ask it before they start, so that a run begun
// while the journal is still opening is recorded too.
import { onCancelAll } from "../bridge";
import { failureText } from "../failureText";
import type { DesktopConfig } from "../types";
import { isSet } from "../views/importModes";
import { workRoot } from "../views/dlx/dlxRules";
import { journal, type JournalRun, type OpenedJournal } from "./journalApi";

type Listener = (run: JournalRun | null) => void;

// What the journal said when it opened, as the place where imports start shows it.
export interface JournalStatus {
  // Why it cannot be used (imports then run without it); null when it can.
  unusable: string | null;
  setAside: string | null;
  runningElsewhere: number;
}

let opening: Promise<boolean> = Promise.resolve(false);
let unfinished: JournalRun | null = null;
const listeners = new Set<Listener>();
let status: JournalStatus = { unusable: null, setAside: null, runningElsewhere: 0 };
const statusListeners = new Set<(status: JournalStatus) => void>();
let closing = false;

export function journalStatus(): JournalStatus {
  return status;
}

export function onJournalStatus(listener: (status: JournalStatus) => void): () => void {
  statusListeners.add(listener);
  return () => statusListeners.delete(listener);
}

function setStatus(next: JournalStatus) {
  status = next;
  for (const listener of statusListeners) listener(next);
}

export function windowClosing(): boolean {
  return closing;
}

// The folders where a run killed part-way may have left a half-written file of the
// program's own: the journal removes those when it opens.
export function foldersToTidy(config: DesktopConfig): string[] {
  const folders = [config.historyDir, config.errorDir, config.downloadDir].filter(isSet);
  if (isSet(config.tmpDir) || isSet(config.downloadDir)) folders.push(`${workRoot(config)}/dlx-tmp`);
  return folders;
}

// Opens the journal once at start; resolves with what it reported, or null when it
// cannot be used (the page then keeps the send log for this window only).
export function openJournal(config: DesktopConfig): Promise<OpenedJournal | null> {
  // Closing the window stops the import, but its run stays unfinished for the next start.
  onCancelAll(() => {
    closing = true;
  });
  const retentionDays = config.historyDays ?? null;
  const opened = journal.open(retentionDays, foldersToTidy(config)).then(
    (answer) => {
      setStatus({ unusable: null, setAside: answer.setAside, runningElsewhere: answer.runningElsewhere ?? 0 });
      return answer;
    },
    (error) => {
      const reason = failureText(error);
      console.warn(`Importprotokoll nicht verfügbar: ${reason}`);
      setStatus({ unusable: reason, setAside: null, runningElsewhere: 0 });
      return null;
    },
  );
  opening = opened.then((answer) => answer !== null);
  void opened.then((answer) => setUnfinished(answer?.unfinished ?? null));
  return opened;
}

export function journalReady(): Promise<boolean> {
  return opening;
}

export function currentUnfinished(): JournalRun | null {
  return unfinished;
}

export function setUnfinished(run: JournalRun | null) {
  unfinished = run;
  for (const listener of listeners) listener(run);
}

export function onUnfinished(listener: Listener): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

// A run the user stopped, or whose window closes, stays unfinished: the card offers it
// again. A run that handled everything is done.
export async function endRun(runId: number, stopped: boolean): Promise<void> {
  if (closing) return;
  try {
    if (stopped) setUnfinished(await journal.run(runId));
    else await journal.finishRun(runId, "done");
  } catch (error) {
    console.warn(`Importprotokoll: Ende des Imports nicht gespeichert: ${failureText(error)}`);
  }
}
