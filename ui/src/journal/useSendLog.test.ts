// The send log read from the journal a page at a time, newest first: one CT fills more
// than a page, and its older entries and those of earlier runs come on request.
import { act, renderHook, waitFor } from "@testing-library/preact";
import type { JournalLogEntry } from "./journalApi";

const invoke = vi.fn();
vi.mock("../bridge", () => ({
  invoke: (...args: unknown[]) => invoke(...args),
  onCancelAll: () => {},
}));
const { useSendLog, LOG_PAGE } = await import("./useSendLog");

// 1203 entries in the journal, numbered 1 (oldest) to 1203.
const STORED: JournalLogEntry[] = Array.from({ length: 1203 }, (_, index) => ({
  entryId: index + 1,
  timestamp: new Date(Date.UTC(2026, 11, 13, 10, 0, index)).toISOString(),
  runId: 1,
  target: "PACS@127.0.0.1:104",
  sent: 1,
  failed: 0,
  errors: [],
}));

beforeEach(() => {
  invoke.mockImplementation(async (command: string, args: { limit: number; before: number | null }) => {
    if (command === "journal_open") return { setAside: null, unfinished: null, runningElsewhere: 0 };
    if (command === "journal_send_log") {
      const older = STORED.filter((entry) => args.before === null || entry.entryId < args.before).reverse();
      return older.slice(0, args.limit);
    }
    return null;
  });
});
afterEach(() => invoke.mockReset());

const ids = (log: { entryId?: number }[]) => log.map((entry) => entry.entryId);

it("shows the newest page and loads older ones until none are left", async () => {
  const { result } = renderHook(() => useSendLog());
  await act(() => result.current.open({} as never));
  await waitFor(() => expect(result.current.log.length).toBe(LOG_PAGE));
  // Oldest first on the page's side: the newest page is 704 … 1203.
  expect(ids(result.current.log as never).at(0)).toBe(1203 - LOG_PAGE + 1);
  expect(ids(result.current.log as never).at(-1)).toBe(1203);
  expect(result.current.older.more).toBe(true);

  await act(() => result.current.older.load());
  expect(result.current.log.length).toBe(2 * LOG_PAGE);
  expect(ids(result.current.log as never).at(0)).toBe(1203 - 2 * LOG_PAGE + 1);
  expect(result.current.older.more).toBe(true);

  // A reload (after a resend) keeps what was loaded.
  await act(() => result.current.reload());
  expect(result.current.log.length).toBe(2 * LOG_PAGE);

  await act(() => result.current.older.load());
  expect(ids(result.current.log as never)).toEqual(STORED.map((entry) => entry.entryId));
  expect(result.current.older.more).toBe(false);
});

it("keeps every entry of one turn, in order, and after entries already shown", async () => {
  const { result } = renderHook(() => useSendLog());
  await act(async () => {
    result.current.append({ target: "PACS@127.0.0.1:104", sent: 1, failed: 0, errors: [], study: "erste" });
  });
  // A send's answers arrive together: each logs an entry in the same turn.
  await act(async () => {
    for (let file = 0; file < 3; ++file) {
      result.current.append({ target: "PACS@127.0.0.1:104", sent: 1, failed: 0, errors: [], study: `IM${file}` });
    }
    result.current.append({ target: "PACS@127.0.0.1:104", sent: 0, failed: 1, errors: ["abgelehnt"], study: "IM3" });
  });
  expect(result.current.log.map((entry) => entry.study)).toEqual(["erste", "IM0", "IM1", "IM2", "IM3"]);
  expect(result.current.log.at(-1)?.errors).toEqual(["abgelehnt"]);
});

it("keeps an entry that arrives while a reload reads the journal", async () => {
  const kept: JournalLogEntry[] = [];
  let arriving: (() => void) | null = null;
  invoke.mockImplementation(async (command: string, args: { entry?: JournalLogEntry }) => {
    if (command === "journal_open") return { setAside: null, unfinished: null, runningElsewhere: 0 };
    if (command === "journal_log") {
      kept.push({ ...(args.entry as JournalLogEntry), entryId: kept.length + 1, timestamp: "2026-12-13T10:00:00Z" });
      return null;
    }
    if (command === "journal_send_log") {
      const read = [...kept].reverse();
      // A check's answer comes in between the read and the log being replaced.
      const arrive = arriving;
      arriving = null;
      arrive?.();
      return read;
    }
    return null;
  });
  const { result } = renderHook(() => useSendLog());
  await act(() => result.current.open({} as never));
  await act(async () => {
    result.current.append({ target: "PACS@127.0.0.1:104", sent: 2, failed: 0, errors: [], study: "erneut" });
  });
  arriving = () =>
    result.current.append({
      target: "PACS@127.0.0.1:104",
      sent: 0,
      failed: 0,
      errors: [],
      pacsCheck: "Im PACS bestätigt: 4 von 4 Bildern",
    });
  await act(() => result.current.reload());
  expect(result.current.log.map((entry) => entry.pacsCheck ?? entry.study)).toEqual([
    "erneut",
    "Im PACS bestätigt: 4 von 4 Bildern",
  ]);
});
