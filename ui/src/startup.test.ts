import { checkedCleanups, isConnected, startupCleanups } from "./startup";

describe("connection badge rule", () => {
  it.each([
    [{}, false],
    [{ backendUrl: "https://portal", backendToken: null }, false],
    [{ backendUrl: "https://portal", backendToken: "" }, false],
    [{ backendUrl: "", backendToken: "t" }, false],
    [{ backendUrl: null, backendToken: "t" }, false],
    [{ backendUrl: "https://portal", backendToken: "t" }, true],
  ])("%j is connected: %s", (config, connected) => {
    expect(isConnected(config)).toBe(connected);
  });
});

describe("start-up clean-ups", () => {
  it("cleans the history folder first, then the error folder", () => {
    expect(startupCleanups({ historyDir: "/h", historyDays: 30, errorDir: "/e", errorDays: 90 })).toEqual([
      { dir: "/h", days: 30 },
      { dir: "/e", days: 90 },
    ]);
  });

  it.each([
    [{ historyDir: "/h", historyDays: 0 }],
    [{ historyDir: "/h", historyDays: null }],
    [{ historyDir: null, historyDays: 30 }],
    [{ historyDir: "", historyDays: 30 }],
    [{ errorDir: "/e", errorDays: 0 }],
    [{}],
  ])("skips a folder without a path or with zero days: %j", (config) => {
    expect(startupCleanups(config)).toEqual([]);
  });
});

describe("start-up clean-ups that would reach other files", () => {
  it("cleans the safe folder and tells why the other one is left alone", () => {
    const config = {
      downloadDir: "/data/eingang",
      historyDir: "/data",
      historyDays: 30,
      errorDir: "/data/fehler",
      errorDays: 90,
    };
    const { cleanups, skipped } = checkedCleanups(config, "/home/praxis");
    expect(cleanups).toEqual([{ dir: "/data/fehler", days: 90 }]);
    expect(skipped).toHaveLength(1);
    expect(skipped[0]).toMatch(/^Bereinigung von \/data übersprungen: "History-Verzeichnis" und "Downloadverzeichnis"/);
  });

  it.each([
    [{ historyDir: "/", historyDays: 30 }],
    [{ historyDir: "/home/praxis/", historyDays: 30 }],
    [{ errorDir: "/home", errorDays: 1 }],
    [{ errorDir: "fehler", errorDays: 1 }],
    [{ tmpDir: "/tmp/x", errorDir: "/tmp", errorDays: 1 }],
  ])("leaves %j alone", (config) => {
    const { cleanups, skipped } = checkedCleanups(config, "/home/praxis");
    expect(cleanups).toEqual([]);
    expect(skipped).toHaveLength(1);
  });

  it("does not check folders that are not due", () => {
    expect(checkedCleanups({ historyDir: "/", historyDays: 0 }, null)).toEqual({ cleanups: [], skipped: [] });
  });
});

describe("start-up clean-up of history and error folders in one tree", () => {
  it.each([
    ["one folder: cleaned once, with the longer period", { historyDir: "/d/a", errorDir: "/d/a/" }, 30, 90, "/d/a", 90],
    ["one folder, the history keeping longer", { historyDir: "/d/a", errorDir: "/d/a" }, 120, 90, "/d/a", 120],
    ["the error folder inside the history folder", { historyDir: "/d/a", errorDir: "/d/a/f" }, 30, 90, "/d/a", 90],
    ["the history folder inside the error folder", { historyDir: "/d/f/h", errorDir: "/d/f" }, 30, 90, "/d/f", 90],
  ])("%s", (_, folders, historyDays, errorDays, dir, days) => {
    expect(checkedCleanups({ ...folders, historyDays, errorDays }, "/home/praxis")).toEqual({
      cleanups: [{ dir, days }],
      skipped: [],
    });
  });

  it.each([
    ["the inner folder is never cleaned", { historyDir: "/d/a", historyDays: 30, errorDir: "/d/a/f", errorDays: 0 }],
    ["the outer folder is never cleaned", { historyDir: "/d/a", historyDays: null, errorDir: "/d/a/f", errorDays: 90 }],
    ["one folder, one of them never cleaned", { historyDir: "/d/a", historyDays: 30, errorDir: "/d/a" }],
  ])("leaves the tree alone when %s", (_, config) => {
    const { cleanups, skipped } = checkedCleanups(config, "/home/praxis");
    expect(cleanups).toEqual([]);
    expect(skipped).toEqual([
      "Bereinigung von /d/a übersprungen: History- und Fehler-Verzeichnis liegen ineinander, " +
        "und eines von beiden wird nie bereinigt.",
    ]);
  });

  it.each([
    ["the outer folder holds the download folder", "/d/a/dl", 60, [{ dir: "/d/a/f", days: 90 }]],
    ["the history keeps longer than the error folder", "/d/a/dl", 120, [{ dir: "/d/a/f", days: 120 }]],
    ["the download folder is the inner one", "/d/a/f", 60, []],
  ])("cleans only the inner folder, with the longer period, when %s", (_, downloadDir, historyDays, expected) => {
    const config = { downloadDir, historyDir: "/d/a", historyDays, errorDir: "/d/a/f", errorDays: 90 };
    const { cleanups, skipped } = checkedCleanups(config, "/home/praxis");
    expect(cleanups).toEqual(expected);
    expect(skipped).toHaveLength(1);
    expect(skipped[0]).toMatch(
      /^Bereinigung von \/d\/a übersprungen: "(History|Fehler)-Verzeichnis" und "Downloadverzeichnis"/,
    );
  });

  it("does nothing when neither folder is due", () => {
    expect(checkedCleanups({ historyDir: "/d/a", errorDir: "/d/a/f", historyDays: 0 }, null)).toEqual({
      cleanups: [],
      skipped: [],
    });
  });
});
