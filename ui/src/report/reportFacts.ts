// What a run's report needs that the journal would not know otherwise, recorded with the
// run's source when it starts: where its studies go and, for a DLX study, what the list
// said of it. Kept inside the source, so that older runs without it still report.
import type { DesktopConfig } from "../types";
import type { Activities } from "../views/importModes";
import { dicomPortOf } from "../views/importModes";

export interface ReportDestination {
  portal: string | null;
  localFolder: string | null;
  node: { aet: string; host: string; port: number; tls: boolean } | null;
  historyDir: string | null;
  errorDir: string | null;
}

// A DLX study as its list showed it.
export interface ListedStudy {
  patientName?: string;
  date?: string;
  modalities?: string;
  description?: string;
}

function setOrNull(value: string | null | undefined): string | null {
  return value && value.trim() !== "" ? value : null;
}

export function reportDestination(config: DesktopConfig, act: Activities): ReportDestination {
  return {
    portal: act.upload ? setOrNull(config.backendUrl) : null,
    localFolder: act.saveLocally ? setOrNull(config.downloadDir) : null,
    node: act.cStore
      ? {
          aet: config.dicomAet ?? "",
          host: config.dicomHost ?? "",
          port: dicomPortOf(config),
          tls: config.dicomTls === true,
        }
      : null,
    historyDir: setOrNull(config.historyDir),
    errorDir: setOrNull(config.errorDir),
  };
}
