// Which working folders may hold the retention clean-up. The clean-up deletes every
// old file below the history and the error folder, so neither may be, hold or lie in
// a folder whose files belong to someone else: the download folder (the practice's
// local copies), the temporary folder (studies in work), the home folder or the root.
//
// Paths are compared as text: repeated and trailing "/", "." and ".." are resolved,
// symbolic links are not (the page cannot look at the disk), so a link that leads
// into another working folder is not seen. A relative path depends on the folder the
// program was started in, so it cannot be checked at all and is not accepted.

import type { DesktopConfig } from "./types";
import { isSet } from "./views/importModes";

export type FolderKey = "downloadDir" | "tmpDir" | "historyDir" | "errorDir";
export type RetentionKey = "historyDir" | "errorDir";

// The labels the settings view shows for the folders.
export const FOLDER_LABELS: Record<FolderKey, string> = {
  downloadDir: "Downloadverzeichnis",
  tmpDir: "Temporäres Verzeichnis",
  historyDir: "History-Verzeichnis",
  errorDir: "Fehler-Verzeichnis",
};

// The path with "." and ".." resolved and without repeated or trailing "/"; "/" for
// the root and "." for an empty relative path. ".." above the root stays at the root,
// ".." above the start of a relative path is kept.
export function normalisePath(path: string): string {
  const absolute = path.startsWith("/");
  const parts: string[] = [];
  for (const part of path.split("/")) {
    if (part === "" || part === ".") continue;
    if (part === "..") {
      if (parts.length > 0 && parts[parts.length - 1] !== "..") parts.pop();
      else if (!absolute) parts.push("..");
      continue;
    }
    parts.push(part);
  }
  if (absolute) return `/${parts.join("/")}`;
  return parts.length === 0 ? "." : parts.join("/");
}

// Whether `inner` is `outer` or lies below it; both normalised.
function within(inner: string, outer: string): boolean {
  if (inner === outer) return true;
  if (outer === "/") return inner.startsWith("/");
  return inner.startsWith(`${outer}/`);
}

// Whether two folders are one, or one lies below the other.
export function foldersOverlap(a: string, b: string): boolean {
  const [first, second] = [normalisePath(a), normalisePath(b)];
  return within(first, second) || within(second, first);
}

// Home folders of this system as their usual places spell them, besides the one the
// program reports for its user.
const USUAL_HOME = /^\/(root|home(\/[^/]+)?)$/;

// Whether cleaning this folder would reach a home folder: it is the root, a home
// folder, or holds one.
export function reachesHome(folder: string, home: string | null): boolean {
  const path = normalisePath(folder);
  if (path === "/" || USUAL_HOME.test(path)) return true;
  return home !== null && home.startsWith("/") && within(normalisePath(home), path);
}

function quoted(key: FolderKey): string {
  return `"${FOLDER_LABELS[key]}"`;
}

// Why the retention clean-up must not run on the history or the error folder of these
// settings, as the settings view tells the user; null when the folder is unset or safe.
// Whether the two share a tree is the pair's problem (retentionPairProblem), which the
// start-up clean-up settles on its own.
export function retentionFolderProblem(config: DesktopConfig, key: RetentionKey, home: string | null): string | null {
  const folder = config[key];
  if (!isSet(folder)) return null;
  if (!folder.startsWith("/")) return `${quoted(key)} muss ein vollständiger Pfad sein (beginnend mit "/").`;
  if (reachesHome(folder, home)) {
    return (
      `${quoted(key)} darf nicht das Wurzelverzeichnis, ein Home-Verzeichnis oder ein Ordner sein, ` +
      "der ein Home-Verzeichnis enthält: Die automatische Bereinigung würde dort fremde Dateien löschen."
    );
  }
  for (const other of ["downloadDir", "tmpDir"] as const) {
    const otherFolder = config[other];
    if (isSet(otherFolder) && foldersOverlap(folder, otherFolder)) {
      return (
        `${quoted(key)} und ${quoted(other)} dürfen nicht derselbe Ordner sein und nicht ineinander liegen: ` +
        "Die automatische Bereinigung würde dort fremde Dateien löschen."
      );
    }
  }
  return null;
}

// Whether the history and the error folder share a tree: one folder, or one inside the
// other. The clean-up of the one would then delete the other's files after its own
// period, failed studies after the history's 30 days instead of 90, say.
export function retentionFoldersShareTree(config: DesktopConfig): boolean {
  const { historyDir, errorDir } = config;
  return isSet(historyDir) && isSet(errorDir) && foldersOverlap(historyDir, errorDir);
}

export function retentionPairProblem(config: DesktopConfig): string | null {
  if (!retentionFoldersShareTree(config)) return null;
  return (
    `${quoted("historyDir")} und ${quoted("errorDir")} dürfen nicht derselbe Ordner sein und nicht ineinander liegen: ` +
    "Die automatische Bereinigung würde dort Studien vor Ablauf ihrer Aufbewahrungsfrist löschen."
  );
}

// The first reason these settings cannot be saved, history folder first, then the
// pair; null when both retention folders are safe.
export function workingFoldersProblem(config: DesktopConfig, home: string | null): string | null {
  return (
    retentionFolderProblem(config, "historyDir", home) ??
    retentionFolderProblem(config, "errorDir", home) ??
    retentionPairProblem(config)
  );
}
