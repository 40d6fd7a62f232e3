import { describe, expect, it } from "vitest";
import type { SendLogInput } from "../../types";
import {
  CHECK_LIMIT_MS,
  FIRST_CHECK_WAIT_MS,
  PacsChecks,
  checkLine,
  checkWaits,
  verifyAtPacsOf,
  type StudyCheckAnswer,
} from "./pacsCheck";

const config = { dicomAet: "PACS", dicomHost: "10.0.0.5", dicomPort: 104 };

function answer(fields: Partial<StudyCheckAnswer>): StudyCheckAnswer {
  return {
    confirmed: false,
    byInstance: true,
    sent: 3,
    missing: [],
    missingCount: 0,
    heldUnder: ["4711"],
    otherPatients: [],
    uncheckable: null,
    ...fields,
  };
}

const CONFIRMED = answer({ confirmed: true });
const ONE_MISSING = answer({ missing: ["1.2.3"], missingCount: 1 });

// Runs checks whose asks answer in turn from `answers` (an Error is thrown), keyed by study.
async function runChecks(answers: Record<string, (StudyCheckAnswer | Error)[]>, studies: string[], waits = [1, 2]) {
  const log: SendLogInput[] = [];
  const slept: number[] = [];
  const asked: string[] = [];
  const checks = new PacsChecks(config, (entry) => log.push(entry), {
    waits,
    sleep: async (ms) => {
      slept.push(ms);
    },
    ask: async (request) => {
      const study = request.studyInstanceUID as string;
      asked.push(study);
      const next = answers[study].length > 1 ? answers[study].shift() : answers[study][0];
      if (next instanceof Error) throw next.message;
      return next as StudyCheckAnswer;
    },
  });
  for (const study of studies) checks.check({ studyInstanceUID: study, sopInstanceUIDs: ["1.2.3"], label: study });
  await checks.finish();
  return { log, slept, asked };
}

describe("PACS check", () => {
  it.each([
    [CONFIRMED, "Im PACS bestätigt: 3 von 3 Bildern"],
    [answer({ missing: ["1", "2"], missingCount: 2 }), "Im PACS fehlen 2 von 3 Bildern"],
    [answer({ byInstance: false, missingCount: 1 }), "Im PACS fehlen 1 von 3 Bildern"],
    [answer({ heldUnder: ["0815"], otherPatients: ["0815"] }), "Im PACS unter anderem Patienten: 0815"],
    [
      answer({ uncheckable: "pacs:104 bietet keine Studiensuche an (Study Root)" }),
      "Im PACS nicht prüfbar: pacs:104 bietet keine Studiensuche an (Study Root)",
    ],
  ])("says what the PACS holds: %j", (given, line) => {
    expect(checkLine(given)).toBe(line);
  });

  it("asks again with waits that double up to the limit", () => {
    const waits = checkWaits(FIRST_CHECK_WAIT_MS, CHECK_LIMIT_MS);
    expect(waits[0]).toBe(FIRST_CHECK_WAIT_MS);
    waits.slice(1).forEach((wait, index) => expect(wait).toBe(waits[index] * 2));
    const total = waits.reduce((sum, wait) => sum + wait, 0);
    expect(total).toBeLessThanOrEqual(CHECK_LIMIT_MS);
    expect(total + waits[waits.length - 1] * 2).toBeGreaterThan(CHECK_LIMIT_MS);
  });

  it("is on unless switched off", () => {
    expect([
      verifyAtPacsOf({}),
      verifyAtPacsOf({ verifyAtPacs: "on" }),
      verifyAtPacsOf({ verifyAtPacs: "off" }),
    ]).toEqual(["on", "on", "off"]);
    expect(PacsChecks.forRun({ ...config, verifyAtPacs: "off" }, () => {})).toBeNull();
  });

  it("waits for an archive that indexes late, and counts the confirmed studies", async () => {
    const { log, slept, asked } = await runChecks({ s1: [ONE_MISSING, CONFIRMED] }, ["s1"]);
    expect(asked).toEqual(["s1", "s1"]);
    expect(slept).toEqual([1]);
    expect(log.map((entry) => [entry.study, entry.pacsCheck])).toEqual([
      ["s1", "Im PACS bestätigt: 3 von 3 Bildern"],
      [undefined, "Im PACS bestätigt: 1 von 1 Studien"],
    ]);
    expect(log[0]).toMatchObject({ target: "PACS@10.0.0.5:104", sent: 0, failed: 0, errors: [] });
  });

  it("calls instances missing only after the last wait, and names them", async () => {
    const { log, slept } = await runChecks({ s1: [ONE_MISSING], s2: [CONFIRMED] }, ["s1", "s2"]);
    expect(slept).toEqual([1, 2]);
    // The study held in full is told at once; the other one after its waits.
    expect(log.map((entry) => [entry.study, entry.pacsCheck])).toEqual([
      ["s2", "Im PACS bestätigt: 3 von 3 Bildern"],
      ["s1", "Im PACS fehlen 1 von 3 Bildern"],
      [undefined, "Im PACS bestätigt: 1 von 2 Studien"],
    ]);
  });

  it("says a node that cannot be asked once per run, without waiting", async () => {
    const refused = answer({ uncheckable: "keine Studiensuche" });
    const { log, slept } = await runChecks({ s1: [refused], s2: [refused] }, ["s1", "s2"]);
    expect(log.map((entry) => entry.pacsCheck)).toEqual(["Im PACS nicht prüfbar: keine Studiensuche"]);
    expect(slept).toEqual([]);
  });

  it("asks nothing more in a run once the node could not be asked", async () => {
    const asked: string[] = [];
    const checks = new PacsChecks(config, () => {}, {
      waits: [],
      ask: async (request) => {
        asked.push(request.studyInstanceUID as string);
        return answer({ uncheckable: "keine Studiensuche" });
      },
    });
    checks.check({ studyInstanceUID: "s1", sopInstanceUIDs: ["1.2.3"] });
    await checks.finish();
    checks.check({ studyInstanceUID: "s2", sopInstanceUIDs: ["1.2.3"] });
    await checks.finish();
    expect(asked).toEqual(["s1"]);
  });

  it("takes a node that never answers as not checkable, with the connection's text", async () => {
    const { log, asked } = await runChecks({ s1: [new Error("Verbindung abgelehnt")] }, ["s1"]);
    expect(asked).toEqual(["s1", "s1", "s1"]);
    expect(log.map((entry) => entry.pacsCheck)).toEqual(["Im PACS nicht prüfbar: Verbindung abgelehnt"]);
  });
});
