import { useMemo, useState } from "preact/hooks";
import type { DesktopConfig } from "../../types";
import { activitiesFor } from "../importModes";
import { studyLabel, type StudyOverview } from "../media/studies";
import { importBlockedText, reconcilePlan } from "./importGate";
import { reconcileModeOf, type Reconciliation } from "./reconcile";
import { useHeldStudies } from "./useHeldStudies";

// The media view's matching: the local patient chosen per patient of the card, the
// PACS's word on the studies to be sent, and whether the import may start.
export function useMediaReconcile(config: DesktopConfig, overview: StudyOverview | null, selection: Set<string>) {
  const mode = reconcileModeOf(config);
  const sending = activitiesFor(config).cStore;
  const active = mode !== "off" && sending;
  const [reconciled, setReconciled] = useState<Map<string, Reconciliation>>(new Map());

  const plan = useMemo(
    () => reconcilePlan(overview?.groups ?? [], selection, mode === "off" ? new Map() : reconciled, studyLabel),
    [overview, selection, reconciled, mode],
  );
  const held = useHeldStudies(config, plan.studies);
  const blocked = importBlockedText({
    mode,
    sending,
    unreconciled: plan.unreconciled,
    unacknowledged: held.unacknowledged,
  });

  const choose = (patientKey: string, reconciliation: Reconciliation | null) => {
    setReconciled((previous) => {
      const next = new Map(previous);
      if (reconciliation === null) next.delete(patientKey);
      else next.set(patientKey, reconciliation);
      return next;
    });
    held.forget();
  };

  return {
    plan,
    blocked,
    checking: held.checking,
    reset: () => {
      setReconciled(new Map());
      held.reset();
    },
    // Whether the PACS is asked before the import.
    asks: active && plan.studies.length > 0,
    check: () => held.check(plan.byPath.size > 0),
    card: active ? { config, reconciled, onChange: choose } : undefined,
    notes: held.notes,
  };
}
