import type { ProgressReport } from "../../bridge";
import type { SendLogInput } from "../../types";

// The send answers its files through progress reports in the order the node ends them.
let listeners: ((report: ProgressReport & { ended?: unknown[] }) => void)[] = [];
let endOrder: number[] = [];
// When set, the files each report names, and a report comes in a task of its own; else
// each file of endOrder has a report of its own, all in one task.
let reports: number[][] | null = null;
// The journal's file ids of each journal_settle_files call, in turn.
let settled: number[][] = [];
// How long the program takes to file a batch (ms).
let settleTakes = 0;
// What happened, in turn: each filing asked for and each file done.
let happened: string[] = [];
// The TLS version the node agreed, named in every report and the answer; none over plain TCP.
let tlsVersion: string | undefined;
const invoke = vi.fn(async (command: string, args: never) => {
  if (command === "journal_settle_files") {
    const { files } = args as { files: { fileId: number }[] };
    settled.push(files.map((file) => file.fileId));
    happened.push(`filing ${files.map((file) => file.fileId).join(",")}`);
    if (settleTakes > 0) await new Promise((resolve) => setTimeout(resolve, settleTakes));
    return files.map(() => ({ filedTo: null, error: null }));
  }
  if (command !== "dicom_send") throw `command ${command} not found`;
  const { request, jobId } = args as { request: { files: string[] }; jobId: string };
  const { files } = request;
  for (const named of reports ?? endOrder.map((index) => [index])) {
    const report = {
      jobId,
      phase: "send",
      done: 0,
      total: files.length,
      name: "",
      ...(tlsVersion ? { tlsVersion } : {}),
    } as ProgressReport;
    const ended = named.map((index) => ({ index, path: files[index], sent: true, error: null }));
    for (const listener of listeners) listener({ ...report, ended });
    if (reports) await new Promise((resolve) => setTimeout(resolve, 0));
  }
  return {
    sent: files.length,
    failed: 0,
    errors: [],
    outcomes: files.map(() => "sent"),
    ...(tlsVersion ? { tlsVersion } : {}),
  };
});
vi.mock("../../bridge", () => ({
  invoke: (command: string, args: never) => invoke(command, args),
  readFileBlob: async () => new Blob([]),
  newJobId: (prefix: string) => `${prefix}-1`,
  onProgress: (listener: (typeof listeners)[number]) => {
    listeners.push(listener);
    return () => (listeners = listeners.filter((other) => other !== listener));
  },
}));
const { importMediaFiles } = await import("./mediaImport");
const { StudyTracker } = await import("../../journal/tracker");

const CONFIG = { importMode: "dicom", dicomAet: "PACS", dicomHost: "127.0.0.1", dicomPort: 104 } as const;
const SEND_ONLY = { saveLocally: false, upload: false, cStore: true };
const files = (count: number) =>
  Array.from({ length: count }, (_, i) => ({ path: `/cd/IM${i}`, name: `IM${i}`, size: 1 }));

describe("importMediaFiles: the file in hand during a send", () => {
  // the order the node ends the files in -> the files named in hand, in turn
  it.each([
    ["in order: each answer hands on the next file", [0, 1, 2, 3], ["IM0", "IM1", "IM2", "IM3"]],
    ["a later file first: the first without an answer stays in hand", [2, 0, 1, 3], ["IM0", "IM0", "IM1", "IM3"]],
    ["backwards: the first file stays in hand until it ends", [3, 2, 1, 0], ["IM0", "IM0", "IM0", "IM0"]],
    ["the first file last, the others in order", [1, 2, 3, 0], ["IM0", "IM0", "IM0", "IM0"]],
  ])("%s", async (_, order, named) => {
    endOrder = order;
    const inHand: string[] = [];
    const done: string[] = [];
    const results = await importMediaFiles(CONFIG, SEND_ONLY, files(4), () => {}, {
      sendGroups: new Map(files(4).map((file) => [file.path, "1.2.3"])),
      onFileStart: (_index, file) => inHand.push(file.name),
      onFileDone: (result) => done.push(result.name),
    });
    expect(inHand).toEqual(named);
    // Every file is done once, and the results keep the files' order.
    expect([...done].sort()).toEqual(["IM0", "IM1", "IM2", "IM3"]);
    expect(results.map((result) => [result.name, result.ok])).toEqual([
      ["IM0", true],
      ["IM1", true],
      ["IM2", true],
      ["IM3", true],
    ]);
  });

  it("hands on to the first file of the next study once a study's last file is answered", async () => {
    endOrder = [1, 0];
    const inHand: string[] = [];
    const four = files(4);
    await importMediaFiles(CONFIG, SEND_ONLY, four, () => {}, {
      sendGroups: new Map(four.map((file, index) => [file.path, index < 2 ? "1.2.3" : "4.5.6"])),
      onFileStart: (_index, file) => inHand.push(file.name),
    });
    // The first study ends with the second's first file in hand, and its send starts with it.
    expect(inHand).toEqual(["IM0", "IM0", "IM2", "IM2", "IM2"]);
  });
});

describe("importMediaFiles: the send-log entries", () => {
  // Each file's entry is logged as its answer comes in, before the send's own answer: the
  // TLS version reaches it with the progress report that names the file.
  it.each([
    ["over TLS, each entry names the version the node agreed", "TLS 1.3", ["TLS 1.3", "TLS 1.3"]],
    ["over plain TCP, no entry names one", undefined, [undefined, undefined]],
  ])("%s", async (_, version, expected) => {
    endOrder = [0, 1];
    tlsVersion = version;
    const logged: SendLogInput[] = [];
    try {
      await importMediaFiles(CONFIG, SEND_ONLY, files(2), (entry) => logged.push(entry), {
        sendGroups: new Map(files(2).map((file) => [file.path, "1.2.3"])),
      });
    } finally {
      tlsVersion = undefined;
    }
    expect(logged.map((entry) => entry.tls)).toEqual(expected);
  });
});

describe("importMediaFiles: filing the answered files", () => {
  // Imports four files of one study the journal knows (file ids 1 to 4), the send's
  // progress reports naming `named`, the program taking `takes` ms for a batch.
  async function importFour(named: number[][], takes: number, onFileDone?: (result: { name: string }) => void) {
    reports = named;
    settleTakes = takes;
    settled = [];
    happened = [];
    const four = files(4);
    const track = new StudyTracker(1, 1);
    try {
      await importMediaFiles(CONFIG, SEND_ONLY, four, () => {}, {
        sendGroups: new Map(four.map((file) => [file.path, "1.2.3"])),
        journal: new Map(
          four.map((file, index) => [
            file.path,
            { track, file: { fileId: index + 1, path: file.path, state: "waiting", error: null, filedTo: null } },
          ]),
        ),
        onFileDone,
      });
    } finally {
      reports = null;
      settleTakes = 0;
    }
  }

  // The files one progress report names are filed in one call, not the first alone and
  // the others in a second; a later report's files make a batch of their own.
  it("files the files of one report together", async () => {
    await importFour([[0, 1, 2], [3]], 0);
    expect(settled).toEqual([[1, 2, 3], [4]]);
  });

  // While the page logs a filed batch and draws its rows, the program files the next.
  it("hands the next batch to the program before it shows the batch before", async () => {
    await importFour(
      [
        [0, 1],
        [2, 3],
      ],
      5,
      (result) => happened.push(`done ${result.name}`),
    );
    expect(happened).toEqual(["filing 1,2", "filing 3,4", "done IM0", "done IM1", "done IM2", "done IM3"]);
  });
});
