import type { DesktopConfig } from "./types";
import { retentionFolderProblem } from "./workingFolders";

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
