import { afterEach, describe, expect, it, vi } from "vitest";
import type { SendLogEntry, SendLogInput } from "../../types";

const invoke = vi.fn();
vi.mock("../../bridge", () => ({ invoke: (...args: unknown[]) => invoke(...args) }));
const { resendMissing, goneText, otherImageText, notFoundText } = await import("./resendMissing");
const { NO_MATCH_REQUIRED } = await import("../../journal/resend");

afterEach(() => invoke.mockReset());

const config = { dicomAet: "PACS", dicomHost: "127.0.0.1", dicomPort: 104, historyDir: "/h", tmpDir: "/t" };

const local = {
  reconciliation: {
    as: { patientId: "P-1", issuerOfPatientId: null, patientName: "Muster^Max", patientBirthDate: "", patientSex: "" },
    name: "Muster^Max",
    oldId: "",
  },
  listName: "",
};

const check = (missing: string[]): SendLogEntry => ({
  target: "PACS@127.0.0.1:104",
  sent: 0,
  failed: 0,
  errors: [],
  timestamp: "",
  study: "Muster, Max",
  pacsCheck: `Im PACS fehlen ${missing.length} von 4 Bildern`,
  runId: 3,
  missingAtPacs: {
    runId: 3,
    studyId: 5,
    studyInstanceUID: "1.2",
    missing,
    sent: ["1.2.1", "1.2.2", "1.2.3", "1.2.4"],
    patientId: "P-1",
  },
});

function mediaRun(patients: Record<string, unknown> = {}) {
  return {
    runId: 3,
    kind: "media",
    source: { folder: "/cd", patients },
    studies: [
      {
        studyId: 5,
        key: "1.2",
        label: "Muster, Max",
        container: null,
        filedTo: null,
        files: [2, 3, 4].map((n) => ({ fileId: 10 + n, path: `/cd/IM${n}`, filedTo: `/h/IM${n}` })),
      },
    ],
  };
}

const confirmed = (sent: number) => ({
  confirmed: true,
  byInstance: true,
  sent,
  missing: [],
  missingCount: 0,
  heldUnder: ["P-1"],
  otherPatients: [],
  uncheckable: null,
});

function answer(handlers: Record<string, (args: Record<string, unknown>) => unknown>) {
  invoke.mockImplementation(async (command: string, args: Record<string, unknown>) => {
    const handler = handlers[command];
    if (handler) return handler(args);
    if (command.startsWith("journal_") || command === "remove_dir_tree") return null;
    throw `command ${command} not found`;
  });
}

