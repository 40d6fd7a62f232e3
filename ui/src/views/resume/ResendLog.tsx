import { useEffect, useState } from "preact/hooks";
import { Alert, Spinner } from "../../components";
import { failureText } from "../../failureText";
import { errorFolderItems, resend, resendItemOf, type ResendItem } from "../../journal/resend";
import type { AppendLog, DesktopConfig, SendLogEntry } from "../../types";
import { isSet } from "../importModes";
import { SendLogView } from "../SendLogView";
import { offersMissing, RESEND_MISSING, resendMissing } from "../pacsCheck/resendMissing";

const ROW = { display: "flex", gap: "8px", flexWrap: "wrap" as const, marginBottom: "12px" };
const RESULT = { fontSize: "11px", marginTop: "6px" };
export const RESENT_TEXT = "Erneut gesendet.";
export const NOTHING_IN_ERROR_FOLDER = "Keine älteren Dateien im Fehler-Verzeichnis gefunden.";
export const errorFolderHeading = (count: number) => `${count} ältere Datei(en) im Fehler-Verzeichnis`;

// One key per study or file: several entries may name it (a failed send and a failed
// resend); only the newest offers to send it again. A study's checks at the PACS are
// keyed apart from its sends: a check's line does not take a failed send's offer away.
function keyOf(entry: SendLogEntry): string {
  const kind = entry.pacsCheck !== undefined ? "pacs:" : "";
  return `${kind}${entry.runId}/${entry.studyId}/${entry.fileId ?? ""}`;
}

export function newestEntries(log: SendLogEntry[]): Set<SendLogEntry> {
  const seen = new Set<string>();
  const newest = new Set<SendLogEntry>();
  for (const entry of [...log].reverse()) {
    const key = keyOf(entry);
    if (seen.has(key)) continue;
    seen.add(key);
    newest.add(entry);
  }
  return newest;
}

export function offeredEntries(log: SendLogEntry[]): Set<SendLogEntry> {
  const offered = new Set<SendLogEntry>();
  for (const entry of newestEntries(log)) {
    if (entry.resendable && typeof entry.runId === "number") offered.add(entry);
  }
  return offered;
}

// The newest check of each study that found instances missing at the PACS.
export function missingOffered(log: SendLogEntry[]): Set<SendLogEntry> {
  const offered = new Set<SendLogEntry>();
  for (const entry of newestEntries(log)) {
    if (offersMissing(entry)) offered.add(entry);
  }
  return offered;
}

interface Props {
  log: SendLogEntry[];
  config: DesktopConfig;
  onLog: AppendLog;
  reload: () => Promise<void>;
  // Whether the journal holds older entries than those shown, and loading the next of them.
  older?: { more: boolean; load: () => Promise<void> };
}

export const OLDER_ENTRIES = "Ältere Einträge laden";

function baseName(path: string) {
  return path.slice(path.lastIndexOf("/") + 1);
}

