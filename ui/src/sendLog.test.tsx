import { render } from "@testing-library/preact";
import { appendEntry, formatTimestamp, sendTarget } from "./sendLog";
import type { SendLogEntry } from "./types";
import { EMPTY_LOG_TEXT, SendLogView } from "./views/SendLogView";

function entry(target: string, sent: number, failed: number, errors: string[] = []): SendLogEntry {
  return { target, sent, failed, errors, timestamp: "1.1.2024, 00:00:00" };
}

describe("send log", () => {
  it("stamps entries in the German date-with-time form", () => {
    expect(formatTimestamp(new Date(2024, 2, 5, 9, 7, 2))).toBe("5.3.2024, 09:07:02");
  });

  it.each([
    [new Date(2000, 0, 1, 0, 0, 0), "1.1.2000, 00:00:00"],
    [new Date(2026, 11, 31, 23, 59, 59), "31.12.2026, 23:59:59"],
    [new Date(2024, 1, 29, 12, 5, 9), "29.2.2024, 12:05:09"],
  ])("stamps %s as toLocaleString does in German", (date, text) => {
    expect(formatTimestamp(date)).toBe(text);
    expect(formatTimestamp(date)).toBe(date.toLocaleString("de-DE"));
  });

  it("stamps times within one second alike and the next second anew", () => {
    const stamps = [
      new Date(2024, 2, 5, 9, 7, 2, 0),
      new Date(2024, 2, 5, 9, 7, 2, 999),
      new Date(2024, 2, 5, 9, 7, 3, 0),
      new Date(2024, 2, 5, 9, 7, 2, 500),
    ].map(formatTimestamp);
    expect(stamps).toEqual(["5.3.2024, 09:07:02", "5.3.2024, 09:07:02", "5.3.2024, 09:07:03", "5.3.2024, 09:07:02"]);
  });

  it("appends entries oldest first and keeps only the entry's own fields", () => {
    const result = { target: "PACS@host:104", sent: 3, failed: 1, errors: ["x"], extra: "dropped" };
    const log = appendEntry(
      appendEntry([], result, new Date(2024, 0, 1, 10, 0, 0)),
      { target: "B", sent: 0, failed: 0, errors: [] },
      new Date(2024, 0, 1, 11, 0, 0),
    );
    expect(log).toEqual([
      { target: "PACS@host:104", sent: 3, failed: 1, errors: ["x"], timestamp: "1.1.2024, 10:00:00" },
      { target: "B", sent: 0, failed: 0, errors: [], timestamp: "1.1.2024, 11:00:00" },
    ]);
  });

  it("names the target from the settings with port 104 when none is set", () => {
    expect(sendTarget({ dicomAet: "ORTHANC", dicomHost: "pacs.local", dicomPort: 4242 })).toBe(
      "ORTHANC@pacs.local:4242",
    );
    expect(sendTarget({ dicomAet: "ORTHANC", dicomHost: "pacs.local", dicomPort: null })).toBe(
      "ORTHANC@pacs.local:104",
    );
  });

  it("keeps the study a media import names and shows it below the target", () => {
    const input = { target: "PACS@host:104", sent: 1, failed: 0, errors: [], study: "Muster, <i>Max</i> – 05.01.2024" };
    const log = appendEntry([], input, new Date(2024, 0, 1, 10, 0, 0));
    expect(log[0]).toEqual({ ...input, timestamp: "1.1.2024, 10:00:00" });
    const { container } = render(<SendLogView log={log} />);
    expect(container.querySelector(".card > .muted")!.textContent).toBe("Studie: Muster, <i>Max</i> – 05.01.2024");
    expect(container.querySelector("i")).toBeNull();
    expect(container.querySelector(".card > div:nth-child(3) .chip")!.textContent).toBe("1 gesendet");
  });

  it("shows the empty text when nothing was sent", () => {
    const { container } = render(<SendLogView log={[]} />);
    expect(container.textContent).toBe(EMPTY_LOG_TEXT);
    expect(container.querySelectorAll(".card")).toHaveLength(1);
  });

  it("shows entries newest first with their chips and error lines", () => {
    const log = [entry("A", 2, 0), entry("B", 0, 0), entry("C", 1, 2, ["first error", "second error"])];
    const { container } = render(<SendLogView log={log} />);
    const cards = [...container.querySelectorAll(".card")];
    expect(cards.map((card) => card.querySelector("span")!.textContent)).toEqual(["C", "B", "A"]);

    const chips = (card: Element) => [...card.querySelectorAll(".chip")].map((c) => [c.className, c.textContent]);
    expect(chips(cards[0])).toEqual([
      ["chip chip-ok", "1 gesendet"],
      ["chip chip-fail", "2 fehlgeschlagen"],
    ]);
    expect(chips(cards[1])).toEqual([["chip chip-ok", "0 gesendet"]]);
    expect(chips(cards[2])).toEqual([["chip chip-ok", "2 gesendet"]]);

    const errorLines = [...cards[0].children[2].children].map((line) => line.textContent);
    expect(errorLines).toEqual(["first error", "second error"]);
    for (const card of cards.slice(1)) {
      expect(card.children).toHaveLength(2);
    }
  });

  it("shows where the sent study was filed, as the move named it", () => {
    const filed = appendEntry([], { target: "A", sent: 1, failed: 1, errors: ["x"], filedAs: "/err/dlx-1.2 (2).zip" });
    const stayed = appendEntry(filed, { target: "B", sent: 1, failed: 0, errors: [], filedAs: null });
    expect(stayed.map((item) => item.filedAs)).toEqual(["/err/dlx-1.2 (2).zip", undefined]);
    const { container } = render(<SendLogView log={stayed} />);
    const cards = [...container.querySelectorAll(".card")];
    expect(cards[1].lastElementChild!.textContent).toBe("Abgelegt unter /err/dlx-1.2 (2).zip");
    expect(cards[1].lastElementChild!.className).toBe("muted");
    expect(cards[0].textContent).not.toContain("Abgelegt");
  });
});
