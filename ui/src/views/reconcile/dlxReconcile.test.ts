import type { DesktopConfig, SendLogInput } from "../../types";
import { activitiesFor } from "../importModes";
import type { DescribedFile } from "../media/studies";
import type { Reconciliation } from "./reconcile";

const invoke = vi.fn();
vi.mock("../../bridge", () => ({ invoke: (...args: unknown[]) => invoke(...args) }));
const { runDlxImport } = await import("../dlx/dlxImport");
const { filesForMatch, listPatients, splitByPatientName } = await import("./dlxReconcile");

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
