// A native call made as one job of an import run, so that the run can cancel it and
// its progress can be told apart from other calls'.
import { invoke } from "../bridge";
import type { ImportRun } from "./importRun";

// What a cancelled command without a partial result fails with.
export const CANCELLED_TEXT = "Abgebrochen";

// `aside`: the call is made ahead for a later step, beside the one in hand.
export async function invokeAsJob<T>(
  run: ImportRun | undefined,
  command: string,
  args: Record<string, unknown>,
  aside = false,
): Promise<T> {
  if (!run) return invoke<T>(command, args);
  const jobId = run.job(aside);
  try {
    return await invoke<T>(command, { ...args, jobId });
  } finally {
    run.ended(jobId);
  }
}

// Whether a call failed because the run was asked to stop, not for a reason of its own.
export function stoppedBy(run: ImportRun | undefined, error: unknown): boolean {
  return run !== undefined && run.stopping && error === CANCELLED_TEXT;
}
