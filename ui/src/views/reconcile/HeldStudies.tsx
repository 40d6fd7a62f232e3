import { Alert, Spinner } from "../../components";
import { CancelButton } from "../../progress/CancelButton";
import { heldStudyWarning } from "./reconcile";
import type { HeldElsewhere } from "./importGate";

interface Props {
  checking: boolean;
  // Stops the check, and with it the import it comes before.
  stopping: boolean;
  onCancel: () => void;
  // Why the PACS could not be asked; the import then goes ahead unchecked.
  note: string;
  held: HeldElsewhere[];
  acknowledged: Set<string>;
  onAcknowledge: (key: string, sendAnyway: boolean) => void;
}

// What the PACS said about the studies before the import: those it already holds
// under another patient, each sent only once "Trotzdem senden" is ticked.
export function HeldStudies({ checking, stopping, onCancel, note, held, acknowledged, onAcknowledge }: Props) {
  return (
    <div class="held-studies" aria-live="polite">
      {checking && (
        <>
          <p class="muted">
            <Spinner /> Studien werden im PACS geprüft …
          </p>
          <CancelButton stopping={stopping} onCancel={onCancel} />
        </>
      )}
      {note !== "" && <p class="muted">{note}</p>}
      {held.map((study) => (
        <Alert key={study.key} kind="warning">
          <div>{heldStudyWarning(study.label, study.others)}</div>
          <label style={{ display: "flex", gap: "6px", alignItems: "center", marginTop: "6px" }}>
            <input
              type="checkbox"
              aria-label={`Trotzdem senden: ${study.label}`}
              checked={acknowledged.has(study.key)}
              onChange={(e) => onAcknowledge(study.key, e.currentTarget.checked)}
            />
            Trotzdem senden
          </label>
        </Alert>
      ))}
    </div>
  );
}
