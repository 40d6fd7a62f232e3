import type { DesktopConfig, SendLogInput } from "../../types";
import { activitiesFor } from "../importModes";
import type { DescribedFile } from "../media/studies";
import type { Reconciliation } from "./reconcile";

const invoke = vi.fn();
vi.mock("../../bridge", () => ({
  invoke: (...args: unknown[]) => invoke(...args),
  newJobId: (prefix: string) => `${prefix}-1`,
  onProgress: () => () => {},
}));
const { runDlxImport } = await import("../dlx/dlxImport");
const { filesForMatch, listPatients, splitByPatientName } = await import("./dlxReconcile");
const { keptReconciliations } = await import("./keptMatches");
const { StudyTracker } = await import("../../journal/tracker");

afterEach(() => invoke.mockReset());

function described(path: string, patientName: string, patientId = "4711", patientBirthDate = ""): DescribedFile {
  return {
    path,
    patientName,
    patientId,
    patientBirthDate,
    patientSex: "",
    studyInstanceUID: "1.2",
    studyDate: "",
    studyTime: "",
    studyDescription: "",
    accessionNumber: "",
    referringPhysician: "",
    seriesInstanceUID: "1.2.1",
    seriesNumber: 1,
    seriesDescription: "",
    modality: "CT",
    sopClassUID: "",
    numberOfFrames: null,
  };
}

describe("the files of the list's patient", () => {
  it.each([
    [
      "every file of the name",
      [
        ["a", "Muster^Max"],
        ["b", "MUSTER^MAX^^"],
      ],
      ["a", "b"],
      ["4711"],
      "",
    ],
    [
      "a file of another patient",
      [
        ["a", "Muster^Max"],
        ["b", "Beispiel^Erika"],
      ],
      ["a"],
      ["4711"],
      "1 von 2 Datei(en) nicht gesendet – Patientenname ist nicht „Muster, Max“",
    ],
    [
      "an unreadable file",
      [
        ["a", "Muster^Max"],
        ["b", null],
      ],
      ["a"],
      ["4711"],
      "1 von 2 Datei(en) nicht gesendet – Patientenname ist nicht „Muster, Max“",
    ],
    [
      "no file of the name",
      [["a", "Muster^Moritz"]],
      [],
      [],
      "1 von 1 Datei(en) nicht gesendet – Patientenname ist nicht „Muster, Max“",
    ],
  ] as [string, [string, string | null][], string[], string[], string][])(
    "splits %s",
    async (_, files, matching, oldIds, text) => {
      const records = files.map(([path, name]) =>
        name === null ? { path, error: "Keine DICOM-Datei" } : described(path, name),
      );
      const split = await splitByPatientName(
        files.map(([path]) => path),
        "Muster^Max",
        async (batch) => records.filter((record) => batch.includes(record.path)),
      );
      expect(split.matching).toEqual(matching);
      expect(split.oldIds).toEqual(oldIds);
      expect(split.text).toBe(text);
      expect([...split.matching, ...split.others].sort()).toEqual(files.map(([path]) => path).sort());
    },
  );

  it("names each patient of the list once, in list order, by the name as people read it", () => {
    expect(
      listPatients([
        { id: "s1", patientsName: "Muster^Max" },
        { id: "s2", patientsName: "Beispiel^Erika" },
        { id: "s3", patientsName: "MUSTER^Max^" },
      ]),
    ).toEqual([
      { key: "MUSTER^MAX", name: "Muster^Max", studyIds: ["s1", "s3"] },
      { key: "BEISPIEL^ERIKA", name: "Beispiel^Erika", studyIds: ["s2"] },
    ]);
  });
});

