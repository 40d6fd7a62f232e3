// Importing scanned media files, one file after the other: copy, upload, send.
import { invoke, readFileBlob } from "../../bridge";
import { sendTarget } from "../../sendLog";
import type { AppendLog, DesktopConfig } from "../../types";
import { isSet, sendRequest, type Activities } from "../importModes";
import { folderBelow, subfoldersFor } from "./placement";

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

async function importFile(
  config: DesktopConfig,
  activities: Activities,
  file: DicomFileInfo,
  subfolder: string,
  onLog: AppendLog,
  study: string | undefined,
): Promise<boolean> {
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
      result = await invoke<SendResult>("dicom_send", { request: sendRequest(config, [file.path]) });
    } catch {
      return false;
    }
    ok = result.sent > 0;
    if (ok && isSet(config.historyDir)) await moveQuietly(file.path, folderBelow(config.historyDir, subfolder));
    if (!ok && isSet(config.errorDir)) await moveQuietly(file.path, folderBelow(config.errorDir, subfolder));
    onLog({
      target: sendTarget(config),
      sent: result.sent,
      failed: result.failed,
      errors: result.errors,
      ...(study === undefined ? {} : { study }),
    });
  }
  return ok;
}

// Imports the files in the order given; a failed file never stops the others.
// `studies` names the study of each file (by path) that the send log shows.
export async function importMediaFiles(
  config: DesktopConfig,
  activities: Activities,
  files: DicomFileInfo[],
  onLog: AppendLog,
  studies: Map<string, string> = new Map(),
): Promise<FileResult[]> {
  const subfolders = subfoldersFor(files);
  const results: FileResult[] = [];
  for (const file of files) {
    const subfolder = subfolders.get(file.path) ?? "";
    const ok = await importFile(config, activities, file, subfolder, onLog, studies.get(file.path));
    results.push({ name: file.name, path: file.path, ok });
  }
  return results;
}
