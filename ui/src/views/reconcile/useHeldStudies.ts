import { useRef, useState } from "preact/hooks";
import { cancelJob, invoke, newJobId, onCancelAll } from "../../bridge";
import { failureText } from "../../failureText";
import type { DesktopConfig } from "../../types";
import { CHECK_CANCELLED_TEXT, CHECK_FAILED_PREFIX, heldElsewhere, type HeldElsewhere } from "./importGate";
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
  // The query of the check in flight, and whether the user stopped the check.
  const inFlight = useRef<string | null>(null);
  const stopped = useRef(false);
  // Counts the resets: a check that began before the last one (a new scan) answers to nobody.
  const generation = useRef(0);
  const [stopping, setStopping] = useState(false);
  // Ends the wait of a check at once when it is stopped: a node that cannot be reached
  // may hold the cancelled query until its connect time-out.
  const wake = useRef<() => void>(() => {});

  const sentKeys = new Set(studies.map((study) => study.key));
  const shown = held.filter((study) => sentKeys.has(study.key));
  const unacknowledged = shown.filter((study) => !acknowledged.has(study.key)).length;

  // Stops the check: its query is cancelled and the import does not start.
  const cancel = () => {
    stopped.current = true;
    setStopping(true);
    if (inFlight.current !== null) void cancelJob(inFlight.current).catch(() => {});
    wake.current();
  };

  // Asks the PACS about each study; resolves whether the import may go on. A PACS that
  // cannot be asked does not stop the import: the note says so when `tell`, that is when
  // a patient is matched (without one, an import shows what it always showed). A check
  // the user stops (or the window's close) ends the import before it starts.
  const check = async (tell = true): Promise<boolean> => {
    setChecking(true);
    setNote("");
    stopped.current = false;
    setStopping(false);
    const mine = generation.current;
    const woken = new Promise<"stopped">((resolve) => {
      wake.current = () => resolve("stopped");
    });
    const stopListening = onCancelAll(cancel);
    const found: HeldElsewhere[] = [];
    let failure: string | null = null;
    try {
      for (const study of studies) {
        if (stopped.current || generation.current !== mine) break;
        const jobId = newJobId("pacs-check");
        inFlight.current = jobId;
        const query = invoke<HeldStudy | null>("dicom_find_study", {
          request: findStudyRequest(config, study.key),
          jobId,
        });
        // Its end after a stop is of no interest.
        query.catch(() => {});
        const answer = await Promise.race([query, woken]);
        if (answer === "stopped") break;
        const elsewhere = heldElsewhere(study.key, study.label, study.outgoingIds, answer);
        if (elsewhere) found.push(elsewhere);
      }
    } catch (error) {
      failure = failureText(error);
    } finally {
      stopListening();
    }
    if (generation.current !== mine) return false;
    inFlight.current = null;
    setChecking(false);
    if (stopped.current) {
      setNote(CHECK_CANCELLED_TEXT);
      setHeld([]);
      return false;
    }
    if (failure !== null) {
      if (tell) setNote(CHECK_FAILED_PREFIX + failure);
      setHeld([]);
      return true;
    }
    setHeld(found);
    return found.every((study) => acknowledged.has(study.key));
  };

  return {
    check,
    checking,
    unacknowledged,
    // The PACS's word was about the identities as they were; the next import asks again.
    forget: () => setHeld([]),
    // A new medium: a check still asking about the last one's studies is stopped, so
    // that neither it holds the new list's button nor its import starts.
    reset: () => {
      generation.current += 1;
      if (inFlight.current !== null) cancel();
      inFlight.current = null;
      setChecking(false);
      setStopping(false);
      setHeld([]);
      setAcknowledged(new Set());
      setNote("");
    },
    notes: {
      checking,
      stopping,
      onCancel: cancel,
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
