import type { SendLogEntry } from "../../types";
import { offeredEntries } from "./ResendLog";

const entry = (extra: Partial<SendLogEntry>): SendLogEntry => ({
  target: "PACS@h:104",
  sent: 0,
  failed: 1,
  errors: [],
  timestamp: "",
  ...extra,
});

describe("what the send log offers to send again", () => {
  it("offers each failed study or file once, on its newest entry, and nothing the journal does not know", () => {
    const firstTry = entry({ runId: 1, studyId: 1, resendable: true });
    const secondTry = entry({ runId: 1, studyId: 1, resendable: true });
    const otherFile = entry({ runId: 1, studyId: 2, fileId: 7, resendable: true });
    const sentFile = entry({ runId: 1, studyId: 2, fileId: 8, sent: 1, failed: 0, resendable: false });
    const resentLater = entry({ runId: 2, studyId: 3, resendable: true });
    const resentOk = entry({ runId: 2, studyId: 3, sent: 1, failed: 0, resendable: false });
    const withoutJournal = entry({ resendable: true });
    // Oldest first, as the log keeps them.
    const log = [firstTry, otherFile, sentFile, secondTry, resentLater, resentOk, withoutJournal];
    expect([...offeredEntries(log)]).toEqual([secondTry, otherFile]);
  });
});
