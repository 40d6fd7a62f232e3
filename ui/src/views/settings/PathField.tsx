import type { ComponentChildren } from "preact";
import { pickFile, pickFolder } from "../../bridge";
import { Field } from "../../components";

interface PathFieldProps {
  label: string;
  // What the chooser beside the field picks.
  chooser?: "folder" | "file";
  // The field is named by a refusal, which this id points at.
  refusedBy?: string;
  placeholder: string;
  value: string;
  onChange: (value: string) => void;
  children?: ComponentChildren;
}

// A path: typed, or chosen with the desktop's folder or file chooser.
export function PathField({
  label,
  chooser = "folder",
  refusedBy,
  placeholder,
  value,
  onChange,
  children,
}: PathFieldProps) {
  const choose = async () => {
    try {
      const chosen = chooser === "file" ? await pickFile("Datei auswählen") : await pickFolder("Verzeichnis auswählen");
      if (chosen) onChange(chosen);
    } catch {
      // A chooser that cannot open leaves the field as it is.
    }
  };
  return (
    <Field label={label}>
      <div style={{ display: "flex", gap: "8px" }}>
        <input
          type="text"
          value={value}
          placeholder={placeholder}
          aria-invalid={refusedBy ? "true" : undefined}
          aria-describedby={refusedBy}
          onInput={(e) => onChange(e.currentTarget.value)}
        />
        <button
          type="button"
          class="btn btn-secondary"
          style={{ whiteSpace: "nowrap" }}
          aria-label={`${label} auswählen`}
          onClick={choose}
        >
          {chooser === "file" ? "📄" : "📁"}
        </button>
      </div>
      {children}
    </Field>
  );
}
