import {
  foldersOverlap,
  normalisePath,
  reachesHome,
  retentionFolderProblem,
  workingFoldersProblem,
} from "./workingFolders";

describe("paths compared as text", () => {
  it.each([
    ["/data/history", "/data/history"],
    ["/data/history/", "/data/history"],
    ["/data//history///", "/data/history"],
    ["/data/./history/.", "/data/history"],
    ["/data/x/../history", "/data/history"],
    ["/../data", "/data"],
    ["/", "/"],
    ["//", "/"],
    ["/data/..", "/"],
    ["history/", "history"],
    ["./history", "history"],
    ["", "."],
    [".", "."],
    ["../a/../b", "../b"],
    ["a/../..", ".."],
  ])("%j is %j", (path, normalised) => {
    expect(normalisePath(path)).toBe(normalised);
  });

  it.each([
    // one folder, spelt differently
    ["/data/dl", "/data/dl/", true],
    ["/data/dl", "/data/x/../dl", true],
    // one inside the other, either way round
    ["/data", "/data/dl", true],
    ["/data/dl/history", "/data/dl", true],
    ["/", "/data", true],
    // neighbours, also with a shared beginning of the name
    ["/data/dl", "/data/dl2", false],
    ["/data/dl-old", "/data/dl", false],
    ["/data/history", "/data/fehler", false],
    // a relative path never meets an absolute one
    ["data", "/data", false],
  ])("%j and %j overlap: %s", (a, b, overlap) => {
    expect(foldersOverlap(a, b)).toBe(overlap);
    expect(foldersOverlap(b, a)).toBe(overlap);
  });

  it.each([
    ["/", null, true],
    ["/root", null, true],
    ["/root/", null, true],
    ["/home", null, true],
    ["/home/anna", null, true],
    ["/home/anna/../berta", null, true],
    ["/home/anna/history", null, false],
    ["/srv/praxis", "/srv/praxis", true],
    ["/srv", "/srv/praxis/", true],
    ["/srv/praxis/history", "/srv/praxis", false],
    ["/srv/other", "/srv/praxis", false],
    ["/data/history", null, false],
  ])("cleaning %j reaches a home folder (the program's being %j): %s", (folder, home, reaches) => {
    expect(reachesHome(folder, home)).toBe(reaches);
  });
});

const OVERLAP = (folder: string, other: string) =>
  `"${folder}" und "${other}" dürfen nicht derselbe Ordner sein und nicht ineinander liegen: ` +
  "Die automatische Bereinigung würde dort fremde Dateien löschen.";
const HOME = (folder: string) =>
  `"${folder}" darf nicht das Wurzelverzeichnis, ein Home-Verzeichnis oder ein Ordner sein, ` +
  "der ein Home-Verzeichnis enthält: Die automatische Bereinigung würde dort fremde Dateien löschen.";
const SHARED_TREE =
  '"History-Verzeichnis" und "Fehler-Verzeichnis" dürfen nicht derselbe Ordner sein und nicht ineinander liegen: ' +
  "Die automatische Bereinigung würde dort Studien vor Ablauf ihrer Aufbewahrungsfrist löschen.";
const RELATIVE = (folder: string) => `"${folder}" muss ein vollständiger Pfad sein (beginnend mit "/").`;

describe("folders the retention clean-up may empty", () => {
  const safe = {
    downloadDir: "/data/eingang",
    tmpDir: "/tmp/dederu",
    historyDir: "/data/gesendet",
    errorDir: "/data/fehler",
  };

  it.each([
    ["separate folders", safe, null],
    ["no retention folder", { downloadDir: "/data", tmpDir: "/data" }, null],
    ["history and error folder in one", { ...safe, errorDir: "/data/gesendet/" }, SHARED_TREE],
    ["error folder inside the history folder", { ...safe, errorDir: "/data/gesendet/fehler" }, SHARED_TREE],
    ["history folder inside the error folder", { ...safe, historyDir: "/data/fehler/./alt" }, SHARED_TREE],
    [
      "history and error folder side by side with a shared name start",
      { ...safe, errorDir: "/data/gesendet-fehler" },
      null,
    ],
    [
      "a folder's own problem is told before the pair's",
      { ...safe, historyDir: "/data/eingang", errorDir: "/data/eingang" },
      OVERLAP("History-Verzeichnis", "Downloadverzeichnis"),
    ],
    [
      "history folder is the download folder",
      { ...safe, historyDir: "/data/eingang/" },
      OVERLAP("History-Verzeichnis", "Downloadverzeichnis"),
    ],
    [
      "history folder holds the download folder",
      { ...safe, historyDir: "/data" },
      OVERLAP("History-Verzeichnis", "Downloadverzeichnis"),
    ],
    [
      "history folder inside the download folder",
      { ...safe, historyDir: "/data/eingang/history" },
      OVERLAP("History-Verzeichnis", "Downloadverzeichnis"),
    ],
    [
      "history folder is the temporary folder",
      { ...safe, historyDir: "/tmp/./dederu" },
      OVERLAP("History-Verzeichnis", "Temporäres Verzeichnis"),
    ],
    [
      "error folder holds the temporary folder",
      { ...safe, errorDir: "/tmp" },
      OVERLAP("Fehler-Verzeichnis", "Temporäres Verzeichnis"),
    ],
    [
      "error folder is the download folder",
      { ...safe, errorDir: "/data/eingang" },
      OVERLAP("Fehler-Verzeichnis", "Downloadverzeichnis"),
    ],
    ["history folder is the root", { ...safe, historyDir: "/" }, HOME("History-Verzeichnis")],
    ["error folder is the program's home folder", { ...safe, errorDir: "/srv/praxis" }, HOME("Fehler-Verzeichnis")],
    ["error folder holds the program's home folder", { ...safe, errorDir: "/srv/" }, HOME("Fehler-Verzeichnis")],
    ["history folder is a usual home folder", { ...safe, historyDir: "/home/anna" }, HOME("History-Verzeichnis")],
    ["history folder is relative", { ...safe, historyDir: "gesendet" }, RELATIVE("History-Verzeichnis")],
    ["error folder is relative", { ...safe, errorDir: "~/fehler" }, RELATIVE("Fehler-Verzeichnis")],
    [
      "both wrong: the history folder is told first",
      { ...safe, historyDir: "/data", errorDir: "/" },
      OVERLAP("History-Verzeichnis", "Downloadverzeichnis"),
    ],
  ])("%s", (_, config, problem) => {
    expect(workingFoldersProblem(config, "/srv/praxis")).toBe(problem);
  });

  it("needs no temporary or download folder to check against", () => {
    expect(retentionFolderProblem({ historyDir: "/data/gesendet" }, "historyDir", null)).toBeNull();
    expect(retentionFolderProblem({ errorDir: "/srv/praxis" }, "errorDir", null)).toBeNull();
  });
});
