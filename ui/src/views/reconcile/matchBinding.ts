// A DLX match is made for a name, and two people can share one: the first study sent
// under it binds it to the person its files carry, and a study of another person of that
// name is not sent under it. The binding is kept with the run, so that a run taken up
// again and a resend hold to it.
import { invoke } from "../../bridge";
import { journal } from "../../journal/journalApi";
import type { ForeignPerson, KeptMatch } from "./keptMatches";
import { patientNameKey } from "./names";

export class MatchBindings {
  private readonly bound = new Map<string, ForeignPerson>();

  // `runId`: the journal's run, absent without a journal.
  constructor(
    patients: Map<string, KeptMatch> | undefined,
    private readonly runId?: number,
  ) {
    for (const match of patients?.values() ?? []) {
      if (match.person && match.listName !== "") this.bound.set(patientNameKey(match.listName), match.person);
    }
  }

  boundTo(listName: string): ForeignPerson | undefined {
    return this.bound.get(patientNameKey(listName));
  }

  // Binds the name's match, kept in the journal before anything is sent under it; rejects
  // with the journal's text when it cannot be kept.
  async bind(listName: string, person: ForeignPerson): Promise<void> {
    const key = patientNameKey(listName);
    if (this.bound.has(key)) return;
    if (this.runId !== undefined) await keepInRun(this.runId, key, person);
    this.bound.set(key, person);
  }
}

// Every study of the run matched under the name gets the person with its kept match.
async function keepInRun(runId: number, key: string, person: ForeignPerson) {
  const { source } = await journal.run(runId);
  const patients = (source as { patients?: Record<string, unknown> }).patients ?? {};
  const bound = Object.fromEntries(
    Object.entries(patients).map(([studyId, value]) => {
      const { listName } = (value ?? {}) as { listName?: unknown };
      const ofName = typeof listName === "string" && listName !== "" && patientNameKey(listName) === key;
      return [studyId, ofName ? { ...(value as object), person } : value];
    }),
  );
  await invoke("journal_set_run_source", { runId, source: { ...source, patients: bound } });
}
