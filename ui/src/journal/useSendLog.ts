// The send log of the page: kept in the journal when it could be opened, so that it
// shows earlier runs of the program too; else for the life of the window, as before.
import { useCallback, useRef, useState } from "preact/hooks";
import { failureText } from "../failureText";
import { formatTimestamp, logEntryOf } from "../sendLog";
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

// Entries per call: a CT of thousands of files fills several, so older ones come on request.
export const LOG_PAGE = 500;
// How often a reload reads the journal again for entries that arrived meanwhile.
const RELOAD_ROUNDS = 5;

export function useSendLog() {
  // Oldest first, as the log view expects it.
  const [log, setLog] = useState<SendLogEntry[]>([]);
  const [setAside, setSetAside] = useState<string | null>(null);
  // Whether the journal holds entries older than the ones shown.
  const [more, setMore] = useState(false);
  const journaled = useRef(false);
  // How many stored entries are shown, and the oldest of them.
  const shown = useRef(0);
  const oldest = useRef<number | null>(null);
  // Entries on their way into the journal; a reload waits for them, so that it never
  // drops an entry the page already shows.
  const writing = useRef<Promise<void>>(Promise.resolve());

  // The newest entries again, as many as were shown (older pages loaded stay loaded).
  const reload = useCallback(async () => {
    if (!journaled.current) return;
    try {
      let stored: JournalLogEntry[] = [];
      let full = false;
      // An entry that arrives while the journal is read would be lost from view when the
      // log is replaced by what was read: read again once it is in the journal.
      for (let round = 0; round < RELOAD_ROUNDS; round++) {
        const written = writing.current;
        await written;
        stored = [];
        for (;;) {
          const page = await journal.sendLog(LOG_PAGE, stored.at(-1)?.entryId ?? null);
          stored.push(...page);
          full = page.length === LOG_PAGE;
          if (!full || stored.length >= Math.max(LOG_PAGE, shown.current)) break;
        }
        if (writing.current === written) break;
      }
      shown.current = stored.length;
      oldest.current = stored.at(-1)?.entryId ?? null;
      setMore(full);
      setLog(stored.map(shownEntry).reverse());
    } catch (error) {
      console.warn(`Sendeprotokoll nicht gelesen: ${failureText(error)}`);
    }
  }, []);

  const loadOlder = useCallback(async () => {
    if (!journaled.current || oldest.current === null) return;
    try {
      const page = await journal.sendLog(LOG_PAGE, oldest.current);
      shown.current += page.length;
      oldest.current = page.at(-1)?.entryId ?? oldest.current;
      setMore(page.length === LOG_PAGE);
      setLog((previous) => [...page.map(shownEntry).reverse(), ...previous]);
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

  // Entries logged since the log was last drawn. A send of thousands of files logs an
  // entry per file; copying the whole log for each would cost time and memory that grow
  // with the square of the files, so the entries of one turn go in together.
  const pending = useRef<SendLogEntry[]>([]);

  // The entry shows at once; the journal gets it in the background and keeps it.
  const append = useCallback((input: SendLogInput) => {
    pending.current.push(logEntryOf(input, new Date()));
    if (pending.current.length === 1) {
      queueMicrotask(() => {
        const batch = pending.current;
        pending.current = [];
        setLog((previous) => previous.concat(batch));
      });
    }
    writing.current = writing.current.then(async () => {
      if (input.inJournal || !(await journalReady())) return;
      try {
        await journal.log(input.runId ?? null, input);
      } catch (error) {
        console.warn(`Sendeprotokoll: Eintrag nicht gespeichert: ${failureText(error)}`);
      }
    });
  }, []);

  return { log, append, open, reload, setAside, older: { more, load: loadOlder } };
}
