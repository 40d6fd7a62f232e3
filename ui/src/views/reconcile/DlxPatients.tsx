import { useEffect, useMemo, useState } from "preact/hooks";
import type { DesktopConfig } from "../../types";
import { displayName } from "../media/studies";
import { PatientReconcile } from "./PatientReconcile";
import { importBlockedText } from "./importGate";
import { reconcileModeOf, type Reconciliation } from "./reconcile";
import { listPatients, sharedMatchText, type ListPatient } from "./dlxReconcile";
import { activitiesFor } from "../importModes";
import { asText, studyId, studyLabel, type StudyItem } from "../dlx/dlxRules";
import { useHeldStudies } from "./useHeldStudies";

// The DLX list's matching: a local patient per name of the ticked studies, and
// whether the import may start.
export function useDlxReconcile(config: DesktopConfig, studies: StudyItem[], selection: string[]) {
  const mode = reconcileModeOf(config);
  const sending = activitiesFor(config).cStore;
  const [reconciled, setReconciled] = useState<Map<string, Reconciliation>>(new Map());
  // A new list is a new set of patients.
  useEffect(() => setReconciled(new Map()), [studies]);
  const ticked = useMemo(
    () =>
      listPatients(
        studies
          .filter((study) => selection.includes(studyId(study)))
          .map((study) => ({ id: studyId(study), patientsName: asText(study.patientsName) })),
      ),
    [studies, selection],
  );
  const active = mode !== "off" && sending;
  const byStudy = new Map<string, { reconciliation: Reconciliation; listName: string }>();
  if (active) {
    for (const patient of ticked) {
      const reconciliation = reconciled.get(patient.key);
      if (reconciliation)
        for (const id of patient.studyIds) byStudy.set(id, { reconciliation, listName: patient.name });
    }
  }
  const unreconciled = ticked.filter((patient) => !reconciled.has(patient.key)).length;
  // Only a matched study's outgoing ID is known before its download; those are asked about.
  const outgoing = studies.flatMap((study) => {
    const match = byStudy.get(studyId(study));
    const uid = asText(study.studyInstanceUID);
    return match && uid !== ""
      ? [{ key: uid, label: studyLabel(study), outgoingIds: [match.reconciliation.as.patientId] }]
      : [];
  });
  const held = useHeldStudies(config, outgoing);
  return {
    blocked: importBlockedText({ mode, sending, unreconciled, unacknowledged: held.unacknowledged }),
    // Whether the PACS is asked before the import.
    asks: outgoing.length > 0,
    check: held.check,
    checking: held.checking,
    notes: held.notes,
    byStudy,
    list: active
      ? {
          config,
          patients: ticked,
          reconciled,
          onChange: (key: string, reconciliation: Reconciliation | null) => {
            setReconciled((previous) => {
              const next = new Map(previous);
              if (reconciliation === null) next.delete(key);
              else next.set(key, reconciliation);
              return next;
            });
            held.forget();
          },
        }
      : null,
  };
}

interface Props {
  config: DesktopConfig;
  patients: ListPatient[];
  reconciled: Map<string, Reconciliation>;
  onChange: (key: string, reconciliation: Reconciliation | null) => void;
}

// One line per patient name of the ticked studies, each with its "Patient abgleichen".
export function DlxPatients({ config, patients, reconciled, onChange }: Props) {
  if (patients.length === 0) return null;
  return (
    <div class="dlx-patients" style={{ marginTop: "12px" }}>
      <h3 style={{ fontSize: "14px", margin: "0 0 6px" }}>Patienten</h3>
      {patients.map((patient) => (
        <div key={patient.key} class="patient-group" style={{ borderBottom: "1px solid var(--border)" }}>
          <div style={{ fontWeight: 600, fontSize: "13px", padding: "8px 12px 4px" }}>
            {displayName(patient.name) || "Ohne Namen"}
          </div>
          {patient.studyIds.length > 1 && (
            <div class="muted" style={{ fontSize: "12px", padding: "0 12px 4px" }}>
              {sharedMatchText(patient.studyIds.length)}
            </div>
          )}
          <PatientReconcile
            config={config}
            medium={{ name: patient.name, id: "", birthDate: "", sex: "" }}
            reconciliation={reconciled.get(patient.key) ?? null}
            onChange={(chosen) => onChange(patient.key, chosen)}
          />
        </div>
      ))}
    </div>
  );
}
