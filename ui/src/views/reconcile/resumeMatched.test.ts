// A run taken up again after a restart must send a matched patient's files as the run
// that began it would have: under the local patient, never under the foreign ID.
import type { JournalRun } from "../../journal/journalApi";
import type { Reconciliation } from "./reconcile";
import { sameFiles } from "../../testing/fileChecks";

const invoke = vi.fn();
vi.mock("../../bridge", () => ({
  invoke: (...args: unknown[]) => invoke(...args),
  onCancelAll: () => {},
  onProgress: () => () => {},
  newJobId: (kind: string) => `${kind}-1`,
}));
const { openJournal } = await import("../../journal/session");
const { startMediaRun } = await import("../../journal/newRuns");
const { resumeRun } = await import("../../journal/resumeRun");
const { keptReconciliations, reconciliationsToKeep } = await import("./keptMatches");
const { ImportRun } = await import("../../progress/importRun");
const { resend, resendItemOf } = await import("../../journal/resend");

afterEach(() => invoke.mockReset());

const LOCAL: Reconciliation = {
  as: {
    patientId: "P-000318",
    issuerOfPatientId: null,
    patientName: "Muster^Max",
    patientBirthDate: "19600201",
    patientSex: "M",
  },
  name: "Muster^Max",
  oldId: "4711",
};
const config = { importMode: "dicom", dicomAet: "PACS", dicomHost: "127.0.0.1", dicomPort: 104 };

describe("matches kept with a run", () => {
  it("keep only what is a match", () => {
    const kept = keptReconciliations({
      patients: {
        "/cd/a": { reconciliation: LOCAL },
        "/cd/b": { reconciliation: { ...LOCAL, as: { ...LOCAL.as, patientId: "" } } },
        "/cd/c": { reconciliation: "P-1" },
        s1: { reconciliation: LOCAL, listName: "Muster^Max" },
      },
    });
    expect([...kept]).toEqual([
      ["/cd/a", { reconciliation: LOCAL, listName: "" }],
      ["s1", { reconciliation: LOCAL, listName: "Muster^Max" }],
    ]);
    expect(keptReconciliations({ folder: "/cd" }).size).toBe(0);
    expect(keptReconciliations(null).size).toBe(0);
    expect(reconciliationsToKeep(new Map())).toEqual({});
  });

  it("send a resumed media run's matched files under the local patient, the others as they are", async () => {
    let started: { source: unknown } | null = null;
    invoke.mockImplementation(async (command: string, args: Record<string, unknown>) => {
      switch (command) {
        case "journal_open":
          return { setAside: null, unfinished: null };
        case "journal_check_files":
          return sameFiles(args);
        case "journal_claim_run":
          return run;
        case "journal_start_run":
          started = args as { source: unknown };
          return { runId: 1, studies: [] };
        case "dicom_send": {
          const files = (args.request as { files: string[] }).files;
          return { sent: files.length, failed: 0, errors: [] };
        }
        default:
          return null;
      }
    });
    await openJournal(config);
    const files = [
      { path: "/cd/a", name: "a", size: 1 },
      { path: "/cd/b", name: "b", size: 1 },
    ];
    await startMediaRun(
      config,
      { saveLocally: false, upload: false, cStore: true },
      "/cd",
      files,
      undefined,
      new Map([["/cd/a", LOCAL]]),
    );
    expect(started).not.toBeNull();
    // What the journal stored comes back as JSON text.
    const source = JSON.parse(JSON.stringify(started!.source));
    const run: JournalRun = {
      runId: 1,
      kind: "media",
      mode: "dicom",
      destination: "PACS@127.0.0.1:104",
      source,
      started: "2026-12-13T10:00:00Z",
      state: "running",
      studies: [
        {
          studyId: 7,
          key: "",
          label: "",
          state: "sending",
          error: null,
          nextTry: null,
          container: null,
          filedTo: null,
          files: files.map((file, index) => ({
            fileId: index + 1,
            path: file.path,
            state: "waiting",
            error: null,
            filedTo: null,
          })),
        },
      ],
    };
    const log: { sentAs?: string }[] = [];
    await resumeRun(config, run, {
      run: new ImportRun("resume", async () => {}),
      onLog: (entry) => log.push(entry),
      onProgress: () => {},
      onNodeWait: () => {},
    });
    const sends = invoke.mock.calls
      .filter(([command]) => command === "dicom_send")
      .map(([, args]) => [args.request.files, args.request.patient]);
    expect(sends).toEqual([
      [["/cd/a"], LOCAL.as],
      [["/cd/b"], undefined],
    ]);
    expect(log.map((entry) => entry.sentAs)).toEqual(["Gesendet als Muster, Max, P-000318 (bisher 4711)", undefined]);
  });

  it("send a matched file again from the send log under the local patient", async () => {
    const run = {
      runId: 3,
      kind: "media",
      mode: "dicom",
      destination: "",
      source: { folder: "/cd", patients: { "/cd/a": { reconciliation: LOCAL, listName: "" } } },
      started: "",
      state: "done",
      studies: [
        {
          studyId: 8,
          key: "",
          label: "Muster, Max",
          state: "failed",
          error: null,
          nextTry: null,
          container: null,
          filedTo: null,
          files: [
            { fileId: 4, path: "/cd/a", state: "failed", error: "x", filedTo: "/err/a" },
            { fileId: 5, path: "/cd/b", state: "failed", error: "x", filedTo: "/err/b" },
          ],
        },
      ],
    };
    invoke.mockImplementation(async (command: string, args: Record<string, unknown>) => {
      if (command === "journal_run") return run;
      if (command === "journal_check_files") return sameFiles(args);
      if (command === "dicom_send") return { sent: 1, failed: 0, errors: [] };
      if (command === "move_to_dir") return `/hist/${String(args.src).slice(5)}`;
      return null;
    });
    const log: { sentAs?: string }[] = [];
    for (const fileId of [4, 5]) {
      const item = await resendItemOf({ target: "", sent: 0, failed: 1, errors: [], timestamp: "", runId: 3, fileId });
      expect(await resend(config, item, (entry) => log.push(entry))).toBeNull();
    }
    const sends = invoke.mock.calls
      .filter(([command]) => command === "dicom_send")
      .map(([, args]) => [args.request.files, args.request.patient]);
    expect(sends).toEqual([
      [["/err/a"], LOCAL.as],
      [["/err/b"], undefined],
    ]);
    expect(log.map((entry) => entry.sentAs)).toEqual(["Gesendet als Muster, Max, P-000318 (bisher 4711)", undefined]);
  });
});
