import { PathField } from "./PathField";
import type { SettingsForm } from "./settingsForm";

type TlsKey = "dicomTls" | "dicomTlsCaFile" | "dicomTlsCertFile" | "dicomTlsKeyFile" | "dicomTlsCheckHost";

interface TlsSettingsProps {
  form: SettingsForm;
  onChange: <K extends TlsKey>(key: K, value: SettingsForm[K]) => void;
  // The key field is named by a refusal, which this id points at.
  keyRefusedBy?: string;
}

const TICK_ROW = { display: "flex", alignItems: "center", gap: "6px", marginTop: "10px" };

// The DICOM section's TLS settings: the switch, the three PEM files and the host check.
export function TlsSettings({ form, onChange, keyRefusedBy }: TlsSettingsProps) {
  return (
    <>
      <label style={TICK_ROW}>
        <input
          type="checkbox"
          checked={form.dicomTls}
          onChange={(e) => onChange("dicomTls", e.currentTarget.checked)}
        />
        Verbindung mit TLS verschlüsseln
      </label>
      <p class="muted" style={{ marginTop: "4px" }}>
        Übliche Portnummer für DICOM über TLS: 2762
      </p>
      {form.dicomTls && (
        <>
          <PathField
            label="CA-Zertifikat (PEM)"
            chooser="file"
            placeholder="Nicht gesetzt — Zertifikate des Systems"
            value={form.dicomTlsCaFile}
            onChange={(value) => onChange("dicomTlsCaFile", value)}
          />
          <PathField
            label="Eigenes Zertifikat (PEM)"
            chooser="file"
            placeholder="Nicht gesetzt — optional"
            value={form.dicomTlsCertFile}
            onChange={(value) => onChange("dicomTlsCertFile", value)}
          />
          <PathField
            label="Privater Schlüssel (PEM)"
            chooser="file"
            refusedBy={keyRefusedBy}
            placeholder="Nicht gesetzt — optional"
            value={form.dicomTlsKeyFile}
            onChange={(value) => onChange("dicomTlsKeyFile", value)}
          />
          <label style={TICK_ROW}>
            <input
              type="checkbox"
              checked={form.dicomTlsCheckHost}
              onChange={(e) => onChange("dicomTlsCheckHost", e.currentTarget.checked)}
            />
            Hostnamen im Zertifikat prüfen
          </label>
        </>
      )}
    </>
  );
}
