// One DLX import run: the portal job, then each study's download, unpacking,
// sending and filing, one study after the other.
import { invoke } from "../../bridge";
import { sendTarget } from "../../sendLog";
import type { AppendLog, DesktopConfig } from "../../types";
import { activitiesFor, failureText, isSet, portalEndpoint, sendRequest, type Activities } from "../importModes";
import { containerFileName, extractionFolder, studyId, studyLabel, workFolder, type StudyItem } from "./dlxRules";

export const NO_DICOM_IN_CONTAINER = "Keine DICOM-Dateien im ZIP-Container gefunden";

export interface DlxImportInput {
  config: DesktopConfig;
  base: string;
  accessToken: string;
  // The selected studies, in the order they were selected.
  studies: StudyItem[];
  onLog: AppendLog;
  onProgress: (handled: number) => void;
}

export interface DlxImportOutcome {
  portalJobStarted: boolean;
  errorLines: string[];
  // Studies handled without an error line of their own.
  succeeded: number;
}

interface SendResult {
  sent: number;
  failed: number;
  errors: string[];
}

async function startPortalJob(input: DlxImportInput): Promise<string | null> {
  const { config, base, accessToken, studies } = input;
  const prefix = "Import ins Portal konnte nicht gestartet werden: ";
  let response: Response;
  try {
    response = await fetch(portalEndpoint(config, "/api/import/dlx/jobs"), {
      method: "POST",
      headers: { Authorization: `Bearer ${config.backendToken}`, "Content-Type": "application/json" },
      body: JSON.stringify({
        baseUrl: base,
        jwt: accessToken,
        studies: studies.map((study) => ({ id: studyId(study), label: studyLabel(study) })),
      }),
    });
  } catch (error) {
    return prefix + failureText(error);
  }
  return response.ok ? null : `${prefix}HTTP ${response.status}`;
}

// Files a container after sending; a folder that is not configured, or a move
// that fails, leaves it where it is.
async function fileContainer(container: string, folder: string | null | undefined) {
  if (!isSet(folder)) return;
  try {
    await invoke("move_to_dir", { src: container, destDir: folder });
  } catch {
    // The container stays in the work folder; the send result is what counts.
  }
}

// Sends one study's container to the node. Unpacking problems are the study's
// outcome in the send log; only a send that cannot start at all is thrown.
async function sendContainer(config: DesktopConfig, container: string, outputDir: string, onLog: AppendLog) {
  let files: string[];
  let reason: string | null = null;
  try {
    files = await invoke<string[]>("extract_dicom_zip", { zipPath: container, outputDir });
    if (!Array.isArray(files) || files.length === 0) reason = NO_DICOM_IN_CONTAINER;
  } catch (error) {
    files = [];
    reason = failureText(error);
  }
  const target = sendTarget(config);
  if (reason !== null) {
    await fileContainer(container, config.errorDir);
    onLog({ target, sent: 0, failed: 1, errors: [reason] });
    return;
  }
  const result = await invoke<SendResult>("dicom_send", { request: sendRequest(config, files) });
  // A partly sent study belongs in the history when there is one; without a
  // history folder its failed part decides, and it goes to the error folder.
  if (result.sent > 0 && isSet(config.historyDir)) {
    await fileContainer(container, config.historyDir);
  } else if (result.failed > 0) {
    await fileContainer(container, config.errorDir);
  }
  onLog({ target, sent: result.sent, failed: result.failed, errors: result.errors });
}

export async function runDlxImport(input: DlxImportInput, activities?: Activities): Promise<DlxImportOutcome> {
  const { config, base, accessToken, studies, onLog, onProgress } = input;
  const act = activities ?? activitiesFor(config);
  const errorLines: string[] = [];
  let portalJobStarted = false;
  let succeeded = 0;

  if (act.upload) {
    const problem = await startPortalJob(input);
    if (problem === null) portalJobStarted = true;
    else errorLines.push(problem);
  }

  if (act.saveLocally || act.cStore) {
    const work = workFolder(config);
    const target = act.cStore ? work : (config.downloadDir as string);
    let handled = 0;
    for (const study of studies) {
      try {
        const container = await invoke<string>("dlx_download_to_file", {
          url: `${base}/download/${studyId(study)}`,
          headers: { Authorization: `Bearer ${accessToken}` },
          outputDir: target,
          filename: containerFileName(study),
        });
        if (act.cStore) await sendContainer(config, container, extractionFolder(work, study), onLog);
        succeeded++;
      } catch (error) {
        errorLines.push(`${studyLabel(study)}: ${failureText(error)}`);
      }
      handled++;
      onProgress(handled);
    }
  }

  return { portalJobStarted, errorLines, succeeded };
}
