import { ImportRun, nextState, type RunEvent, type RunState } from "./importRun";

describe("cancel state machine", () => {
  it.each<[RunState, RunEvent, boolean, RunState]>([
    ["idle", "start", true, "running"],
    ["running", "cancel", true, "cancelling"],
    ["running", "finish", true, "done"],
    ["cancelling", "finish", true, "cancelled"],
    ["cancelling", "finish", false, "done"],
    ["cancelling", "cancel", true, "cancelling"],
    ["idle", "cancel", true, "idle"],
    ["done", "cancel", true, "done"],
    ["cancelled", "cancel", true, "cancelled"],
    ["done", "start", true, "running"],
    ["cancelling", "start", true, "cancelling"],
  ])("%s --%s (left over: %s)--> %s", (state, event, leftOver, next) => {
    expect(nextState(state, event, leftOver)).toBe(next);
  });
});

describe("import run", () => {
  it("names each call, cancels only the one in flight, once, and stops the run", async () => {
    const cancelled: string[] = [];
    const states: RunState[] = [];
    const run = new ImportRun(
      "dlx-4",
      async (id) => void cancelled.push(id),
      (s) => states.push(s),
    );
    run.start();
    const first = run.job();
    run.ended(first);
    const second = run.job();
    expect([first, second]).toEqual(["dlx-4-1", "dlx-4-2"]);
    expect(run.owns(second)).toBe(true);
    expect(run.owns("dlx-40-1")).toBe(false);
    expect(run.stopping).toBe(false);
    await run.cancel();
    await run.cancel();
    expect(cancelled).toEqual(["dlx-4-2"]);
    expect(run.stopping).toBe(true);
    run.finish(true);
    expect(states).toEqual(["running", "cancelling", "cancelled"]);
  });

  it("cancels no call between two calls, and a failing cancel still stops the run", async () => {
    const run = new ImportRun("media-1", async () => {
      throw "bridge gone";
    });
    run.start();
    run.ended(run.job());
    await run.cancel();
    expect(run.stopping).toBe(true);
    run.finish(false);
    expect(run.state).toBe("done");
  });

  it("cancels every call in flight, and shows a call made aside only while nothing else runs", async () => {
    const cancelled: string[] = [];
    const run = new ImportRun("dlx-2", async (id) => void cancelled.push(id));
    run.start();
    const send = run.job();
    const ahead = run.job(true);
    expect([run.shows(send), run.shows(ahead), run.shows("media-1-1")]).toEqual([true, false, false]);
    run.ended(send);
    expect(run.shows(ahead)).toBe(true);
    const unpack = run.job();
    expect([run.shows(unpack), run.shows(ahead)]).toEqual([true, false]);
    await run.cancel();
    expect(cancelled.sort()).toEqual([ahead, unpack].sort());
  });
});
