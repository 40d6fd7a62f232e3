import { beforeEach, describe, expect, it, vi } from "vitest";
import type { SendLogInput } from "../../types";

const pendingChecks = vi.fn();
const endCheck = vi.fn();
vi.mock("../../journal/session", () => ({ journalReady: async () => true }));
vi.mock("../../journal/journalApi", () => ({
  journal: { pendingChecks: () => pendingChecks(), endCheck: (id: number) => endCheck(id), beginCheck: vi.fn() },
}));

const { PacsChecks, resumePacsChecks } = await import("./pacsCheck");

const config = { dicomAet: "PACS", dicomHost: "10.0.0.5", dicomPort: 104 };
const confirmed = {
  confirmed: true,
  byInstance: true,
  sent: 2,
  missing: [],
  missingCount: 0,
  heldUnder: ["4711"],
  otherPatients: [],
  uncheckable: null,
};

describe("checks a close cut off", () => {
  beforeEach(() => {
    pendingChecks.mockReset();
    endCheck.mockReset();
  });

  it("are asked again at start with what was kept, and leave the journal once answered", async () => {
    pendingChecks.mockResolvedValue([
      {
        checkId: 7,
        runId: 3,
        studyId: 5,
        request: { studyInstanceUID: "1.2.3", sopInstanceUIDs: ["1.1", "1.2"], label: "CT" },
      },
      { checkId: 8, runId: 3, studyId: 6, request: { studyInstanceUID: 42 } },
    ]);
    const log: SendLogInput[] = [];
    const asked: Record<string, unknown>[] = [];
    await resumePacsChecks(config, (entry) => log.push(entry), {
      waits: [],
      ask: async (request) => {
        asked.push(request);
        return confirmed;
      },
    });
    expect(asked).toMatchObject([{ aet: "PACS", studyInstanceUID: "1.2.3", sopInstanceUIDs: ["1.1", "1.2"] }]);
    expect(log.map((entry) => [entry.study, entry.pacsCheck])).toEqual([
      ["CT", "Im PACS bestätigt: 2 von 2 Bildern"],
      [undefined, "Im PACS bestätigt: 1 von 1 Studien"],
    ]);
    // The unreadable record is dropped, the answered one ended.
    expect(endCheck.mock.calls.map(([id]) => id).sort()).toEqual([7, 8]);
  });

  it("are dropped unasked with the setting off", async () => {
    pendingChecks.mockResolvedValue([
      { checkId: 9, runId: null, studyId: null, request: { studyInstanceUID: "1.2", sopInstanceUIDs: [] } },
    ]);
    const ask = vi.fn();
    await resumePacsChecks({ ...config, verifyAtPacs: "off" }, () => {}, { ask });
    expect(ask).not.toHaveBeenCalled();
    expect(endCheck).toHaveBeenCalledWith(9);
  });

  it("a new check is kept while it waits, and ended after its line", async () => {
    const events: string[] = [];
    const checks = new PacsChecks(config, (entry) => events.push(`log ${entry.pacsCheck}`), {
      waits: [],
      ask: async () => confirmed,
      keeper: {
        begin: async (study) => {
          events.push(`begin ${study.studyInstanceUID}`);
          return 11;
        },
        end: async (id) => {
          events.push(`end ${id}`);
        },
      },
    });
    checks.check({ studyInstanceUID: "1.9", sopInstanceUIDs: ["1.9.1"] });
    await checks.finish();
    expect(events).toEqual([
      "begin 1.9",
      "log Im PACS bestätigt: 2 von 2 Bildern",
      "end 11",
      "log Im PACS bestätigt: 1 von 1 Studien",
    ]);
  });
});
