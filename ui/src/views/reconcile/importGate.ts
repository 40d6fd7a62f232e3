// What holds an import back: patients not matched in required mode, and studies the
// PACS holds under another patient that are not confirmed.
import type { HeldPatient, HeldStudy, ReconcileMode, Reconciliation } from "./reconcile";

// The study the PACS holds under a patient other than those it goes out under.
export interface HeldElsewhere {
  key: string;
  label: string;
  // The patients the PACS holds it under that the send does not use, each once.
  others: HeldPatient[];
}

// Every patient of the answer is looked at, not only the first: a PACS that holds the
// study under two patients answers in an order of its own.
export function heldElsewhere(
  key: string,
  label: string,
  outgoingIds: string[],
  held: HeldStudy | null,
): HeldElsewhere | null {
  if (held === null || typeof held !== "object") return null;
  const holding = Array.isArray(held.patients) && held.patients.length > 0 ? held.patients : [held];
  const outgoing = new Set(outgoingIds.map((id) => id.trim()));
  const others: HeldPatient[] = [];
  for (const patient of holding) {
    if (outgoing.has(patient.patientId.trim())) continue;
    if (others.some((o) => o.patientId === patient.patientId && o.patientName === patient.patientName)) continue;
    others.push(patient);
  }
  return others.length === 0 ? null : { key, label, others };
}

// Why an import cannot start yet, as its button says it; null when it can.
export function importBlockedText(input: {
  mode: ReconcileMode;
  sending: boolean;
  unreconciled: number;
  unacknowledged: number;
}): string | null {
  if (!input.sending) return null;
  if (input.mode === "required" && input.unreconciled > 0) {
    return `Patientenabgleich erforderlich: ${input.unreconciled} Patient(en) noch nicht abgeglichen`;
  }
  if (input.mode !== "off" && input.unacknowledged > 0) {
    return `Bitte „Trotzdem senden“ bestätigen: ${input.unacknowledged} Studie(n) liegen im PACS unter anderem Patienten`;
  }
  return null;
}

export const CHECK_FAILED_PREFIX = "Die Studien konnten im PACS nicht geprüft werden: ";
export const CHECK_CANCELLED_TEXT = "Prüfung im PACS abgebrochen – der Import wurde nicht gestartet.";

// What a media import does about matching, worked out from the study card's overview,
// the ticked files and the chosen local patients (by patient key).
export interface ReconcilePlan {
  // The studies with a ticked file: key, label, the IDs their parts go out under.
  studies: { key: string; label: string; outgoingIds: string[] }[];
  // Ticked patients without a local patient chosen.
  unreconciled: number;
  // The local patient of every ticked file whose patient is matched, by path.
  byPath: Map<string, Reconciliation>;
}

interface PlanStudy {
  key: string;
  // Only the files of the group's patient: a match goes to no one else's files.
  paths: string[];
  patient: { key: string; id: string };
}

export function reconcilePlan<S extends PlanStudy>(
  groups: { patient: { key: string }; studies: S[] }[],
  selection: Set<string>,
  reconciled: Map<string, Reconciliation>,
  labelOf: (study: S) => string,
): ReconcilePlan {
  const plan: ReconcilePlan = { studies: [], unreconciled: 0, byPath: new Map() };
  const byKey = new Map<string, ReconcilePlan["studies"][number]>();
  for (const group of groups) {
    const chosen = reconciled.get(group.patient.key);
    let ticked = false;
    for (const study of group.studies) {
      const sent = study.paths.filter((path) => selection.has(path));
      if (sent.length === 0) continue;
      ticked = true;
      const outgoingId = chosen?.as.patientId ?? study.patient.id;
      const known = byKey.get(study.key);
      if (known) {
        if (!known.outgoingIds.includes(outgoingId)) known.outgoingIds.push(outgoingId);
      } else {
        const entry = { key: study.key, label: labelOf(study), outgoingIds: [outgoingId] };
        byKey.set(study.key, entry);
        plan.studies.push(entry);
      }
      if (chosen) for (const path of sent) plan.byPath.set(path, chosen);
    }
    if (ticked && !chosen) plan.unreconciled++;
  }
  return plan;
}
