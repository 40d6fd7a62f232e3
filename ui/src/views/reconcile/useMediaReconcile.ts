import { useMemo, useState } from "preact/hooks";
import { invoke } from "../../bridge";
import { failureText } from "../../failureText";
import type { DesktopConfig } from "../../types";
import { activitiesFor } from "../importModes";
import { studyLabel, type StudyOverview } from "../media/studies";
import {
  CHECK_FAILED_PREFIX,
  findStudyRequest,
  heldElsewhere,
  importBlockedText,
  reconcileModeOf,
  reconcilePlan,
  type HeldElsewhere,
  type HeldStudy,
  type Reconciliation,
} from "./reconcile";

// The media view's matching: the local patient chosen per patient of the card, the
// PACS's word on the studies to be sent, and whether the import may start.
export function useMediaReconcile(config: DesktopConfig, overview: StudyOverview | null, selection: Set<string>) {
  const mode = reconcileModeOf(config);
  const sending = activitiesFor(config).cStore;
  const [reconciled, setReconciled] = useState<Map<string, Reconciliation>>(new Map());
  const [held, setHeld] = useState<HeldElsewhere[]>([]);
  const [acknowledged, setAcknowledged] = useState<Set<string>>(new Set());
  const [checking, setChecking] = useState(false);
  const [note, setNote] = useState("");

  const plan = useMemo(
    () => reconcilePlan(overview?.groups ?? [], selection, mode === "off" ? new Map() : reconciled, studyLabel),
    [overview, selection, reconciled, mode],
  );
  const sentKeys = new Set(plan.studies.map((study) => study.key));
  const shownHeld = held.filter((study) => sentKeys.has(study.key));
  const unacknowledged = shownHeld.filter((study) => !acknowledged.has(study.key)).length;
  const blocked = importBlockedText({ mode, sending, unreconciled: plan.unreconciled, unacknowledged });

  const choose = (patientKey: string, reconciliation: Reconciliation | null) => {
    setReconciled((previous) => {
      const next = new Map(previous);
      if (reconciliation === null) next.delete(patientKey);
      else next.set(patientKey, reconciliation);
      return next;
    });
    // The PACS's word was about the identity as it was; the next import asks again.
    setHeld([]);
  };

  const reset = () => {
    setReconciled(new Map());
    setHeld([]);
    setAcknowledged(new Set());
    setNote("");
  };

  // Asks the PACS about each study to be sent; resolves whether the import may go on.
  // A PACS that cannot be asked does not stop the import: the note says so.
  const check = async (): Promise<boolean> => {
    if (mode === "off" || !sending) return true;
    setChecking(true);
    setNote("");
    const found: HeldElsewhere[] = [];
    try {
      for (const study of plan.studies) {
        const answer = await invoke<HeldStudy | null>("dicom_find_study", {
          request: findStudyRequest(config, study.key),
        });
        const elsewhere = heldElsewhere(study.key, study.label, study.outgoingId, answer);
        if (elsewhere) found.push(elsewhere);
      }
    } catch (error) {
      setNote(CHECK_FAILED_PREFIX + failureText(error));
      setChecking(false);
      setHeld([]);
      return true;
    }
    setChecking(false);
    setHeld(found);
    return found.every((study) => acknowledged.has(study.key));
  };

  return {
    mode,
    sending,
    plan,
    blocked,
    checking,
    reset,
    check,
    card: mode === "off" || !sending ? undefined : { config, reconciled, onChange: choose },
    notes: {
      checking,
      note,
      held: shownHeld,
      acknowledged,
      onAcknowledge: (key: string, sendAnyway: boolean) =>
        setAcknowledged((previous) => {
          const next = new Set(previous);
          if (sendAnyway) next.add(key);
          else next.delete(key);
          return next;
        }),
    },
  };
}
