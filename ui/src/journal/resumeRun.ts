// Going on with an unfinished run from the journal's states, or ending it ("Verwerfen").
import { invoke } from "../bridge";
import { checkFiles, refusalOf, runFolder, UNRECORDED_UNDER_MATCH } from "./fileCheck";
import { failureText } from "../failureText";
import type { ImportRun } from "../progress/importRun";
import { sendTarget } from "../sendLog";
import type { AppendLog, DesktopConfig } from "../types";
import { activitiesFor, isSet, type Activities } from "../views/importModes";
import { leaveRunFolder, runDlxImport, type DlxImportOutcome, type StudyResume } from "../views/dlx/dlxImport";
import { extractionFolder, runFolderOf, workRoot, type StudyItem } from "../views/dlx/dlxRules";
import { importMediaFiles, type FileJournal, type FileResult } from "../views/media/mediaImport";
import { folderBelow, subfoldersFor } from "../views/media/placement";
import type { DlxSource, JournalFile, JournalRun, JournalStudy } from "./journalApi";
import { journal } from "./journalApi";
import type { NodeWait } from "./nodeWait";
import { leftUnsent, nextFileStep, nextStudyStep } from "./runState";
import { StudyTracker } from "./tracker";
import { keptReconciliations } from "../views/reconcile/keptMatches";

// The settings the run was started with, as far as the journal keeps them: its mode.
// Portal jobs are not started again; the portal took them when the run began.
function resumeSettings(config: DesktopConfig, run: JournalRun): { config: DesktopConfig; act: Activities } {
  const withMode = { ...config, importMode: run.mode };
  return { config: withMode, act: { ...activitiesFor(withMode), upload: false } };
}

// The study as the download and the error lines need it. Only its label was kept, which
// stands in for the description: a label made of it alone is that label again.
function studyItemOf(source: DlxSource, study: JournalStudy): StudyItem {
  const named = source.studies.find((item) => item.id === study.key);
  return {
    id: study.key,
    description: study.label,
    ...(named?.studyInstanceUID ? { studyInstanceUID: named.studyInstanceUID } : {}),
  };
}

// Whether the study's container lies in the folder its download went into (unfiled).
function inOwnFolder(runId: number, study: JournalStudy): boolean {
  const at = study.filedTo ?? study.container;
  return at !== null && runFolderOf(at)?.endsWith(`/run-${runId}..study-${study.studyId}`) === true;
}

function resumeOf(study: JournalStudy): StudyResume {
  const sentFiles = study.files.filter((file) => file.state === "sent" || file.state === "filed");
  // A study stopped after its download goes on with the container it recorded.
  const stoppedWithContainer = study.state === "cancelled" && study.container !== null;
  return {
    step: stoppedWithContainer ? "send" : nextStudyStep(study),
    // A container filed before the restart lies where the journal's move put it.
    container: study.filedTo ?? study.container,
    downloadStarted: study.state === "downloading",
    stored: new Set(sentFiles.map((file) => file.path)),
    error: study.state === "failed" ? (study.error ?? "") : null,
    sent: sentFiles.length,
    failed: study.files.filter((file) => file.state === "failed").length,
  };
}

export interface ResumeFollow {
  run: ImportRun;
  onLog: AppendLog;
  onProgress: (handled: number, total: number) => void;
  onNodeWait: (wait: NodeWait | null) => void;
}

export type ResumeOutcome =
  | { kind: "dlx"; outcome: DlxImportOutcome; total: number }
  | { kind: "media"; results: FileResult[]; total: number; cancelled: boolean }
  // Files at the run's paths are not the ones it listed: nothing was done, and the run
  // stays open for the right medium.
  | { kind: "refused"; text: string };

