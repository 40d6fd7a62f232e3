// The DLX import with the journal: which steps it records, how it waits for a node that
// is away, and where an unfinished run goes on.
import type { DesktopConfig, SendLogInput } from "../../types";
import { activitiesFor } from "../importModes";
import { StudyTracker } from "../../journal/tracker";
import type { StudyResume } from "./dlxImport";
import { dicomConfig as config } from "../../testing/dicomConfig";

import type { ProgressReport } from "../../bridge";

const invoke = vi.fn();
// The send's progress reports, which name each file as the node answers for it.
let listeners: ((report: ProgressReport & { ended?: unknown[] }) => void)[] = [];
vi.mock("../../bridge", () => ({
  invoke: (...args: unknown[]) => invoke(...args),
  newJobId: (prefix: string) => `${prefix}-1`,
  onProgress: (listener: (typeof listeners)[number]) => {
    listeners.push(listener);
    return () => (listeners = listeners.filter((other) => other !== listener));
  },
}));
const { runDlxImport } = await import("./dlxImport");

afterEach(() => invoke.mockReset());

const studies = [
  { id: "s1", studyInstanceUID: "1.1", patientsName: "Eins^Anna" },
  { id: "s2", studyInstanceUID: "1.2", patientsName: "Zwei^Bert" },
];
const files = (id: string) => [`/w/dlx-tmp/${id}/a.dcm`, `/w/dlx-tmp/${id}/b.dcm`];

type Handler = (args: Record<string, unknown>) => unknown;

// Answers the commands and writes each call as a short line: the journal's steps by
// their state, everything else by its command and the argument that matters.
function answer(handlers: Record<string, Handler>) {
  const steps: string[] = [];
  invoke.mockImplementation(async (command: string, args: Record<string, unknown>) => {
    if (command === "journal_set_study") steps.push(`study ${args.studyId} ${args.state}`);
    else if (command === "journal_set_files") steps.push(`files ${JSON.stringify(args.fileIds)} ${args.state}`);
    else if (command === "journal_add_files") steps.push(`add ${args.studyId}`);
    else if (command === "dicom_send") {
      steps.push(`send ${(args.request as { files: string[] }).files.map((f) => f.split("/").slice(-2).join("/"))}`);
    } else if (command === "dlx_download_to_file") {
      steps.push(`download ${args.filename}${args.takeUpFinished ? " or the one finished before" : ""}`);
    } else if (command === "journal_move_to_dir") steps.push(`move ${args.src} -> ${args.destDir}`);
    else if (command === "extract_dicom_zip") steps.push(`extract ${args.zipPath}`);
    const handler = handlers[command];
    if (handler) return handler(args);
    if (command.startsWith("journal_")) return command === "journal_add_files" ? [11, 12] : null;
    if (command === "prepare_work_dir") return "/w/dlx-tmp";
    if (command === "remove_dir_tree") return 1;
    throw `command ${command} not found`;
  });
  return steps;
}

const normal: Record<string, Handler> = {
  dlx_download_to_file: (args) => `${args.outputDir}/${args.filename}`,
  extract_dicom_zip: (args) => files(String(args.outputDir).split("/").pop() ?? ""),
  journal_move_to_dir: (args) => `${args.destDir}/${String(args.src).split("/").pop()}`,
};

async function run(extra: { resume?: StudyResume[]; sleep?: () => Promise<void>; selected?: typeof studies } = {}) {
  const selected = extra.selected ?? studies;
  const log: SendLogInput[] = [];
  const waits: (string | null)[] = [];
  const outcome = await runDlxImport(
    {
      config,
      base: "https://dlx.example/dlx/v1",
      accessToken: "JWT",
      studies: selected,
      onLog: (entry) => log.push(entry),
      onProgress: () => {},
      trackers: selected.map((_, index) => new StudyTracker(7, index + 1)),
      resume: extra.resume,
      onNodeWait: (wait) => waits.push(wait && wait.reason),
      retry: { delays: [0], sleep: extra.sleep ?? (async () => {}) },
    },
    activitiesFor(config),
  );
  return { outcome, log, waits };
}

