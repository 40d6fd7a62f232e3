import type { ComponentChildren } from "preact";
import { openReport } from "../report/openReport";
import { sentAsLine } from "../sendLog";
import type { SendLogEntry } from "../types";

export const EMPTY_LOG_TEXT =
  'Noch keine DICOM-Sendeprozesse. Starte einen Import mit dem Modus "Nur DICOM-Versand" oder "Portal + DICOM-Versand".';

interface LogExtras {
  // Shown above the entries, also when there are none.
  top?: ComponentChildren;
  // Shown at the foot of an entry's card.
  actions?: (entry: SendLogEntry) => ComponentChildren;
}

function LogEntryCard({ entry, actions }: { entry: SendLogEntry; actions?: LogExtras["actions"] }) {
  return (
    <div class="card" style={{ marginBottom: "12px" }}>
      <div style={{ display: "flex", justifyContent: "space-between", alignItems: "baseline" }}>
        <span style={{ fontWeight: 600, fontSize: "13px" }}>{entry.target}</span>
        <span class="muted">{entry.timestamp}</span>
      </div>
      {entry.study !== undefined && <div class="muted">{`Studie: ${entry.study}`}</div>}
      {sentAsLine(entry) !== null && <div class="muted">{sentAsLine(entry)}</div>}
      {entry.pacsCheck !== undefined ? (
        <div data-pacs-check style={{ fontSize: "12px", marginTop: "6px" }}>
          {entry.pacsCheck}
        </div>
      ) : (
        <div style={{ fontSize: "12px", marginTop: "6px", display: "flex", gap: "6px" }}>
          <span class="chip chip-ok">{entry.sent} gesendet</span>
          {entry.failed > 0 && <span class="chip chip-fail">{entry.failed} fehlgeschlagen</span>}
        </div>
      )}
      {entry.errors.length > 0 && (
        <div style={{ fontSize: "11px", color: "var(--danger)", marginTop: "6px" }}>
          {entry.errors.map((line, index) => (
            <div key={index}>{line}</div>
          ))}
        </div>
      )}
      {entry.filedAs && (
        <div class="muted" style={{ fontSize: "11px", marginTop: "6px", overflowWrap: "anywhere" }}>
          {`Abgelegt unter ${entry.filedAs}`}
        </div>
      )}
      {actions?.(entry)}
      {typeof entry.runId === "number" && <ReportButton runId={entry.runId} />}
    </div>
  );
}

export function ReportButton({ runId }: { runId: number }) {
  return (
    <button type="button" class="btn btn-secondary" style={{ marginTop: "8px" }} onClick={() => openReport(runId)}>
      Importprotokoll
    </button>
  );
}

// The results of DICOM sending, newest first.
export function SendLogView({ log, top, actions }: { log: SendLogEntry[] } & LogExtras) {
  if (log.length === 0) {
    return (
      <>
        {top}
        <div class="card">
          <p style={{ color: "var(--muted)", fontSize: "13px", margin: 0 }}>{EMPTY_LOG_TEXT}</p>
        </div>
      </>
    );
  }
  return (
    <div>
      {top}
      {[...log].reverse().map((entry, index) => (
        <LogEntryCard key={log.length - index} entry={entry} actions={actions} />
      ))}
    </div>
  );
}