// The send log with "Erneut senden" on what failed, a button for all of it, and the
// search of the error folder for files from before the journal.
export function ResendLog({ log, config, onLog, reload, older }: Props) {
  useEffect(() => void reload(), [reload]);
  const [busy, setBusy] = useState(false);
  // What the last resend of an entry or found file said: null for a success.
  const [outcomes, setOutcomes] = useState<Map<string, string | null>>(new Map());
  const [found, setFound] = useState<ResendItem[] | null>(null);
  const [problem, setProblem] = useState("");
  const offered = offeredEntries(log);
  const missing = missingOffered(log);
  const newest = newestEntries(log);
  const node = isSet(config.dicomAet) && isSet(config.dicomHost);

  const note = (key: string, text: string | null) => setOutcomes((previous) => new Map(previous).set(key, text));

  const resendEntries = async (entries: SendLogEntry[]) => {
    setBusy(true);
    try {
      for (const entry of entries) {
        let text: string | null;
        try {
          text = await resend(config, await resendItemOf(entry), onLog);
        } catch (error) {
          text = failureText(error);
        }
        note(keyOf(entry), text);
      }
      await reload();
    } finally {
      setBusy(false);
    }
  };

  const resendMissingOf = async (entry: SendLogEntry) => {
    setBusy(true);
    try {
      note(keyOf(entry), await resendMissing(config, entry, onLog));
      await reload();
    } finally {
      setBusy(false);
    }
  };

  const resendFound = async (items: ResendItem[]) => {
    setBusy(true);
    try {
      for (const item of items) {
        const text = await resend(config, item, onLog);
        note(item.path, text);
        if (text === null) setFound((previous) => previous?.filter((other) => other.path !== item.path) ?? null);
      }
      await reload();
    } finally {
      setBusy(false);
    }
  };

  const searchErrorFolder = async () => {
    setBusy(true);
    setProblem("");
    try {
      const known = new Set(log.map((entry) => entry.filedAs).filter((path): path is string => Boolean(path)));
      setFound(await errorFolderItems(config, known));
    } catch (error) {
      setProblem(`Fehler-Verzeichnis nicht durchsucht: ${failureText(error)}`);
    } finally {
      setBusy(false);
    }
  };

  const outcomeLine = (key: string) => {
    if (!outcomes.has(key)) return null;
    const text = outcomes.get(key);
    return text === null ? (
      <div class="muted" style={RESULT}>
        {RESENT_TEXT}
      </div>
    ) : (
      <div style={{ ...RESULT, color: "var(--danger)" }}>{text}</div>
    );
  };

  const top = (
    <>
      {problem !== "" && <Alert kind="error">{problem}</Alert>}
      {node && (offered.size > 0 || isSet(config.errorDir)) && (
        <div style={ROW}>
          {offered.size > 0 && (
            <button
              type="button"
              class="btn btn-primary"
              disabled={busy}
              onClick={() => void resendEntries([...offered].reverse())}
            >
              {busy ? <Spinner /> : null}
              Alle fehlgeschlagenen erneut senden
            </button>
          )}
          {isSet(config.errorDir) && (
            <button type="button" class="btn btn-secondary" disabled={busy} onClick={() => void searchErrorFolder()}>
              Fehler-Verzeichnis durchsuchen
            </button>
          )}
        </div>
      )}
      {found !== null && (
        <div class="card" data-error-folder>
          {found.length === 0 ? (
            <p class="muted" style={{ margin: 0 }}>
              {NOTHING_IN_ERROR_FOLDER}
            </p>
          ) : (
            <>
              <h2>{errorFolderHeading(found.length)}</h2>
              <div class="file-list" style={{ marginBottom: "12px" }}>
                {found.map((item) => (
                  <div key={item.path} class="file-item">
                    <span title={item.path} style={{ flex: 1, minWidth: 0, overflowWrap: "anywhere" }}>
                      {baseName(item.path)}
                      <span class="muted">{item.kind === "zip" ? " · ZIP-Container" : " · DICOM-Datei"}</span>
                      {outcomeLine(item.path)}
                    </span>
                    <button
                      type="button"
                      class="btn btn-secondary"
                      disabled={busy}
                      aria-label={`Erneut senden: ${baseName(item.path)}`}
                      onClick={() => void resendFound([item])}
                    >
                      Erneut senden
                    </button>
                  </div>
                ))}
              </div>
              <button type="button" class="btn btn-primary" disabled={busy} onClick={() => void resendFound(found)}>
                Alle erneut senden
              </button>
            </>
          )}
        </div>
      )}
    </>
  );

  const [loading, setLoading] = useState(false);
  const loadOlder = async () => {
    setLoading(true);
    try {
      await older?.load();
    } finally {
      setLoading(false);
    }
  };

  return (
    <>
      <SendLogView
        log={log}
        top={top}
        actions={(entry) => (
          <>
            {newest.has(entry) && outcomeLine(keyOf(entry))}
            {node && offered.has(entry) && (
              <div style={{ marginTop: "8px" }}>
                <button
                  type="button"
                  class="btn btn-secondary"
                  disabled={busy}
                  aria-label={`Erneut senden: ${entry.study ?? entry.target}, ${entry.timestamp}`}
                  onClick={() => void resendEntries([entry])}
                >
                  Erneut senden
                </button>
              </div>
            )}
            {node && missing.has(entry) && (
              <div style={{ marginTop: "8px" }}>
                <button
                  type="button"
                  class="btn btn-secondary"
                  disabled={busy}
                  aria-label={`${RESEND_MISSING}: ${entry.study ?? entry.target}, ${entry.timestamp}`}
                  onClick={() => void resendMissingOf(entry)}
                >
                  {RESEND_MISSING}
                </button>
              </div>
            )}
          </>
        )}
      />
      {older?.more && (
        <button type="button" class="btn btn-secondary" disabled={loading} onClick={() => void loadOlder()}>
          {loading ? <Spinner /> : null}
          {OLDER_ENTRIES}
        </button>
      )}
    </>
  );
}
