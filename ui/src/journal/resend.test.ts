import type { SendLogInput } from "../types";
import { sameFiles } from "../testing/fileChecks";

const invoke = vi.fn();
vi.mock("../bridge", () => ({ invoke: (...args: unknown[]) => invoke(...args) }));
const { resend, subfolderIn, nodeAwayText, NO_MATCH_REQUIRED } = await import("./resend");
const { UNRECORDED_UNDER_MATCH } = await import("./fileCheck");

afterEach(() => invoke.mockReset());

const config = {
  dicomAet: "PACS",
  dicomHost: "127.0.0.1",
  dicomPort: 104,
  historyDir: "/h",
  errorDir: "/e",
  tmpDir: "/t",
};

function answer(handlers: Record<string, (args: Record<string, unknown>) => unknown>) {
  invoke.mockImplementation(async (command: string, args: Record<string, unknown>) => {
    const handler = handlers[command];
    if (handler) return handler(args);
    if (command === "journal_check_files") return sameFiles(args);
    if (command.startsWith("journal_") || command === "remove_dir_tree") return null;
    throw `command ${command} not found`;
  });
}

describe("sending again", () => {
  it.each([
    ["/e/CD1/DICOM/IM1", "/e", "CD1/DICOM"],
    ["/e/IM1", "/e/", ""],
    ["/anderswo/IM1", "/e", ""],
    ["/e2/IM1", "/e", ""],
    ["/e/IM1", null, ""],
  ])("files %s from the error folder %s below the history folder in %j", (path, folder, sub) => {
    expect(subfolderIn(path, folder)).toBe(sub);
  });

  it("files a media file it stored into the history folder, keeping its folders, and logs it with its state in one step", async () => {
    const steps: Record<string, unknown>[] = [];
    answer({
      // Over TLS the entry names the version, for the run's report.
      dicom_send: () => ({ sent: 1, failed: 0, errors: [], outcomes: ["sent"], nodeDown: null, tlsVersion: "TLS 1.2" }),
      journal_move_to_dir: (args) => `${args.destDir}/IM1`,
      journal_set_files: (args) => void steps.push(args),
    });
    const log: SendLogInput[] = [];
    const problem = await resend(
      config,
      { kind: "dicom", path: "/e/CD1/IM1", runId: 3, studyId: 4, fileId: 5, study: "Muster, Max" },
      (entry) => log.push(entry),
    );
    expect(problem).toBeNull();
    expect(invoke.mock.calls.find(([command]) => command === "journal_move_to_dir")?.[1]).toEqual({
      src: "/e/CD1/IM1",
      destDir: "/h/CD1",
      studyId: null,
      fileId: 5,
    });
    expect(steps).toEqual([
      expect.objectContaining({
        fileIds: [5],
        state: "filed",
        filedTo: "/h/CD1/IM1",
        log: expect.objectContaining({ sent: 1, tls: "TLS 1.2" }),
      }),
    ]);
    expect(log).toEqual([
      expect.objectContaining({ sent: 1, filedAs: "/h/CD1/IM1", runId: 3, fileId: 5, inJournal: true, tls: "TLS 1.2" }),
    ]);
  });

  it("unpacks a container again, and leaves it where it lies when the node is still away", async () => {
    answer({
      prepare_work_dir: () => "/t/dlx-tmp",
      extract_dicom_zip: () => ["/t/dlx-tmp/erneut-4/IM1"],
      dicom_send: () => ({
        sent: 0,
        failed: 0,
        errors: [],
        outcomes: ["unsent"],
        nodeDown: "Verbindung zu 127.0.0.1:104 fehlgeschlagen: x",
      }),
    });
    const log: SendLogInput[] = [];
    const problem = await resend(config, { kind: "zip", path: "/e/dlx-1.zip", runId: 3, studyId: 4 }, (e) =>
      log.push(e),
    );
    expect(problem).toBe(nodeAwayText("Verbindung zu 127.0.0.1:104 fehlgeschlagen: x"));
    expect(log).toEqual([]);
    const commands = invoke.mock.calls.map(([command]) => command);
    expect(commands).not.toContain("journal_move_to_dir");
    expect(commands).not.toContain("move_to_dir");
    // The unpacked copy goes; the container stays.
    expect(invoke.mock.calls.at(-1)).toEqual(["remove_dir_tree", { dir: "/t/dlx-tmp/erneut-4" }]);
  });

  const MUSTER = {
    sopInstanceUID: "1.2.3.1",
    studyInstanceUID: "1.2.3",
    patientId: "EXT-4711",
    issuerOfPatientId: "",
    patientName: "Muster^Max",
    patientBirthDate: "19600102",
  };
  const MATCH = {
    reconciliation: {
      as: {
        patientId: "P-000318",
        issuerOfPatientId: null,
        patientName: null,
        patientBirthDate: null,
        patientSex: null,
      },
      name: "Muster^Max",
      oldId: "EXT-4711",
    },
    listName: "",
  };
  const item = { kind: "dicom" as const, path: "/media/cdrom/DICOM/IM1", runId: 3, studyId: 4, fileId: 5 };

  // What lies at a journalled file's place decides before anything is sent: another
  // patient's image, or one listed without its patient that would go out under a match.
  it.each([
    [
      "another patient's image at the file's place",
      { verdict: "differs", found: { ...MUSTER, patientId: "EXT-999" } },
      { match: MATCH },
      "Die Dateien unter /media/cdrom/DICOM gehören nicht zu diesem Import – bitte den Datenträger von Muster, Max (EXT-4711) einlegen",
    ],
    [
      "a file listed without its patient, under a match",
      { verdict: "unrecorded", recorded: null },
      { match: MATCH },
      UNRECORDED_UNDER_MATCH,
    ],
    ["a file without a match where matching is required", { verdict: "same" }, { required: true }, NO_MATCH_REQUIRED],
  ] as [string, object, { match?: typeof MATCH; required?: boolean }, string][])(
    "refuses %s and sends nothing",
    async (_case, check, given, text) => {
      answer({
        journal_check_files: () => [
          { fileId: 5, path: item.path, recorded: MUSTER, found: null, error: null, ...check },
        ],
      });
      const settings = given.required ? { ...config, patientReconciliation: "required" } : config;
      const problem = await resend(settings, { ...item, ...(given.match ? { match: given.match } : {}) }, () => {});
      expect(problem).toBe(text);
      const commands = invoke.mock.calls.map(([command]) => command);
      expect(commands).not.toContain("dicom_send");
      expect(commands).not.toContain("journal_move_to_dir");
      expect(commands).not.toContain("journal_set_files");
    },
  );

  it("sends a file listed without its patient as it is when no match applies", async () => {
    answer({
      journal_check_files: () => [
        { fileId: 5, path: item.path, verdict: "unrecorded", recorded: null, found: MUSTER, error: null },
      ],
      dicom_send: () => ({ sent: 1, failed: 0, errors: [], outcomes: ["sent"], nodeDown: null }),
      journal_move_to_dir: (args) => `${args.destDir}/IM1`,
    });
    expect(await resend(config, item, () => {})).toBeNull();
    const send = invoke.mock.calls.find(([command]) => command === "dicom_send")?.[1] as { request: object };
    expect(send.request).not.toHaveProperty("patient");
  });
});
