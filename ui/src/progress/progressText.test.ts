import {
  addSample,
  barOf,
  downloadLine,
  extractLine,
  formatDuration,
  mediaFileLine,
  RATE_WINDOW_MS,
  rateOf,
  scanLine,
  secondsLeft,
  sendLine,
} from "./progressText";

const MB = 1024 * 1024;

describe("progress texts", () => {
  it.each([
    // done, total, rate, line
    [312 * MB, 1228.8 * MB, 85 * MB, "Herunterladen: 312.0 MB von 1228.8 MB · 85.0 MB/s · noch 11 s"],
    [312 * MB, 1228.8 * MB, null, "Herunterladen: 312.0 MB von 1228.8 MB"],
    [312 * MB, null, 85 * MB, "Herunterladen: 312.0 MB · 85.0 MB/s"],
    [512, null, null, "Herunterladen: 512 B"],
    [0, 2048, 1024, "Herunterladen: 0 B von 2.0 KB · 1.0 KB/s · noch 2 s"],
    [2048, 2048, 1024, "Herunterladen: 2.0 KB von 2.0 KB · 1.0 KB/s · noch 0 s"],
    [10 * MB, 100 * MB, 0, "Herunterladen: 10.0 MB von 100.0 MB · 0 B/s"],
  ])("download %d of %s at %s per second reads %s", (done, total, rate, line) => {
    expect(downloadLine(done, total, rate)).toBe(line);
  });

  it("names the files of unpacking and sending, with and without a total", () => {
    expect(extractLine(120, 500)).toBe("Entpacken: 120 von 500 Dateien");
    expect(sendLine(240, 500)).toBe("Senden: 240 von 500 Dateien");
    expect(sendLine(3, null)).toBe("Senden: 3 Dateien");
    expect(scanLine(1234)).toBe("1234 Dateien durchsucht …");
  });

  it.each([
    [0, "0 s"],
    [9.2, "10 s"],
    [59, "59 s"],
    [60, "1 min"],
    [185, "3 min 5 s"],
    [3600, "1 h"],
    [3725, "1 h 2 min"],
  ])("a duration of %d s reads %s", (seconds, text) => {
    expect(formatDuration(seconds)).toBe(text);
  });

  it("tells the time left only with a total and a moving rate", () => {
    expect(secondsLeft(50, 100, 10)).toBe(5);
    expect(secondsLeft(50, null, 10)).toBeNull();
    expect(secondsLeft(50, 100, null)).toBeNull();
    expect(secondsLeft(50, 100, 0)).toBeNull();
    expect(secondsLeft(150, 100, 10)).toBeNull();
  });

  it("takes the rate over the recent window only, and none from a single reading", () => {
    let samples = addSample([], { at: 0, done: 0 });
    expect(rateOf(samples)).toBeNull();
    samples = addSample(samples, { at: 1000, done: 10 * MB });
    expect(rateOf(samples)).toBe(10 * MB);
    // A stall of ten seconds: the old fast readings drop out of the window.
    samples = addSample(samples, { at: 11000, done: 10 * MB });
    samples = addSample(samples, { at: 12000, done: 11 * MB });
    expect(samples.every((s) => s.at >= 12000 - RATE_WINDOW_MS)).toBe(true);
    expect(rateOf(samples)).toBe(1 * MB);
    // A counter that starts again (a retried request) starts the rate afresh.
    samples = addSample(samples, { at: 13000, done: 0 });
    expect(rateOf(samples)).toBeNull();
  });

  it("gives the media file line with the time left from the files done so far", () => {
    expect(mediaFileLine(0, 10, "IM1", 0)).toBe("Datei 1 von 10: IM1");
    expect(mediaFileLine(2, 10, "IM3", 4000)).toBe("Datei 3 von 10: IM3 · noch 16 s");
  });

  it("gives a bar only for a known total, never beyond it", () => {
    expect(barOf(5, 10)).toEqual({ value: 5, max: 10 });
    expect(barOf(12, 10)).toEqual({ value: 10, max: 10 });
    expect(barOf(5, null)).toBeNull();
    expect(barOf(0, 0)).toBeNull();
  });
});
