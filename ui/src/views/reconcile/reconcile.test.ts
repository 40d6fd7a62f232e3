import { appendEntry, sentAsLine } from "../../sendLog";
import { sendRequest } from "../importModes";
import {
  BAD_BIRTH_DATE,
  NO_PATIENT_ID,
  PATIENT_ID_BACKSLASH,
  NAME_BACKSLASH,
  ISSUER_BACKSLASH,
  PATIENT_ID_TOO_LONG,
  dicomDate,
  newPatientForm,
  reconciliationFromForm,
} from "./newPatient";
import { SEARCH_EMPTY, findPatientsRequest, findStudyRequest, firstSearches, searchFor } from "./pacsQueries";
import { heldElsewhere, importBlockedText } from "./importGate";
import {
  heldStudyWarning,
  pacsPatientDetails,
  reconcileModeOf,
  reconciliationFromPacs,
  sendingAsText,
  sentAsText,
  type HeldStudy,
  type MediumPatient,
} from "./reconcile";
import { samePatientName } from "./names";

const MEDIUM: MediumPatient = { name: "Muster^Max", id: "4711", birthDate: "19600201", sex: "M" };
const NODE = { dicomAet: "PACS", dicomHost: "pacs.local", dicomPort: 4242, localAet: "PRAXIS" };

describe("patient names compared as people read them", () => {
  it.each([
    ["Muster^Max", "Muster^Max", true],
    ["Muster^Max", "MUSTER^max", true],
    ["Muster^Max^^^", "Muster^Max", true],
    [" Muster ^ Max ", "Muster^Max", true],
    ["Muster, Max", "Muster^Max", true],
    ["Müller^Jürgen", "MÜLLER^JÜRGEN", true],
    ["Muster^Max=マスター^マックス", "Muster^Max", true],
    ["Muster^Max=A^B", "Muster^Max=C^D", false],
    ["Muster^Maxi", "Muster^Max", false],
    ["Muster^Max^Karl", "Muster^Max", false],
    ["Max^Muster", "Muster^Max", false],
    ["", "Muster^Max", false],
    ["", "", true],
  ])("%j and %j match: %s", (a, b, same) => {
    expect(samePatientName(a, b)).toBe(same);
    expect(samePatientName(b, a)).toBe(same);
  });
});

