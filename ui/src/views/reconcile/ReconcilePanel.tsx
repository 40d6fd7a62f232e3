import { useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";
import { cancelJob, invoke, newJobId } from "../../bridge";
import { Alert, Field, Spinner } from "../../components";
import { failureText } from "../../failureText";
import { formatDicomDate } from "../../format";
import type { DesktopConfig } from "../../types";
import { displayName } from "../media/studies";
import { findPatientsRequest, firstSearches, searchFor, type PatientSearch } from "./pacsQueries";
import { newPatientForm, reconciliationFromForm, type NewPatientForm } from "./newPatient";
import {
  leftOutText,
  pacsPatientDetails,
  reconciliationFromPacs,
  type MediumPatient,
  type PacsPatient,
  type PacsPatients,
  type Reconciliation,
} from "./reconcile";

interface Props {
  config: DesktopConfig;
  medium: MediumPatient;
  onChoose: (reconciliation: Reconciliation) => void;
  onClose: () => void;
}

const PANEL = {
  border: "1px solid var(--border)",
  borderRadius: "var(--radius)",
  padding: "10px 12px",
  margin: "4px 0 8px",
  background: "var(--bg)",
};
const ROW = { display: "flex", gap: "8px", alignItems: "flex-end", flexWrap: "wrap" as const };
const MATCH = { display: "flex", gap: "10px", alignItems: "center", padding: "6px 0", fontSize: "13px" };
const REFUSED = { color: "var(--danger)", fontSize: "12px" };
const SEX_OPTIONS = [
  ["", "—"],
  ["M", "männlich (M)"],
  ["F", "weiblich (F)"],
  ["O", "anderes (O)"],
];

type SearchState =
  | { kind: "idle" }
  | { kind: "running" }
  | { kind: "stopped" }
  | { kind: "failed"; text: string }
  | { kind: "done"; answer: PacsPatients };

const nameOf = (name: string) => displayName(name) || "Ohne Namen";

export function mediumText(medium: MediumPatient): string {
  return [
    nameOf(medium.name),
    medium.id === "" ? "ohne ID" : `ID ${medium.id}`,
    medium.birthDate === "" ? "" : `geb. ${formatDicomDate(medium.birthDate)}`,
    medium.sex === "" ? "" : `Geschlecht ${medium.sex}`,
  ]
    .filter((part) => part !== "")
    .join(" · ");
}

function MatchRow({ patient, onTake }: { patient: PacsPatient; onTake: () => void }) {
  const name = nameOf(patient.patientName);
  // A match the send would refuse is shown with the send's reason, never offered.
  const refusal = patient.refusal ?? null;
  return (
    <div class="pacs-match" style={MATCH}>
      <div style={{ flex: 1, minWidth: 0 }}>
        <div style={{ fontWeight: 500 }}>{name}</div>
        <div class="muted">{pacsPatientDetails(patient).join(" · ")}</div>
        {refusal !== null && (
          <div class="match-refused" style={REFUSED}>
            {refusal}
          </div>
        )}
      </div>
      {refusal === null && (
        <button
          type="button"
          class="btn btn-secondary"
          aria-label={`${name}, ${patient.patientId} übernehmen`}
          disabled={patient.patientId.trim() === ""}
          onClick={onTake}
        >
          Übernehmen
        </button>
      )}
    </div>
  );
}

function NewPatient({ medium, onChoose }: { medium: MediumPatient; onChoose: Props["onChoose"] }) {
  const [form, setForm] = useState<NewPatientForm>(() => newPatientForm(medium));
  const [problem, setProblem] = useState("");
  const set = (key: keyof NewPatientForm) => (value: string) => setForm((previous) => ({ ...previous, [key]: value }));
  const take = (event: Event) => {
    event.preventDefault();
    const result = reconciliationFromForm(form, medium);
    if (typeof result === "string") setProblem(result);
    else onChoose(result);
  };
  return (
    <form class="new-patient" onSubmit={take}>
      {problem !== "" && <Alert kind="error">{problem}</Alert>}
      <div class="row">
        <Field label="Lokale Patienten-ID">
          <input
            type="text"
            aria-required="true"
            value={form.patientId}
            onInput={(e) => set("patientId")(e.currentTarget.value)}
          />
        </Field>
        <Field label="Aussteller der Patienten-ID">
          <input
            type="text"
            value={form.issuerOfPatientId}
            placeholder="optional"
            onInput={(e) => set("issuerOfPatientId")(e.currentTarget.value)}
          />
        </Field>
      </div>
      <Field label="Name (Nachname, Vorname)">
        <input type="text" value={form.name} onInput={(e) => set("name")(e.currentTarget.value)} />
      </Field>
      <div class="row">
        <Field label="Geburtsdatum">
          <input type="date" value={form.birthDate} onInput={(e) => set("birthDate")(e.currentTarget.value)} />
        </Field>
        <Field label="Geschlecht">
          <select value={form.sex} onChange={(e) => set("sex")(e.currentTarget.value)}>
            {SEX_OPTIONS.map(([value, label]) => (
              <option key={value} value={value}>
                {label}
              </option>
            ))}
          </select>
        </Field>
      </div>
      <button type="submit" class="btn btn-primary">
        ✔ Als neuen Patienten übernehmen
      </button>
    </form>
  );
}

// Choosing the local patient a medium's patient is sent as: a match from the PACS,
// or a patient entered by hand. The search runs once on opening, with the medium's
// family name and birth date, widened while it finds nobody.
export function ReconcilePanel({ config, medium, onChoose, onClose }: Props) {
  const [search, setSearch] = useState<PatientSearch>(() => searchFor(medium));
  const [state, setState] = useState<SearchState>({ kind: "idle" });
  const [creating, setCreating] = useState(false);
  // Only the newest search may show its answer, and none once the panel is gone.
  const latest = useRef(0);
  // The query in flight, stopped by "Suche abbrechen", a newer search or the panel's end:
  // a node that answers slowly holds nothing the user left behind.
  const inFlight = useRef<string | null>(null);
  const stopQuery = () => {
    if (inFlight.current !== null) void cancelJob(inFlight.current).catch(() => {});
    inFlight.current = null;
  };
  useEffect(
    () => () => {
      latest.current = -1;
      stopQuery();
    },
    [],
  );

  // Runs the searches in turn until one finds someone; the fields then show the one
  // whose answer is shown.
  const run = async (queries: PatientSearch[]) => {
    stopQuery();
    const mine = ++latest.current;
    setState({ kind: "running" });
    for (const [index, query] of queries.entries()) {
      const request = findPatientsRequest(config, query);
      if (typeof request === "string") {
        if (latest.current === mine) setState({ kind: "failed", text: request });
        return;
      }
      const jobId = newJobId("pacs-search");
      inFlight.current = jobId;
      try {
        const answer = await invoke<PacsPatients>("dicom_find_patients", { request, jobId });
        if (latest.current !== mine) return;
        // An answer left out is someone found too: its note is not passed over.
        if (answer.patients.length > 0 || (answer.leftOut ?? 0) > 0 || index === queries.length - 1) {
          setSearch(query);
          setState({ kind: "done", answer });
          return;
        }
      } catch (error) {
        if (latest.current === mine)
          setState({ kind: "failed", text: `Suche im PACS fehlgeschlagen: ${failureText(error)}` });
        return;
      } finally {
        if (inFlight.current === jobId) inFlight.current = null;
      }
    }
  };

  const stop = () => {
    ++latest.current;
    stopQuery();
    setState({ kind: "stopped" });
  };
  // "Suche abbrechen" goes as it is pressed; the focus goes to the search it may start anew,
  // in the same drawing: it never rests on the page between the two.
  const searchButton = useRef<HTMLButtonElement>(null);
  useLayoutEffect(() => {
    if (state.kind === "stopped") searchButton.current?.focus();
  }, [state.kind]);

  useEffect(() => {
    void run(firstSearches(medium));
    // The first search only; later ones are the user's.
  }, []);

  const submit = (event: Event) => {
    event.preventDefault();
    void run([search]);
  };
  const set = (key: keyof PatientSearch) => (value: string) => setSearch((previous) => ({ ...previous, [key]: value }));
  const title = `Patient abgleichen: ${nameOf(medium.name)}`;

  return (
    <div class="reconcile-panel" role="region" aria-label={title} style={PANEL}>
      <h3 style={{ margin: "0 0 6px", fontSize: "14px" }}>{title}</h3>
      <p class="muted" style={{ margin: "0 0 10px" }}>
        {`Auf dem Medium: ${mediumText(medium)}`}
      </p>
      <form onSubmit={submit} aria-label="Patient im PACS suchen">
        <div style={ROW}>
          <Field label="Name">
            <input
              type="text"
              value={search.name}
              placeholder="Nachname, Vorname — * und ? erlaubt"
              onInput={(e) => set("name")(e.currentTarget.value)}
            />
          </Field>
          <Field label="Patienten-ID">
            <input type="text" value={search.patientId} onInput={(e) => set("patientId")(e.currentTarget.value)} />
          </Field>
          <Field label="Geburtsdatum">
            <input type="date" value={search.birthDate} onInput={(e) => set("birthDate")(e.currentTarget.value)} />
          </Field>
        </div>
        <div style={ROW}>
          <button ref={searchButton} type="submit" class="btn btn-secondary" disabled={state.kind === "running"}>
            {state.kind === "running" ? <Spinner /> : "🔍"}
            {" Im PACS suchen"}
          </button>
          {state.kind === "running" && (
            <button type="button" class="btn btn-secondary" onClick={stop}>
              Suche abbrechen
            </button>
          )}
        </div>
      </form>
      <div class="pacs-matches" aria-live="polite" style={{ margin: "8px 0" }}>
        {state.kind === "running" && <p class="muted">PACS wird abgefragt …</p>}
        {state.kind === "stopped" && <p class="muted">Suche abgebrochen.</p>}
        {state.kind === "failed" && <Alert kind="error">{state.text}</Alert>}
        {state.kind === "done" && state.answer.patients.length === 0 && (
          <p class="muted">Kein passender Patient im PACS gefunden.</p>
        )}
        {state.kind === "done" &&
          state.answer.patients.map((patient, index) => (
            <MatchRow key={index} patient={patient} onTake={() => onChoose(reconciliationFromPacs(patient, medium))} />
          ))}
        {state.kind === "done" && (state.answer.leftOut ?? 0) > 0 && (
          <p class="muted left-out">{leftOutText(state.answer.leftOut ?? 0)}</p>
        )}
        {state.kind === "done" && state.answer.truncated && (
          <Alert kind="info">{`Mehr als ${state.answer.patients.length} Treffer — bitte die Suche eingrenzen.`}</Alert>
        )}
      </div>
      {creating ? (
        <NewPatient medium={medium} onChoose={onChoose} />
      ) : (
        <button type="button" class="btn btn-secondary" onClick={() => setCreating(true)}>
          Als neuen Patienten anlegen
        </button>
      )}
      <div style={{ marginTop: "10px" }}>
        <button type="button" class="btn btn-secondary" onClick={onClose}>
          Schließen
        </button>
      </div>
    </div>
  );
}
