// The DLX import with the next study's download beside a study's send: the download
// starts while the send runs, at most one container ahead, unpacking never beside its
// own study's send, the send log and the summary in list order whatever ends first, and
// cancel stopping the send and the download alike.
import type { SendLogInput } from "../../types";
import { activitiesFor } from "../importModes";
import { ImportRun } from "../../progress/importRun";
import { StudyTracker } from "../../journal/tracker";
import { dicomConfig as config } from "../../testing/dicomConfig";

const invoke = vi.fn();
vi.mock("../../bridge", () => ({
  invoke: (...args: unknown[]) => invoke(...args),
  newJobId: (prefix: string) => `${prefix}-1`,
  onProgress: () => () => {},
}));
const { runDlxImport } = await import("./dlxImport");

afterEach(() => invoke.mockReset());

const studies = ["s1", "s2", "s3"].map((id, index) => ({
  id,
  studyInstanceUID: `1.${index + 1}`,
  patientsName: `P^${id}`,
}));
const filesOf = (id: string, count: number) => Array.from({ length: count }, (_, i) => `/w/dlx-tmp/${id}/IM${i}`);

// The study a call is about, from its arguments.
function studyOf(command: string, args: Record<string, unknown>): string {
  if (command === "dlx_download_to_file") return String(args.url).split("/").pop() ?? "";
  if (command === "extract_dicom_zip") return String(args.outputDir).split("/").pop() ?? "";
  return (args.request as { files: string[] }).files[0].split("/").at(-2) ?? "";
}

const HELD: Record<string, string> = {
  dlx_download_to_file: "download",
  extract_dicom_zip: "extract",
  dicom_send: "send",
};

// Downloads, unpacking and sends wait until the test ends them; every other command
// answers at once. `events` tells what started and ended, in order.
function holdSteps() {
  const events: string[] = [];
  const journal: string[] = [];
  const open = new Map<string, { resolve: (value: unknown) => void; reject: (error: unknown) => void }>();
  const jobs = new Map<string, string>();
  invoke.mockImplementation((command: string, args: Record<string, unknown>) => {
    const kind = HELD[command];
    if (kind) {
      const name = `${kind} ${studyOf(command, args)}`;
      events.push(`start ${name}`);
      if (typeof args.jobId === "string") jobs.set(args.jobId, name);
      return new Promise((resolve, reject) => open.set(name, { resolve, reject }));
    }
    if (command === "journal_set_study") journal.push(`study ${args.studyId} ${args.state}`);
    const answers: Record<string, unknown> = {
      prepare_work_dir: "/w/dlx-tmp",
      remove_dir_tree: 1,
      journal_add_files: [],
      journal_move_to_dir: `${args.destDir}/${String(args.src).split("/").pop()}`,
    };
    return Promise.resolve(command in answers ? answers[command] : null);
  });
  const end = (name: string, outcome: { value?: unknown; error?: string }) => {
    const pending = open.get(name);
    if (!pending) throw new Error(`${name} is not in flight (${events.join(", ")})`);
    open.delete(name);
    events.push(`end ${name}`);
    if (outcome.error !== undefined) pending.reject(outcome.error);
    else pending.resolve(outcome.value);
  };
  return {
    events,
    journal,
    jobs,
    started: (name: string) => events.includes(`start ${name}`),
    whenStarted: (name: string) => vi.waitFor(() => expect(events).toContain(`start ${name}`), { timeout: 2000 }),
    end,
    download: (id: string) => end(`download ${id}`, { value: `/w/dlx-tmp/dlx-${id}.zip` }),
    extract: (id: string, count: number) => end(`extract ${id}`, { value: filesOf(id, count) }),
    send: (id: string, sent: number, unsent = 0) =>
      end(`send ${id}`, {
        value: {
          sent,
          failed: 0,
          errors: [],
          outcomes: [...Array(sent).fill("sent"), ...Array(unsent).fill("unsent")],
        },
      }),
  };
}

