import { AnnounceQueue } from "./LiveRegion";

describe("announcement queue", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("reads a progress line that changes ten times a second once per interval, as it stands", () => {
    const spoken: string[] = [];
    const queue = new AnnounceQueue(
      (text) => spoken.push(text),
      2000,
      () => Date.now(),
    );
    for (let i = 1; i <= 50; i++) {
      queue.add(`Importiere … ${i}/50`, "progress");
      vi.advanceTimersByTime(100);
    }
    vi.advanceTimersByTime(2000);
    // 5 s of changes: the first at once, then one every 2 s with the latest count.
    expect(spoken).toEqual(["Importiere … 1/50", "Importiere … 20/50", "Importiere … 40/50", "Importiere … 50/50"]);
  });

  it("keeps every message without a channel, in order, spaced by the interval; a newer line of a channel goes last", () => {
    const spoken: string[] = [];
    const queue = new AnnounceQueue(
      (text) => spoken.push(text),
      2000,
      () => Date.now(),
    );
    queue.add("Einstellungen gespeichert");
    queue.add("Scan 10", "progress");
    queue.add("2 DICOM-Datei(en) gefunden");
    queue.add("Scan 20", "progress");
    vi.advanceTimersByTime(0);
    expect(spoken).toEqual(["Einstellungen gespeichert"]);
    vi.advanceTimersByTime(1999);
    expect(spoken).toEqual(["Einstellungen gespeichert"]);
    vi.advanceTimersByTime(1);
    expect(spoken).toEqual(["Einstellungen gespeichert", "2 DICOM-Datei(en) gefunden"]);
    vi.advanceTimersByTime(2000);
    expect(spoken).toEqual(["Einstellungen gespeichert", "2 DICOM-Datei(en) gefunden", "Scan 20"]);
    queue.stop();
    queue.add("danach");
    queue.stop();
    vi.advanceTimersByTime(10_000);
    expect(spoken).toHaveLength(3);
  });

  it("does not read a line whose channel fell silent while it waited", () => {
    const spoken: string[] = [];
    const queue = new AnnounceQueue(
      (text) => text !== "" && spoken.push(text),
      2000,
      () => Date.now(),
    );
    queue.add("Studien werden gelesen … 0/2", "progress");
    queue.add("Studien werden gelesen … 1/2", "progress");
    queue.add("1 Studie(n) von 1 Patient(en)");
    queue.withdraw("progress");
    vi.advanceTimersByTime(10_000);
    expect(spoken).toEqual(["1 Studie(n) von 1 Patient(en)"]);
  });

  it("empties the region one interval after the last message", () => {
    const shown: string[] = [];
    const queue = new AnnounceQueue(
      (text) => shown.push(text),
      2000,
      () => Date.now(),
    );
    queue.add("Einstellungen gespeichert");
    vi.advanceTimersByTime(1999);
    expect(shown).toEqual(["Einstellungen gespeichert"]);
    vi.advanceTimersByTime(1);
    expect(shown).toEqual(["Einstellungen gespeichert", ""]);
    vi.advanceTimersByTime(10_000);
    expect(shown).toEqual(["Einstellungen gespeichert", ""]);
  });
});
