// Records each file's outcome in the journal as the node's answer for it arrives, not
// once the whole send has answered: a crash during a long send then repeats only the
// files without a recorded success.
import type { StudyTracker } from "./tracker";

export interface Answer {
  path: string;
  sent: boolean;
}

// The answers that arrive while a batch is written go together into the next one, so a
// send of thousands of files writes the journal far fewer times than it has files; the
// answers told in one go (those the send's own answer settles) make one batch.
export class AnswerRecorder {
  private queue: Answer[] = [];
  private running: Promise<void> = Promise.resolve();
  private busy = false;

  constructor(
    private readonly track: StudyTracker | undefined,
    private readonly idOf: (path: string) => number | undefined,
  ) {}

  add(answer: Answer) {
    if (!this.track) return;
    this.queue.push(answer);
    if (this.busy) return;
    this.busy = true;
    this.running = (async () => {
      // Gathers what is told in the same turn before the first batch goes.
      await Promise.resolve();
      while (this.queue.length > 0) {
        const batch = this.queue;
        this.queue = [];
        await this.record(batch, true);
        await this.record(batch, false);
      }
      this.busy = false;
    })();
  }

  // Resolves once every answer added so far is in the journal.
  drained(): Promise<void> {
    return this.running;
  }

  private async record(batch: Answer[], sent: boolean) {
    const ids = batch
      .filter((answer) => answer.sent === sent)
      .map((answer) => this.idOf(answer.path))
      .filter((id): id is number => id !== undefined);
    await this.track?.files(ids, { state: sent ? "sent" : "failed" });
  }
}
