import { useState } from "preact/hooks";
import { invoke } from "../../bridge";
import { failureText } from "../../failureText";
import type { DesktopConfig } from "../../types";
import { CHECK_FAILED_PREFIX, heldElsewhere, type HeldElsewhere } from "./importGate";
import { findStudyRequest } from "./pacsQueries";
import type { HeldStudy } from "./reconcile";

// A study about to be sent: its StudyInstanceUID, label and the IDs it goes out under
// (more than one when its files name several patients).
export interface OutgoingStudy {
  key: string;
  label: string;
  outgoingIds: string[];
}

// The PACS's word on the studies of an import: those it holds under another patient,
// and which of them the user sends anyway.
export function useHeldStudies(config: DesktopConfig, studies: OutgoingStudy[]) {
  const [held, setHeld] = useState<HeldElsewhere[]>([]);
  const [acknowledged, setAcknowledged] = useState<Set<string>>(new Set());
  const [checking, setChecking] = useState(false);
  const [note, setNote] = useState("");

  const sentKeys = new Set(studies.map((study) => study.key));
  const shown = held.filter((study) => sentKeys.has(study.key));
  const unacknowledged = shown.filter((study) => !acknowledged.has(study.key)).length;

  // Asks the PACS about each study; resolves whether the import may go on. A PACS that
  // cannot be asked does not stop the import: the note says so when `tell`, that is when
  // a patient is matched (without one, an import shows what it always showed).
  const check = async (tell = true): Promise<boolean> => {
    setChecking(true);
    setNote("");
    const found: HeldElsewhere[] = [];
    try {
      for (const study of studies) {
        const answer = await invoke<HeldStudy | null>("dicom_find_study", {
          request: findStudyRequest(config, study.key),
        });
        const elsewhere = heldElsewhere(study.key, study.label, study.outgoingIds, answer);
        if (elsewhere) found.push(elsewhere);
      }
    } catch (error) {
      if (tell) setNote(CHECK_FAILED_PREFIX + failureText(error));
      setChecking(false);
      setHeld([]);
      return true;
    }
    setChecking(false);
    setHeld(found);
    return found.every((study) => acknowledged.has(study.key));
  };

  return {
    check,
    checking,
    unacknowledged,
    // The PACS's word was about the identities as they were; the next import asks again.
    forget: () => setHeld([]),
    reset: () => {
      setHeld([]);
      setAcknowledged(new Set());
      setNote("");
    },
    notes: {
      checking,
      note,
      held: shown,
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
