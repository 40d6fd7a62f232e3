import { describe, expect, it } from "vitest";
import type { JournalLogEntry, JournalRun, JournalStudy, StepState } from "../journal/journalApi";
import { reportModel, type JournalReport } from "./reportModel";

const destination = {
  portal: null,
  localFolder: null,
  node: { aet: "PACS", host: "10.0.0.9", port: 11112, tls: true },
  historyDir: "/data/verlauf",
  errorDir: "/data/fehler",
};

const reconciliation = { as: { patientId: "LOC-1" }, name: "Lokal^Anna", oldId: "" };

function dlxRun(studies: JournalStudy[]): JournalRun {
  return {
    runId: 7,
    kind: "dlx",
    mode: "dicom",
    destination: "PACS@10.0.0.9:11112",
    source: {
      base: "https://portal.example.org:8443/dlx",
      accessToken: "geheim",
      studies: [
        { id: "s1", label: "A", patientName: "Fremd^Anna", date: "20240305", modalities: "CT", description: "Thorax" },
        { id: "s2", label: "B", patientName: "Weg^Bert", date: "20240306", modalities: "MR", description: "Knie" },
      ],
      patients: { s1: { reconciliation, listName: "Fremd^Anna", person: { id: "EXT-1", birthDate: "19800102" } } },
      report: { destination },
    },
    started: "2026-12-13T16:07:02.000Z",
    ended: "2026-12-13T16:09:00.000Z",
    state: "done",
    studies,
  };
}

function study(studyId: number, key: string, extra: Partial<JournalStudy> = {}): JournalStudy {
  return {
    studyId,
    key,
    label: `Studie ${key}`,
    state: "filed",
    error: null,
    nextTry: null,
    container: null,
    filedTo: null,
    files: [],
    ...extra,
  };
}

function entry(extra: Partial<JournalLogEntry>): JournalLogEntry {
  return {
    target: "PACS@10.0.0.9:11112",
    sent: 0,
    failed: 0,
    errors: [],
    timestamp: "2026-12-13T16:08:00.000Z",
    entryId: 1,
    runId: 7,
    ...extra,
  };
}

function report(run: JournalRun, log: JournalLogEntry[]): JournalReport {
  return { run, log, user: "mfa", host: "praxis-pc", version: "1.2.3" };
}

