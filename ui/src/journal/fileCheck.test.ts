import type { JournalFile, JournalRun, RecordedInstance } from "./journalApi";
import { discMissingText, notThisImportText, refusalOf, runOrigin } from "./fileCheck";

const MUSTER: RecordedInstance = {
  sopInstanceUID: "1.2.3.1",
  studyInstanceUID: "1.2.3",
  patientId: "EXT-4711",
  issuerOfPatientId: "KLINIK-A",
  patientName: "Muster^Max",
  patientBirthDate: "19600102",
};

function mediaRun(recorded: (RecordedInstance | null)[], folder = "/media/cdrom"): JournalRun {
  const files: JournalFile[] = recorded.map((record, index) => ({
    fileId: index + 1,
    path: `${folder}/DICOM/IM${index + 1}`,
    state: "waiting",
    error: null,
    filedTo: null,
    recorded: record,
  }));
  return {
    runId: 1,
    kind: "media",
    mode: "dicom",
    destination: "PACS@h:104",
    source: { folder },
    started: "2026-12-13T10:00:00.000Z",
    state: "running",
    studies: [
      {
        studyId: 1,
        key: "1.2.3",
        label: "",
        state: "waiting",
        error: null,
        nextTry: null,
        container: null,
        filedTo: null,
        files,
      },
    ],
  };
}

describe("the resume card's second line", () => {
  it.each([
    [
      "one patient on every file",
      [MUSTER, { ...MUSTER, sopInstanceUID: "1.2.3.2" }],
      "Patient: Muster, Max (EXT-4711) · Ordner: /media/cdrom",
    ],
    // The same ID of another issuer is another person.
    [
      "two patients told apart by their issuer",
      [MUSTER, { ...MUSTER, issuerOfPatientId: "KLINIK-B" }],
      "Patient: Muster, Max (EXT-4711); Muster, Max (EXT-4711) · Ordner: /media/cdrom",
    ],
    ["files listed by an earlier version", [null, null], "Ordner: /media/cdrom"],
  ])("names %s", (_case, recorded, line) => {
    expect(runOrigin(mediaRun(recorded))).toBe(line);
  });

  it("names nothing for a DLX run", () => {
    expect(
      runOrigin({ ...mediaRun([]), kind: "dlx", source: { base: "https://dlx", accessToken: "", studies: [] } }),
    ).toBeNull();
  });
});

describe("the refusal of another disc", () => {
  const check = (verdict: "same" | "differs" | "missing" | "unrecorded") => ({
    fileId: 1,
    path: "/media/cdrom/DICOM/IM1",
    verdict,
    recorded: MUSTER,
    found: null,
    error: null,
  });

  const missingDisc = discMissingText("/media/cdrom", ["Muster, Max (EXT-4711)"]);
  it.each([
    [["same", "missing", "unrecorded"] as const, false, null],
    [["same", "differs"] as const, false, notThisImportText("/media/cdrom", ["Muster, Max (EXT-4711)"])],
    // Before a send a file that is not there asks for its disc, as one of another disc does.
    [["same", "missing", "unrecorded"] as const, true, missingDisc],
    [["missing", "missing"] as const, true, missingDisc],
    [["missing", "differs"] as const, true, notThisImportText("/media/cdrom", ["Muster, Max (EXT-4711)"])],
    [["same", "unrecorded"] as const, true, null],
  ])("for verdicts %j (a missing file refuses: %j) is %j", (verdicts, missingRefuses, text) => {
    expect(refusalOf(verdicts.map(check), "/media/cdrom", missingRefuses)).toBe(text);
  });
});
