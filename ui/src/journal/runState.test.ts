import type { JournalFile, JournalRun, JournalStudy, StepState } from "./journalApi";
import { doneAndTotal, leftUnsent, nextFileStep, nextStudyStep, resumeText, unsentFiles } from "./runState";

function file(fileId: number, state: StepState, error: string | null = null): JournalFile {
  return { fileId, path: `/cd/IM${fileId}`, state, error, filedTo: null };
}

function study(studyId: number, state: StepState, extra: Partial<JournalStudy> = {}): JournalStudy {
  return {
    studyId,
    key: `s${studyId}`,
    label: `Studie ${studyId}`,
    state,
    error: null,
    nextTry: null,
    container: null,
    filedTo: null,
    files: [],
    ...extra,
  };
}

function run(kind: "dlx" | "media", studies: JournalStudy[]): JournalRun {
  return {
    runId: 1,
    kind,
    mode: "dicom",
    destination: "PACS@127.0.0.1:104",
    source: kind === "dlx" ? { base: "https://x/dlx/v1", accessToken: "T", studies: [] } : { folder: "/cd" },
    started: "2026-12-13T08:07:02Z",
    state: "running",
    studies,
  };
}

describe("where a study goes on", () => {
  it.each<[StepState, string | null, string]>([
    ["waiting", null, "fetch"],
    ["downloading", null, "fetch"],
    ["cancelled", null, "fetch"],
    // A container known to be complete is not fetched again.
    ["downloaded", "/w/dlx-1.zip", "send"],
    ["extracted", "/w/dlx-1.zip", "send"],
    ["sending", "/w/dlx-1.zip", "send"],
    ["nodeWaiting", "/w/dlx-1.zip", "send"],
    ["nodeWaiting", null, "fetch"],
    ["sent", "/w/dlx-1.zip", "file"],
    ["failed", "/w/dlx-1.zip", "file"],
    // A container that never arrived is fetched again.
    ["failed", null, "fetch"],
    ["filed", "/h/dlx-1.zip", "none"],
    ["discarded", null, "none"],
  ])("%s with container %s: %s", (state, container, step) => {
    expect(nextStudyStep(study(1, state, { container }))).toBe(step);
  });

  it("leaves a failed study that was filed to a resend from the send log", () => {
    expect(nextStudyStep(study(1, "failed", { container: "/w/dlx-1.zip", filedTo: "/e/dlx-1.zip" }))).toBe("none");
    expect(nextFileStep({ ...file(1, "failed"), filedTo: "/e/IM1" })).toBe("none");
  });

  it.each<[StepState, string]>([
    ["waiting", "send"],
    ["sending", "send"],
    ["nodeWaiting", "send"],
    ["cancelled", "send"],
    ["sent", "file"],
    ["failed", "file"],
    ["filed", "none"],
    ["discarded", "none"],
  ])("a media file in state %s: %s", (state, step) => {
    expect(nextFileStep(file(1, state))).toBe(step);
  });

  it("sends again only the files the node has not stored", () => {
    const s = study(1, "sending", { files: [file(1, "sent"), file(2, "sending"), file(3, "waiting")] });
    expect(unsentFiles(s).map((f) => f.fileId)).toEqual([2, 3]);
  });
});

describe("counts of the resume card", () => {
  it("counts studies of a DLX run, done once sent and filed, not when filed as failed", () => {
    const r = run("dlx", [
      study(1, "filed"),
      study(2, "filed", { error: "2 von 3 Datei(en) nicht gesendet" }),
      study(3, "sent"),
      study(4, "downloading"),
    ]);
    expect(doneAndTotal(r)).toEqual({ done: 1, total: 4 });
  });

  it("counts files of a media run across its studies", () => {
    const r = run("media", [
      study(1, "waiting", { files: [file(1, "filed"), file(2, "filed", "refused"), file(3, "sending")] }),
      study(2, "waiting", { files: [file(4, "filed"), file(5, "waiting")] }),
    ]);
    expect(doneAndTotal(r)).toEqual({ done: 2, total: 5 });
    expect(resumeText(r)).toBe(
      `Unterbrochener Import vom ${new Date("2026-12-13T08:07:02Z").toLocaleString("de-DE")}: 2 von 5 erledigt`,
    );
  });

  it("discards what was neither sent nor filed, and leaves the sent ones to be filed", () => {
    const dlx = run("dlx", [study(1, "filed"), study(2, "sent"), study(3, "failed"), study(4, "waiting")]);
    expect(leftUnsent(dlx).studies.map((s) => s.studyId)).toEqual([3, 4]);
    const media = run("media", [
      study(1, "waiting", { files: [file(1, "sent"), file(2, "nodeWaiting"), file(3, "filed")] }),
    ]);
    expect(leftUnsent(media).files.map((f) => f.fileId)).toEqual([2]);
  });
});
