import { useLayoutEffect, useRef, useState } from "preact/hooks";
import type { DesktopConfig } from "../../types";
import { displayName } from "../media/studies";
import { ReconcilePanel } from "./ReconcilePanel";
import { sendingAsText, type MediumPatient, type Reconciliation } from "./reconcile";

export interface PatientReconcileProps {
  config: DesktopConfig;
  medium: MediumPatient;
  reconciliation: Reconciliation | null;
  onChange: (reconciliation: Reconciliation | null) => void;
}

const LINE = { display: "flex", gap: "8px", alignItems: "center", padding: "0 12px 6px", fontSize: "12px" };

// A patient's "Patient abgleichen" and, once a local patient is chosen, the line
// that says whom the images go out as.
export function PatientReconcile({ config, medium, reconciliation, onChange }: PatientReconcileProps) {
  const [open, setOpen] = useState(false);
  const who = displayName(medium.name) || "Ohne Namen";
  // The keyboard focus follows the user's step: into the panel when it opens, to the
  // control that stands in its place when it closes or the choice is undone. It moves in
  // the drawing that makes the change, never resting on the page in between.
  const box = useRef<HTMLDivElement>(null);
  const moved = useRef(false);
  useLayoutEffect(() => {
    if (!moved.current) return;
    moved.current = false;
    box.current?.querySelector<HTMLElement>("input, button")?.focus();
  }, [open, reconciliation]);
  const step = (change: () => void) => {
    moved.current = true;
    change();
  };
  if (reconciliation !== null) {
    return (
      <div class="reconciled-row" style={LINE} ref={box}>
        <span class="chip chip-ok">{sendingAsText(reconciliation)}</span>
        <button
          type="button"
          class="btn btn-secondary"
          aria-label={`Abgleich für ${who} aufheben`}
          onClick={() => step(() => onChange(null))}
        >
          Aufheben
        </button>
      </div>
    );
  }
  return (
    <div style={{ padding: "0 12px 6px" }} ref={box}>
      {open ? (
        <ReconcilePanel
          config={config}
          medium={medium}
          onChoose={(chosen) =>
            step(() => {
              setOpen(false);
              onChange(chosen);
            })
          }
          onClose={() => step(() => setOpen(false))}
        />
      ) : (
        <button
          type="button"
          class="btn btn-secondary"
          aria-label={`Patient abgleichen: ${who}`}
          onClick={() => step(() => setOpen(true))}
        >
          Patient abgleichen
        </button>
      )}
    </div>
  );
}
