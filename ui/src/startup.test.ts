import { isConnected, startupCleanups } from "./startup";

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
