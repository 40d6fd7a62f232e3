import { clockTime, retryDelay, sendUntilReached, waitingLine, type NodeWait } from "./nodeWait";

describe("retry schedule", () => {
  it.each([
    [0, 30_000],
    [1, 60_000],
    [2, 120_000],
    [3, 300_000],
    [4, 600_000],
    [5, 900_000],
    [6, 900_000],
    [40, 900_000],
  ])("waits before retry %i for %i ms", (attempt, ms) => {
    expect(retryDelay(attempt)).toBe(ms);
  });

  it("writes the waiting line with the local clock time of the next try", () => {
    const at = new Date(2026, 11, 13, 9, 5, 7);
    expect(clockTime(at)).toBe("09:05:07");
    expect(waitingLine(at, "Verbindung abgelehnt")).toBe(
      "PACS nicht erreichbar – nächster Versuch um 09:05:07 (Verbindung abgelehnt)",
    );
  });
});

type Answer = { sent: number; failed: number; errors: string[]; nodeDown?: string | null };
const down = (reason: string): Answer => ({ sent: 0, failed: 0, errors: [], nodeDown: reason });
const through: Answer = { sent: 2, failed: 0, errors: [], nodeDown: null };

function scripted(answers: Answer[]) {
  const queue = [...answers];
  const send = vi.fn(async () => {
    const next = queue.shift();
    if (!next) throw new Error("sent more often than scripted");
    return next;
  });
  return send;
}

describe("sending until the node is reached", () => {
  it("waits the scheduled pauses, says when the next try is and goes on once it is back", async () => {
    const send = scripted([down("Zeitüberschreitung"), down("Verbindung abgelehnt"), through]);
    const slept: number[] = [];
    const waits: (NodeWait | null)[] = [];
    const start = new Date(2026, 11, 13, 10, 0, 0);
    const answer = await sendUntilReached(send, {
      stopped: () => false,
      onWait: (wait) => void waits.push(wait),
      sleep: async (ms) => void slept.push(ms),
      now: () => start,
      delays: [1000, 5000],
    });
    expect(answer).toEqual(through);
    expect(send).toHaveBeenCalledTimes(3);
    expect(slept).toEqual([1000, 5000]);
    expect(waits.map((wait) => wait && [clockTime(wait.nextTry), wait.reason])).toEqual([
      ["10:00:01", "Zeitüberschreitung"],
      ["10:00:05", "Verbindung abgelehnt"],
      null,
    ]);
  });

  it("keeps the last pause for as long as the node stays away", async () => {
    const send = scripted([...Array(5).fill(down("x")), through]);
    const slept: number[] = [];
    await sendUntilReached(send, {
      stopped: () => false,
      onWait: () => {},
      sleep: async (ms) => void slept.push(ms),
      delays: [1, 2, 3],
    });
    expect(slept).toEqual([1, 2, 3, 3, 3]);
  });

  it("gives a failure status back as it came, without waiting", async () => {
    const refused: Answer = { sent: 0, failed: 1, errors: ["IM1: C-STORE fehlgeschlagen (Status A700H)"] };
    const onWait = vi.fn();
    const answer = await sendUntilReached(scripted([refused]), { stopped: () => false, onWait, sleep: async () => {} });
    expect(answer).toEqual(refused);
    expect(onWait).not.toHaveBeenCalled();
  });

  it("ends with null when the user stops during a pause, and sends no more", async () => {
    let stopped = false;
    const send = scripted([down("x"), through]);
    const waits: (NodeWait | null)[] = [];
    const answer = await sendUntilReached(send, {
      stopped: () => stopped,
      onWait: (wait) => void waits.push(wait),
      sleep: async () => {
        stopped = true;
      },
    });
    expect(answer).toBeNull();
    expect(send).toHaveBeenCalledTimes(1);
    expect(waits.at(-1)).toBeNull();
  });
});
