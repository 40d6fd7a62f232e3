// The matches kept with a run in the import journal, so that a run taken up again and
// a resend go out under the same local patients.
import type { Reconciliation } from "./reconcile";

function isReconciliation(value: unknown): value is Reconciliation {
  if (typeof value !== "object" || value === null) return false;
  const { as, name, oldId } = value as Partial<Reconciliation>;
  return (
    typeof as === "object" &&
    as !== null &&
    typeof as.patientId === "string" &&
    as.patientId !== "" &&
    typeof name === "string" &&
    typeof oldId === "string"
  );
}

// The matches a run kept in the journal, by path (media) or study id (DLX), so that a
// run taken up again after a restart sends under the same local patients. Entries
// that are not a match are left out.
export function keptReconciliations(
  source: unknown,
): Map<string, { reconciliation: Reconciliation; listName: string }> {
  const kept = new Map<string, { reconciliation: Reconciliation; listName: string }>();
  const patients = typeof source === "object" && source !== null ? (source as { patients?: unknown }).patients : null;
  if (typeof patients !== "object" || patients === null) return kept;
  for (const [key, value] of Object.entries(patients)) {
    const { reconciliation, listName } = (value ?? {}) as { reconciliation?: unknown; listName?: unknown };
    if (isReconciliation(reconciliation)) {
      kept.set(key, { reconciliation, listName: typeof listName === "string" ? listName : "" });
    }
  }
  return kept;
}

// The matches as the journal keeps them with the run.
export function reconciliationsToKeep(matches: Map<string, { reconciliation: Reconciliation; listName?: string }>): {
  patients?: Record<string, { reconciliation: Reconciliation; listName: string }>;
} {
  if (matches.size === 0) return {};
  return {
    patients: Object.fromEntries(
      [...matches].map(([key, { reconciliation, listName }]) => [key, { reconciliation, listName: listName ?? "" }]),
    ),
  };
}
