import { ReportButton } from "./SendLogView";
import { useEffect, useRef, useState } from "preact/hooks";
import { Alert, Field, Spinner, WorkButton, useAnnounce } from "../components";
import { failureText } from "../failureText";
import { CancelButton } from "../progress/CancelButton";
import { ProgressBar } from "../progress/ProgressBar";
import { useImportRun } from "../progress/useImportRun";
import { useJobProgress } from "../progress/useJobProgress";
import type { ImportViewProps } from "../types";
import { activitiesFor, anyActivity, missingSettingsText, modeLabel, modeOf, portalConfigured } from "./importModes";
import { listStudies, openLink, statusOf, tokenForAnswers, tokenWithoutQuestions } from "./dlx/dlxExchange";
import { runDlxImport } from "./dlx/dlxImport";
import { DlxPatients, useDlxReconcile } from "./reconcile/DlxPatients";
import { HeldStudies } from "./reconcile/HeldStudies";
import { startDlxRun } from "../journal/newRuns";
import type { NodeWait } from "../journal/nodeWait";
import { endRun } from "../journal/session";
import { WaitingLine } from "../journal/WaitingLine";
import { ResumeCard } from "./resume/ResumeCard";
import {
  answerInput,
  asText,
  isImportable,
  pageLanguage,
  patientName,
  questionLabel,
  studyDetails,
  studyId,
  studyLabel,
  type DlxQuestion,
  type StudyItem,
} from "./dlx/dlxRules";

type Step = "URL" | "TFA" | "SELECT" | "IMPORTING" | "DONE";

interface WizardState {
  step: Step;
  link: string;
  base: string;
  linkToken: string;
  questions: DlxQuestion[];
  answers: string[];
  accessToken: string;
  studies: StudyItem[];
  selection: string[];
  handled: number;
  total: number;
  errorText: string;
  errorLines: string[];
  portalJobStarted: boolean;
  succeeded: number;
  // The user stopped the import before its last study.
  cancelled: boolean;
  // The journal's run of the import that ended, for its report.
  runId?: number | null;
}

const INITIAL: WizardState = {
  step: "URL",
  link: "",
  base: "",
  linkToken: "",
  questions: [],
  answers: [],
  accessToken: "",
  studies: [],
  selection: [],
  handled: 0,
  total: 0,
  errorText: "",
  errorLines: [],
  portalJobStarted: false,
  succeeded: 0,
  cancelled: false,
};

const BUTTON_ROW = { display: "flex", gap: "8px" };
const NO_ENDPOINT = "Kein DLX-Endpunkt gefunden. Der Server hat nicht auf einen DLX-Token-Endpunkt weitergeleitet.";
const LINK_EXPIRED =
  "Die Angaben sind korrekt, aber der Zugangslink ist abgelaufen. Bitte wenden Sie sich an die einsendende Einrichtung.";
const AUTH_FAILED = "Authentifizierung fehlgeschlagen. Bitte prüfen Sie Ihre Angaben.";
const NO_BACKEND =
  "⚠ Kein Backend konfiguriert — DLX-Download möglich, Upload ins Portal erfordert Backend-Einstellungen.";
const PORTAL_JOB_STARTED =
  "✔ Import ins Portal gestartet — das Portal lädt die Studien selbst herunter. " +
  "Den Fortschritt sehen Sie im Portal unter „Upload“.";
const LIST_FAILED = "Anmeldung erfolgreich, aber die Liste der verfügbaren Daten konnte nicht abgerufen werden: ";

// The summary of an import the user stopped: what was handled, and that the rest was not.
export function dlxCancelledText(handled: number, total: number): string {
  return `Abgebrochen nach ${handled} von ${total} Studie(n) — die übrigen wurden nicht heruntergeladen oder gesendet.`;
}

function importableIds(studies: StudyItem[]): string[] {
  return studies.filter(isImportable).map(studyId);
}

