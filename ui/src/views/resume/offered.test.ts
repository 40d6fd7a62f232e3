import type { SendLogEntry } from "../../types";
import { logEntryOf } from "../../sendLog";
import { missingOffered, offeredEntries } from "./ResendLog";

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

describe("what the send log offers to send again after a check at the PACS", () => {
  const missingAtPacs = (missing: string[]) => ({
    runId: 1,
    studyId: 1,
    studyInstanceUID: "1.2",
    missing,
    sent: ["1.2.1", "1.2.2"],
  });

  it("keeps a failed send's offer when the study's check line comes after it", () => {
    const failedSend = entry({ runId: 1, studyId: 1, resendable: true });
    const check = entry({ runId: 1, studyId: 1, failed: 0, pacsCheck: "Im PACS bestätigt: 1 von 1 Bildern" });
    expect([...offeredEntries([failedSend, check])]).toEqual([failedSend]);
  });

  it("offers the missing instances on the study's newest check only, and none once it is confirmed", () => {
    const missing = entry({
      runId: 1,
      studyId: 1,
      pacsCheck: "Im PACS fehlen 1 von 2 Bildern",
      missingAtPacs: missingAtPacs(["1.2.2"]),
    });
    const resent = entry({ runId: 1, studyId: 1, sent: 1, failed: 0 });
    const stillMissing = entry({
      runId: 1,
      studyId: 1,
      pacsCheck: "Im PACS fehlen 1 von 2 Bildern",
      missingAtPacs: missingAtPacs(["1.2.2"]),
    });
    const confirmed = entry({ runId: 1, studyId: 1, pacsCheck: "Im PACS bestätigt: 2 von 2 Bildern" });
    const byCount = entry({ runId: 2, studyId: 4, pacsCheck: "Im PACS fehlen 1 von 2 Bildern" });
    expect([...missingOffered([missing, resent, stillMissing])]).toEqual([stillMissing]);
    expect([...missingOffered([missing, resent, confirmed, byCount])]).toEqual([]);
  });
});

it("a study's new check line, as it arrives, takes the offer of its older one away", () => {
  const missing = entry({
    runId: 1,
    studyId: 1,
    pacsCheck: "Im PACS fehlen 1 von 2 Bildern",
    missingAtPacs: { runId: 1, studyId: 1, studyInstanceUID: "1.2", missing: ["1.2.2"], sent: ["1.2.1", "1.2.2"] },
  });
  const arrived = logEntryOf({
    target: "PACS@h:104",
    sent: 0,
    failed: 0,
    errors: [],
    pacsCheck: "Im PACS bestätigt: 2 von 2 Bildern",
    runId: 1,
    studyId: 1,
  });
  expect([...missingOffered([missing, arrived])]).toEqual([]);
});
