import { useEffect, useState } from "preact/hooks";
import { importsRunningNow, onImportsRunning } from "../../bridge";
import { Alert, Spinner, useAnnounce } from "../../components";
import { failureText } from "../../failureText";
import { CancelButton } from "../../progress/CancelButton";
import { ProgressBar } from "../../progress/ProgressBar";
import { useImportRun } from "../../progress/useImportRun";
import { useJobProgress } from "../../progress/useJobProgress";
import type { ImportViewProps } from "../../types";
import type { JournalRun } from "../../journal/journalApi";
import type { NodeWait } from "../../journal/nodeWait";
import { runOrigin } from "../../journal/fileCheck";
import { discardRun, resumeRun, type ResumeOutcome } from "../../journal/resumeRun";
import { resumeText } from "../../journal/runState";
import {
  currentUnfinished,
  endRun,
  journalStatus,
  onJournalStatus,
  onUnfinished,
  setUnfinished,
  type JournalStatus,
} from "../../journal/session";
import { WaitingLine } from "../../journal/WaitingLine";

const BUTTON_ROW = { display: "flex", gap: "8px" };
export const DISCARDED_TEXT = "Unterbrochener Import verworfen — nicht Gesendetes liegt im Fehler-Verzeichnis.";
export const DISCARDED_IN_PLACE_TEXT = "Unterbrochener Import verworfen — nicht Gesendetes bleibt, wo es ist.";

// Imports without a journal still run, but nothing of them survives a crash.
export function unprotectedText(reason: string): string {
  return `Importe laufen ohne Absturzschutz: ${reason} – ein abgebrochener Import lässt sich nicht fortsetzen, und das Sendeprotokoll gilt nur für dieses Fenster.`;
}

export function elsewhereText(count: number): string {
  return count === 1
    ? "Ein Import läuft in einem anderen Fenster – er wird dort fortgesetzt oder verworfen."
    : `${count} Importe laufen in anderen Fenstern – sie werden dort fortgesetzt oder verworfen.`;
}

// The journal's refusals of a claim: the run is another window's, or has ended.
const NOT_OURS = ["Dieser Import läuft in einem anderen Fenster.", "Dieser Import ist schon abgeschlossen."];

export const OTHER_IMPORT_RUNS = "Erst wenn der laufende Import dieses Fensters beendet ist";

// What the journal said when it opened, where imports start: whether they are protected
// against a crash (a journal set aside and replaced is named above the tabs), and
// whether another window holds a run.
function JournalNotes({ status }: { status: JournalStatus }) {
  return (
    <>
      {status.unusable !== null && (
        <div data-journal-unusable>
          <Alert kind="error">{unprotectedText(status.unusable)}</Alert>
        </div>
      )}
      {status.runningElsewhere > 0 && (
        <div data-running-elsewhere>
          <Alert kind="info">{elsewhereText(status.runningElsewhere)}</Alert>
        </div>
      )}
    </>
  );
}

// The summary lines of a run that went on: what it handled and what failed.
export function resumeSummary(ended: Exclude<ResumeOutcome, { kind: "refused" }>): {
  kind: "success" | "error";
  text: string;
  lines: string[];
} {
  if (ended.kind === "dlx") {
    const { succeeded, errorLines } = ended.outcome;
    return {
      kind: errorLines.length === 0 ? "success" : "error",
      text: `✔ ${succeeded} von ${ended.total} Studie(n) heruntergeladen bzw. gesendet.`,
      lines: errorLines,
    };
  }
  const ok = ended.results.filter((result) => result.ok).length;
  return {
    kind: ok === ended.results.length ? "success" : "error",
    text: `${ok}/${ended.results.length} erfolgreich hochgeladen`,
    lines: ended.results
      .filter((result) => !result.ok)
      .map((result) => `${result.name}: ${(result.problems ?? []).join("; ")}`),
  };
}

