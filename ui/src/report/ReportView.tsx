// "Importprotokoll": one run's report, for the screen and laid out for A4 in print.
import { useEffect, useState } from "preact/hooks";
import { invoke, printPage, savePdf } from "../bridge";
import { Alert } from "../components/Alert";
import { Spinner } from "../components/Spinner";
import { failureText } from "../failureText";
import { reportFileName, reportModel, type JournalReport, type ReportModel, type ReportStudy } from "./reportModel";

// In place while the report is open: the tabs stay in the page, hidden, and keep their state.
export const REPORT_STYLE = `
.header, .main:not(.report-screen) { display: none !important; }
.report { background: var(--card); }
.report h2 { margin-top: 18px; }
.report table { width: 100%; border-collapse: collapse; font-size: 12px; }
.report th { text-align: left; font-weight: 500; color: var(--muted); width: 34%; padding: 2px 8px 2px 0; vertical-align: top; }
.report td { padding: 2px 0; vertical-align: top; overflow-wrap: anywhere; }
.report-study { border-top: 1px solid var(--border); padding-top: 8px; margin-top: 8px; break-inside: avoid; }
.report-failure { font-size: 11px; color: var(--danger); overflow-wrap: anywhere; }
@page { size: A4; margin: 15mm; }
@media print {
  body { background: #fff; }
  .report-actions { display: none !important; }
  .report-screen { max-width: none; padding: 0; }
  .report { border: none; box-shadow: none; padding: 0; }
}
`;

function Rows({ rows }: { rows: [string, string][] }) {
  return (
    <table>
      <tbody>
        {rows.map(([name, value]) => (
          <tr key={name}>
            <th scope="row">{name}</th>
            <td>{value || "—"}</td>
          </tr>
        ))}
      </tbody>
    </table>
  );
}

function StudyBlock({ study }: { study: ReportStudy }) {
  const { delivered } = study;
  const rows: [string, string][] = [
    ["Patient (geliefert)", delivered.name],
    ["Patienten-ID", delivered.id],
    ["Aussteller der ID", delivered.issuer],
    ["Geburtsdatum", delivered.birthDate],
  ];
  if (study.sentAs) rows.push(["Gesendet als", study.sentAs.replace(/^Gesendet als /, "")]);
  rows.push(
    ["Studiendatum", study.date],
    ["Beschreibung", study.description],
    ["Modalitäten", study.modalities],
    ["Dateien", String(study.files)],
    ["Gesendet", String(study.sent)],
    ["Fehlgeschlagen", String(study.failed)],
    ["Abgelegt", study.filed.join("; ")],
    ["Ergebnis", study.outcome],
  );
  if (study.confirmation) rows.push(["PACS-Bestätigung", study.confirmation]);
  return (
    <div class="report-study">
      <div style={{ fontWeight: 600, fontSize: "13px", marginBottom: "4px" }}>{study.label || "Studie"}</div>
      <Rows rows={rows} />
    </div>
  );
}

export function ReportBody({ model, runId }: { model: ReportModel; runId: number }) {
  return (
    <div class="card report">
      <h2>{`Importprotokoll – Import ${runId} (${model.kind})`}</h2>
      <Rows
        rows={[
          ["Beginn", model.started],
          ["Ende", model.ended],
          ["Benutzer", model.user],
          ["Computer", model.host],
          ["Programmversion", `Tarvolin Dederu ${model.version}`],
        ]}
      />
      <h2>Quelle</h2>
      <Rows rows={model.source.map((line) => splitLine(line))} />
      <h2>Ziel</h2>
      <Rows rows={model.destination.map((line) => splitLine(line))} />
      <h2>{`Studien (${model.studies.length})`}</h2>
      {model.studies.map((study, index) => (
        <StudyBlock key={index} study={study} />
      ))}
      <h2>{`Fehler (${model.failures.length})`}</h2>
      {model.failures.length === 0 && <p class="muted">Keine Fehler.</p>}
      {model.failures.map((failure, index) => (
        <div key={index} class="report-failure">
          {failure.at ? `${failure.at}: ${failure.line}` : failure.line}
        </div>
      ))}
    </div>
  );
}

function splitLine(line: string): [string, string] {
  const at = line.indexOf(": ");
  return at < 0 ? [line, ""] : [line.slice(0, at), line.slice(at + 2)];
}

export function ReportView({ runId, onClose }: { runId: number; onClose: () => void }) {
  const [model, setModel] = useState<ReportModel | null>(null);
  const [error, setError] = useState("");
  const [saved, setSaved] = useState("");

  useEffect(() => {
    invoke<JournalReport>("journal_report", { runId }).then(
      (report) => setModel(reportModel(report)),
      (failure) => setError(`Importprotokoll nicht lesbar: ${failureText(failure)}`),
    );
  }, [runId]);

  const print = () => {
    setSaved("");
    printPage().catch((failure) => setError(`Drucken fehlgeschlagen: ${failureText(failure)}`));
  };
  const savePdfFile = () => {
    setSaved("");
    savePdf(reportFileName(runId)).then(
      (path) => {
        if (path) setSaved(`Gespeichert unter ${path}`);
      },
      (failure) => setError(`PDF nicht gespeichert: ${failureText(failure)}`),
    );
  };

  return (
    <div class="main report-screen">
      <style>{REPORT_STYLE}</style>
      <div class="report-actions" style={{ display: "flex", gap: "8px", marginBottom: "14px" }}>
        <button type="button" class="btn btn-secondary" onClick={onClose}>
          Zurück
        </button>
        <button type="button" class="btn btn-primary" disabled={model === null} onClick={print}>
          Drucken
        </button>
        <button type="button" class="btn btn-secondary" disabled={model === null} onClick={savePdfFile}>
          Als PDF speichern
        </button>
      </div>
      <div class="report-actions">
        {error !== "" && <Alert kind="error">{error}</Alert>}
        {saved !== "" && <Alert kind="success">{saved}</Alert>}
      </div>
      {model === null && error === "" && <Spinner />}
      {model !== null && <ReportBody model={model} runId={runId} />}
    </div>
  );
}
