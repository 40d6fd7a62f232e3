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
