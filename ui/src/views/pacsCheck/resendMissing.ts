// "Fehlende erneut senden": the instances a check found missing at the PACS go out again
// from where the journal says their files lie, under the run's match, and the study is
// asked for again. Which files hold those instances is decided natively
// (journal_missing_files), each file read again to be that instance; here are the send,
// the log's lines and the new check.
import { invoke } from "../../bridge";
import { failureText } from "../../failureText";
import { journal, type JournalRun } from "../../journal/journalApi";
import { MISSING_RECORD, nodeAwayText, NO_MATCH_REQUIRED } from "../../journal/resend";
import type { SendAnswer } from "../../journal/tracker";
import { sendTarget } from "../../sendLog";
import type { AppendLog, DesktopConfig, MissingAtPacs, SendLogEntry } from "../../types";
import { extractionFolder, workRoot } from "../dlx/dlxRules";
import { sendRequest } from "../importModes";
import type { DescribedFile } from "../media/studies";
import { filesForMatch } from "../reconcile/dlxReconcile";
import { keptReconciliations, type KeptMatch } from "../reconcile/keptMatches";
import { reconcileModeOf, withPatient } from "../reconcile/reconcile";
import { PacsChecks, type CheckOptions } from "./pacsCheck";

// What journal_missing_files answers.
export interface MissingFilesAnswer {
  files: { fileId: number | null; path: string; sopInstanceUID: string }[];
  leftOut: { sopInstanceUID: string; path: string; why: "gone" | "otherImage"; error: string | null }[];
  notFound: string[];
  container: string | null;
}

export const RESEND_MISSING = "Fehlende erneut senden";

export function goneText(path: string): string {
  return `${path}: nicht mehr vorhanden (Aufbewahrungsfrist abgelaufen?) – nicht erneut gesendet`;
}

export function otherImageText(path: string): string {
  return `${path}: enthält nicht mehr das gesendete Bild – nicht erneut gesendet`;
}

export function notFoundText(count: number): string {
  return `${count} fehlende(s) Bild(er) ohne Datei im Importprotokoll – nicht erneut gesendet`;
}

export function nothingLeftText(count: number): string {
  return `Keines der ${count} fehlenden Bilder liegt noch vor – nichts erneut gesendet`;
}

// Whether the entry offers to send its missing instances again.
export function offersMissing(entry: SendLogEntry): boolean {
  const missing = entry.missingAtPacs;
  return missing !== undefined && Array.isArray(missing.missing) && missing.missing.length > 0;
}

// The lines that name the missing instances whose files cannot be sent.
export function leftOutLines(answer: MissingFilesAnswer): string[] {
  const lines = answer.leftOut.map((file) => (file.why === "gone" ? goneText(file.path) : otherImageText(file.path)));
  if (answer.notFound.length > 0) lines.push(notFoundText(answer.notFound.length));
  return lines;
}

function missingFiles(missing: MissingAtPacs, unpacked: string[] | null) {
  return invoke<MissingFilesAnswer>("journal_missing_files", {
    runId: missing.runId,
    studyId: missing.studyId,
    studyInstanceUID: missing.studyInstanceUID,
    sopInstanceUIDs: missing.missing,
    unpacked,
  });
}

// The match the run sent the study under: a DLX study's by its key, a media file's by
// the path it was listed under.
function matchOf(run: JournalRun, missing: MissingAtPacs, fileIds: (number | null)[]): KeptMatch | undefined {
  const kept = keptReconciliations(run.source);
  const study = run.studies.find((candidate) => candidate.studyId === missing.studyId);
  if (!study) return undefined;
  if (kept.has(study.key)) return kept.get(study.key);
  for (const file of study.files) {
    if (fileIds.includes(file.fileId) && kept.has(file.path)) return kept.get(file.path);
  }
  return undefined;
}

// Sends the missing instances of the entry's study again and asks the PACS anew in the
// background. Resolves with null when every file that could be sent was stored, else with
// the text that says why not; the send and the new check each add a send-log entry.
export async function resendMissing(
  config: DesktopConfig,
  entry: SendLogEntry,
  onLog: AppendLog,
  options?: CheckOptions,
): Promise<string | null> {
  const missing = entry.missingAtPacs;
  if (!missing || !offersMissing(entry)) return MISSING_RECORD;
  let unpacked: string | null = null;
  try {
    const run = await journal.run(missing.runId);
    const study = run.studies.find((candidate) => candidate.studyId === missing.studyId);
    if (!study) return MISSING_RECORD;
    let picked = await missingFiles(missing, null);
    if (picked.container !== null) {
      const work = await invoke<string>("prepare_work_dir", { parentDir: workRoot(config) });
      unpacked = extractionFolder(work, { id: `fehlend-${missing.studyId}` });
      await invoke("remove_dir_tree", { dir: unpacked });
      const files = await invoke<string[]>("extract_dicom_zip", { zipPath: picked.container, outputDir: unpacked });
      picked = await missingFiles(missing, Array.isArray(files) ? files : []);
    }
    const match = matchOf(
      run,
      missing,
      picked.files.map((file) => file.fileId),
    );
    if (reconcileModeOf(config) === "required" && !match) return NO_MATCH_REQUIRED;
    const lines = leftOutLines(picked);
    const matched = await filesForMatch(
      match,
      picked.files.map((file) => file.path),
      (batch) => invoke<DescribedFile[]>("describe_dicom_files", { paths: batch }),
    );
    if (matched.leftOut !== null) lines.push(matched.leftOut);
    const logged = (answer: Pick<SendAnswer, "sent" | "failed" | "errors">) =>
      onLog({
        target: sendTarget(config),
        sent: answer.sent,
        failed: answer.failed,
        errors: [...answer.errors, ...lines],
        ...(study.label ? { study: study.label } : {}),
        ...(matched.sentAs && answer.sent > 0 ? { sentAs: matched.sentAs } : {}),
        runId: missing.runId,
        studyId: missing.studyId,
      });
    if (matched.files.length === 0) {
      logged({ sent: 0, failed: 0, errors: [] });
      return lines.join("\n") || nothingLeftText(missing.missing.length);
    }
    let answer: SendAnswer;
    try {
      answer = await invoke<SendAnswer>("dicom_send", {
        request: { ...withPatient(sendRequest(config, matched.files), match?.reconciliation), nodeWait: true },
      });
    } catch (error) {
      return failureText(error);
    }
    if (answer.nodeDown) return nodeAwayText(answer.nodeDown);
    logged(answer);
    const checks = PacsChecks.forRun(config, onLog, options);
    checks?.check({
      studyInstanceUID: missing.studyInstanceUID,
      sopInstanceUIDs: missing.sent,
      ...(missing.patientId !== undefined ? { patientId: missing.patientId } : {}),
      ...(study.label ? { label: study.label } : {}),
      runId: missing.runId,
      studyId: missing.studyId,
    });
    // The answer arrives in the send log; the archive may take its time to index.
    void checks?.settled();
    const problems = [...answer.errors, ...lines];
    return problems.length > 0 ? problems.join("\n") : null;
  } catch (error) {
    return failureText(error);
  } finally {
    if (unpacked !== null) await invoke("remove_dir_tree", { dir: unpacked }).catch(() => {});
  }
}
