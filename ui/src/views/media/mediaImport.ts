// Importing scanned media files, one file after the other: copy, upload, send.
import { invoke, readFileBlob } from "../../bridge";
import { sendTarget } from "../../sendLog";
import type { AppendLog, DesktopConfig } from "../../types";
import { isSet, sendRequest, type Activities } from "../importModes";
import { folderBelow, subfoldersFor } from "./placement";
import type { ImportRun } from "../../progress/importRun";
import { invokeAsJob } from "../../progress/jobCall";

export interface DicomFileInfo {
  path: string;
  name: string;
  size: number;
}

export interface FileResult {
  name: string;
  // Which of several files of one name this is.
  path: string;
  ok: boolean;
}

interface SendResult {
  sent: number;
  failed: number;
  errors: string[];
}

// Uploads one file to the portal as the multipart form its import endpoint takes.
// Resolves with whether the portal took it; rejects when the file cannot be read
// or the request cannot be made.
async function upload(config: DesktopConfig, file: DicomFileInfo): Promise<boolean> {
  const bytes = await readFileBlob(file.path);
  const form = new FormData();
  form.append("file", new Blob([bytes], { type: "application/dicom" }), file.name);
  const response = await fetch(`${config.backendUrl}/api/import/dicom`, {
    method: "POST",
    headers: { Authorization: `Bearer ${config.backendToken}` },
    body: form,
  });
  return response.ok;
}

async function moveQuietly(src: string, destDir: string) {
  try {
    await invoke("move_to_dir", { src, destDir });
  } catch {
    // The file stays where it is; its outcome is the send's.
  }
}

// What following a run adds: the run that can stop the import, and a word before
// each file starts and after each is done, for the progress card and the rows.
export interface MediaImportFollow {
  run?: ImportRun;
  onFileStart?: (index: number, file: DicomFileInfo) => void;
  onFileDone?: (result: FileResult) => void;
}

// A file whose send the user stopped before it started: it was not handled at all.
const NOT_STARTED = "not started";

async function importFile(
  config: DesktopConfig,
  activities: Activities,
  file: DicomFileInfo,
  subfolder: string,
  onLog: AppendLog,
  run?: ImportRun,
): Promise<boolean | typeof NOT_STARTED> {
  let ok = true;
  if (activities.saveLocally) {
    try {
      await invoke("copy_file_to_dir", { src: file.path, destDir: folderBelow(config.downloadDir ?? "", subfolder) });
    } catch {
      return false;
    }
  }
  if (activities.upload) {
    try {
      ok = await upload(config, file);
    } catch {
      return false;
    }
  }
  if (activities.cStore) {
    let result: SendResult;
    try {
      result = await invokeAsJob<SendResult>(run, "dicom_send", { request: sendRequest(config, [file.path]) });
    } catch {
      return false;
    }
    // Stopped before its C-STORE began: the file stays where it is, unlogged.
    if (run?.stopping && result.sent + result.failed === 0) return NOT_STARTED;
    ok = result.sent > 0;
    if (ok && isSet(config.historyDir)) await moveQuietly(file.path, folderBelow(config.historyDir, subfolder));
    if (!ok && isSet(config.errorDir)) await moveQuietly(file.path, folderBelow(config.errorDir, subfolder));
    onLog({ target: sendTarget(config), sent: result.sent, failed: result.failed, errors: result.errors });
  }
  return ok;
}

// Imports the files in the order given; a failed file never stops the others.
export async function importMediaFiles(
  config: DesktopConfig,
  activities: Activities,
  files: DicomFileInfo[],
  onLog: AppendLog,
  follow: MediaImportFollow = {},
): Promise<FileResult[]> {
  const { run, onFileStart, onFileDone } = follow;
  const subfolders = subfoldersFor(files);
  const results: FileResult[] = [];
  for (const [index, file] of files.entries()) {
    // Once stopped, no further file starts; those left stay where they are.
    if (run?.stopping) break;
    onFileStart?.(index, file);
    const subfolder = subfolders.get(file.path) ?? "";
    const ok = await importFile(config, activities, file, subfolder, onLog, run);
    if (ok === NOT_STARTED) break;
    const result = { name: file.name, path: file.path, ok };
    results.push(result);
    onFileDone?.(result);
  }
  return results;
}
