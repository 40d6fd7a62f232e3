import { describe, expect, it } from "vitest";
import { RowBook, batcher } from "./rowBatch";

interface Row {
  path: string;
  step: string;
}

describe("RowBook", () => {
  // rows put in turn -> the rows listed
  it.each([
    [
      "rows in the order their files came",
      [
        ["/a", "answered"],
        ["/b", "answered"],
      ],
      [
        ["/a", "answered"],
        ["/b", "answered"],
      ],
    ],
    [
      "a file's final row takes the place of its answer's row",
      [
        ["/a", "answered"],
        ["/b", "answered"],
        ["/a", "filed"],
      ],
      [
        ["/a", "filed"],
        ["/b", "answered"],
      ],
    ],
    [
      "files of one name are told apart by their path",
      [
        ["/S1/IM1", "answered"],
        ["/S2/IM1", "answered"],
        ["/S2/IM1", "filed"],
      ],
      [
        ["/S1/IM1", "answered"],
        ["/S2/IM1", "filed"],
      ],
    ],
    ["no rows", [], []],
  ])("%s", (_, puts, listed) => {
    const book = new RowBook<Row>();
    for (const [path, step] of puts) book.put({ path, step });
    expect(book.list().map((row) => [row.path, row.step])).toEqual(listed);
    expect(book.size).toBe(listed.length);
  });

  it("keeps a row per file, however often the file is told of", () => {
    const book = new RowBook<Row>();
    for (let round = 0; round < 3; round++)
      for (let i = 0; i < 1000; i++) book.put({ path: `/f${i}`, step: `${round}` });
    expect(book.size).toBe(1000);
    expect(book.list()[999]).toEqual({ path: "/f999", step: "2" });
    book.clear();
    expect(book.list()).toEqual([]);
  });
});

describe("batcher", () => {
  // A clock of its own: the test runs what is due.
  function manualClock() {
    const due: { run: () => void; dropped: boolean }[] = [];
    return {
      later: (run: () => void) => {
        const timer = { run, dropped: false };
        due.push(timer);
        return timer;
      },
      drop: (handle: unknown) => {
        (handle as { dropped: boolean }).dropped = true;
      },
      tick: () => {
        for (const timer of due.splice(0)) if (!timer.dropped) timer.run();
      },
      waiting: () => due.filter((timer) => !timer.dropped).length,
    };
  }

  // steps ("poke", "tick", "flush", "cancel") -> flushes seen after each step
  it.each([
    ["many pokes before the time is up make one flush", ["poke", "poke", "poke", "tick"], [0, 0, 0, 1]],
    ["a poke after a flush makes another", ["poke", "tick", "poke", "tick"], [0, 1, 1, 2]],
    ["nothing poked flushes nothing", ["tick", "flush"], [0, 0]],
    ["a flush now answers the pokes waiting, and the timer no more", ["poke", "poke", "flush", "tick"], [0, 0, 1, 1]],
    ["a cancelled flush never comes", ["poke", "cancel", "tick", "flush"], [0, 0, 0, 0]],
    ["a poke after a cancel is heard", ["poke", "cancel", "poke", "tick"], [0, 0, 0, 1]],
  ])("%s", (_, steps, expected) => {
    const clock = manualClock();
    let flushes = 0;
    const batch = batcher(() => flushes++, 100, clock.later, clock.drop);
    const seen = steps.map((step) => {
      if (step === "tick") clock.tick();
      else batch[step as "poke" | "flush" | "cancel"]();
      return flushes;
    });
    expect(seen).toEqual(expected);
    expect(clock.waiting()).toBeLessThanOrEqual(1);
  });
});