describe("DLX import with the journal", () => {
  it("records each step before it starts and after it ends, and files through the journal", async () => {
    const steps = answer({
      ...normal,
      dicom_send: () => ({ sent: 2, failed: 0, errors: [], outcomes: ["sent", "sent"] }),
    });
    const { outcome, log } = await run({ selected: [studies[0]] });
    expect(outcome.errorLines).toEqual([]);
    expect(steps).toEqual([
      "study 1 downloading",
      "download dlx-1.1.zip",
      "study 1 downloaded",
      "extract /w/dlx-tmp/run-7..study-1/dlx-1.1.zip",
      "add 1",
      "study 1 extracted",
      "study 1 sending",
      "send s1/a.dcm,s1/b.dcm",
      "files [11,12] sent",
      "study 1 sent",
      "move /w/dlx-tmp/run-7..study-1/dlx-1.1.zip -> /h",
      "study 1 filed",
    ]);
    expect(log).toEqual([
      expect.objectContaining({ sent: 2, filedAs: "/h/dlx-1.1.zip", runId: 7, studyId: 1, resendable: false }),
    ]);
  });

  it("records each file's outcome as the node answers for it, before the send has answered", async () => {
    const steps = answer({
      ...normal,
      dicom_send: async (args) => {
        const sent = (args.request as { files: string[] }).files;
        const report: ProgressReport = { jobId: String(args.jobId), phase: "send", done: 1, total: 2, name: "" };
        for (const listener of listeners)
          listener({
            ...report,
            ended: [{ index: 1, path: sent[1], sent: false, error: `${sent[1]}: Status 0xa700` }],
          });
        for (const listener of listeners)
          listener({ ...report, ended: [{ index: 0, path: sent[0], sent: true, error: null }] });
        // Every record the page started on those reports lands before the send answers.
        await new Promise((resolve) => setTimeout(resolve, 0));
        steps.push("send answered");
        return { sent: 1, failed: 1, errors: [`${sent[1]}: Status 0xa700`], outcomes: ["sent", "failed"] };
      },
    });
    await run({ selected: [studies[0]] });
    const during = steps.slice(steps.indexOf("send s1/a.dcm,s1/b.dcm"), steps.indexOf("send answered") + 1);
    expect(during).toEqual(["send s1/a.dcm,s1/b.dcm", "files [11] sent", "files [12] failed", "send answered"]);
    // The send's own answer records nothing a second time.
    expect(steps.filter((step) => step.startsWith("files "))).toEqual(["files [11] sent", "files [12] failed"]);
  });

  it("waits for a node that is away, fetches the next container meanwhile and then sends only what was not stored", async () => {
    let answers = 0;
    let secondFetched: () => void = () => {};
    const fetchedAhead = new Promise<void>((resolve) => (secondFetched = resolve));
    const steps = answer({
      ...normal,
      dlx_download_to_file: (args) => {
        if (args.filename === "dlx-1.2.zip") secondFetched();
        return `${args.outputDir}/${args.filename}`;
      },
      dicom_send: (args) => {
        answers++;
        const sent = (args.request as { files: string[]; nodeWait: boolean }).files;
        if (answers === 1) {
          // The node went away after storing the first file.
          return {
            sent: 1,
            failed: 0,
            errors: [],
            outcomes: ["sent", "unsent"],
            nodeDown: "Verbindung zu 127.0.0.1:11112 abgebrochen: Connection reset by peer",
          };
        }
        return { sent: sent.length, failed: 0, errors: [], outcomes: sent.map(() => "sent") };
      },
    });
    const { outcome, log, waits } = await run({ sleep: () => fetchedAhead });
    expect(outcome).toMatchObject({ errorLines: [], succeeded: 2, handled: 2 });
    expect(waits).toEqual(["Verbindung zu 127.0.0.1:11112 abgebrochen: Connection reset by peer", null]);
    const interesting = steps.filter((step) => /^(send|download|study 1 nodeWaiting)/.test(step));
    expect(interesting).toEqual([
      "download dlx-1.1.zip",
      "send s1/a.dcm,s1/b.dcm",
      "study 1 nodeWaiting",
      "download dlx-1.2.zip",
      "send s1/b.dcm",
      "send s2/a.dcm,s2/b.dcm",
    ]);
    // One entry per study, counting every file the study stored across the tries.
    expect(log.map((entry) => [entry.sent, entry.failed, entry.filedAs])).toEqual([
      [2, 0, "/h/dlx-1.1.zip"],
      [2, 0, "/h/dlx-1.2.zip"],
    ]);
  });

  it("counts a failure status as a failed study, without waiting", async () => {
    const refused = "/w/dlx-tmp/s1/b.dcm: C-STORE fehlgeschlagen (Status A700H)";
    const steps = answer({
      ...normal,
      dicom_send: () => ({ sent: 1, failed: 1, errors: [refused], outcomes: ["sent", "failed"], nodeDown: null }),
    });
    const { outcome, waits } = await run({ selected: [studies[0]] });
    expect(waits).toEqual([]);
    expect(outcome.errorLines).toEqual(["Eins, Anna · 1.1: 1 von 2 Datei(en) nicht gesendet"]);
    // Failed once, with its filing and its entry in the same step.
    expect(steps.slice(-5)).toEqual([
      "send s1/a.dcm,s1/b.dcm",
      "files [11] sent",
      "files [12] failed",
      "move /w/dlx-tmp/run-7..study-1/dlx-1.1.zip -> /e",
      "study 1 failed",
    ]);
    const last = invoke.mock.calls.at(-1);
    expect(last?.[0]).toBe("journal_set_study");
    expect(last?.[1]).toMatchObject({
      state: "failed",
      filedTo: "/e/dlx-1.1.zip",
      log: expect.objectContaining({ sent: 1, failed: 1, studyId: 1 }),
    });
  });

  it("goes on from the journal's states: no new download of a complete container, no second send of a stored file", async () => {
    const steps = answer({
      ...normal,
      dlx_download_to_file: () => {
        throw "HTTP 401: Anmeldung beim Quellportal abgelaufen oder ungültig";
      },
      dicom_send: (args) => {
        const sent = (args.request as { files: string[] }).files;
        return { sent: sent.length, failed: 0, errors: [], outcomes: sent.map(() => "sent") };
      },
    });
    const third = { id: "s3", studyInstanceUID: "1.3", patientsName: "Drei^Carl" };
    const fourth = { id: "s4", studyInstanceUID: "1.4", patientsName: "Vier^Dora" };
    const resume: StudyResume[] = [
      // Sent in part before the restart.
      {
        step: "send",
        container: "/w/dlx-tmp/dlx-1.1.zip",
        stored: new Set([files("s1")[0]]),
        error: null,
        sent: 1,
        failed: 0,
      },
      // Sent in full, not filed yet.
      {
        step: "file",
        container: "/w/dlx-tmp/dlx-1.2.zip",
        stored: new Set(files("s2")),
        error: null,
        sent: 2,
        failed: 0,
      },
      // Its download had started before the restart: fetched again, with a token that has
      // expired since, unless this run's download finished.
      { step: "fetch", container: null, downloadStarted: true, stored: new Set(), error: null, sent: 0, failed: 0 },
      { step: "none", container: null, stored: new Set(), error: null, sent: 0, failed: 0 },
    ];
    const { outcome, log } = await run({ selected: [...studies, third, fourth], resume });
    expect(steps.filter((step) => /^(send|download|move|extract)/.test(step))).toEqual([
      "extract /w/dlx-tmp/dlx-1.1.zip",
      "send s1/b.dcm",
      "move /w/dlx-tmp/dlx-1.1.zip -> /h",
      "move /w/dlx-tmp/dlx-1.2.zip -> /h",
      "download dlx-1.3.zip or the one finished before",
    ]);
    expect(steps).toContain("study 3 failed");
    expect(outcome.errorLines).toEqual([
      "Drei, Carl · 1.3: HTTP 401: Anmeldung beim Quellportal abgelaufen oder ungültig",
    ]);
    // The file stored before the restart counts as sent as well.
    expect(log.map((entry) => [entry.studyId, entry.sent, entry.filedAs])).toEqual([
      [1, 2, "/h/dlx-1.1.zip"],
      [2, 2, "/h/dlx-1.2.zip"],
      // The refused download is logged as well; with nothing downloaded there is nothing to resend.
      [3, 0, undefined],
    ]);
  });

  describe("where a study's container is downloaded, and when one found there is taken up", () => {
    const downloaded = { step: "fetch", container: null, stored: new Set<string>(), error: null, sent: 0, failed: 0 };
    // The container, holding no DICOM file here, goes to the error folder, and its emptied
    // folder goes with it.
    const filed = "remove /w/dlx-tmp/run-7..study-1";
    it.each([
      // A new run empties the study's own folder first: whatever lies there is no download of it.
      [
        "a new run",
        config,
        undefined,
        ["remove /w/dlx-tmp/run-7..study-1", "download /w/dlx-tmp/run-7..study-1", filed],
      ],
      // The restart came while this run's download was under way: what it finished is taken up.
      [
        "a run whose download had started",
        config,
        { ...downloaded, downloadStarted: true },
        ["download /w/dlx-tmp/run-7..study-1 or the one finished before", filed],
      ],
      // A study whose download never started, or failed, fetches anew into an emptied folder.
      [
        "a run whose download had not started",
        config,
        { ...downloaded, downloadStarted: false },
        ["remove /w/dlx-tmp/run-7..study-1", "download /w/dlx-tmp/run-7..study-1", filed],
      ],
      // Saved locally, a container lies among the user's own downloads: a file of its name
      // there may be last week's, so a run taken up again downloads anew (beside it).
      [
        "a run saving locally",
        { importMode: "local", downloadDir: "/dl" },
        { ...downloaded, downloadStarted: true },
        ["download /dl"],
      ],
    ] as [string, DesktopConfig, StudyResume | undefined, string[]][])("for %s", async (_, settings, resume, calls) => {
      const seen: string[] = [];
      invoke.mockImplementation(async (command: string, args: Record<string, unknown>) => {
        if (command === "remove_dir_tree" && String(args.dir).includes("run-")) seen.push(`remove ${args.dir}`);
        if (command === "dlx_download_to_file") {
          seen.push(`download ${args.outputDir}${args.takeUpFinished ? " or the one finished before" : ""}`);
          return `${args.outputDir}/${args.filename}`;
        }
        if (command === "prepare_work_dir") return "/w/dlx-tmp";
        if (command === "extract_dicom_zip") return [];
        if (command === "journal_move_to_dir") return `${args.destDir}/x.zip`;
        return command === "remove_dir_tree" ? 0 : null;
      });
      await runDlxImport(
        {
          config: settings,
          base: "https://dlx.example/dlx/v1",
          accessToken: "JWT",
          studies: [studies[0]],
          onLog: () => {},
          onProgress: () => {},
          trackers: [new StudyTracker(7, 1)],
          resume: resume ? [resume] : undefined,
        },
        activitiesFor(settings),
      );
      expect(seen).toEqual(calls);
    });

    it("fails the study with the removal's text when its folder cannot be emptied, and downloads nothing", async () => {
      const left =
        'Ordner /w/dlx-tmp/run-7..study-1 nicht vollständig entfernt: "dlx-1.1.zip": Permission denied (os error 13)';
      const steps = answer({
        ...normal,
        remove_dir_tree: (args) => {
          if (String(args.dir).includes("run-")) throw left;
          return 0;
        },
      });
      const { outcome } = await run({ selected: [studies[0]] });
      expect(outcome.errorLines).toEqual([`Eins, Anna · 1.1: ${left}`]);
      expect(steps.filter((step) => step.startsWith("download"))).toEqual([]);
      expect(steps).toContain("study 1 failed");
    });
  });
});