// Lets every answer already given be taken up.
const settle = () => new Promise((resolve) => setTimeout(resolve, 10));

function startImport(run: ImportRun | undefined) {
  const log: SendLogInput[] = [];
  const outcome = runDlxImport(
    {
      config,
      base: "https://dlx.example/dlx/v1",
      accessToken: "JWT",
      studies,
      onLog: (entry) => log.push(entry),
      onProgress: () => {},
      run,
      trackers: studies.map((_, index) => new StudyTracker(7, index + 1)),
    },
    activitiesFor(config),
  );
  return { log, outcome };
}

function startedRun(cancelled: string[] = []) {
  const run = new ImportRun("dlx-1", async (jobId) => void cancelled.push(jobId));
  run.start();
  return run;
}

describe("DLX steps beside each other", () => {
  it("downloads the next container while a study is sent, one ahead, and unpacks only once the send has ended", async () => {
    const steps = holdSteps();
    const count = 10;
    const { log, outcome } = startImport(startedRun());

    await steps.whenStarted("download s1");
    steps.download("s1");
    await steps.whenStarted("extract s1");
    await settle();
    // Unpacking has the worker; the next download waits for the send.
    expect(steps.started("download s2")).toBe(false);
    steps.extract("s1", count);
    await steps.whenStarted("send s1");
    await steps.whenStarted("download s2");
    // s2's container arrives while s1 is still being sent: it waits, and nothing further is fetched.
    steps.download("s2");
    await settle();
    expect(steps.started("extract s2")).toBe(false);
    expect(steps.started("download s3")).toBe(false);
    steps.send("s1", count);
    await steps.whenStarted("extract s2");
    steps.extract("s2", count);
    await steps.whenStarted("download s3");
    // This time the send ends first, and the run waits for the container.
    steps.send("s2", count);
    await settle();
    expect(steps.started("extract s3")).toBe(false);
    steps.download("s3");
    await steps.whenStarted("extract s3");
    steps.extract("s3", count);
    await steps.whenStarted("send s3");
    steps.send("s3", count);

    expect(await outcome).toEqual({
      portalJobStarted: false,
      errorLines: [],
      succeeded: 3,
      handled: 3,
      cancelled: false,
    });
    expect(steps.events).toEqual([
      "start download s1",
      "end download s1",
      "start extract s1",
      "end extract s1",
      "start send s1",
      "start download s2",
      "end download s2",
      "end send s1",
      "start extract s2",
      "end extract s2",
      "start send s2",
      "start download s3",
      "end send s2",
      "end download s3",
      "start extract s3",
      "end extract s3",
      "start send s3",
      "end send s3",
    ]);
    expect(log.map((entry) => [entry.studyId, entry.sent, entry.filedAs])).toEqual([
      [1, count, "/h/dlx-s1.zip"],
      [2, count, "/h/dlx-s2.zip"],
      [3, count, "/h/dlx-s3.zip"],
    ]);
    // Each study's steps are recorded in its own order, the download ahead included.
    for (const id of [1, 2, 3]) {
      expect(steps.journal.filter((step) => step.startsWith(`study ${id} `))).toEqual(
        ["downloading", "downloaded", "extracted", "sending", "sent", "filed"].map((state) => `study ${id} ${state}`),
      );
    }
  });

  it.each([
    // However short the send, the next container already comes in beside it.
    ["a send of one file in a run", startedRun, 1, true],
    ["an import without a run that could stop it", () => undefined, 10, false],
  ])("downloads beside the send only where the run can stop it: %s", async (_, makeRun, count, beside) => {
    const steps = holdSteps();
    const { log, outcome } = startImport(makeRun());
    for (const [index, id] of ["s1", "s2", "s3"].entries()) {
      await steps.whenStarted(`download ${id}`);
      steps.download(id);
      await steps.whenStarted(`extract ${id}`);
      steps.extract(id, count);
      await steps.whenStarted(`send ${id}`);
      const next = studies[index + 1]?.id;
      if (beside && next) await steps.whenStarted(`download ${next}`);
      await settle();
      // One ahead at most, and none at all without a run.
      const ahead = beside && next ? 1 : 0;
      expect(steps.events.filter((event) => event.startsWith("start download"))).toHaveLength(index + 1 + ahead);
      expect(steps.events.filter((event) => event.startsWith("start extract"))).toHaveLength(index + 1);
      steps.send(id, count);
    }
    expect(await outcome).toMatchObject({ succeeded: 3, handled: 3 });
    expect(log.map((entry) => [entry.studyId, entry.sent, entry.filedAs])).toEqual([
      [1, count, "/h/dlx-s1.zip"],
      [2, count, "/h/dlx-s2.zip"],
      [3, count, "/h/dlx-s3.zip"],
    ]);
  });

  it("keeps the list's order when a later download fails while a study is sent", async () => {
    const steps = holdSteps();
    const count = 10;
    const { log, outcome } = startImport(startedRun());
    await steps.whenStarted("download s1");
    steps.download("s1");
    await steps.whenStarted("extract s1");
    steps.extract("s1", count);
    await steps.whenStarted("download s2");
    steps.end("download s2", { error: "HTTP 401: Anmeldung beim Quellportal abgelaufen oder ungültig" });
    await settle();
    // The failure is recorded with its entry at its study's turn, after the study before it.
    expect(steps.journal).not.toContain("study 2 failed");
    expect(log).toEqual([]);
    steps.send("s1", count - 1, 0);
    await steps.whenStarted("download s3");
    steps.download("s3");
    await steps.whenStarted("extract s3");
    steps.extract("s3", count);
    await steps.whenStarted("send s3");
    steps.send("s3", count);
    expect(await outcome).toEqual({
      portalJobStarted: false,
      errorLines: [
        "P, s1 · 1.1: 1 von 10 Datei(en) nicht gesendet",
        "P, s2 · 1.2: HTTP 401: Anmeldung beim Quellportal abgelaufen oder ungültig",
      ],
      succeeded: 1,
      handled: 3,
      cancelled: false,
    });
    expect(steps.journal).toContain("study 2 failed");
    expect(log.map((entry) => [entry.studyId, entry.sent, entry.filedAs])).toEqual([
      [1, count - 1, "/e/dlx-s1.zip"],
      [2, 0, undefined],
      [3, count, "/h/dlx-s3.zip"],
    ]);
  });

  it("stops the send and the download beside it, and ends only once both have", async () => {
    const steps = holdSteps();
    const count = 10;
    const cancelled: string[] = [];
    const run = startedRun(cancelled);
    const { log, outcome } = startImport(run);
    let ended = false;
    void outcome.then(() => (ended = true));
    await steps.whenStarted("download s1");
    steps.download("s1");
    await steps.whenStarted("extract s1");
    steps.extract("s1", count);
    await steps.whenStarted("download s2");

    await run.cancel();
    expect(cancelled.map((jobId) => steps.jobs.get(jobId)).sort()).toEqual(["download s2", "send s1"]);
    // The send returns what it did; the download is still ending.
    steps.send("s1", 3, count - 3);
    await settle();
    expect(ended).toBe(false);
    steps.end("download s2", { error: "Abgebrochen" });

    expect(await outcome).toEqual({
      portalJobStarted: false,
      errorLines: [],
      succeeded: 0,
      handled: 0,
      cancelled: true,
    });
    expect(steps.started("extract s2")).toBe(false);
    expect(steps.started("download s3")).toBe(false);
    // What was sent is logged; the container stays unfiled in the work folder.
    expect(log).toEqual([expect.objectContaining({ sent: 3, failed: 0, studyId: 1 })]);
    expect(log[0].filedAs).toBeUndefined();
    // Both stopped studies are fetched again by a resume: neither counts as downloaded.
    expect(steps.journal.filter((step) => step.endsWith(" cancelled"))).toEqual([
      "study 1 cancelled",
      "study 2 cancelled",
    ]);
  });
});