describe("the reconciled patient's texts", () => {
  const held: HeldStudy = {
    patientId: "P-000318",
    issuerOfPatientId: "",
    patientName: "Muster^Max",
    patientBirthDate: "19600201",
    studyDate: "20240105",
    studyDescription: "CT Thorax",
  };

  it("names the local identity and the medium's ID in the row and in the send log", () => {
    const chosen = reconciliationFromPacs(
      {
        patientId: "P-000318",
        issuerOfPatientId: "PRAXIS",
        patientName: "Muster^Max^^",
        patientBirthDate: "19600201",
        patientSex: "M",
        studies: 3,
      },
      MEDIUM,
    );
    expect(sendingAsText(chosen)).toBe("Wird gesendet als: Muster, Max, P-000318 (bisher 4711)");
    expect(sentAsText(chosen)).toBe("Gesendet als Muster, Max, P-000318 (bisher 4711)");
    expect(chosen.as).toEqual({
      patientId: "P-000318",
      issuerOfPatientId: "PRAXIS",
      patientName: "Muster^Max^^",
      patientBirthDate: "19600201",
      patientSex: "M",
    });
  });

  it("keeps the medium's values where the PACS names none", () => {
    const chosen = reconciliationFromPacs(
      {
        patientId: " 99 ",
        issuerOfPatientId: "",
        patientName: "",
        patientBirthDate: "",
        patientSex: "",
        studies: null,
      },
      MEDIUM,
    );
    expect(chosen.as).toEqual({
      patientId: "99",
      issuerOfPatientId: "",
      patientName: null,
      patientBirthDate: null,
      patientSex: null,
    });
    expect(sendingAsText(chosen)).toBe("Wird gesendet als: Muster, Max, 99 (bisher 4711)");
  });

  it("warns of a study held under another patient", () => {
    expect(heldStudyWarning("Muster, Max – 05.01.2024", [held])).toBe(
      "Die Studie „Muster, Max – 05.01.2024“ liegt im PACS bereits unter Patient P-000318 (Muster, Max).",
    );
    expect(heldElsewhere("1.2.3", "L", ["P-000318"], held)).toBeNull();
    expect(heldElsewhere("1.2.3", "L", ["4711"], null)).toBeNull();
    expect(heldElsewhere("1.2.3", "L", ["4711"], held)).toEqual({ key: "1.2.3", label: "L", others: [held] });
  });

  // A PACS that holds the study under two patients names both, first in either order.
  const max = { patientId: "P-000318", issuerOfPatientId: "", patientName: "Muster^Max" };
  const erika = { patientId: "EXT-999", issuerOfPatientId: "", patientName: "Beispiel^Erika" };
  const anna = { patientId: "P-7", issuerOfPatientId: "", patientName: "Muster^Anna" };
  it.each([
    ["the other patient answered second", [max, erika], ["P-000318"], [erika]],
    ["the other patient answered first", [erika, max], ["P-000318"], [erika]],
    ["both patients the send uses", [erika, max], ["P-000318", "EXT-999"], []],
    [
      "two others, the same ID twice",
      [erika, max, { ...erika, issuerOfPatientId: "X" }, anna],
      ["P-000318"],
      [erika, anna],
    ],
  ])("looks at every patient of the answer: %s", (_, patients, outgoing, others) => {
    const answer = { ...held, ...patients[0], patients };
    const found = heldElsewhere("1.2.3", "L", outgoing, answer);
    expect(found?.others ?? []).toEqual(others);
  });

  it("names every other patient in the warning", () => {
    expect(heldStudyWarning("L", [erika, anna])).toBe(
      "Die Studie „L“ liegt im PACS bereits unter Patient EXT-999 (Beispiel, Erika) und Patient P-7 (Muster, Anna).",
    );
  });

  it("lists a match's ID, issuer, birth date, sex and studies", () => {
    expect(
      pacsPatientDetails({
        patientId: "P-1",
        issuerOfPatientId: "PRAXIS",
        patientName: "A^B",
        patientBirthDate: "19600201",
        patientSex: "F",
        studies: 2,
      }),
    ).toEqual(["ID P-1", "Aussteller PRAXIS", "geb. 01.02.1960", "Geschlecht F", "2 Studie(n)"]);
    expect(
      pacsPatientDetails({
        patientId: "",
        issuerOfPatientId: "",
        patientName: "",
        patientBirthDate: "",
        patientSex: "",
        studies: null,
      }),
    ).toEqual(["ohne ID"]);
  });

  it("keeps the line a send log entry carries, and shows it only where files were sent", () => {
    const input = { target: "T", sent: 1, failed: 0, errors: [], sentAs: "Gesendet als A, 1 (bisher 2)" };
    const entry = appendEntry([], input, new Date(2024, 0, 1))[0];
    expect(entry.sentAs).toBe("Gesendet als A, 1 (bisher 2)");
    expect(sentAsLine(entry)).toBe("Gesendet als A, 1 (bisher 2)");
    expect(sentAsLine({ sent: 0, sentAs: "Gesendet als A, 1 (bisher 2)" })).toBeNull();
    expect(sentAsLine({ sent: 3 })).toBeNull();
  });
});

describe("a new local patient from the form", () => {
  const form = { ...newPatientForm(MEDIUM), patientId: " P-7 " };

  it("starts from the medium's values with an empty ID", () => {
    expect(newPatientForm(MEDIUM)).toEqual({
      patientId: "",
      issuerOfPatientId: "",
      name: "Muster, Max",
      birthDate: "1960-02-01",
      sex: "M",
    });
  });

  it.each([
    ["the values as typed", {}, { patientId: "P-7", patientName: "Muster^Max", patientBirthDate: "19600201" }],
    ["a German date", { birthDate: "1.2.1960" }, { patientBirthDate: "19600201" }],
    ["no birth date", { birthDate: "" }, { patientBirthDate: null }],
    ["a DICOM name", { name: "Muster^Max^^Dr." }, { patientName: "Muster^Max^^Dr." }],
    ["an issuer", { issuerOfPatientId: " PRAXIS " }, { issuerOfPatientId: "PRAXIS" }],
    // The local patient has no issuer: the send drops the file's.
    ["no issuer", { issuerOfPatientId: "  " }, { issuerOfPatientId: "" }],
  ])("takes %s", (_, change, expected) => {
    const result = reconciliationFromForm({ ...form, ...change }, MEDIUM);
    expect(typeof result).toBe("object");
    if (typeof result === "string") return;
    expect(result.as).toMatchObject(expected);
    expect(result.oldId).toBe("4711");
  });

  it.each([
    ["no ID", { patientId: "  " }, NO_PATIENT_ID],
    ["an ID past 64 characters", { patientId: "x".repeat(65) }, PATIENT_ID_TOO_LONG],
    ["a backslash in the ID", { patientId: "A\\B" }, PATIENT_ID_BACKSLASH],
    ["a backslash in the name", { name: "Muster\\Max" }, NAME_BACKSLASH],
    ["a backslash in the issuer", { issuerOfPatientId: "A\\B" }, ISSUER_BACKSLASH],
    ["a date that does not exist", { birthDate: "31.02.1960" }, BAD_BIRTH_DATE],
    ["no date at all", { birthDate: "gestern" }, BAD_BIRTH_DATE],
  ])("refuses %s", (_, change, text) => {
    expect(reconciliationFromForm({ ...form, ...change }, MEDIUM)).toBe(text);
  });

  it("reads dates in the forms people type", () => {
    expect(["1960-02-01", "01.02.1960", "19600201", "2024-02-29", "2023-02-29"].map(dicomDate)).toEqual([
      "19600201",
      "19600201",
      "19600201",
      "20240229",
      null,
    ]);
  });
});