export function DlxImportView({ config, onLog }: ImportViewProps) {
  const [state, setState] = useState<WizardState>(INITIAL);
  const [busy, setBusy] = useState(false);
  const [nodeWait, setNodeWait] = useState<NodeWait | null>(null);
  const mounted = useRef(true);
  useEffect(
    () => () => {
      mounted.current = false;
    },
    [],
  );

  // Work that outlives the view (an import keeps running when the tab is left)
  // must not touch the state of a view that is gone.
  const update = (change: Partial<WizardState> | ((previous: WizardState) => Partial<WizardState>)) => {
    if (!mounted.current) return;
    setState((previous) => ({ ...previous, ...(typeof change === "function" ? change(previous) : change) }));
  };
  const setBusyIfMounted = (value: boolean) => {
    if (mounted.current) setBusy(value);
  };

  // The running import, which "Abbrechen" (or closing the window) stops.
  const importRun = useImportRun("dlx");
  const progress = useJobProgress(importRun.owns, `${state.step}-${state.handled}`);

  // A reset starts a new round; answers to requests of an earlier round are dropped,
  // so "Zurück" during a request cannot be overtaken by that request's result.
  const round = useRef(0);
  const reset = () => {
    round.current++;
    setState(INITIAL);
  };
  // The state changes of one round of requests, and whether the user has gone
  // back since it started (then its remaining requests are not made).
  const startRound = () => {
    const started = round.current;
    const stale = () => round.current !== started;
    return {
      stale,
      update: (change: Partial<WizardState>) => {
        if (!stale()) update(change);
      },
    };
  };

  const connect = async (event: Event) => {
    event.preventDefault();
    if (busy) return;
    const { stale, update } = startRound();
    update({ errorText: "" });
    setBusy(true);
    const link = state.link.trim();
    try {
      const resolved = await openLink(link);
      if (!resolved) {
        update({ errorText: NO_ENDPOINT });
        return;
      }
      if (stale()) return;
      update({ base: resolved.base, linkToken: resolved.token });
      if (resolved.questions.length > 0) {
        update({ questions: resolved.questions, answers: resolved.questions.map(() => ""), step: "TFA" });
        return;
      }
      const accessToken = await tokenWithoutQuestions(resolved.base, resolved.token);
      if (stale()) return;
      update({ accessToken });
      const studies = await listStudies(resolved.base, accessToken);
      update({ studies, selection: importableIds(studies), step: "SELECT" });
    } catch (error) {
      update({ errorText: `Server nicht erreichbar: ${failureText(error)}` });
    } finally {
      setBusyIfMounted(false);
    }
  };

  const verify = async (event: Event) => {
    event.preventDefault();
    if (busy) return;
    const { stale, update } = startRound();
    update({ errorText: "" });
    setBusy(true);
    try {
      let accessToken: string;
      try {
        accessToken = await tokenForAnswers(state.base, state.linkToken, state.questions, state.answers);
      } catch (error) {
        update({ errorText: statusOf(error) === 403 ? LINK_EXPIRED : AUTH_FAILED });
        return;
      }
      if (stale()) return;
      update({ accessToken });
      try {
        const studies = await listStudies(state.base, accessToken);
        update({ studies, selection: importableIds(studies), step: "SELECT" });
      } catch (error) {
        update({ errorText: LIST_FAILED + failureText(error) });
      }
    } finally {
      setBusyIfMounted(false);
    }
  };

  const toggle = (id: string) => {
    update((previous) => ({
      selection: previous.selection.includes(id)
        ? previous.selection.filter((selected) => selected !== id)
        : [...previous.selection, id],
    }));
  };

  const reconcile = useDlxReconcile(config, state.studies, state.selection);

  const startImport = async () => {
    if (reconcile.blocked !== null || (reconcile.asks && !(await reconcile.check()))) return;
    const activities = activitiesFor(config);
    if (!anyActivity(activities)) {
      update({ errorText: missingSettingsText(modeOf(config)) });
      return;
    }
    const selected = state.selection
      .map((id) => state.studies.find((study) => studyId(study) === id))
      .filter((study): study is StudyItem => study !== undefined);
    update({
      errorText: "",
      errorLines: [],
      portalJobStarted: false,
      succeeded: 0,
      cancelled: false,
      handled: 0,
      total: selected.length,
      step: "IMPORTING",
    });
    setBusy(true);
    try {
      await importRun.runImport(async (current) => {
        const journaled = await startDlxRun(
          config,
          activities,
          state.base,
          state.accessToken,
          selected,
          reconcile.byStudy,
        );
        const outcome = await runDlxImport(
          {
            config,
            base: state.base,
            accessToken: state.accessToken,
            studies: selected,
            onLog,
            onProgress: (handled) => update({ handled }),
            run: current,
            patients: reconcile.byStudy,
            trackers: journaled?.trackers,
            onNodeWait: (wait) => {
              if (mounted.current) setNodeWait(wait);
            },
          },
          activities,
        );
        current.finish(outcome.cancelled);
        if (journaled) await endRun(journaled.runId, outcome.cancelled);
        update({
          errorLines: outcome.errorLines,
          portalJobStarted: outcome.portalJobStarted,
          succeeded: outcome.succeeded,
          handled: outcome.handled,
          cancelled: outcome.cancelled,
          runId: journaled?.runId ?? null,
          step: "DONE",
        });
      });
    } finally {
      setBusyIfMounted(false);
    }
  };

  // A new step replaces the card that held the focus; the focus goes to the new
  // step's first field or heading, not back to the page. The first step as the tab
  // opens keeps the focus on the tab. The step marks its element with data-step-focus.
  const view = useRef<HTMLDivElement>(null);
  const shownStep = useRef(state.step);
  useEffect(() => {
    if (shownStep.current === state.step) return;
    shownStep.current = state.step;
    view.current?.querySelector<HTMLElement>("[data-step-focus]")?.focus();
  }, [state.step]);

  const importingLine = `Importiere … ${state.handled}/${state.total}`;
  useAnnounce(state.step === "IMPORTING" ? importingLine : null, "progress");

  const language = pageLanguage();

  return (
    <div ref={view}>
      {!portalConfigured(config) && <Alert kind="info">{NO_BACKEND}</Alert>}
      {state.errorText !== "" && <Alert kind="error">{state.errorText}</Alert>}
      <ResumeCard config={config} onLog={onLog} />

      {state.step === "URL" && (
        <div class="card" aria-busy={busy}>
          <h2>DLX-Link eingeben</h2>
          <form onSubmit={connect}>
            <Field label="DLX-URL">
              <input
                data-step-focus
                type="url"
                required
                value={state.link}
                placeholder="https://dlx.klinik-beispiel.de/dlx/v1/token/ABCDE"
                onInput={(e) => update({ link: e.currentTarget.value })}
              />
              <p class="muted" style={{ marginTop: "6px" }}>
                Den Link erhalten Sie von der einsendenden Einrichtung.
              </p>
            </Field>
            <WorkButton type="submit" working={busy} icon="🔗" label=" Verbinden" />
          </form>
        </div>
      )}

      {state.step === "TFA" && (
        <div class="card" aria-busy={busy}>
          <h2>Sicherheitsfragen</h2>
          <form onSubmit={verify}>
            {state.questions.map((question, index) => (
              <Field key={index} label={questionLabel(question, language)}>
                <input
                  data-step-focus={index === 0 ? true : undefined}
                  type={answerInput(question)}
                  required
                  value={state.answers[index] ?? ""}
                  onInput={(e) => {
                    const value = e.currentTarget.value;
                    update((previous) => ({
                      answers: previous.answers.map((answer, i) => (i === index ? value : answer)),
                    }));
                  }}
                />
              </Field>
            ))}
            <div style={BUTTON_ROW}>
              <button type="button" class="btn btn-secondary" onClick={reset}>
                Zurück
              </button>
              <WorkButton type="submit" working={busy} icon="✔" label=" Verifizieren" />
            </div>
          </form>
        </div>
      )}

      {state.step === "SELECT" && (
        <div class="card">
          <h2 data-step-focus tabIndex={-1}>
            Studien auswählen
          </h2>
          <p class="muted">{state.studies.length} Studie(n) verfügbar</p>
          {state.studies.length === 0 ? (
            <p class="muted">Keine Studien vorhanden</p>
          ) : (
            <div class="file-list">
              {state.studies.map((study, index) => {
                const id = studyId(study);
                const importable = isImportable(study);
                return (
                  <div key={index} class="study-row">
                    <input
                      type="checkbox"
                      aria-label={studyLabel(study)}
                      checked={state.selection.includes(id)}
                      disabled={!importable}
                      onChange={() => toggle(id)}
                    />
                    <div style={{ minWidth: 0 }}>
                      <div style={{ fontWeight: 500, fontSize: "13px" }}>{patientName(study) || "—"}</div>
                      <div class="muted">{studyDetails(study)}</div>
                      {!importable && (
                        <div class="muted">
                          {"Nicht importierbar ("}
                          {asText(study.mimeType)}
                          {") – nur DICOM-Daten können importiert werden."}
                        </div>
                      )}
                    </div>
                  </div>
                );
              })}
            </div>
          )}
          {reconcile.list && <DlxPatients {...reconcile.list} />}
          <HeldStudies {...reconcile.notes} />
          <p class="muted" style={{ marginTop: "12px" }}>
            {`Modus: ${modeLabel(config)}`}
          </p>
          <div style={BUTTON_ROW}>
            <button type="button" class="btn btn-secondary" onClick={reset}>
              Zurück
            </button>
            <WorkButton
              working={busy || reconcile.checking}
              disabled={state.selection.length === 0 || reconcile.blocked !== null}
              icon={reconcile.blocked === null ? "⬇" : "🔒"}
              label={
                reconcile.blocked === null
                  ? ` ${state.selection.length} Studie(n) importieren`
                  : ` ${reconcile.blocked}`
              }
              onClick={startImport}
            />
          </div>
        </div>
      )}

      {state.step === "IMPORTING" && (
        <div class="card" style={{ textAlign: "center" }} aria-busy="true">
          <Spinner />
          <span data-step-focus tabIndex={-1} style={{ marginLeft: "8px" }}>
            {importingLine}
          </span>
          {progress && <ProgressBar progress={progress} label="Fortschritt der Studie" />}
          {nodeWait && <WaitingLine wait={nodeWait} />}
          <CancelButton stopping={importRun.stopping} onCancel={importRun.cancel} />
        </div>
      )}

      {state.step === "DONE" && (
        <div data-step-focus tabIndex={-1} class="card" style={{ textAlign: "center" }}>
          {state.portalJobStarted && <Alert kind="success">{PORTAL_JOB_STARTED}</Alert>}
          {state.succeeded > 0 && (
            <Alert kind="success">
              {`✔ ${state.succeeded} von ${state.total} Studie(n) heruntergeladen bzw. gesendet.`}
            </Alert>
          )}
          {state.cancelled && <Alert kind="info">{dlxCancelledText(state.handled, state.total)}</Alert>}
          {state.errorLines.length > 0 && (
            <Alert kind="error">
              {state.errorLines.map((line, index) => (
                <div key={index}>{line}</div>
              ))}
            </Alert>
          )}
          <button type="button" class="btn btn-primary" onClick={reset}>
            Weiteren Import starten
          </button>
          {typeof state.runId === "number" && <ReportButton runId={state.runId} />}
        </div>
      )}
    </div>
  );
}
