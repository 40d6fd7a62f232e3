import { useEffect, useMemo, useRef, useState } from "preact/hooks";
import { describeFiles } from "./earlyHeaders";
import { Alert, Spinner, useAnnounce } from "../../components";
import { formatDicomDate } from "../../format";
import {
  describeInBatches,
  headingText,
  mixedStudies,
  patientLabel,
  overviewOf,
  selectionWarning,
  seriesText,
  studyLabels,
  studyWarning,
  tickState,
  tickedPatientCount,
  toggleGroup,
  unreadableText,
  type DescribedFile,
  type PatientGroup,
  type Study,
  type StudyOverview,
} from "./studies";
import type { DesktopConfig } from "../../types";
import { PatientReconcile } from "../reconcile/PatientReconcile";
import type { Reconciliation } from "../reconcile/reconcile";

interface Props {
  // The scanned files' paths, in scan order.
  paths: string[];
  selection: Set<string>;
  onSelection: (next: Set<string>) => void;
  // The study label of every described file, for the send log; null while the files
  // are being read, so that no import starts without them.
  onLabels: (labels: Map<string, string> | null) => void;
  // Matching each patient to the practice's own, offered when the import sends to a PACS.
  reconcile?: CardReconcile;
  // The card's grouping once the files are read, null while they are read.
  onOverview?: (overview: StudyOverview | null) => void;
}

export interface CardReconcile {
  config: DesktopConfig;
  reconciled: Map<string, Reconciliation>;
  onChange: (patientKey: string, reconciliation: Reconciliation | null) => void;
}

const PATIENT_LINE = { display: "flex", gap: "10px", alignItems: "baseline", padding: "10px 12px 4px" };
const STUDY_BODY = { flex: 1, minWidth: 0, fontSize: "13px" };
// A study that names several patients is a row under each, holding only their files.
const PART_OF_MIXED = "Nur die Bilder dieses Patienten";
const LIST = { border: "1px solid var(--border)", borderRadius: "var(--radius)", background: "var(--card)" };

// A box is named by the text of its row, which is what a sighted user reads beside it.
function GroupBox({ paths, selection, onSelection, label }: Omit<Props, "onLabels"> & { label: string }) {
  const state = tickState(paths, selection);
  return (
    <input
      type="checkbox"
      aria-label={label}
      checked={state === "all"}
      indeterminate={state === "some"}
      onChange={() => onSelection(toggleGroup(selection, paths))}
    />
  );
}

function StudyRow({ study, ...ticks }: { study: Study } & Omit<Props, "onLabels" | "paths">) {
  const headline = [formatDicomDate(study.date), study.modalities.join(", "), study.description].filter(
    (p) => p !== "",
  );
  const title = headline.join(" · ") || "Ohne Angaben";
  return (
    <div class="study-row" data-study={study.key}>
      <GroupBox paths={study.paths} label={title} {...ticks} />
      <div style={STUDY_BODY}>
        <div style={{ fontWeight: 500 }}>{title}</div>
        <div class="muted">{seriesText(study)}</div>
        {study.patientCount > 1 && <div class="muted">{PART_OF_MIXED}</div>}
      </div>
    </div>
  );
}

function PatientBlock({
  group,
  reconcile,
  ...ticks
}: { group: PatientGroup; reconcile?: CardReconcile } & Pick<Props, "selection" | "onSelection">) {
  const { patient } = group;
  const details = [
    patient.id !== "" && `ID ${patient.id}`,
    patient.issuer !== "" && `Aussteller ${patient.issuer}`,
    patient.birthDate !== "" && `geb. ${formatDicomDate(patient.birthDate)}`,
  ];
  return (
    <div class="patient-group" style={{ borderBottom: "1px solid var(--border)" }}>
      <div style={PATIENT_LINE}>
        <span style={{ fontWeight: 600, fontSize: "13px" }}>{patientLabel(patient.name)}</span>
        <span class="muted">{details.filter((d) => d).join(" · ")}</span>
      </div>
      {reconcile && (
        <PatientReconcile
          config={reconcile.config}
          medium={patient}
          reconciliation={reconcile.reconciled.get(patient.key) ?? null}
          onChange={(chosen) => reconcile.onChange(patient.key, chosen)}
        />
      )}
      {group.studies.map((study) => (
        <StudyRow key={study.key} study={study} {...ticks} />
      ))}
    </div>
  );
}

// The scanned files by patient and study, read from their headers after the scan. A
// study's box ticks its files in the file list below.
export function StudyCard({ paths, selection, onSelection, onLabels, reconcile, onOverview }: Props) {
  const [described, setDescribed] = useState<Map<string, DescribedFile>>(new Map());
  const [reading, setReading] = useState(false);
  const labelsFor = useRef(onLabels);
  labelsFor.current = onLabels;
  const overviewFor = useRef(onOverview);
  overviewFor.current = onOverview;

  // Taken in after the frame that shows the new list: taken in before it, the answers
  // would hold the page while the scan's count of files looked at still has to show. The
  // first batches were asked for as the scan answered, and were read meanwhile.
  useEffect(() => {
    let cancelled = false;
    const collected = new Map<string, DescribedFile>();
    setDescribed(new Map());
    setReading(true);
    // Until these files are read, no import may start: it would log them without
    // their study, and no label of an earlier scan may reach the send log.
    labelsFor.current(null);
    overviewFor.current?.(null);
    describeInBatches(
      paths,
      describeFiles,
      (records) => {
        for (const record of records) collected.set(record.path, record);
        setDescribed(new Map(collected));
      },
      () => cancelled,
    ).finally(() => {
      if (cancelled) return;
      setReading(false);
      const done = overviewOf(paths, collected);
      labelsFor.current(studyLabels(done));
      overviewFor.current?.(done);
    });
    return () => {
      cancelled = true;
    };
  }, [paths]);

  // Grouping thousands of files anew on each tick would cost more than the tick itself.
  const overview = useMemo(() => (reading ? null : overviewOf(paths, described)), [paths, described, reading]);
  const readingLine = `Studien werden gelesen … ${described.size}/${paths.length}`;
  useAnnounce(reading && paths.length > 0 ? readingLine : null, "progress");
  if (paths.length === 0) return null;
  if (reading || overview === null) {
    return (
      <div class="card" aria-busy="true">
        <Spinner /> <span class="muted">{readingLine}</span>
      </div>
    );
  }
  const patients = tickedPatientCount(overview, selection);
  const ticks = { selection, onSelection };
  const mixed = mixedStudies(overview);
  return (
    <div class="card study-card">
      <h2>{headingText(overview)}</h2>
      {patients > 1 && <Alert kind="warning">{selectionWarning(patients)}</Alert>}
      {mixed.map((study) => (
        <Alert key={study.key} kind="warning">
          {studyWarning(study)}
        </Alert>
      ))}
      <div style={LIST}>
        {overview.groups.map((group) => (
          <PatientBlock key={group.patient.key} group={group} reconcile={reconcile} {...ticks} />
        ))}
        {overview.unreadable.length > 0 && (
          <div class="study-row unreadable-row">
            <GroupBox paths={overview.unreadable} label={unreadableText(overview.unreadable.length)} {...ticks} />
            <div style={STUDY_BODY}>{unreadableText(overview.unreadable.length)}</div>
          </div>
        )}
      </div>
    </div>
  );
}