describe("the files of one name that carry several people", () => {
  const two = "2 von 3 Datei(en) nicht gesendet – unter „Müller, Anna“ liegen 2 verschiedene Patienten: ";
  it.each([
    [
      "two foreign IDs",
      [
        ["EXT-1", "19600201"],
        ["EXT-2", "19600201"],
      ],
      `${two}EXT-1 (geb. 01.02.1960), EXT-2 (geb. 01.02.1960)`,
    ],
    [
      "one ID with two birth dates",
      [
        ["EXT-1", "19600201"],
        ["EXT-1", "19701231"],
      ],
      `${two}EXT-1 (geb. 01.02.1960), EXT-1 (geb. 31.12.1970)`,
    ],
    [
      "two IDs, no birth date",
      [
        ["EXT-1", ""],
        ["EXT-2", ""],
      ],
      `${two}EXT-1, EXT-2`,
    ],
  ] as [string, [string, string][], string][])("keeps every file from the match with %s", async (_, people, text) => {
    const paths = ["a", "b", "c"];
    const records = [
      described("a", "Müller^Anna", ...people[0]),
      described("b", "MÜLLER^ANNA", ...people[1]),
      described("c", "Beispiel^Erika"),
    ];
    const describe = async (batch: string[]) => records.filter((record) => batch.includes(record.path));
    const split = await splitByPatientName(paths, "Müller^Anna", describe);
    expect(split.matching).toEqual([]);
    expect(split.severalPeople).toBe(text);
    // A resend from the log under the run's match sends nothing either.
    const reconciliation: Reconciliation = {
      as: {
        patientId: "P-1",
        issuerOfPatientId: null,
        patientName: "Müller^Anna",
        patientBirthDate: "",
        patientSex: "",
      },
      name: "Müller^Anna",
      oldId: "",
    };
    const match = { reconciliation, listName: "Müller^Anna" };
    expect(await filesForMatch(match, paths, describe)).toEqual({ files: [], leftOut: text });
  });

  it("sends the files of one person as before, however many of them", async () => {
    const records = [
      described("a", "Müller^Anna", "EXT-1", "19600201"),
      described("b", "Müller^Anna", "EXT-1", "19600201"),
    ];
    const split = await splitByPatientName(["a", "b"], "Müller^Anna", async () => records);
    expect(split).toMatchObject({ matching: ["a", "b"], severalPeople: "", oldIds: ["EXT-1"] });
  });
});

