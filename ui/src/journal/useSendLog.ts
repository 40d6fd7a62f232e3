// The send log of the page: kept in the journal when it could be opened, so that it
// shows earlier runs of the program too; else for the life of the window, as before.
import { useCallback, useRef, useState } from "preact/hooks";
import { failureText } from "../failureText";
import { appendEntry, formatTimestamp } from "../sendLog";
import type { DesktopConfig, SendLogEntry, SendLogInput } from "../types";
import { journal, type JournalLogEntry } from "./journalApi";
import { journalReady, openJournal } from "./session";

// A stored entry as the log shows it: the journal's time in the German form.
export function shownEntry(stored: JournalLogEntry): SendLogEntry {
  return { ...stored, timestamp: formatTimestamp(new Date(stored.timestamp)) };
}

export function setAsideText(path: string): string {
  return `Das Importprotokoll war beschädigt oder nicht lesbar. Es wurde beiseitegelegt unter ${path}; ein neues wurde angelegt.`;
}

export function useSendLog() {
  // Oldest first, as the log view expects it.
  const [log, setLog] = useState<SendLogEntry[]>([]);
  const [setAside, setSetAside] = useState<string | null>(null);
  const journaled = useRef(false);
  // Entries on their way into the journal; a reload waits for them, so that it never
  // drops an entry the page already shows.
  const writing = useRef<Promise<void>>(Promise.resolve());

  const reload = useCallback(async () => {
    if (!journaled.current) return;
    await writing.current;
    try {
      const stored = await journal.sendLog();
      setLog(stored.map(shownEntry).reverse());
    } catch (error) {
      console.warn(`Sendeprotokoll nicht gelesen: ${failureText(error)}`);
    }
  }, []);

  const open = useCallback(
    async (config: DesktopConfig) => {
      const opened = await openJournal(config);
      if (opened === null) return;
      journaled.current = true;
      if (opened.setAside) setSetAside(opened.setAside);
      await reload();
    },
    [reload],
  );

  // The entry shows at once; the journal gets it in the background and keeps it.
  const append = useCallback((input: SendLogInput) => {
    const now = new Date();
    setLog((previous) => appendEntry(previous, input, now));
    writing.current = writing.current.then(async () => {
      if (input.inJournal || !(await journalReady())) return;
      try {
        await journal.log(input.runId ?? null, input);
      } catch (error) {
        console.warn(`Sendeprotokoll: Eintrag nicht gespeichert: ${failureText(error)}`);
      }
    });
  }, []);

  return { log, append, open, reload, setAside };
}
