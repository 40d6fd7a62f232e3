import type { DesktopConfig } from "./types";

// The badge says "connected" when both portal settings are filled in; it asks no server.
export function isConnected(config: DesktopConfig): boolean {
  return Boolean(config.backendUrl) && Boolean(config.backendToken);
}

export interface Cleanup {
  dir: string;
  days: number;
}

// The retention clean-ups due at start, history folder first. A folder whose days
// are unset or zero is kept as it is.
export function startupCleanups(config: DesktopConfig): Cleanup[] {
  const cleanups: Cleanup[] = [];
  if (config.historyDir && config.historyDays) {
    cleanups.push({ dir: config.historyDir, days: config.historyDays });
  }
  if (config.errorDir && config.errorDays) {
    cleanups.push({ dir: config.errorDir, days: config.errorDays });
  }
  return cleanups;
}
