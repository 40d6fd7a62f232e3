// One DLX import run: the portal job, then each study's download, unpacking,
// sending and filing, one study after the other.
import { invoke } from "../../bridge";
import { failureText } from "../../failureText";
import { sendTarget } from "../../sendLog";
import type { AppendLog, DesktopConfig } from "../../types";
import { activitiesFor, portalEndpoint, sendRequest, type Activities } from "../importModes";
import { containerFileName, extractionFolder, studyId, studyLabel, workRoot, type StudyItem } from "./dlxRules";
import { filingFolder, moveToFolder, notSentText, sendVerdict, type SendResult } from "../filing";
import type { ImportRun } from "../../progress/importRun";
import { invokeAsJob, stoppedBy } from "../../progress/jobCall";

export const NO_DICOM_IN_CONTAINER = "Keine DICOM-Dateien im ZIP-Container gefunden";
// The study's error line after its label when its container holds no DICOM file.
export const NO_DICOM_LINE = "keine DICOM-Dateien im ZIP-Container";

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

// How a study ended: stopped by the user part-way, or handled, with its own error
// text (without its label) or none.
type StudyEnd = { stopped: true } | { stopped: false; problem: string | null };
const STOPPED: StudyEnd = { stopped: true };
const handled = (problem: string | null): StudyEnd => ({ stopped: false, problem });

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

// Unpacked files are patient data and are not needed once the study was sent, or
// could not be: the container keeps the study.
async function removeUnpacked(dir: string) {
  try {
    await invoke("remove_dir_tree", { dir });
  } catch (error) {
    console.warn(`Entpackte Dateien in ${dir} nicht entfernt: ${failureText(error)}`);
  }
}

// Sends one study's container to the node. A container that cannot be unpacked, or
// holds no DICOM file, failed: it is logged and filed as a failed send, and its text
// is the study's error line. Only a send that cannot start at all is thrown. Resolves
// with the study's own error text (without its label) when not every file was stored.
// A study stopped by the user leaves its container in the work folder, unfiled: it
// was not handled, and a later import can take it up again.
async function sendContainer(
  config: DesktopConfig,
  container: string,
  outputDir: string,
  onLog: AppendLog,
  run?: ImportRun,
): Promise<StudyEnd> {
  let files: string[];
  // Why nothing of the container can be sent: the text for the send log, and the one
  // after the study's label.
  let reason: { logged: string; line: string } | null = null;
  try {
    files = await invokeAsJob<string[]>(run, "extract_dicom_zip", { zipPath: container, outputDir });
    if (!Array.isArray(files) || files.length === 0) reason = { logged: NO_DICOM_IN_CONTAINER, line: NO_DICOM_LINE };
  } catch (error) {
    if (stoppedBy(run, error)) {
      await removeUnpacked(outputDir);
      return STOPPED;
    }
    files = [];
    const text = failureText(error);
    reason = { logged: text, line: text };
  }
  if (run?.stopping) {
    await removeUnpacked(outputDir);
    return STOPPED;
  }
  const target = sendTarget(config);
  if (reason !== null) {
    await removeUnpacked(outputDir);
    const filedAs = await moveToFolder(container, config.errorDir);
    onLog({ target, sent: 0, failed: 1, errors: [reason.logged], filedAs });
    return handled(reason.line);
  }
  let result: SendResult;
  try {
    result = await invokeAsJob<SendResult>(run, "dicom_send", { request: sendRequest(config, files) });
  } finally {
    await removeUnpacked(outputDir);
  }
  // Stopped part-way: the files never started are in neither count. The log gets
  // what did happen; the container stays where it is.
  if (run?.stopping && result.sent + result.failed < files.length) {
    if (result.sent + result.failed > 0) {
      onLog({ target, sent: result.sent, failed: result.failed, errors: result.errors });
    }
    return STOPPED;
  }
  const verdict = sendVerdict(result, files.length);
  const filedAs = await moveToFolder(container, filingFolder(config, verdict));
  onLog({ target, sent: result.sent, failed: result.failed, errors: result.errors, filedAs });
  return handled(verdict.allStored ? null : notSentText(verdict, files.length));
}

// The private work folder for sending, made ready by the program; rejects with the
// reason it cannot be used.
function prepareWorkFolder(config: DesktopConfig): Promise<string> {
  return invoke<string>("prepare_work_dir", { parentDir: workRoot(config) });
}

// Downloads one study into `target` and, when sending runs, sends and files it.
async function importStudy(
  input: DlxImportInput,
  act: Activities,
  study: StudyItem,
  target: string,
): Promise<StudyEnd> {
  const { config, base, accessToken, onLog, run } = input;
  try {
    const container = await invokeAsJob<string>(run, "dlx_download_to_file", {
      url: `${base}/download/${studyId(study)}`,
      headers: { Authorization: `Bearer ${accessToken}` },
      outputDir: target,
      filename: containerFileName(study),
    });
    if (!act.cStore) return handled(null);
    if (run?.stopping) return STOPPED;
    return await sendContainer(config, container, extractionFolder(target, study), onLog, run);
  } catch (error) {
    if (stoppedBy(run, error)) return STOPPED;
    return handled(failureText(error));
  }
}

export async function runDlxImport(input: DlxImportInput, activities?: Activities): Promise<DlxImportOutcome> {
  const { config, studies, onProgress, run } = input;
  const act = activities ?? activitiesFor(config);
  const errorLines: string[] = [];
  let portalJobStarted = false;
  let succeeded = 0;
  let studiesHandled = 0;
  let cancelled = false;

  if (act.upload) {
    const problem = await startPortalJob(input);
    if (problem === null) portalJobStarted = true;
    else errorLines.push(problem);
  }

  if (act.saveLocally || act.cStore) {
    let target = config.downloadDir ?? "";
    // A work folder that cannot be used fails every study that needs it, each with
    // its own line, as any other failure before the send does.
    let unusableWork: string | null = null;
    if (act.cStore) {
      try {
        target = await prepareWorkFolder(config);
      } catch (error) {
        unusableWork = failureText(error);
      }
    }
    for (const study of studies) {
      if (run?.stopping) {
        cancelled = true;
        break;
      }
      const end = unusableWork !== null ? handled(unusableWork) : await importStudy(input, act, study, target);
      if (end.stopped) {
        cancelled = true;
        break;
      }
      if (end.problem === null) succeeded++;
      else errorLines.push(`${studyLabel(study)}: ${end.problem}`);
      studiesHandled++;
      onProgress(studiesHandled);
    }
  }

  return { portalJobStarted, errorLines, succeeded, handled: studiesHandled, cancelled };
}