// Offers the unfinished run of an earlier start (or of a stopped import): go on with
// it, or end it. Shown on both import tabs; the run goes on in the background when the
// tab is left, as any import does.
export function ResumeCard({ config, onLog }: ImportViewProps) {
  const [offered, setOffered] = useState<JournalRun | null>(currentUnfinished());
  // The journal may have answered between the first render and this effect, which runs
  // only after the next frame: what it said then is read here, not lost.
  useEffect(() => {
    setOffered(currentUnfinished());
    return onUnfinished(setOffered);
  }, []);
  const [status, setStatus] = useState<JournalStatus>(journalStatus());
  useEffect(() => {
    setStatus(journalStatus());
    return onJournalStatus(setStatus);
  }, []);
  // Another import of this window: a resume beside it would send alongside it.
  const [importing, setImporting] = useState(importsRunningNow());
  useEffect(() => {
    setImporting(importsRunningNow());
    return onImportsRunning(setImporting);
  }, []);
  const [busy, setBusy] = useState(false);
  const [resuming, setResuming] = useState(false);
  const [counts, setCounts] = useState({ handled: 0, total: 0 });
  const [wait, setWait] = useState<NodeWait | null>(null);
  const [ended, setEnded] = useState<Exclude<ResumeOutcome, { kind: "refused" }> | null>(null);
  const [message, setMessage] = useState<{ kind: "info" | "error"; text: string } | null>(null);
  const importRun = useImportRun("resume");
  const progress = useJobProgress(importRun.owns, counts.handled);

  const goOn = async (run: JournalRun) => {
    setUnfinished(null);
    setResuming(true);
    setEnded(null);
    setMessage(null);
    setCounts({ handled: 0, total: 0 });
    try {
      await importRun.runImport(async (current) => {
        const outcome = await resumeRun(config, run, {
          run: current,
          onLog,
          onProgress: (handled, total) => setCounts({ handled, total }),
          onNodeWait: setWait,
        });
        if (outcome.kind === "refused") {
          // Nothing was done: the run is offered again as it was.
          current.finish(true);
          setMessage({ kind: "error", text: outcome.text });
          setUnfinished(run);
          return;
        }
        const stopped = outcome.kind === "dlx" ? outcome.outcome.cancelled : outcome.cancelled;
        current.finish(stopped);
        setEnded(outcome);
        await endRun(run.runId, stopped);
      });
    } catch (error) {
      setMessage({ kind: "error", text: failureText(error) });
    } finally {
      setWait(null);
      setResuming(false);
    }
  };

  const discard = async (run: JournalRun) => {
    setBusy(true);
    try {
      await discardRun(config, run, onLog);
      setUnfinished(null);
      setMessage({ kind: "info", text: config.errorDir ? DISCARDED_TEXT : DISCARDED_IN_PLACE_TEXT });
    } catch (error) {
      const text = failureText(error);
      // Another window took the run meanwhile, or ended it: it is no longer this one's to offer.
      if (NOT_OURS.includes(text)) setUnfinished(null);
      setMessage({ kind: "error", text });
    } finally {
      setBusy(false);
    }
  };

  const importingLine = `Importiere … ${counts.handled}/${counts.total}`;
  useAnnounce(resuming ? importingLine : null, "progress");

  if (resuming) {
    return (
      <div class="card" style={{ textAlign: "center" }} aria-busy="true" data-resume-card>
        <Spinner />
        <span style={{ marginLeft: "8px" }}>{importingLine}</span>
        {progress && <ProgressBar progress={progress} label="Fortschritt des Imports" />}
        {wait && <WaitingLine wait={wait} />}
        <CancelButton stopping={importRun.stopping} onCancel={importRun.cancel} />
      </div>
    );
  }
  const summary = ended ? resumeSummary(ended) : null;
  const origin = offered ? runOrigin(offered) : null;
  return (
    <>
      <JournalNotes status={status} />
      {message && <Alert kind={message.kind}>{message.text}</Alert>}
      {summary && offered === null && (
        <div class="card" data-resume-card>
          <Alert kind={summary.kind}>{summary.text}</Alert>
          {summary.lines.length > 0 && (
            <Alert kind="error">
              {summary.lines.map((line, index) => (
                <div key={index}>{line}</div>
              ))}
            </Alert>
          )}
        </div>
      )}
      {offered && (
        <div class="card" data-resume-card>
          <p style={{ fontSize: "13px", marginBottom: origin ? "4px" : undefined }}>{resumeText(offered)}</p>
          {origin && (
            <div
              class="muted"
              style={{ fontSize: "12px", marginBottom: "12px", overflowWrap: "anywhere" }}
              data-resume-origin
            >
              {origin}
            </div>
          )}
          <div style={BUTTON_ROW}>
            <button
              type="button"
              class="btn btn-primary"
              disabled={busy || importing > 0}
              title={importing > 0 ? OTHER_IMPORT_RUNS : undefined}
              onClick={() => void goOn(offered)}
            >
              Fortsetzen
            </button>
            <button type="button" class="btn btn-secondary" disabled={busy} onClick={() => void discard(offered)}>
              {busy ? <Spinner /> : null}
              Verwerfen
            </button>
          </div>
        </div>
      )}
    </>
  );
}
