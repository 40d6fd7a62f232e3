// Waiting for a PACS node that cannot be reached. A connection that fails is not a
// failure of the study: the send is tried again after a growing pause, until it goes
// through, the user stops the import, or the window closes.

// Pauses before the 1st, 2nd, … retry in milliseconds; after the last one the last
// pause repeats for as long as the node stays away.
export const RETRY_DELAYS_MS: readonly number[] = [30_000, 60_000, 120_000, 300_000, 600_000, 900_000];

// The pause before retry number `attempt` (counted from 0).
export function retryDelay(attempt: number, delays: readonly number[] = RETRY_DELAYS_MS): number {
  return delays[Math.min(Math.max(attempt, 0), delays.length - 1)];
}

// "14:03:27" in the local time of the page.
export function clockTime(when: Date): string {
  const two = (n: number) => String(n).padStart(2, "0");
  return `${two(when.getHours())}:${two(when.getMinutes())}:${two(when.getSeconds())}`;
}

export function waitingLine(nextTry: Date, reason: string): string {
  return `PACS nicht erreichbar – nächster Versuch um ${clockTime(nextTry)} (${reason})`;
}

// The node is away: when the next try is due and why the last one failed.
export interface NodeWait {
  nextTry: Date;
  reason: string;
}

// What a send reports besides its counts when the node could not be reached.
export interface MaybeNodeDown {
  nodeDown?: string | null;
}

export interface RetryHooks {
  // Whether the import was stopped; a pause ends early once it is.
  stopped: () => boolean;
  // Told before each pause, and with null once the send went through or was given up.
  onWait: (wait: NodeWait | null) => void | Promise<void>;
  delays?: readonly number[];
  // Resolves after `ms` or as soon as `stopped` says so.
  sleep?: (ms: number, stopped: () => boolean) => Promise<void>;
  now?: () => Date;
}

const POLL_MS = 250;

// Sleeps in small steps so that "Abbrechen" ends a pause of 15 minutes at once.
export async function stoppableSleep(ms: number, stopped: () => boolean): Promise<void> {
  const end = Date.now() + ms;
  while (!stopped()) {
    const left = end - Date.now();
    if (left <= 0) return;
    await new Promise((resolve) => setTimeout(resolve, Math.min(left, POLL_MS)));
  }
}

// Runs `send` until its answer names no unreachable node. Resolves with the answer
// that went through, or with null when the import was stopped while waiting.
export async function sendUntilReached<T extends MaybeNodeDown>(
  send: () => Promise<T>,
  hooks: RetryHooks,
): Promise<T | null> {
  const sleep = hooks.sleep ?? stoppableSleep;
  const now = hooks.now ?? (() => new Date());
  for (let attempt = 0; ; attempt++) {
    const answer = await send();
    if (!answer.nodeDown) {
      if (attempt > 0) await hooks.onWait(null);
      return answer;
    }
    if (hooks.stopped()) {
      await hooks.onWait(null);
      return null;
    }
    const delay = retryDelay(attempt, hooks.delays ?? configuredDelays());
    await hooks.onWait({ nextTry: new Date(now().getTime() + delay), reason: answer.nodeDown });
    await sleep(delay, hooks.stopped);
    if (hooks.stopped()) {
      await hooks.onWait(null);
      return null;
    }
  }
}

// Page tests shorten the pauses through this global, set before the page loads; the
// program itself never sets it, and it is no setting a user can reach.
const TEST_DELAYS_KEY = "__dederuRetryDelaysMs";

export function configuredDelays(): readonly number[] {
  const given = (globalThis as Record<string, unknown>)[TEST_DELAYS_KEY];
  if (Array.isArray(given) && given.length > 0 && given.every((ms) => Number.isFinite(ms) && ms >= 0)) {
    return given as number[];
  }
  return RETRY_DELAYS_MS;
}