describe("reportModel", () => {
  const run = dlxRun([
    study(1, "s1", { filedTo: "/data/verlauf/dlx-1.zip" }),
    study(2, "s2", { state: "failed", filedTo: "/data/fehler/dlx-2.zip" }),
  ]);
  const log = [
    entry({ studyId: 1, sent: 12, sentAs: "Gesendet als Lokal, Anna, LOC-1", tls: "TLS 1.3" }),
    entry({
      studyId: 2,
      failed: 3,
      errors: ["C-STORE abgelehnt: Status 0xA700", "IM2 nicht gesendet"],
      tls: "TLS 1.3",
    }),
    entry({
      studyId: 2,
      failed: 0,
      errors: ["verworfen"],
      pacsCheck: "Im PACS bestätigt: 3 von 3 Bildern",
    } as Partial<JournalLogEntry>),
  ];
  const model = reportModel(report(run, log));

  it.each([
    ["the source's host", model.source, ["DLX-Link: portal.example.org:8443"]],
    [
      "the node with the TLS version its sends agreed",
      model.destination,
      ["DICOM-Knoten: PACS · 10.0.0.9:11112 · mit TLS (TLS 1.3)"],
    ],
    [
      "the node with TLS where no entry names its version (logged by an earlier version)",
      reportModel(
        report(
          run,
          log.map((logged) => ({ ...logged, tls: undefined })),
        ),
      ).destination,
      ["DICOM-Knoten: PACS · 10.0.0.9:11112 · mit TLS"],
    ],
    [
      "the filing folders",
      model.studies.map((s) => s.filed),
      [["Verlauf: /data/verlauf"], ["Fehler-Verzeichnis: /data/fehler"]],
    ],
    [
      "counts per study",
      model.studies.map((s) => [s.files, s.sent, s.failed]),
      [
        [12, 12, 0],
        [3, 0, 3],
      ],
    ],
    [
      "the matched study's local identity only",
      model.studies.map((s) => s.sentAs),
      ["Gesendet als Lokal, Anna, LOC-1", null],
    ],
    [
      "every failure line in order",
      model.failures.map((f) => f.line),
      ["Studie s2: C-STORE abgelehnt: Status 0xA700", "Studie s2: IM2 nicht gesendet", "Studie s2: verworfen"],
    ],
    [
      "a confirmation only where one was logged",
      model.studies.map((s) => s.confirmation),
      [null, "Im PACS bestätigt: 3 von 3 Bildern"],
    ],
  ])("shows %s", (_name, actual, expected) => {
    expect(actual).toEqual(expected);
  });

  it("names the delivered patient of a DLX study from its list and its bound person", () => {
    expect(model.studies[0].delivered).toEqual({
      name: "Fremd, Anna",
      id: "EXT-1",
      issuer: "",
      birthDate: "02.01.1980",
    });
    expect(model.studies[1].delivered).toEqual({ name: "Weg, Bert", id: "", issuer: "", birthDate: "" });
    expect(model.studies[0]).toMatchObject({ date: "05.03.2024", description: "Thorax", modalities: "CT" });
  });

  it("names the run, its computer and whether it still runs", () => {
    expect(model).toMatchObject({ kind: "DLX-Import", user: "mfa", host: "praxis-pc", version: "1.2.3" });
    expect(reportModel(report({ ...run, state: "running", ended: null }, [])).ended).toBe("läuft noch");
    // A run of a version that did not record them is not given today's account.
    expect(reportModel({ ...report(run, log), user: null, host: null })).toMatchObject({
      user: "nicht aufgezeichnet",
      host: "nicht aufgezeichnet",
    });
  });

  it("reads a media study's patient from what its files' headers said", () => {
    const media: JournalRun = {
      ...run,
      kind: "media",
      source: {
        folder: "/media/cdrom",
        volumeLabel: "PRAXIS CD",
        report: { destination: { ...destination, node: null, localFolder: "/data/ziel" } },
      },
      studies: [
        study(3, "Muster, Max · 01.02.2024", {
          files: [1, 2].map((fileId) => ({
            fileId,
            path: `/media/cdrom/IM${fileId}`,
            state: "filed" as const,
            error: null,
            filedTo: `/data/verlauf/cdrom/IM${fileId}`,
            recorded: {
              sopInstanceUID: `1.2.${fileId}`,
              studyInstanceUID: "1.2",
              patientId: "EXT-4711",
              issuerOfPatientId: "KLINIK-X",
              patientName: "Muster^Max",
              patientBirthDate: "19700101",
            },
          })),
        }),
      ],
    };
    const shown = reportModel(report(media, [entry({ fileId: 1, sent: 1 }), entry({ fileId: 2, sent: 1 })]));
    expect(shown.source).toEqual(["Ordner: /media/cdrom", "Datenträger: PRAXIS CD"]);
    expect(shown.destination).toEqual(["Lokaler Ordner: /data/ziel"]);
    expect(shown.studies[0]).toMatchObject({
      delivered: { name: "Muster, Max", id: "EXT-4711", issuer: "KLINIK-X", birthDate: "01.01.1970" },
      files: 2,
      sent: 2,
      failed: 0,
      sentAs: null,
      filed: ["Verlauf: /data/verlauf"],
      outcome: "abgelegt",
    });
    // The study stands as its files do, the run having recorded only theirs.
    const outcomes = (states: StepState[]) =>
      reportModel(
        report(
          {
            ...media,
            studies: [
              {
                ...media.studies[0],
                state: "waiting",
                files: media.studies[0].files.map((file, index) => ({ ...file, state: states[index] })),
              },
            ],
          },
          [],
        ),
      ).studies[0].outcome;
    expect([
      outcomes(["filed", "filed"]),
      outcomes(["sent", "filed"]),
      outcomes(["filed", "failed"]),
      outcomes(["sending", "filed"]),
    ]).toEqual(["abgelegt", "gesendet", "fehlgeschlagen", "offen"]);
  });

  it("lists a study that failed without an entry of its own, once, with its outcome", () => {
    const refused = "Verbindung zu 10.0.0.9:11112 fehlgeschlagen: no presentation contexts accepted by the server";
    const failedRun = dlxRun([
      study(1, "s1", { state: "failed", error: refused }),
      study(2, "s2", { state: "failed", error: "C-STORE abgelehnt: Status 0xA700" }),
    ]);
    const shown = reportModel(
      report(failedRun, [entry({ studyId: 2, failed: 1, errors: ["C-STORE abgelehnt: Status 0xA700"] })]),
    );
    expect(shown.failures.map((f) => f.line)).toEqual([
      "Studie s2: C-STORE abgelehnt: Status 0xA700",
      `Studie s1: ${refused}`,
    ]);
    expect(shown.studies.map((s) => s.outcome)).toEqual([
      `fehlgeschlagen: ${refused}`,
      "fehlgeschlagen: C-STORE abgelehnt: Status 0xA700",
    ]);
    expect(shown.studies[0].filed).toEqual([]);
    const listed = dlxRun([
      study(1, "s1", {
        state: "failed",
        error: refused,
        files: [1, 2].map((fileId) => ({
          fileId,
          path: `/w/IM${fileId}`,
          state: "extracted" as const,
          error: null,
          filedTo: null,
        })),
      }),
    ]);
    expect(reportModel(report(listed, [])).studies[0]).toMatchObject({ files: 2, sent: 0, failed: 2 });
  });

  it("falls back to the run's destination for a run recorded without the report's facts", () => {
    const older = dlxRun([]);
    older.source = { base: "https://x.example/", accessToken: "", studies: [] };
    expect(reportModel(report(older, [])).destination).toEqual(["Ziel: PACS@10.0.0.9:11112"]);
  });
});
