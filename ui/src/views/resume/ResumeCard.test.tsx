import { cleanup, render, screen, waitFor } from "@testing-library/preact";
import type { JournalRun } from "../../journal/journalApi";

const invoke = vi.fn();
// Imports of this window running beside the card, as the bridge counts them.
const importsRunning = vi.hoisted(() => ({ count: 0, listeners: new Set<(count: number) => void>() }));
vi.mock("../../bridge", () => ({
  invoke: (...args: unknown[]) => invoke(...args),
  newJobId: (prefix: string) => `${prefix}-1`,
  cancelJob: async () => {},
  onCancelAll: () => () => {},
  onProgress: () => () => {},
  setImportRunning: async () => {},
  importsRunningNow: () => importsRunning.count,
  onImportsRunning: (listener: (count: number) => void) => {
    importsRunning.listeners.add(listener);
    return () => importsRunning.listeners.delete(listener);
  },
}));
const { App } = await import("../../App");
const { elsewhereText, unprotectedText } = await import("./ResumeCard");

afterEach(() => {
  cleanup();
  invoke.mockReset();
});

// A DLX run killed while its first container was downloaded.
const killedRun: JournalRun = {
  runId: 1,
  kind: "dlx",
  mode: "dicom",
  destination: "PACS@127.0.0.1:104",
  source: { base: "http://127.0.0.1:9/dlx/v1", accessToken: "JWT-1", studies: [] },
  started: "2026-12-13T10:00:00.000Z",
  ended: null,
  state: "running",
  studies: ["c0", "c1", "c2"].map((key, index) => ({
    studyId: index + 1,
    key,
    label: `Studie ${index + 1}`,
    state: index === 0 ? "downloaded" : "waiting",
    error: null,
    nextTry: null,
    container: index === 0 ? "/tmp/dlx-tmp/dlx-1.zip" : null,
    filedTo: null,
    files: [],
  })),
};

describe("the resume card at start", () => {
  // In the program's window the journal answers within a few milliseconds, often before
  // the card's effects have run; how long the page waits for the journal must not decide
  // whether the card is offered.
  it.each([
    ["at once", 0],
    ["after the page has settled", 100],
  ])("offers the unfinished run when the journal answers %s", async (_when, delayMs) => {
    const answers: Record<string, () => unknown> = {
      get_config: () => ({ importMode: "dicom", dicomAet: "PACS", dicomHost: "127.0.0.1", dicomPort: 104 }),
      journal_open: () => ({ setAside: null, unfinished: killedRun, removedTemporaries: 0 }),
      journal_send_log: () => [],
    };
    // The journal's session lives as long as the module: an answer still on its way when
    // this case ends would land in the next case's page, so every answer is awaited.
    const answering: Promise<unknown>[] = [];
    invoke.mockImplementation((command: string) => {
      const answer = answers[command];
      if (!answer) return Promise.reject(`command ${command} not found`);
      const given =
        delayMs === 0
          ? Promise.resolve(answer())
          : new Promise((resolve) => setTimeout(() => resolve(answer()), delayMs));
      answering.push(given);
      return given;
    });
    render(<App />);
    const card = await waitFor(() => screen.getByText(/^Unterbrochener Import vom /));
    expect(card.textContent).toBe(
      `Unterbrochener Import vom ${new Date(killedRun.started).toLocaleString("de-DE")}: 0 von 3 erledigt`,
    );
    expect(screen.getByRole("button", { name: "Fortsetzen" })).toBeTruthy();
    expect(screen.getByRole("button", { name: "Verwerfen" })).toBeTruthy();
    // Answers may lead to further calls: wait until a round brings none (bounded).
    for (let round = 0, seen = -1; round < 20 && seen !== answering.length; round++) {
      seen = answering.length;
      await Promise.allSettled(answering);
      await new Promise((resolve) => setTimeout(resolve, delayMs + 10));
    }
  });
});

// The whole page starts in each case, which a loaded machine makes slow.
describe("what the journal said, where imports start", { timeout: 30000 }, () => {
  const config = () => ({ importMode: "dicom", dicomAet: "PACS", dicomHost: "127.0.0.1", dicomPort: 104 });
  const answering = (answers: Record<string, () => unknown>) =>
    invoke.mockImplementation(async (command: string) => {
      const answer = answers[command];
      if (!answer) throw `command ${command} not found`;
      return answer();
    });

  it("says that imports run without crash protection, and why, when the journal cannot be used", async () => {
    const reason = "Importjournal nicht nutzbar: kein Platz mehr auf dem Datenträger (disk I/O error)";
    answering({
      get_config: config,
      journal_open: () => {
        throw reason;
      },
    });
    vi.spyOn(console, "warn").mockImplementation(() => {});
    render(<App />);
    await waitFor(() => screen.getByText(unprotectedText(reason)), { timeout: 20000 });
    expect(unprotectedText(reason)).toMatch(
      /^Importe laufen ohne Absturzschutz: Importjournal nicht nutzbar: kein Platz/,
    );
  });

  it("offers no run another window holds, and says that one runs there", async () => {
    answering({
      get_config: config,
      journal_open: () => ({ setAside: null, unfinished: null, removedTemporaries: 0, runningElsewhere: 1 }),
      journal_send_log: () => [],
    });
    render(<App />);
    await waitFor(() => screen.getByText(elsewhereText(1)), { timeout: 20000 });
    expect(screen.queryByText(/^Unterbrochener Import vom /)).toBeNull();
  });

  it("keeps Fortsetzen for when no other import of this window runs", async () => {
    answering({
      get_config: config,
      journal_open: () => ({ setAside: null, unfinished: killedRun, removedTemporaries: 0, runningElsewhere: 0 }),
      journal_send_log: () => [],
    });
    importsRunning.count = 1;
    try {
      render(<App />);
      const resume = await waitFor(() => screen.getByRole("button", { name: "Fortsetzen" }), { timeout: 20000 });
      expect((resume as HTMLButtonElement).disabled).toBe(true);
      importsRunning.count = 0;
      for (const listener of importsRunning.listeners) listener(0);
      await waitFor(() => expect((resume as HTMLButtonElement).disabled).toBe(false));
    } finally {
      importsRunning.count = 0;
    }
  });
});
