// Cancelling an import: the states a run goes through and the one native call that
// is in flight when the user asks to stop.
//
//   idle --start--> running --cancel--> cancelling --finish--> cancelled
//                      |                                 (or done, when nothing was left)
//                      +--finish--> done
//
// Cancel is accepted only while running; a second click, or one after the end,
// changes nothing. A run that was asked to stop but had already handled everything
// ends as done: nothing was cancelled.
export type RunState = "idle" | "running" | "cancelling" | "cancelled" | "done";
export type RunEvent = "start" | "cancel" | "finish";

export function nextState(state: RunState, event: RunEvent, leftOver = true): RunState {
  switch (event) {
    case "start":
      return state === "running" || state === "cancelling" ? state : "running";
    case "cancel":
      return state === "running" ? "cancelling" : state;
    case "finish":
      if (state === "cancelling") return leftOver ? "cancelled" : "done";
      return state === "running" ? "done" : state;
  }
}

// One import run: hands out the job name of each native call, knows the ones in
// flight (a download may run beside a send), and cancels them all when the user asks
// to stop.
export class ImportRun {
  state: RunState = "idle";
  // The calls in flight, each with whether it was started aside: for a later step,
  // beside the one the run is busy with.
  private readonly inFlight = new Map<string, boolean>();
  private count = 0;

  constructor(
    private readonly prefix: string,
    private readonly cancelJob: (jobId: string) => Promise<void>,
    private readonly onChange: (state: RunState) => void = () => {},
  ) {}

  private move(event: RunEvent, leftOver = true) {
    const next = nextState(this.state, event, leftOver);
    if (next === this.state) return;
    this.state = next;
    this.onChange(next);
  }

  start() {
    this.move("start");
  }

  // Whether the user asked to stop: no further file or study may start.
  get stopping(): boolean {
    return this.state === "cancelling" || this.state === "cancelled";
  }

  // Whether the job names of this run include `jobId`.
  owns(jobId: string): boolean {
    return jobId.startsWith(`${this.prefix}-`);
  }

  // The name for the next native call, recorded as in flight; `aside` for a call made
  // ahead for a later step, beside the one the run is busy with.
  job(aside = false): string {
    this.count += 1;
    const jobId = `${this.prefix}-${this.count}`;
    this.inFlight.set(jobId, aside);
    return jobId;
  }

  // The call has answered.
  ended(jobId: string) {
    this.inFlight.delete(jobId);
  }

  // Whether the progress of `jobId` is the one to show: a call made aside shows only
  // while nothing else of the run is in flight, so that the step in hand is not
  // interrupted by the one ahead.
  shows(jobId: string): boolean {
    if (!this.owns(jobId)) return false;
    if (this.inFlight.get(jobId) !== true) return true;
    return ![...this.inFlight.values()].some((aside) => !aside);
  }

  // Asks the run to stop; every call in flight is told at once.
  async cancel(): Promise<void> {
    if (this.state !== "running") return;
    this.move("cancel");
    await Promise.all(
      [...this.inFlight.keys()].map(async (jobId) => {
        try {
          await this.cancelJob(jobId);
        } catch {
          // The run still stops before its next file; the call in hand just finishes.
        }
      }),
    );
  }

  // The run has ended; `leftOver` tells whether anything was left undone.
  finish(leftOver: boolean) {
    this.move("finish", leftOver);
  }
}