describe("the PACS requests", () => {
  it("pre-fills the search with the medium's name and birth date and asks with the send's node keys", () => {
    const search = searchFor(MEDIUM);
    expect(search).toEqual({ name: "Muster, Max", patientId: "", birthDate: "1960-02-01" });
    // Every node key the send has, built by the send's own builder.
    const { files, ...node } = sendRequest(NODE, ["x"]);
    expect(files).toEqual(["x"]);
    expect(node).toMatchObject({ aet: "PACS", host: "pacs.local", port: 4242, localAet: "PRAXIS" });
    expect(findPatientsRequest(NODE, search)).toEqual({
      ...node,
      patientName: "Muster^Max",
      patientBirthDate: "19600201",
    });
    expect(
      findPatientsRequest({ ...NODE, dicomPort: null }, { name: "Must*", patientId: "", birthDate: "" }),
    ).toMatchObject({ port: 104, patientName: "Must*" });
    expect(findStudyRequest(NODE, "1.2.3")).toMatchObject({ aet: "PACS", port: 4242, studyInstanceUID: "1.2.3" });
    expect(findStudyRequest(NODE, "1.2.3")).not.toHaveProperty("files");
  });

  it.each([
    [
      "name and birth date",
      MEDIUM,
      [
        ["Muster*", "1960-02-01"],
        ["MUSTER*", "1960-02-01"],
        ["", "1960-02-01"],
      ],
    ],
    [
      "a name in capitals",
      { ...MEDIUM, name: "MÜLLER^ANNA" },
      [
        ["MÜLLER*", "1960-02-01"],
        ["", "1960-02-01"],
      ],
    ],
    [
      "no birth date",
      { ...MEDIUM, birthDate: "" },
      [
        ["Muster*", ""],
        ["MUSTER*", ""],
      ],
    ],
    ["no name", { ...MEDIUM, name: "" }, [["", "1960-02-01"]]],
    ["a name with a wildcard of its own", { ...MEDIUM, name: "Mus*er^Max" }, [["", "1960-02-01"]]],
    ["neither", { ...MEDIUM, name: "", birthDate: "" }, [["", ""]]],
  ])("searches on opening by the family name, then in capitals, then by birth date: %s", (_, medium, expected) => {
    expect(firstSearches(medium).map((search) => [search.name, search.birthDate])).toEqual(expected);
    expect(firstSearches(medium).every((search) => search.patientId === "")).toBe(true);
  });

  it("refuses an empty search and a date that is none", () => {
    expect(findPatientsRequest(NODE, { name: " ", patientId: "", birthDate: "" })).toBe(SEARCH_EMPTY);
    expect(findPatientsRequest(NODE, { name: "A", patientId: "", birthDate: "1960-13-01" })).toBe(BAD_BIRTH_DATE);
  });
});

describe("what holds an import back", () => {
  it.each([
    ["offer mode with unmatched patients", "offer", true, 2, 0, null],
    ["required mode, all matched", "required", true, 0, 0, null],
    [
      "required mode with an unmatched patient",
      "required",
      true,
      1,
      0,
      "Patientenabgleich erforderlich: 1 Patient(en) noch nicht abgeglichen",
    ],
    ["required mode without sending", "required", false, 3, 0, null],
    [
      "a held study not confirmed",
      "offer",
      true,
      0,
      1,
      "Bitte „Trotzdem senden“ bestätigen: 1 Studie(n) liegen im PACS unter anderem Patienten",
    ],
    ["off mode", "off", true, 3, 2, null],
  ] as const)("%s", (_, mode, sending, unreconciled, unacknowledged, expected) => {
    expect(importBlockedText({ mode, sending, unreconciled, unacknowledged })).toBe(expected);
  });

  it("reads the setting with offer as the default", () => {
    expect(
      [undefined, null, "", "off", "offer", "required", "Required"].map((value) =>
        reconcileModeOf({ patientReconciliation: value }),
      ),
    ).toEqual(["offer", "offer", "offer", "off", "offer", "required", "offer"]);
  });
});
