import { formatDicomDate } from "../../format";
import {
  describeInBatches,
  displayName,
  headingText,
  mixedStudies,
  overviewOf,
  selectionWarning,
  studyLabel,
  studyLabels,
  studyWarning,
  tickState,
  tickedPatientCount,
  toggleGroup,
  type DescribedFile,
  type FileDescription,
} from "./studies";
import { reconcilePlan } from "../reconcile/importGate";

const AS_LOCAL = {
  patientId: "P-000318",
  issuerOfPatientId: null,
  patientName: "Muster^Max",
  patientBirthDate: null,
  patientSex: null,
};

function file(path: string, fields: Partial<FileDescription>): FileDescription {
  return {
    path,
    patientName: "Muster^Max",
    patientId: "4711",
    patientBirthDate: "19700203",
    patientSex: "M",
    studyInstanceUID: "1.1",
    studyDate: "20240105",
    studyTime: "093000",
    studyDescription: "CT Thorax",
    accessionNumber: "",
    referringPhysician: "",
    seriesInstanceUID: "1.1.1",
    seriesNumber: 1,
    seriesDescription: "",
    modality: "CT",
    sopClassUID: "1.2.840.10008.5.1.4.1.1.2",
    numberOfFrames: null,
    ...fields,
  };
}

const ERIKA = { patientName: "Beispiel^Erika", patientId: "0815", patientBirthDate: "19551224" };

// A CD in scan order: Max's old and new study (two series, CT and SR), Erika's study,
// one unreadable file and one the describe call never answered for.
const FILES: DescribedFile[] = [
  file("/cd/1", { studyInstanceUID: "old", studyDate: "20190301", modality: "MR", studyDescription: "MRT Knie" }),
  file("/cd/2", { studyInstanceUID: "new" }),
  file("/cd/3", { ...ERIKA, studyInstanceUID: "erika", studyDate: "20231110", studyDescription: "" }),
  { path: "/cd/4", error: "Kein lesbarer DICOM-Kopf: File meta information header missing" },
  file("/cd/5", { studyInstanceUID: "new", seriesInstanceUID: "1.1.2", modality: "SR" }),
  file("/cd/6", { studyInstanceUID: "old", studyDate: "20190301", modality: "MR" }),
];
const PATHS = [...FILES.map((f) => f.path), "/cd/7"];
const described = new Map(FILES.map((f) => [f.path, f]));

