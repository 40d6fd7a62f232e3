import { Field } from "../../components";
import { VERIFY_MODES, verifyAtPacsOf } from "./pacsCheck";

// The DICOM section's choice of whether each study sent is looked up in the PACS.
export function PacsCheckSetting({ value, onChange }: { value: string; onChange: (value: string) => void }) {
  const mode = verifyAtPacsOf({ verifyAtPacs: value });
  return (
    <Field label="Im PACS prüfen">
      <select value={mode} onChange={(e) => onChange(e.currentTarget.value)}>
        {VERIFY_MODES.map((option) => (
          <option key={option.key} value={option.key}>
            {option.label}
          </option>
        ))}
      </select>
      <p class="muted" style={{ marginTop: "6px" }}>
        {VERIFY_MODES.find((option) => option.key === mode)?.description ?? ""}
      </p>
    </Field>
  );
}