describe("a DLX import of a matched patient", () => {
  const local: Reconciliation = {
    as: {
      patientId: "P-000318",
      issuerOfPatientId: null,
      patientName: "Muster^Max",
      patientBirthDate: "19600201",
      patientSex: "M",
    },
    name: "Muster^Max",
    oldId: "",
  };
  const config: DesktopConfig = {
    dicomAet: "PACS",
    dicomHost: "127.0.0.1",
    dicomPort: 11112,
    importMode: "dicom",
    tmpDir: "/w",
    errorDir: "/err",
    historyDir: "/hist",
    // The check at the PACS reads the sent files too; these tests are about the match's.
    verifyAtPacs: "off",
  };
  const study = { id: "s1", studyInstanceUID: "1.2", patientsName: "Muster^Max", description: "CT" };

  it("sends only the files of the list's name, as the local patient, and fails the study for the others", async () => {
    const files = ["/w/dlx-tmp/s1/a", "/w/dlx-tmp/s1/b", "/w/dlx-tmp/s1/c"];
    const names: Record<string, string> = {
      [files[0]]: "Muster^Max",
      [files[1]]: "Fremd^Frieda",
      [files[2]]: "Muster^Max",
    };
    invoke.mockImplementation(async (command: string, args: Record<string, unknown>) => {
      switch (command) {
        case "prepare_work_dir":
          return "/w/dlx-tmp";
        case "dlx_download_to_file":
          return "/w/dlx-tmp/dlx-1.2.zip";
        case "extract_dicom_zip":
          return files;
        case "describe_dicom_files":
          return (args.paths as string[]).map((path) => described(path, names[path]));
        case "dicom_send": {
          const sent = (args.request as { files: string[] }).files;
          return { sent: sent.length, failed: 0, errors: [], results: sent.map((path) => ({ path, status: "sent" })) };
        }
        case "move_to_dir":
          return `${args.destDir}/dlx-1.2.zip`;
        default:
          return null;
      }
    });
    const log: SendLogInput[] = [];
    const outcome = await runDlxImport(
      {
        config,
        base: "https://dlx.example/dlx/v1",
        accessToken: "JWT",
        studies: [study],
        onLog: (entry) => log.push(entry),
        onProgress: () => {},
        patients: new Map([["s1", { reconciliation: local, listName: "Muster^Max" }]]),
      },
      activitiesFor(config),
    );
    const sends = invoke.mock.calls.filter(([command]) => command === "dicom_send").map(([, args]) => args.request);
    expect(sends.map((request) => [request.files, request.patient])).toEqual([[[files[0], files[2]], local.as]]);
    expect(outcome.errorLines).toEqual([
      "Muster, Max · CT: 1 von 3 Datei(en) nicht gesendet – Patientenname ist nicht „Muster, Max“",
    ]);
    expect(log.map((entry) => [entry.sent, entry.sentAs, entry.filedAs])).toEqual([
      [2, "Gesendet als Muster, Max, P-000318 (bisher 4711)", "/err/dlx-1.2.zip"],
    ]);
  });

  it("sends nothing under the match when the files of the name carry two people, and names their IDs", async () => {
    const files = ["/w/dlx-tmp/s1/a", "/w/dlx-tmp/s1/b"];
    const people: Record<string, [string, string]> = {
      [files[0]]: ["EXT-4711", "19600201"],
      [files[1]]: ["EXT-999", "19850505"],
    };
    invoke.mockImplementation(async (command: string, args: Record<string, unknown>) => {
      switch (command) {
        case "prepare_work_dir":
          return "/w/dlx-tmp";
        case "dlx_download_to_file":
          return "/w/dlx-tmp/dlx-1.2.zip";
        case "extract_dicom_zip":
          return files;
        case "describe_dicom_files":
          return (args.paths as string[]).map((path) => described(path, "Muster^Max", ...people[path]));
        case "dicom_send":
          throw "nothing may be sent";
        case "move_to_dir":
          return `${args.destDir}/dlx-1.2.zip`;
        default:
          return null;
      }
    });
    const log: SendLogInput[] = [];
    const outcome = await runDlxImport(
      {
        config,
        base: "https://dlx.example/dlx/v1",
        accessToken: "JWT",
        studies: [study],
        onLog: (entry) => log.push(entry),
        onProgress: () => {},
        patients: new Map([["s1", { reconciliation: local, listName: "Muster^Max" }]]),
      },
      activitiesFor(config),
    );
    const line =
      "2 von 2 Datei(en) nicht gesendet – unter „Muster, Max“ liegen 2 verschiedene Patienten: " +
      "EXT-4711 (geb. 01.02.1960), EXT-999 (geb. 05.05.1985)";
    expect(invoke.mock.calls.map(([command]) => command)).not.toContain("dicom_send");
    expect(outcome.errorLines).toEqual([`Muster, Max · CT: ${line}`]);
    expect(log).toEqual([expect.objectContaining({ sent: 0, failed: 1, errors: [line], filedAs: "/err/dlx-1.2.zip" })]);
    expect(log[0]).not.toHaveProperty("sentAs");
  });

  it("says whom the files went out as only when any of them went out", async () => {
    const files = ["/w/dlx-tmp/s1/a", "/w/dlx-tmp/s1/b"];
    invoke.mockImplementation(async (command: string, args: Record<string, unknown>) => {
      switch (command) {
        case "prepare_work_dir":
          return "/w/dlx-tmp";
        case "dlx_download_to_file":
          return "/w/dlx-tmp/dlx-1.2.zip";
        case "extract_dicom_zip":
          return files;
        case "describe_dicom_files":
          return (args.paths as string[]).map((path) => described(path, "Muster^Max"));
        case "dicom_send": {
          // The node refuses every image.
          const refused = (args.request as { files: string[] }).files;
          return {
            sent: 0,
            failed: refused.length,
            errors: ["Status 0xA700"],
            results: refused.map((path) => ({ path, status: "failed" })),
          };
        }
        case "move_to_dir":
          return `${args.destDir}/dlx-1.2.zip`;
        default:
          return null;
      }
    });
    const log: SendLogInput[] = [];
    await runDlxImport(
      {
        config,
        base: "https://dlx.example/dlx/v1",
        accessToken: "JWT",
        studies: [study],
        onLog: (entry) => log.push(entry),
        onProgress: () => {},
        patients: new Map([["s1", { reconciliation: local, listName: "Muster^Max" }]]),
      },
      activitiesFor(config),
    );
    expect(log).toEqual([expect.objectContaining({ sent: 0, failed: 2, filedAs: "/err/dlx-1.2.zip" })]);
    expect(log[0]).not.toHaveProperty("sentAs");
  });

  it("sends without `patient` and describes nothing when the study's name is not matched", async () => {
    invoke.mockImplementation(async (command: string) => {
      if (command === "extract_dicom_zip") return ["/w/dlx-tmp/s1/a"];
      if (command === "dicom_send") return { sent: 1, failed: 0, errors: [] };
      if (command === "dlx_download_to_file") return "/w/dlx-tmp/dlx-1.2.zip";
      if (command === "prepare_work_dir") return "/w/dlx-tmp";
      return null;
    });
    const log: SendLogInput[] = [];
    await runDlxImport(
      {
        config,
        base: "b",
        accessToken: "t",
        studies: [study],
        onLog: (entry) => log.push(entry),
        onProgress: () => {},
      },
      activitiesFor(config),
    );
    const commands = invoke.mock.calls.map(([command]) => command);
    expect(commands).not.toContain("describe_dicom_files");
    const send = invoke.mock.calls.find(([command]) => command === "dicom_send")![1].request;
    expect(send).not.toHaveProperty("patient");
    expect(log[0]).not.toHaveProperty("sentAs");
  });
});

