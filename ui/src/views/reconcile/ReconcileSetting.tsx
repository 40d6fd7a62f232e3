import { Field } from "../../components";
import { RECONCILE_MODES, reconcileModeOf } from "./reconcile";

// The DICOM section's choice of whether a medium's patients are matched to the
// practice's own before the send.
export function ReconcileSetting({ value, onChange }: { value: string; onChange: (value: string) => void }) {
  const mode = reconcileModeOf({ patientReconciliation: value });
  return (
    <Field label="Patientenabgleich">
      <select value={mode} onChange={(e) => onChange(e.currentTarget.value)}>
        {RECONCILE_MODES.map((option) => (
          <option key={option.key} value={option.key}>
            {option.label}
          </option>
        ))}
      </select>
      <p class="muted" style={{ marginTop: "6px" }}>
        {RECONCILE_MODES.find((option) => option.key === mode)?.description ?? ""}
      </p>
    </Field>
  );
}
