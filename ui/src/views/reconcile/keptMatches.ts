// The matches kept with a run in the import journal, so that a run taken up again and
// a resend go out under the same local patients.
import type { Reconciliation } from "./reconcile";

// A person as a DLX study's files carry them: their foreign Patient ID and birth date.
export interface ForeignPerson {
  id: string;
  birthDate: string;
}

// A match kept with a run. A DLX match is made for a name; `person` is the one its first
// study sent turned out to be, and the match is for that person alone from then on.
export interface KeptMatch {
  reconciliation: Reconciliation;
  listName: string;
  person?: ForeignPerson;
}

function isPerson(value: unknown): value is ForeignPerson {
  if (typeof value !== "object" || value === null) return false;
  const { id, birthDate } = value as Partial<ForeignPerson>;
  return typeof id === "string" && typeof birthDate === "string";
}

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
export function keptReconciliations(source: unknown): Map<string, KeptMatch> {
  const kept = new Map<string, KeptMatch>();
  const patients = typeof source === "object" && source !== null ? (source as { patients?: unknown }).patients : null;
  if (typeof patients !== "object" || patients === null) return kept;
  for (const [key, value] of Object.entries(patients)) {
    const { reconciliation, listName, person } = (value ?? {}) as {
      reconciliation?: unknown;
      listName?: unknown;
      person?: unknown;
    };
    if (isReconciliation(reconciliation)) {
      kept.set(key, {
        reconciliation,
        listName: typeof listName === "string" ? listName : "",
        ...(isPerson(person) ? { person } : {}),
      });
    }
  }
  return kept;
}

// The matches as the journal keeps them with the run.
export function reconciliationsToKeep(
  matches: Map<string, { reconciliation: Reconciliation; listName?: string; person?: ForeignPerson }>,
): {
  patients?: Record<string, KeptMatch>;
} {
  if (matches.size === 0) return {};
  return {
    patients: Object.fromEntries(
      [...matches].map(([key, { reconciliation, listName, person }]) => [
        key,
        { reconciliation, listName: listName ?? "", ...(person ? { person } : {}) },
      ]),
    ),
  };
}
