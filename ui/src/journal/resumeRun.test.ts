// A DLX run taken up again after the program died in the middle of a study's send.
import type { SendLogInput } from "../types";
import type { JournalRun, JournalStudy } from "./journalApi";
import { ImportRun } from "../progress/importRun";
import { dicomConfig as config } from "../testing/dicomConfig";

const invoke = vi.fn();
// The run each test hands over is the one the journal answers when it is claimed.
let claimed: JournalRun | null = null;
vi.mock("../bridge", () => ({
  invoke: (command: string, args: unknown) =>
    command === "journal_claim_run" ? Promise.resolve(claimed) : invoke(command, args),
  newJobId: (prefix: string) => `${prefix}-1`,
  onProgress: () => () => {},
}));
const { resumeRun } = await import("./resumeRun");

afterEach(() => invoke.mockReset());

const paths = ["/w/dlx-tmp/s1/a.dcm", "/w/dlx-tmp/s1/b.dcm", "/w/dlx-tmp/s1/c.dcm"];

function runWith(study: Partial<JournalStudy>): JournalRun {
  claimed = {
    runId: 7,
    kind: "dlx",
    mode: "dicom",
    destination: "PACS@127.0.0.1:11112",
    source: { base: "https://dlx.example/dlx/v1", accessToken: "JWT", studies: [{ id: "s1", label: "Eins" }] },
    started: "2026-12-13T10:00:00.000Z",
    ended: null,
    state: "running",
    studies: [
      {
        studyId: 1,
        key: "s1",
        label: "Eins",
        state: "sending",
        error: null,
        nextTry: null,
        container: "/w/dlx-tmp/dlx-s1.zip",
        filedTo: null,
        files: [],
        ...study,
      },
    ],
  };
  return claimed;
}

const files = (stored: number) =>
  paths.map((path, index) => ({
    fileId: 11 + index,
    path,
    state: index < stored ? ("sent" as const) : ("extracted" as const),
    error: null,
    filedTo: null,
  }));

describe("a DLX run taken up in the middle of a send", () => {
  // The program may die after the node stored some or all files and before the study
  // was recorded as sent: the send goes on with the rest, and the study's entry counts
  // every file the node holds, not only those of the last send.
  it.each([
    ["none", 0],
    ["some", 2],
    ["all", 3],
  ])("logs every stored file when %s were stored before the restart", async (_stored, stored) => {
    const sends: string[][] = [];
    invoke.mockImplementation(async (command: string, args: Record<string, unknown>) => {
      switch (command) {
        case "prepare_work_dir":
          return "/w/dlx-tmp";
        case "extract_dicom_zip":
          return paths;
        case "journal_add_files":
          return [11, 12, 13];
        case "dicom_send": {
          const sent = (args.request as { files: string[] }).files;
          sends.push(sent);
          return { sent: sent.length, failed: 0, errors: [], outcomes: sent.map(() => "sent"), nodeDown: null };
        }
        case "journal_move_to_dir":
          return `${args.destDir}/dlx-s1.zip`;
        case "remove_dir_tree":
          return 1;
        default:
          if (command.startsWith("journal_")) return null;
          throw `command ${command} not found`;
      }
    });
    const log: SendLogInput[] = [];
    const outcome = await resumeRun(config, runWith({ files: files(stored) }), {
      run: new ImportRun("resume", async () => {}),
      onLog: (entry) => log.push(entry),
      onProgress: () => {},
      onNodeWait: () => {},
    });
    expect(outcome.kind === "dlx" && outcome.outcome.errorLines).toEqual([]);
    expect(sends.flat()).toEqual(paths.slice(stored));
    expect(log).toEqual([expect.objectContaining({ sent: 3, failed: 0, errors: [], filedAs: "/h/dlx-s1.zip" })]);
  });
});

describe("a DLX study taken up after it was stopped", () => {
  // "Abbrechen" after the download keeps the container the run recorded; before it, or
  // while it ran, there is none, and the study is fetched again into its emptied folder.
  it.each([
    ["after its download", "/w/dlx-tmp/run-7..study-1/dlx-s1.zip", ["extract /w/dlx-tmp/run-7..study-1/dlx-s1.zip"]],
    [
      "before its download ended",
      null,
      [
        "remove /w/dlx-tmp/run-7..study-1",
        "download /w/dlx-tmp/run-7..study-1",
        "extract /w/dlx-tmp/run-7..study-1/dlx-s1.zip",
      ],
    ],
  ] as [string, string | null, string[]][])("goes on with the container it recorded %s", async (_, container, seen) => {
    const calls: string[] = [];
    invoke.mockImplementation(async (command: string, args: Record<string, unknown>) => {
      if (command === "dlx_download_to_file") {
        calls.push(`download ${args.outputDir}${args.takeUpFinished ? " or the one finished before" : ""}`);
        return `${args.outputDir}/dlx-s1.zip`;
      }
      if (command === "extract_dicom_zip") {
        calls.push(`extract ${args.zipPath}`);
        return [];
      }
      if (command === "remove_dir_tree" && String(args.dir).endsWith("run-7..study-1") && calls.length === 0) {
        calls.push(`remove ${args.dir}`);
      }
      if (command === "prepare_work_dir") return "/w/dlx-tmp";
      if (command === "journal_move_to_dir") return `${args.destDir}/dlx-s1.zip`;
      return command === "remove_dir_tree" ? 0 : null;
    });
    await resumeRun(config, runWith({ state: "cancelled", container }), {
      run: new ImportRun("resume", async () => {}),
      onLog: () => {},
      onProgress: () => {},
      onNodeWait: () => {},
    });
    expect(calls).toEqual(seen);
  });
});

describe("a DLX run taken up after a kill between filing a container and removing its folder", () => {
  it("removes the emptied folders of the studies that are done, and keeps the one a container lies in", async () => {
    const run = runWith({ state: "sending", container: "/w/dlx-tmp/run-7..study-1/dlx-s1.zip" });
    const done = (studyId: number, state: "filed" | "failed", filedTo: string) => ({
      ...run.studies[0],
      studyId,
      key: `s${studyId}`,
      state,
      container: `/w/dlx-tmp/run-7..study-${studyId}/dlx-s${studyId}.zip`,
      filedTo,
    });
    run.studies.push(
      done(2, "filed", "/h/dlx-s2.zip"),
      // Failed without an error folder: its container stays for a resend from the log.
      done(3, "failed", "/w/dlx-tmp/run-7..study-3/dlx-s3.zip"),
    );
    const removed: string[] = [];
    invoke.mockImplementation(async (command: string, args: Record<string, unknown>) => {
      if (command === "remove_dir_tree") removed.push(String(args.dir));
      if (command === "prepare_work_dir") return "/w/dlx-tmp";
      if (command === "extract_dicom_zip") return [];
      if (command === "journal_move_to_dir") return `${args.destDir}/dlx-s1.zip`;
      return command === "remove_dir_tree" ? 0 : null;
    });
    await resumeRun(config, run, {
      run: new ImportRun("resume", async () => {}),
      onLog: () => {},
      onProgress: () => {},
      onNodeWait: () => {},
    });
    expect(removed.filter((dir) => dir.includes("run-"))).toEqual([
      "/w/dlx-tmp/run-7..study-2",
      // The open study's own folder once its container was filed.
      "/w/dlx-tmp/run-7..study-1",
    ]);
  });
});
