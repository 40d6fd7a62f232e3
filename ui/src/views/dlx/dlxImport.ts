// One DLX import run: the portal job, then each study's download, unpacking,
// sending and filing, one study after the other.
import { invoke } from "../../bridge";
import { sendTarget } from "../../sendLog";
import type { AppendLog, DesktopConfig } from "../../types";
import { activitiesFor, failureText, isSet, portalEndpoint, sendRequest, type Activities } from "../importModes";
import { containerFileName, extractionFolder, studyId, studyLabel, workFolder, type StudyItem } from "./dlxRules";
import type { ImportRun } from "../../progress/importRun";
import { invokeAsJob, stoppedBy } from "../../progress/jobCall";

export const NO_DICOM_IN_CONTAINER = "Keine DICOM-Dateien im ZIP-Container gefunden";

export interface DlxImportInput {
  config: DesktopConfig;
  base: string;
  accessToken: string;
  // The selected studies, in the order they were selected.
  studies: StudyItem[];
  onLog: AppendLog;
  onProgress: (handled: number) => void;
  // The run that can be cancelled, and whose native calls report progress.
  run?: ImportRun;
}

export interface DlxImportOutcome {
  portalJobStarted: boolean;
  errorLines: string[];
  // Studies handled without an error line of their own.
  succeeded: number;
  // Studies handled at all, and whether the user stopped the run before the last.
  handled: number;
  cancelled: boolean;
}

// How a study's sending ended: completely, or stopped by the user part-way.
type SendEnd = "done" | "stopped";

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
// A study stopped by the user leaves its container in the work folder, unfiled: it
// was not handled, and a later import can take it up again.
async function sendContainer(
  config: DesktopConfig,
  container: string,
  outputDir: string,
  onLog: AppendLog,
  run?: ImportRun,
): Promise<SendEnd> {
  let files: string[];
  let reason: string | null = null;
  try {
    files = await invokeAsJob<string[]>(run, "extract_dicom_zip", { zipPath: container, outputDir });
    if (!Array.isArray(files) || files.length === 0) reason = NO_DICOM_IN_CONTAINER;
  } catch (error) {
    if (stoppedBy(run, error)) return "stopped";
    files = [];
    reason = failureText(error);
  }
  if (run?.stopping) return "stopped";
  const target = sendTarget(config);
  if (reason !== null) {
    await fileContainer(container, config.errorDir);
    onLog({ target, sent: 0, failed: 1, errors: [reason] });
    return "done";
  }
  const result = await invokeAsJob<SendResult>(run, "dicom_send", { request: sendRequest(config, files) });
  // Stopped part-way: the files never started are in neither count. The log gets
  // what did happen; the container stays where it is.
  if (run?.stopping && result.sent + result.failed < files.length) {
    if (result.sent + result.failed > 0) {
      onLog({ target, sent: result.sent, failed: result.failed, errors: result.errors });
    }
    return "stopped";
  }
  // A partly sent study belongs in the history when there is one; without a
  // history folder its failed part decides, and it goes to the error folder.
  if (result.sent > 0 && isSet(config.historyDir)) {
    await fileContainer(container, config.historyDir);
  } else if (result.failed > 0) {
    await fileContainer(container, config.errorDir);
  }
  onLog({ target, sent: result.sent, failed: result.failed, errors: result.errors });
  return "done";
}

export async function runDlxImport(input: DlxImportInput, activities?: Activities): Promise<DlxImportOutcome> {
  const { config, base, accessToken, studies, onLog, onProgress, run } = input;
  const act = activities ?? activitiesFor(config);
  const errorLines: string[] = [];
  let portalJobStarted = false;
  let succeeded = 0;
  let handled = 0;
  let cancelled = false;

  if (act.upload) {
    const problem = await startPortalJob(input);
    if (problem === null) portalJobStarted = true;
    else errorLines.push(problem);
  }

  if (act.saveLocally || act.cStore) {
    const work = workFolder(config);
    const target = act.cStore ? work : (config.downloadDir as string);
    for (const study of studies) {
      if (run?.stopping) {
        cancelled = true;
        break;
      }
      try {
        const container = await invokeAsJob<string>(run, "dlx_download_to_file", {
          url: `${base}/download/${studyId(study)}`,
          headers: { Authorization: `Bearer ${accessToken}` },
          outputDir: target,
          filename: containerFileName(study),
        });
        if (act.cStore) {
          const end = run?.stopping
            ? "stopped"
            : await sendContainer(config, container, extractionFolder(work, study), onLog, run);
          if (end === "stopped") {
            cancelled = true;
            break;
          }
        }
        succeeded++;
      } catch (error) {
        if (stoppedBy(run, error)) {
          cancelled = true;
          break;
        }
        errorLines.push(`${studyLabel(study)}: ${failureText(error)}`);
      }
      handled++;
      onProgress(handled);
    }
  }

  return { portalJobStarted, errorLines, succeeded, handled, cancelled };
}