describe("one match of a name is for one person", () => {
  const anna: Reconciliation = {
    as: {
      patientId: "P-1",
      issuerOfPatientId: null,
      patientName: "Müller^Anna",
      patientBirthDate: "19600201",
      patientSex: "F",
    },
    name: "Müller^Anna",
    oldId: "",
  };
  const config: DesktopConfig = {
    dicomAet: "PACS",
    dicomHost: "127.0.0.1",
    dicomPort: 11112,
    importMode: "dicom",
    tmpDir: "/w",
    errorDir: "/err",
    historyDir: "/hist",
  };
  const studies = [
    { id: "s1", studyInstanceUID: "1.1", patientsName: "Müller^Anna", modalities: "CT", description: "Kopf" },
    { id: "s2", studyInstanceUID: "1.2", patientsName: "MÜLLER^ANNA", modalities: "MR", description: "Knie" },
  ];
  const first: [string, string] = ["EXT-1", "19600201"];
  const second: [string, string] = ["EXT-2", "19700101"];
  const refusal =
    "1 von 1 Datei(en) nicht gesendet – unter „Müller, Anna“ liegen 2 verschiedene Patienten: " +
    "EXT-1 (geb. 01.02.1960), EXT-2 (geb. 01.01.1970)";

  // Each study's container holds files of the name, of the people given by study id.
  function answerFor(people: Record<string, [string, string][]>, source: unknown = {}) {
    invoke.mockImplementation(async (command: string, args: Record<string, unknown>) => {
      const id =
        String(args.outputDir ?? "")
          .split("/")
          .pop() ?? "";
      switch (command) {
        case "prepare_work_dir":
          return "/w/dlx-tmp";
        case "dlx_download_to_file":
          return `${args.outputDir}/${args.filename}`;
        case "extract_dicom_zip":
          return people[id].map((_, index) => `/w/dlx-tmp/${id}/f${index}`);
        case "describe_dicom_files":
          return (args.paths as string[]).map((path) => {
            const [, , , study, file] = path.split("/");
            return described(path, "Müller^Anna", ...people[study][Number(file.slice(1))]);
          });
        case "dicom_send": {
          const sent = (args.request as { files: string[] }).files;
          return { sent: sent.length, failed: 0, errors: [], results: sent.map((path) => ({ path, status: "sent" })) };
        }
        case "move_to_dir":
        case "journal_move_to_dir":
          return `${args.destDir}/${String(args.src ?? args.srcPath)
            .split("/")
            .pop()}`;
        case "journal_run":
          return { runId: 7, source, studies: [] };
        case "journal_add_files":
          return (args.files as string[]).map((_, index) => index + 1);
        default:
          return null;
      }
    });
  }

  async function importBoth(
    patients: Map<string, { reconciliation: Reconciliation; listName: string }>,
    trackers?: InstanceType<typeof StudyTracker>[],
  ) {
    const log: SendLogInput[] = [];
    const outcome = await runDlxImport(
      {
        config,
        base: "https://dlx.example/dlx/v1",
        accessToken: "JWT",
        studies,
        onLog: (entry) => log.push(entry),
        onProgress: () => {},
        patients,
        trackers,
      },
      activitiesFor(config),
    );
    const sends = invoke.mock.calls
      .filter(([command]) => command === "dicom_send")
      .map(([, args]) => [args.request.files, args.request.patient.patientId]);
    return { outcome, log, sends };
  }

  const oneMatch = () =>
    new Map([
      ["s1", { reconciliation: anna, listName: "Müller^Anna" }],
      ["s2", { reconciliation: anna, listName: "Müller^Anna" }],
    ]);

  it.each([
    ["the same person", [first], [first], [["/w/dlx-tmp/s1/f0"], ["/w/dlx-tmp/s2/f0"]], []],
    [
      "another person of the same name",
      [first, first],
      [second],
      [["/w/dlx-tmp/s1/f0", "/w/dlx-tmp/s1/f1"]],
      [`MÜLLER, ANNA · MR · Knie: ${refusal}`],
    ],
  ] as [string, [string, string][], [string, string][], string[][], string[]][])(
    "sends the second study under the first one's match when it is %s",
    async (_, inFirst, inSecond, sent, errorLines) => {
      answerFor({ s1: inFirst, s2: inSecond });
      const { outcome, log, sends } = await importBoth(oneMatch());
      expect(sends).toEqual(sent.map((files) => [files, "P-1"]));
      expect(outcome.errorLines).toEqual(errorLines);
      expect(log.map((entry) => entry.sentAs ?? null)).toEqual(
        sent.length === 2
          ? ["Gesendet als Müller, Anna, P-1 (bisher EXT-1)", "Gesendet als Müller, Anna, P-1 (bisher EXT-1)"]
          : ["Gesendet als Müller, Anna, P-1 (bisher EXT-1)", null],
      );
    },
  );

  it("keeps the binding with the run before anything is sent under the match", async () => {
    const source = {
      base: "https://dlx.example/dlx/v1",
      patients: {
        s1: { reconciliation: anna, listName: "Müller^Anna" },
        s2: { reconciliation: anna, listName: "MÜLLER^ANNA" },
        s3: { reconciliation: { ...anna, name: "Beispiel^Erika" }, listName: "Beispiel^Erika" },
      },
    };
    answerFor({ s1: [first], s2: [second] }, source);
    const { outcome } = await importBoth(oneMatch(), [new StudyTracker(7, 1), new StudyTracker(7, 2)]);
    expect(outcome.errorLines).toEqual([`MÜLLER, ANNA · MR · Knie: ${refusal}`]);
    const commands = invoke.mock.calls.map(([command]) => command);
    const kept = invoke.mock.calls.filter(([command]) => command === "journal_set_run_source");
    expect(kept).toHaveLength(1);
    expect(commands.indexOf("journal_set_run_source")).toBeLessThan(commands.indexOf("dicom_send"));
    const person = { id: "EXT-1", birthDate: "19600201" };
    expect(kept[0][1]).toEqual({
      runId: 7,
      source: {
        ...source,
        patients: {
          s1: { ...source.patients.s1, person },
          s2: { ...source.patients.s2, person },
          s3: source.patients.s3,
        },
      },
    });
    // What a run taken up again, or a resend, reads back.
    expect(keptReconciliations(kept[0][1].source).get("s2")).toEqual({
      reconciliation: anna,
      listName: "MÜLLER^ANNA",
      person,
    });
  });

  it("holds a run taken up again to the person kept with it", async () => {
    answerFor({ s1: [second], s2: [first] });
    const kept = keptReconciliations({
      patients: {
        s1: { reconciliation: anna, listName: "Müller^Anna", person: { id: "EXT-1", birthDate: "19600201" } },
        s2: { reconciliation: anna, listName: "MÜLLER^ANNA", person: { id: "EXT-1", birthDate: "19600201" } },
      },
    });
    const { outcome, sends } = await importBoth(kept);
    // The first study of the list is now the other person: the kept binding holds, not the order.
    expect(sends).toEqual([[["/w/dlx-tmp/s2/f0"], "P-1"]]);
    expect(outcome.errorLines).toEqual([`Müller, Anna · CT · Kopf: ${refusal}`]);
  });

  it.each([
    ["its own person", first, ["a"], null],
    ["another person", second, [], refusal],
  ] as [string, [string, string], string[], string | null][])(
    "resends a study under a bound match only with %s",
    async (_, person, files, leftOut) => {
      const describe = async () => [described("a", "Müller^Anna", ...person)];
      const match = { reconciliation: anna, listName: "Müller^Anna", person: { id: "EXT-1", birthDate: "19600201" } };
      expect(await filesForMatch(match, ["a"], describe)).toMatchObject({ files, leftOut });
    },
  );
});
