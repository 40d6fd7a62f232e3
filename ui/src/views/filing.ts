// Where a sent study's container is filed, and whether the study counts as handled.
// A study that is only partly in the PACS must stay findable: its container goes to
// the error folder, never to the history folder, whose clean-up would delete it.
import { invoke } from "../bridge";
import type { DesktopConfig } from "../types";
import { isSet } from "./importModes";

export interface SendResult {
  sent: number;
  failed: number;
  errors: string[];
}

export interface SendVerdict {
  // Every file handed to the send was stored.
  allStored: boolean;
  // Files not stored: the failed ones, or the ones the answer leaves unaccounted for.
  notSent: number;
}

export function sendVerdict(result: SendResult, fileCount: number): SendVerdict {
  const notSent = Math.max(result.failed, fileCount - result.sent, 0);
  return { allStored: notSent === 0 && result.sent > 0, notSent };
}

// The study's own error line after its label, for a send that did not store every file.
export function notSentText(verdict: SendVerdict, fileCount: number): string {
  return `${verdict.notSent} von ${fileCount} Datei(en) nicht gesendet`;
}

// Moves a sent file or container into `folder` and resolves with the path the move
// chose (a taken name makes it choose another), or null when no folder applies or the
// move fails: the file then stays where it is, and the send's result is what counts.
export async function moveToFolder(src: string, folder: string | null | undefined): Promise<string | null> {
  if (!isSet(folder)) return null;
  try {
    const moved = await invoke<unknown>("move_to_dir", { src, destDir: folder });
    return typeof moved === "string" && moved !== "" ? moved : null;
  } catch {
    return null;
  }
}

// The folder the container is moved into, or null when it stays in the work folder.
export function filingFolder(config: DesktopConfig, verdict: SendVerdict): string | null {
  const folder = verdict.allStored ? config.historyDir : config.errorDir;
  return isSet(folder) ? folder : null;
}