describe("sending the instances missing at the PACS again", () => {
  it("sends the files the journal picked under the run's match, names those gone, and asks for the whole study again", async () => {
    answer({
      journal_run: () => mediaRun({ "/cd/IM2": local }),
      journal_missing_files: () => ({
        files: [
          { fileId: 12, path: "/h/IM2", sopInstanceUID: "1.2.2" },
          { fileId: 14, path: "/h/IM4", sopInstanceUID: "1.2.4" },
        ],
        leftOut: [
          { sopInstanceUID: "1.2.3", path: "/h/IM3", why: "gone", error: "nicht vorhanden" },
          { sopInstanceUID: "1.2.5", path: "/h/IM5", why: "otherImage", error: null },
        ],
        notFound: ["1.2.6"],
        container: null,
      }),
      dicom_send: () => ({ sent: 2, failed: 0, errors: [], outcomes: ["sent", "sent"], nodeDown: null }),
    });
    const log: SendLogInput[] = [];
    const asked: Record<string, unknown>[] = [];
    const problem = await resendMissing(
      config,
      check(["1.2.2", "1.2.3", "1.2.4", "1.2.5", "1.2.6"]),
      (entry) => log.push(entry),
      {
        waits: [],
        keeper: { begin: async () => null, end: async () => {} },
        ask: async (request) => {
          asked.push(request);
          return confirmed(4);
        },
      },
    );
    const lines = [goneText("/h/IM3"), otherImageText("/h/IM5"), notFoundText(1)];
    expect(problem).toBe(lines.join("\n"));
    expect(invoke.mock.calls.find(([command]) => command === "journal_missing_files")?.[1]).toEqual({
      runId: 3,
      studyId: 5,
      studyInstanceUID: "1.2",
      sopInstanceUIDs: ["1.2.2", "1.2.3", "1.2.4", "1.2.5", "1.2.6"],
      unpacked: null,
    });
    const sent = invoke.mock.calls.find(([command]) => command === "dicom_send")?.[1].request;
    expect(sent.files).toEqual(["/h/IM2", "/h/IM4"]);
    expect(sent.patient).toEqual(local.reconciliation.as);
    // Where they lie stays: they were filed as sent before.
    expect(invoke.mock.calls.some(([command]) => command.includes("move"))).toBe(false);
    await vi.waitFor(() => expect(log).toHaveLength(2));
    expect(log[0]).toMatchObject({ sent: 2, failed: 0, errors: lines, runId: 3, studyId: 5, study: "Muster, Max" });
    expect(log[0].resendable).toBeUndefined();
    expect(asked).toMatchObject([
      { studyInstanceUID: "1.2", sopInstanceUIDs: ["1.2.1", "1.2.2", "1.2.3", "1.2.4"], patientId: "P-1" },
    ]);
    expect(log[1]).toMatchObject({ pacsCheck: "Im PACS bestätigt: 4 von 4 Bildern", runId: 3, studyId: 5 });
    expect(log[1].missingAtPacs).toBeUndefined();
  });

  it("unpacks a DLX study's container again and sends what the journal picks from it", async () => {
    const picks: unknown[] = [];
    answer({
      journal_run: () => ({
        runId: 3,
        kind: "dlx",
        source: { base: "https://dlx", accessToken: "", studies: [] },
        studies: [{ studyId: 5, key: "s1", label: "CT", container: "/t/x.zip", filedTo: "/h/x.zip", files: [] }],
      }),
      journal_missing_files: (args) => {
        picks.push(args.unpacked);
        return args.unpacked === null
          ? { files: [], leftOut: [], notFound: ["1.2.3"], container: "/h/x.zip" }
          : {
              files: [{ fileId: null, path: "/t/w/b.dcm", sopInstanceUID: "1.2.3" }],
              leftOut: [],
              notFound: [],
              container: null,
            };
      },
      prepare_work_dir: () => "/t/w",
      extract_dicom_zip: (args) => {
        expect(args.zipPath).toBe("/h/x.zip");
        return ["/t/w/a.dcm", "/t/w/b.dcm"];
      },
      dicom_send: () => ({ sent: 1, failed: 0, errors: [], outcomes: ["sent"], nodeDown: null }),
    });
    const problem = await resendMissing(config, check(["1.2.3"]), () => {}, {
      waits: [],
      keeper: { begin: async () => null, end: async () => {} },
      ask: async () => confirmed(4),
    });
    expect(problem).toBeNull();
    expect(picks).toEqual([null, ["/t/w/a.dcm", "/t/w/b.dcm"]]);
    expect(invoke.mock.calls.find(([command]) => command === "dicom_send")?.[1].request.files).toEqual(["/t/w/b.dcm"]);
    expect(invoke.mock.calls.filter(([command]) => command === "remove_dir_tree")).toHaveLength(2);
  });

  it("sends nothing when no file of the missing instances is left, and says so in the log", async () => {
    answer({
      journal_run: () => mediaRun(),
      journal_missing_files: () => ({
        files: [],
        leftOut: [{ sopInstanceUID: "1.2.3", path: "/h/IM3", why: "gone", error: "nicht vorhanden" }],
        notFound: [],
        container: null,
      }),
    });
    const log: SendLogInput[] = [];
    const problem = await resendMissing(config, check(["1.2.3"]), (entry) => log.push(entry));
    expect(problem).toBe(goneText("/h/IM3"));
    expect(invoke.mock.calls.some(([command]) => command === "dicom_send")).toBe(false);
    expect(log).toMatchObject([{ sent: 0, failed: 0, errors: [goneText("/h/IM3")] }]);
  });

  it("refuses to send without a match where every send must have one", async () => {
    answer({
      journal_run: () => mediaRun(),
      journal_missing_files: () => ({
        files: [{ fileId: 12, path: "/h/IM2", sopInstanceUID: "1.2.2" }],
        leftOut: [],
        notFound: [],
        container: null,
      }),
    });
    const problem = await resendMissing({ ...config, patientReconciliation: "required" }, check(["1.2.2"]), () => {});
    expect(problem).toBe(NO_MATCH_REQUIRED);
    expect(invoke.mock.calls.some(([command]) => command === "dicom_send")).toBe(false);
  });
});