describe("studies of the scanned files", () => {
  it("groups studies by patient in scan order, newest study first, and counts the unreadable", () => {
    const overview = overviewOf(PATHS, described);
    expect(headingText(overview)).toBe("3 Studie(n) von 2 Patient(en)");
    expect(
      overview.groups.map((group) => [
        group.patient.name,
        group.studies.map((s) => [s.key, s.date, s.modalities.join(","), s.seriesCount, s.paths]),
      ]),
    ).toEqual([
      [
        "Muster^Max",
        [
          ["new", "20240105", "CT,SR", 2, ["/cd/2", "/cd/5"]],
          ["old", "20190301", "MR", 1, ["/cd/1", "/cd/6"]],
        ],
      ],
      ["Beispiel^Erika", [["erika", "20231110", "CT", 1, ["/cd/3"]]]],
    ]);
    expect(overview.unreadable).toEqual(["/cd/4", "/cd/7"]);
    expect(overview.groups.flatMap((g) => g.studies).every((s) => s.patientCount === 1)).toBe(true);
  });

  it("flags a study whose files name different patients and gives each patient a row of it", () => {
    const mixed = new Map(described);
    mixed.set("/cd/6", file("/cd/6", { ...ERIKA, studyInstanceUID: "old", studyDate: "20190301" }));
    const overview = overviewOf(PATHS, mixed);
    const old = overview.groups[0].studies.find((s) => s.key === "old")!;
    expect(old.patientCount).toBe(2);
    expect(studyWarning(old)).toBe("Achtung: Die Studie „01.03.2019 MRT Knie“ enthält Bilder von 2 Patienten.");
    expect(headingText(overview)).toBe("3 Studie(n) von 2 Patient(en)");
    // Each row holds only its own patient's files.
    expect(old.paths).toEqual(["/cd/1"]);
    const erikasPart = overview.groups[1].studies.find((s) => s.key === "old")!;
    expect(erikasPart.paths).toEqual(["/cd/6"]);
    expect(erikasPart.patient.name).toBe("Beispiel^Erika");
    expect(overview.groups[1].studies.map((s) => s.key)).toEqual(["erika", "old"]);
    expect(mixedStudies(overview).map((s) => s.key)).toEqual(["old"]);
  });

  it("tells apart two patients of one ID, name and birth date by the issuer", () => {
    const twice = new Map(described);
    twice.set("/cd/6", file("/cd/6", { studyInstanceUID: "old", studyDate: "20190301", issuerOfPatientId: "KLINIK" }));
    const overview = overviewOf(PATHS, twice);
    expect(headingText(overview)).toBe("3 Studie(n) von 3 Patient(en)");
    expect(overview.groups.map((group) => group.patient.issuer)).toEqual(["", "", "KLINIK"]);
    expect(overview.groups[2].studies.map((s) => [s.key, s.paths])).toEqual([["old", ["/cd/6"]]]);
  });

  it("matches only the matched patient's files of a mixed study", () => {
    const mixed = new Map(described);
    mixed.set("/cd/6", file("/cd/6", { ...ERIKA, studyInstanceUID: "old", studyDate: "20190301" }));
    const overview = overviewOf(PATHS, mixed);
    const max = overview.groups[0].patient;
    const local = { as: { ...AS_LOCAL }, name: "Muster^Max", oldId: "4711" };
    const plan = reconcilePlan(overview.groups, new Set(PATHS), new Map([[max.key, local]]), studyLabel);
    expect([...plan.byPath.keys()].sort()).toEqual(["/cd/1", "/cd/2", "/cd/5"]);
    // Erika, whose files lie in the same study, is not matched and goes out as herself.
    expect(plan.unreconciled).toBe(1);
    expect(plan.studies.find((s) => s.key === "old")?.outgoingIds).toEqual(["P-000318", "0815"]);
    expect(plan.studies.map((s) => s.key)).toEqual(["new", "old", "erika"]);
  });

  it("ticks and unticks a study's files and leaves the others alone", () => {
    const overview = overviewOf(PATHS, described);
    const old = overview.groups[0].studies[1];
    const all = new Set(PATHS);
    expect(tickState(old.paths, all)).toBe("all");
    const without = toggleGroup(all, old.paths);
    expect([...without]).toEqual(["/cd/2", "/cd/3", "/cd/4", "/cd/5", "/cd/7"]);
    const partly = new Set(["/cd/1"]);
    expect(tickState(old.paths, partly)).toBe("some");
    expect([...toggleGroup(partly, old.paths)].sort()).toEqual(["/cd/1", "/cd/6"]);
    expect(tickState(old.paths, new Set())).toBe("none");
  });

  it("warns when the ticked files belong to more than one patient", () => {
    const overview = overviewOf(PATHS, described);
    expect(tickedPatientCount(overview, new Set(PATHS))).toBe(2);
    // Unreadable files name no patient.
    expect(tickedPatientCount(overview, new Set(["/cd/1", "/cd/2", "/cd/4"]))).toBe(1);
    expect(selectionWarning(2)).toBe("Achtung: Die Auswahl enthält Bilder von 2 Patienten.");
  });

  it("shows names, dates and the send log's label as people read them", () => {
    expect(displayName("Muster^Max")).toBe("Muster, Max");
    expect(displayName("Muster^Max^^Dr.^")).toBe("Muster, Max, Dr.");
    expect(displayName("Yamada^Tarou=山田^太郎=")).toBe("Yamada, Tarou = 山田, 太郎");
    expect(displayName("")).toBe("");
    expect(formatDicomDate("20240105")).toBe("05.01.2024");
    expect(formatDicomDate("2024")).toBe("2024");
    const labels = studyLabels(overviewOf(PATHS, described));
    expect(labels.get("/cd/5")).toBe("Muster, Max – 05.01.2024");
    expect(labels.get("/cd/3")).toBe("Beispiel, Erika – 10.11.2023");
    expect(labels.has("/cd/4")).toBe(false);
  });

  it("describes in batches and marks a failed batch's files with its text", async () => {
    const paths = ["/a", "/b", "/c", "/d", "/e"];
    const calls: string[][] = [];
    const got: DescribedFile[] = [];
    await describeInBatches(
      paths,
      async (batch) => {
        calls.push(batch);
        if (batch.includes("/c")) throw "command describe_dicom_files not found";
        return batch.map((path) => file(path, {}));
      },
      (records) => got.push(...records),
      () => false,
      2,
    );
    expect(calls).toEqual([["/a", "/b"], ["/c", "/d"], ["/e"]]);
    expect(got.map((r) => ("error" in r ? `${r.path}: ${r.error}` : r.path))).toEqual([
      "/a",
      "/b",
      "/c: command describe_dicom_files not found",
      "/d: command describe_dicom_files not found",
      "/e",
    ]);
  });

  it("keeps two batches in flight and hands them on in the order of the paths", async () => {
    const calls: string[][] = [];
    const answers: (() => void)[] = [];
    const got: string[] = [];
    const done = describeInBatches(
      ["/a", "/b", "/c", "/d", "/e"],
      (batch) => {
        calls.push(batch);
        return new Promise((resolve) => answers.push(() => resolve(batch.map((path) => file(path, {})))));
      },
      (records) => got.push(...records.map((record) => record.path)),
      () => false,
      2,
    );
    expect(calls).toEqual([
      ["/a", "/b"],
      ["/c", "/d"],
    ]);
    // The second batch answers first: it waits for the first.
    answers[1]();
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(got).toEqual([]);
    answers[0]();
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(got).toEqual(["/a", "/b", "/c", "/d"]);
    expect(calls).toHaveLength(3);
    answers[2]();
    await done;
    expect(got).toEqual(["/a", "/b", "/c", "/d", "/e"]);
  });

  it("stops describing once cancelled: no further batch starts and none is handed on", async () => {
    let cancelled = false;
    const calls: string[][] = [];
    const got: DescribedFile[] = [];
    await describeInBatches(
      ["/a", "/b", "/c", "/d"],
      async (batch) => {
        calls.push(batch);
        // Cancelled while two batches are in flight.
        if (calls.length === 2) cancelled = true;
        return batch.map((path) => file(path, {}));
      },
      (records) => got.push(...records),
      () => cancelled,
      1,
    );
    expect(calls).toEqual([["/a"], ["/b"]]);
    expect(got).toEqual([]);
  });
});
