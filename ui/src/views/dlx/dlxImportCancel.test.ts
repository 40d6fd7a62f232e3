// A DLX import the user stops: what is sent stays logged, nothing half-done is filed,
// no further study starts, and the outcome says it was cancelled.
import type { DesktopConfig, SendLogInput } from "../../types";
import { activitiesFor } from "../importModes";
import { ImportRun } from "../../progress/importRun";

const invoke = vi.fn();
vi.mock("../../bridge", () => ({
  invoke: (...args: unknown[]) => invoke(...args),
  newJobId: (prefix: string) => `${prefix}-1`,
  onProgress: () => () => {},
}));
const { runDlxImport } = await import("./dlxImport");

afterEach(() => invoke.mockReset());

const studies = [
  { id: "s1", studyInstanceUID: "1.1", patientsName: "Eins^Anna" },
  { id: "s2", studyInstanceUID: "1.2", patientsName: "Zwei^Bert" },
];
const config: DesktopConfig = {
  importMode: "dicom",
  dicomAet: "PACS",
  dicomHost: "127.0.0.1",
  tmpDir: "/w",
  historyDir: "/hist",
  errorDir: "/err",
};

// Answers the commands; `during` names the command in whose call the user cancels.
async function cancelDuring(during: string, answers: Record<string, (args: Record<string, unknown>) => unknown>) {
  const cancelled: string[] = [];
  const run = new ImportRun("dlx-1", async (jobId) => void cancelled.push(jobId));
  run.start();
  invoke.mockImplementation(async (command: string, args: Record<string, unknown>) => {
    if (command === during) await run.cancel();
    // The work folder is ready and unpacked files are removed, as in every import that sends.
    const defaults: Record<string, (args: Record<string, unknown>) => unknown> = {
      prepare_work_dir: () => "/w/dlx-tmp",
      remove_dir_tree: () => 0,
    };
    return (answers[command] ?? defaults[command])(args);
  });
  const log: SendLogInput[] = [];
  const outcome = await runDlxImport(
    { config, base: "https://dlx", accessToken: "T", studies, onLog: (e) => log.push(e), onProgress: () => {}, run },
    activitiesFor(config),
  );
  const calls = invoke.mock.calls.map(([command, args]) => `${command} ${(args as { jobId?: string }).jobId ?? ""}`);
  return { outcome, log, cancelled, calls };
}

describe("a cancelled DLX import", () => {
  it("stops a download in flight: no error line, no log entry, no later study", async () => {
    const { outcome, log, cancelled, calls } = await cancelDuring("dlx_download_to_file", {
      dlx_download_to_file: () => {
        throw "Abgebrochen";
      },
    });
    expect(cancelled).toEqual(["dlx-1-1"]);
    expect(calls).toEqual(["prepare_work_dir ", "dlx_download_to_file dlx-1-1"]);
    expect(outcome).toEqual({ portalJobStarted: false, errorLines: [], succeeded: 0, handled: 0, cancelled: true });
    expect(log).toEqual([]);
  });

  it("logs what a stopped send sent and leaves its container unfiled", async () => {
    const { outcome, log, calls } = await cancelDuring("dicom_send", {
      dlx_download_to_file: (args) => `${args.outputDir}/${args.filename}`,
      extract_dicom_zip: () => ["/w/dlx-tmp/s1/a", "/w/dlx-tmp/s1/b", "/w/dlx-tmp/s1/c"],
      dicom_send: () => ({ sent: 1, failed: 0, errors: [] }),
    });
    expect(calls).toEqual([
      "prepare_work_dir ",
      "dlx_download_to_file dlx-1-1",
      "remove_dir_tree ",
      "extract_dicom_zip dlx-1-2",
      "dicom_send dlx-1-3",
      "remove_dir_tree ",
    ]);
    expect(log).toEqual([{ target: "PACS@127.0.0.1:104", sent: 1, failed: 0, errors: [] }]);
    expect(outcome).toMatchObject({ succeeded: 0, handled: 0, cancelled: true, errorLines: [] });
  });

  it("files a send that finished before the cancel reached it as any other", async () => {
    const { outcome, log, calls } = await cancelDuring("dicom_send", {
      dlx_download_to_file: (args) => `${args.outputDir}/${args.filename}`,
      extract_dicom_zip: () => ["/w/dlx-tmp/s1/a"],
      dicom_send: () => ({ sent: 1, failed: 0, errors: [] }),
      move_to_dir: (args) => `${args.destDir}/x`,
    });
    expect(calls).toEqual([
      "prepare_work_dir ",
      "dlx_download_to_file dlx-1-1",
      "remove_dir_tree ",
      "extract_dicom_zip dlx-1-2",
      "dicom_send dlx-1-3",
      "remove_dir_tree ",
      "move_to_dir ",
    ]);
    expect(invoke.mock.calls[6][1]).toEqual({ src: "/w/dlx-tmp/dlx-1.1.zip", destDir: "/hist" });
    expect(log).toHaveLength(1);
    // The first study is done; the second never starts.
    expect(outcome).toMatchObject({ succeeded: 1, handled: 1, cancelled: true });
  });

  it("leaves a container whose unpacking was stopped where it is, unlogged", async () => {
    const { outcome, log, calls } = await cancelDuring("extract_dicom_zip", {
      dlx_download_to_file: (args) => `${args.outputDir}/${args.filename}`,
      extract_dicom_zip: () => {
        throw "Abgebrochen";
      },
    });
    expect(calls).toEqual([
      "prepare_work_dir ",
      "dlx_download_to_file dlx-1-1",
      "remove_dir_tree ",
      "extract_dicom_zip dlx-1-2",
      "remove_dir_tree ",
    ]);
    expect(log).toEqual([]);
    expect(outcome).toMatchObject({ errorLines: [], handled: 0, cancelled: true });
  });
});
