// What holds an import back: patients not matched in required mode, and studies the
// PACS holds under another patient that are not confirmed.
import type { HeldStudy, ReconcileMode, Reconciliation } from "./reconcile";

// The study the PACS holds under another patient than the one it goes out under.
export interface HeldElsewhere {
  key: string;
  label: string;
  held: HeldStudy;
}

export function heldElsewhere(key: string, label: string, outgoingId: string, held: HeldStudy | null) {
  if (held === null || typeof held !== "object" || held.patientId.trim() === outgoingId.trim()) return null;
  return { key, label, held };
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

// What a media import does about matching, worked out from the study card's overview,
// the ticked files and the chosen local patients (by patient key).
export interface ReconcilePlan {
  // The studies with a ticked file: key, label, the ID they go out under.
  studies: { key: string; label: string; outgoingId: string }[];
  // Ticked patients without a local patient chosen.
  unreconciled: number;
  // The local patient of every ticked file whose patient is matched, by path.
  byPath: Map<string, Reconciliation>;
}

interface PlanStudy {
  key: string;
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
  for (const group of groups) {
    const chosen = reconciled.get(group.patient.key);
    let ticked = false;
    for (const study of group.studies) {
      const sent = study.paths.filter((path) => selection.has(path));
      if (sent.length === 0) continue;
      ticked = true;
      plan.studies.push({
        key: study.key,
        label: labelOf(study),
        outgoingId: chosen?.as.patientId ?? study.patient.id,
      });
      if (chosen) for (const path of sent) plan.byPath.set(path, chosen);
    }
    if (ticked && !chosen) plan.unreconciled++;
  }
  return plan;
}