export async function resumeRun(
  config: DesktopConfig,
  offered: JournalRun,
  follow: ResumeFollow,
): Promise<ResumeOutcome> {
  // The run is this window's from here on, as it stands now: another window that took it
  // since it was offered keeps it, and this one does nothing.
  const run = await journal.claimRun(offered.runId);
  const settings = resumeSettings(config, run);
  if (run.kind === "dlx") {
    const source = run.source as DlxSource;
    const open = run.studies.filter((study) => nextStudyStep(study) !== "none");
    const outcome = await runDlxImport(
      {
        config: settings.config,
        base: source.base,
        accessToken: source.accessToken,
        studies: open.map((study) => studyItemOf(source, study)),
        trackers: open.map((study) => new StudyTracker(run.runId, study.studyId)),
        resume: open.map(resumeOf),
        settled: run.studies
          .filter((study) => nextStudyStep(study) === "none" && !inOwnFolder(run.runId, study))
          .map((study) => new StudyTracker(run.runId, study.studyId)),
        onLog: follow.onLog,
        onProgress: (handled) => follow.onProgress(handled, open.length),
        onNodeWait: follow.onNodeWait,
        run: follow.run,
        patients: keptReconciliations(run.source),
      },
      settings.act,
    );
    return { kind: "dlx", outcome, total: open.length };
  }
  // A file filed before the restart lies where the journal's move put it, and goes on
  // from there, below the folders it was placed in at first.
  const at = (file: JournalFile) => file.filedTo ?? file.path;
  const known = new Map<string, FileJournal>();
  const labels = new Map<string, string>();
  for (const study of run.studies) {
    const track = new StudyTracker(run.runId, study.studyId);
    for (const file of study.files) {
      known.set(at(file), { track, file });
      if (study.label !== "") labels.set(at(file), study.label);
    }
  }
  const all = run.studies.flatMap((study) => study.files);
  const placed = subfoldersFor(all);
  const subfolders = new Map(all.map((file) => [at(file), placed.get(file.path) ?? ""]));
  const kept = keptReconciliations(run.source);
  const pending = all.filter((file) => nextFileStep(file) !== "none");
  // Every file is known again before anything is sent or filed.
  const checks = await checkFiles(pending);
  const refusal = refusalOf(checks.values(), runFolder(run), true);
  if (refusal !== null) return { kind: "refused", text: refusal };
  const blind = pending.filter((file) => checks.get(file.fileId)?.verdict === "unrecorded" && kept.has(file.path));
  const refused: FileResult[] = [];
  for (const file of blind) {
    await known.get(at(file))?.track.files([file.fileId], { state: "failed", error: UNRECORDED_UNDER_MATCH });
    refused.push({ name: baseName(file.path), path: at(file), ok: false, problems: [UNRECORDED_UNDER_MATCH] });
  }
  const open = pending
    .filter((file) => !blind.includes(file))
    .map((file) => ({ path: at(file), name: baseName(file.path), size: 0 }));
  let handled = 0;
  const results = await importMediaFiles(settings.config, settings.act, open, follow.onLog, {
    run: follow.run,
    journal: known,
    studies: labels,
    subfolders,
    patients: new Map([...kept].map(([path, match]) => [path, match.reconciliation])),
    onFileDone: () => follow.onProgress(++handled, open.length),
    onNodeWait: follow.onNodeWait,
  });
  return {
    kind: "media",
    results: [...refused, ...results],
    total: pending.length,
    cancelled: results.length < open.length,
  };
}

function baseName(path: string): string {
  return path.slice(path.lastIndexOf("/") + 1);
}

// The text of a discarded study's or file's send-log entry.
export const DISCARDED = "verworfen";

// Ends the run: what was neither sent nor filed is filed as a failed send is (error
// folder when set, else left where it is) and logged as discarded; what was sent but
// not yet filed goes to the history folder. Nothing is deleted.
export async function discardRun(config: DesktopConfig, offered: JournalRun, onLog: AppendLog): Promise<void> {
  // Read again as it stands now, and held by this window: what another window sent and
  // filed meanwhile is not discarded, and a run another window holds is not touched.
  const run = await journal.claimRun(offered.runId);
  const target = sendTarget(config);
  const { studies, files } = leftUnsent(run);
  const sentUnfiled = run.studies.filter((study) => study.state === "sent");
  if (run.kind === "dlx") {
    const source = run.source as DlxSource;
    const work = await invoke<string>("prepare_work_dir", { parentDir: workRoot(config) }).catch(() => null);
    for (const study of [...studies, ...sentUnfiled]) {
      const track = new StudyTracker(run.runId, study.studyId);
      if (work !== null) {
        await invoke("remove_dir_tree", { dir: extractionFolder(work, studyItemOf(source, study)) }).catch(() => {});
      }
      const sent = study.state === "sent";
      const filedAs =
        study.container === null ? null : await track.move(study.container, sent ? config.historyDir : config.errorDir);
      if (study.container !== null) await leaveRunFolder(study.container, filedAs);
      // A discarded study can still be sent again from the send log.
      const log = sent ? undefined : track.logEntry({ target, sent: 0, failed: 1, errors: [DISCARDED], filedAs });
      await track.step({
        state: sent ? "filed" : "discarded",
        error: sent ? null : DISCARDED,
        filedTo: filedAs ?? study.container,
        log,
      });
      if (log) onLog({ ...log, inJournal: true });
    }
  } else {
    const all = run.studies.flatMap((study) => study.files);
    // Another disc at the run's place is not filed as this run's: nothing is moved, and
    // the run stays open.
    const refusal = refusalOf(
      (await checkFiles([...files, ...all.filter((file) => file.state === "sent")])).values(),
      runFolder(run),
    );
    if (refusal !== null) throw refusal;
    const subfolders = subfoldersFor(all);
    const studyOf = new Map(run.studies.flatMap((study) => study.files.map((file) => [file.fileId, study] as const)));
    const sentFiles = all.filter((file) => file.state === "sent");
    for (const file of [...files, ...sentFiles]) {
      const study = studyOf.get(file.fileId);
      if (!study) continue;
      const track = new StudyTracker(run.runId, study.studyId);
      const sent = file.state === "sent";
      const base = sent ? config.historyDir : config.errorDir;
      const folder = isSet(base) ? folderBelow(base, subfolders.get(file.path) ?? "") : null;
      const filedAs = await track.move(file.path, folder, file.fileId);
      if (sent) {
        await track.files([file.fileId], { state: "filed", filedTo: filedAs ?? file.path });
        continue;
      }
      const log = track.logEntry(
        { target, sent: 0, failed: 1, errors: [DISCARDED], filedAs, ...(study.label ? { study: study.label } : {}) },
        file.fileId,
      );
      await track.files([file.fileId], { state: "discarded", error: DISCARDED, filedTo: filedAs ?? file.path, log });
      onLog({ ...log, inJournal: true });
    }
  }
  try {
    await journal.finishRun(run.runId, "discarded");
  } catch (error) {
    console.warn(`Importprotokoll: Verwerfen nicht gespeichert: ${failureText(error)}`);
  }
}
