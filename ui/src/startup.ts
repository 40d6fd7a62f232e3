import type { DesktopConfig } from "./types";
import { normalisePath, retentionFolderProblem, retentionFoldersShareTree, type RetentionKey } from "./workingFolders";

// The badge says "connected" when both portal settings are filled in; it asks no server.
export function isConnected(config: DesktopConfig): boolean {
  return Boolean(config.backendUrl) && Boolean(config.backendToken);
}

export interface Cleanup {
  dir: string;
  days: number;
}

const RETENTION = [
  { key: "historyDir", days: "historyDays" },
  { key: "errorDir", days: "errorDays" },
] as const;

// The retention clean-ups due at start, history folder first. A folder whose days
// are unset or zero is kept as it is.
export function startupCleanups(config: DesktopConfig): Cleanup[] {
  const cleanups: Cleanup[] = [];
  for (const folder of RETENTION) {
    const dir = config[folder.key];
    const days = config[folder.days];
    if (dir && days) cleanups.push({ dir, days });
  }
  return cleanups;
}

export interface CheckedCleanups {
  cleanups: Cleanup[];
  // Why a due clean-up does not run, one text per folder left alone.
  skipped: string[];
}

// The due clean-ups whose folder is safe to clean. Settings written before the
// settings view checked the folders, or by hand, may name a folder that holds other
// files: that one is left alone.
export function checkedCleanups(config: DesktopConfig, home: string | null): CheckedCleanups {
  if (retentionFoldersShareTree(config)) return sharedTreeCleanup(config, home);
  const result: CheckedCleanups = { cleanups: [], skipped: [] };
  for (const folder of RETENTION) {
    const dir = config[folder.key];
    const days = config[folder.days];
    if (!dir || !days) continue;
    const problem = retentionFolderProblem(config, folder.key, home);
    if (problem === null) result.cleanups.push({ dir, days });
    else result.skipped.push(`Bereinigung von ${dir} übersprungen: ${problem}`);
  }
  return result;
}

// Settings from before the settings view refused it may put the history and the error
// folder in one tree. Its files cannot be told apart by folder, so the tree is cleaned
// once, from its outer folder, with the longer of the two periods: no file goes before
// either period allows. An outer folder that holds other files is left alone, and the
// inner one alone is cleaned, with the longer period too. A folder whose days are
// unset or zero is never cleaned, so then the tree is not cleaned at all.
function sharedTreeCleanup(config: DesktopConfig, home: string | null): CheckedCleanups {
  const { historyDays, errorDays } = config;
  if (!historyDays && !errorDays) return { cleanups: [], skipped: [] };
  // The history folder is the outer one also when both are one folder.
  const errorOuter = normalisePath(config.errorDir ?? "").length < normalisePath(config.historyDir ?? "").length;
  const [outer, inner]: RetentionKey[] = errorOuter ? ["errorDir", "historyDir"] : ["historyDir", "errorDir"];
  const outerDir = config[outer] ?? "";
  const skip = (dir: string, why: string) => `Bereinigung von ${dir} übersprungen: ${why}`;
  if (!historyDays || !errorDays) {
    const why = "History- und Fehler-Verzeichnis liegen ineinander, und eines von beiden wird nie bereinigt.";
    return { cleanups: [], skipped: [skip(outerDir, why)] };
  }
  const days = Math.max(historyDays, errorDays);
  const innerProblem = retentionFolderProblem(config, inner, home);
  if (innerProblem !== null) return { cleanups: [], skipped: [skip(outerDir, innerProblem)] };
  const outerProblem = retentionFolderProblem(config, outer, home);
  if (outerProblem === null) return { cleanups: [{ dir: outerDir, days }], skipped: [] };
  return { cleanups: [{ dir: config[inner] ?? "", days }], skipped: [skip(outerDir, outerProblem)] };
}
