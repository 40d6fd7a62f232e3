// One DLX import run: the portal job, then each study's download, unpacking,
// sending and filing, one study after the other, with the next study's download
// beside a study's send.
import { invoke } from "../../bridge";
import { failureText } from "../../failureText";
import { sendTarget } from "../../sendLog";
import type { AppendLog, DesktopConfig, SendLogInput } from "../../types";
import { activitiesFor, portalEndpoint, sendRequest, type Activities } from "../importModes";
import {
  containerFileName,
  extractionFolder,
  runFolder,
  runFolderOf,
  studyId,
  studyLabel,
  workRoot,
  type StudyItem,
} from "./dlxRules";
import { filingFolder, moveToFolder, notSentText, sendVerdict } from "../filing";
import type { ImportRun } from "../../progress/importRun";
import { invokeAsJob, stoppedBy } from "../../progress/jobCall";
import type { NodeWait, RetryHooks } from "../../journal/nodeWait";
import type { NextStep } from "../../journal/runState";
import { pathsWith, sendAll, type SendTotal, type StudyTracker } from "../../journal/tracker";
import { AnswerRecorder } from "../../journal/answerRecorder";
import { watchedSend } from "../../journal/watchedSend";
import { withPatient, type Reconciliation } from "../reconcile/reconcile";
import { dlxSentAsText, otherPersonText, splitByPatientName, type PatientSplit } from "../reconcile/dlxReconcile";
import type { KeptMatch } from "../reconcile/keptMatches";
import { MatchBindings } from "../reconcile/matchBinding";
import { PacsChecks, type InstanceOf } from "../pacsCheck/pacsCheck";
import type { DescribedFile } from "../media/studies";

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
  // The journal's record of each study, in the order of `studies`; absent without a journal.
  trackers?: StudyTracker[];
  // Where each study goes on after a restart, in the order of `studies`; absent for a new run.
  resume?: StudyResume[];
  // The run's studies that are done and whose container lies elsewhere: a run killed
  // between filing a container and removing its emptied folder left that folder behind.
  settled?: StudyTracker[];
  // Told when the node cannot be reached and the send waits, and with null when it goes on.
  onNodeWait?: (wait: NodeWait | null) => void;
  retry?: Pick<RetryHooks, "delays" | "sleep" | "now">;
  // The local patient each study's files go out as, by study id, for the names matched
  // in the list; only files of the list's name, and of the one person the name's match
  // was first used for, are sent under it.
  patients?: Map<string, KeptMatch>;
}

// What the journal knows of a study of an unfinished run.
export interface StudyResume {
  step: NextStep;
  container: string | null;
  // The run had started this study's download into its own folder: a container that
  // lies there complete is the one that download wrote.
  downloadStarted?: boolean;
  // Files of the container the node already stored.
  stored: Set<string>;
  // For a study whose send ended: its own error text, or null when every file was stored,
  // and the counts of its files.
  error: string | null;
  sent: number;
  failed: number;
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
// text (without its label) or none; `beforeSend` when it failed before anything of it
// was sent and is still to be recorded with its entry.
type StudyEnd = { stopped: true } | { stopped: false; problem: string | null; beforeSend?: boolean };
// The input of one study's steps: told, too, when the study's send has started, and the
// run's matches as bound so far.
// The PACS is asked afterwards what it holds of each study sent, under the study's label.
type StudyInput = DlxImportInput & {
  besideSend?: () => void;
  bindings?: MatchBindings;
  checks?: PacsChecks | null;
  checkLabel?: string;
};
// When a container is fetched: as its study's turn comes, ahead while the node is away,
// or beside another study's send.
type Fetching = "inTurn" | "ahead" | "besideSend";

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

// A container that was filed leaves its run's folder empty in the work folder.
export async function leaveRunFolder(container: string, filedAs: string | null) {
  const folder = runFolderOf(container);
  if (filedAs === null || folder === null) return;
  await removeUnpacked(folder);
}

// Sends one study's container to the node. A container that cannot be unpacked, or
// holds no DICOM file, failed: it is logged and filed as a failed send, and its text
// is the study's error line. Only a send that cannot start at all is thrown. Resolves
// with the study's own error text (without its label) when not every file was stored.
// A study stopped by the user leaves its container in the work folder, unfiled: it
// was not handled, and a later import can take it up again.
async function sendContainer(
  input: StudyInput,
  container: string,
  outputDir: string,
  track?: StudyTracker,
  stored: Set<string> = new Set(),
  matched?: { reconciliation: Reconciliation; listName: string },
): Promise<StudyEnd> {
  const { config, run } = input;
  let split: PatientSplit | null = null;
  const entryFor = (entry: SendLogInput): SendLogInput => {
    // Only an entry whose files went out says whom they went out as.
    const sentAs =
      matched && split && split.matching.length > 0 && entry.sent > 0
        ? dlxSentAsText(matched.reconciliation, split.oldIds)
        : null;
    const full = sentAs === null ? entry : { ...entry, sentAs };
    return track ? track.logEntry(full) : full;
  };
  const onLog: AppendLog = (entry) => input.onLog(entryFor(entry));
  // The study's last step carries its entry, so that a repeat after a crash logs nothing twice.
  const finish = async (problem: string | null, filedAs: string | null, entry: SendLogInput) => {
    const full = entryFor(entry);
    await settle(track, container, problem, filedAs, full);
    input.onLog(track ? { ...full, inJournal: true } : full);
  };
  let files: string[];
  // Why nothing of the container can be sent: the text for the send log, and the one
  // after the study's label.
  let reason: { logged: string; line: string } | null = null;
  try {
    // What an earlier, interrupted run left there may be of another container: a folder
    // that cannot be emptied fails the study, so that nothing of it is sent as this one.
    await invoke("remove_dir_tree", { dir: outputDir });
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
  // A matched study sends only the files of the list's patient under the local identity.
  if (reason === null && matched) {
    split = await splitByPatientName(files, matched.listName, (batch) =>
      invoke<DescribedFile[]>("describe_dicom_files", { paths: batch }),
    );
    const otherPerson = otherPersonText(
      split,
      files.length,
      matched.listName,
      input.bindings?.boundTo(matched.listName),
    );
    if (split.severalPeople !== "") reason = { logged: split.severalPeople, line: split.severalPeople };
    else if (otherPerson !== null) reason = { logged: otherPerson, line: otherPerson };
    else if (split.matching.length === 0) reason = { logged: split.text, line: split.text };
  }
  if (run?.stopping) {
    await removeUnpacked(outputDir);
    return STOPPED;
  }
  const target = sendTarget(config);
  const file = async (folder: string | null | undefined) => {
    const filedAs = await (track ? track.move(container, folder) : moveToFolder(container, folder));
    await leaveRunFolder(container, filedAs);
    return filedAs;
  };
  if (reason !== null) {
    await removeUnpacked(outputDir);
    // Recorded as failed only with the filing below, in one step with its entry.
    const filedAs = await file(config.errorDir);
    await finish(reason.line, filedAs, { target, sent: 0, failed: 1, errors: [reason.logged], filedAs });
    return handled(reason.line);
  }
  const ids = track ? await track.addFiles(files) : null;
  const idOf = new Map(files.map((path, index) => [path, ids?.[index]]));
  const idsOf = (paths: Iterable<string>) =>
    [...paths].map((path) => idOf.get(path)).filter((id): id is number => id !== undefined);
  await track?.step({ state: "extracted", container });
  if (split !== null && split.others.length > 0) {
    await track?.files(idsOf(split.others), { state: "failed", error: split.text });
  }
  // Files a send before a restart stored are not sent again, but count as sent in the
  // study's entry: the node holds them.
  const toSend = (split?.matching ?? files).filter((path) => !stored.has(path));
  const storedBefore = (split?.matching ?? files).length - toSend.length;
  let total: SendTotal | null;
  let held: string[] = [];
  let instances: Map<string, InstanceOf> | undefined;
  // Each file's outcome goes into the journal as the node answers for it: a crash during
  // a long send then repeats only the files without a recorded success.
  const answers = new AnswerRecorder(track, (path) => idOf.get(path));
  try {
    if (matched && split?.person) await input.bindings?.bind(matched.listName, split.person);
    await track?.step({ state: "sending", container });
    total = await sendAll(
      toSend,
      (remaining) => {
        const answer = watchedSend(
          run,
          remaining,
          { ...withPatient(sendRequest(config, remaining), matched?.reconciliation), nodeWait: true },
          (told) => answers.add(told),
        );
        input.besideSend?.();
        return answer;
      },
      {
        ...input.retry,
        stopped: () => run?.stopping ?? false,
        onWait: async (wait) => {
          input.onNodeWait?.(wait);
          if (wait !== null) {
            await track?.step({ state: "nodeWaiting", nextTry: wait.nextTry.toISOString(), error: wait.reason });
          } else {
            await track?.step({ state: "sending" });
          }
        },
      },
    );
    // Read before the unpacked files go; asked once the send is logged.
    if (total !== null && !run?.stopping && input.checks) {
      const sentTotal = total;
      held = (split?.matching ?? files).filter((path) => {
        const outcome = sentTotal.outcome.get(path);
        return outcome === undefined || outcome === "sent";
      });
      instances = await input.checks.read(held);
    }
  } finally {
    await removeUnpacked(outputDir);
    await answers.drained();
  }
  // Stopped part-way: the files never started are in neither count. The log gets
  // what did happen; the container stays where it is.
  if (total === null || (run?.stopping && pathsWith(total, "unsent").length > 0)) {
    await track?.step({ state: "cancelled" });
    if (total !== null && total.sent + total.failed > 0) {
      onLog({ target, sent: total.sent, failed: total.failed, errors: total.errors, ...tlsOf(total) });
    }
    return STOPPED;
  }
  const verdict = sendVerdict(total, toSend.length);
  const unsent = verdict.allStored || toSend.length === 0 ? null : notSentText(verdict, files.length);
  const problem = split?.text ? [unsent, split.text].filter((text) => text !== null).join("; ") : unsent;
  // A failed study is recorded as failed only with its filing and entry, in one step: the
  // journal's move already notes where it went, and a step that changes nothing logs nothing.
  if (problem === null) await track?.step({ state: "sent" });
  const filedAs = await file(filingFolder(config, { ...verdict, allStored: problem === null }));
  const sent = total.sent + storedBefore;
  await finish(problem, filedAs, {
    target,
    sent,
    failed: total.failed,
    errors: total.errors,
    filedAs,
    ...tlsOf(total),
  });
  if (instances) {
    input.checks?.checkFiles(instances, held, {
      patientId: matched?.reconciliation.as.patientId,
      label: input.checkLabel,
      runId: track?.runId,
      studyId: track?.studyId,
    });
  }
  return handled(problem);
}

// The entry names the TLS version the send went over, for the run's report.
function tlsOf(total: SendTotal): { tls?: string } {
  return total.tlsVersion ? { tls: total.tlsVersion } : {};
}

// Records where a study ended up: filed when every file was stored, else still failed
// (so that it can be resent), both with the place it lies now.
async function settle(
  track: StudyTracker | undefined,
  container: string,
  problem: string | null,
  filedAs: string | null,
  log?: SendLogInput,
) {
  if (problem === null) await track?.step({ state: "filed", filedTo: filedAs ?? container, log });
  else await track?.step({ state: "failed", error: problem, filedTo: filedAs ?? container, log });
}

// A study whose send ended before a restart, and that was not filed yet: filed now by
// the send's verdict, and logged, as the send would have been.
async function fileSentStudy(input: DlxImportInput, resume: StudyResume, track?: StudyTracker): Promise<StudyEnd> {
  const { config } = input;
  const container = resume.container ?? "";
  const folder = resume.error === null ? config.historyDir : config.errorDir;
  const filedAs = track ? await track.move(container, folder) : await moveToFolder(container, folder);
  await leaveRunFolder(container, filedAs);
  const given = {
    target: sendTarget(config),
    sent: resume.sent,
    failed: resume.failed,
    errors: resume.error === null ? [] : [resume.error],
    filedAs,
  };
  const entry = track ? track.logEntry(given) : given;
  await settle(track, container, resume.error, filedAs, entry);
  input.onLog(track ? { ...entry, inJournal: true } : entry);
  return handled(resume.error);
}

// The private work folder for sending, made ready by the program; rejects with the
// reason it cannot be used.
function prepareWorkFolder(config: DesktopConfig): Promise<string> {
  return invoke<string>("prepare_work_dir", { parentDir: workRoot(config) });
}

// Whether a study still has its container to download.
function downloads(resume?: StudyResume): boolean {
  return !resume || resume.step === "fetch" || resume.container === null;
}

// In the work folder, a journalled study downloads into a folder of its own run and
// study, emptied before the run's first send (a command beside a send waits for it; the
// download does not): a container that a run taken up again finds there complete was
// written by this run's download, never an older one of the same name (a study shared
// again with more series, another link's study of the same id, one saved before).
interface OwnFolder {
  folder: string;
  // The run had started that download: what it finished is taken up.
  takeUp: boolean;
  // Why the folder could not be emptied: the study fails with it.
  unusable: string | null;
}

async function ownFolders(input: DlxImportInput, work: string): Promise<Map<number, OwnFolder>> {
  for (const track of input.settled ?? []) await removeUnpacked(runFolder(work, track.runId, track.studyId));
  const own = new Map<number, OwnFolder>();
  for (const [index, track] of (input.trackers ?? []).entries()) {
    const resume = input.resume?.[index];
    if (!downloads(resume)) continue;
    const folder = runFolder(work, track.runId, track.studyId);
    const takeUp = resume?.downloadStarted === true;
    let unusable: string | null = null;
    if (!takeUp) {
      try {
        await invoke("remove_dir_tree", { dir: folder });
      } catch (error) {
        unusable = failureText(error);
      }
    }
    own.set(index, { folder, takeUp, unusable });
  }
  return own;
}

// The container of one study: downloaded into `target` (or the study's own folder), or
// the one a run before a restart downloaded. Resolves with its path, or with how the
// study ended.
async function fetchStudy(
  input: DlxImportInput,
  study: StudyItem,
  target: string,
  own?: OwnFolder,
  track?: StudyTracker,
  resume?: StudyResume,
  when: Fetching = "inTurn",
): Promise<{ container: string } | StudyEnd> {
  const { base, accessToken, run } = input;
  if (!downloads(resume) && resume?.container) return { container: resume.container };
  if (own?.unusable) return { stopped: false, problem: own.unusable, beforeSend: true };
  const folder = own?.folder ?? target;
  const takeUp = own?.takeUp ?? false;
  const download = () =>
    invokeAsJob<string>(
      run,
      "dlx_download_to_file",
      {
        url: `${base}/download/${studyId(study)}`,
        headers: { Authorization: `Bearer ${accessToken}` },
        outputDir: folder,
        filename: containerFileName(study),
        // A run taken up again takes the container its killed download finished but did
        // not record; a server that packs it anew would otherwise leave that one behind.
        ...(takeUp ? { takeUpFinished: true } : {}),
      },
      when !== "inTurn",
    );
  try {
    let container: string;
    if (when === "besideSend") {
      // The journal's commands wait behind a send in flight, the download does not: it
      // starts at once, and its record follows in the journal's order. A crash before
      // the record lands finds the study waiting, which fetches it again all the same.
      [, container] = await Promise.all([track?.step({ state: "downloading" }), download()]);
    } else {
      await track?.step({ state: "downloading" });
      container = await download();
    }
    await track?.step({ state: "downloaded", container });
    return { container };
  } catch (error) {
    // A download that did not end leaves no file: nothing is left in its folder either.
    if (own) await removeUnpacked(folder);
    if (stoppedBy(run, error)) {
      await track?.step({ state: "cancelled" });
      return STOPPED;
    }
    // Recorded with its entry at the study's turn, so that the log keeps the list's order.
    return { stopped: false, problem: failureText(error), beforeSend: true };
  }
}

// A study that failed before any of it was sent (its download refused, its folder
// unusable) is failed and logged in one step, so that the log shows it; with nothing
// downloaded there is nothing to send again.
async function failBeforeSend(
  input: DlxImportInput,
  act: Activities,
  study: StudyItem,
  text: string,
  track?: StudyTracker,
): Promise<StudyEnd> {
  const given: SendLogInput = {
    target: sendTarget(input.config),
    sent: 0,
    failed: 1,
    errors: [text],
    study: studyLabel(study),
  };
  const entry = act.cStore ? (track ? track.logEntry(given) : given) : undefined;
  await track?.step({ state: "failed", error: text, log: entry });
  if (entry) input.onLog(track ? { ...entry, inJournal: true } : entry);
  return handled(text);
}

// Sends and files a study whose container is at hand; when sending does not run, the
// download was all there was to do.
async function finishStudy(
  input: StudyInput,
  act: Activities,
  study: StudyItem,
  target: string,
  container: string,
  track?: StudyTracker,
  resume?: StudyResume,
): Promise<StudyEnd> {
  const { run } = input;
  if (!act.cStore) {
    await track?.step({ state: "filed", container, filedTo: container });
    return handled(null);
  }
  if (run?.stopping) {
    await track?.step({ state: "cancelled", container });
    return STOPPED;
  }
  if (resume?.step === "file") return fileSentStudy(input, resume, track);
  try {
    const matched = input.patients?.get(studyId(study));
    return await sendContainer(input, container, extractionFolder(target, study), track, resume?.stored, matched);
  } catch (error) {
    if (stoppedBy(run, error)) {
      await track?.step({ state: "cancelled", container });
      return STOPPED;
    }
    const text = failureText(error);
    // The send could not start: the container is filed and logged as a failed send's is,
    // so that "Erneut senden" takes it up and no later run finds it in the work folder.
    const { config } = input;
    const filedAs = await (track ? track.move(container, config.errorDir) : moveToFolder(container, config.errorDir));
    await leaveRunFolder(container, filedAs);
    const given: SendLogInput = { target: sendTarget(config), sent: 0, failed: 1, errors: [text], filedAs };
    const entry = track ? track.logEntry(given) : given;
    await track?.step({ state: "failed", error: text, container, filedTo: filedAs ?? container, log: entry });
    input.onLog(track ? { ...entry, inJournal: true } : entry);
    return handled(text);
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
    let own = new Map<number, OwnFolder>();
    if (act.cStore) {
      try {
        target = await prepareWorkFolder(config);
        own = await ownFolders(input, target);
      } catch (error) {
        unusableWork = failureText(error);
      }
    }
    // Containers are fetched one after the other, the next one beside a study's send (in
    // a run, which can stop both). While the node is away, all the ones after the waiting
    // study are fetched meanwhile, so that sending goes on at once when it is back. Each
    // study's steps after its download still run in list order, so the send log and the
    // summary keep that order whenever a download ends.
    const fetched = new Map<number, Promise<{ container: string } | StudyEnd>>();
    const fetchAt = (index: number, when: Fetching = "inTurn") => {
      let pending = fetched.get(index);
      if (!pending) {
        pending = fetchStudy(
          input,
          studies[index],
          target,
          own.get(index),
          input.trackers?.[index],
          input.resume?.[index],
          when,
        );
        fetched.set(index, pending);
      }
      return pending;
    };
    let fetchingAhead = false;
    const fetchAhead = (after: number) => {
      if (fetchingAhead) return;
      fetchingAhead = true;
      void (async () => {
        for (let next = after + 1; next < studies.length && !run?.stopping; next++) await fetchAt(next, "ahead");
      })();
    };
    const fetchNext = (index: number) => {
      const next = index + 1;
      if (!run || run.stopping || next >= studies.length || input.resume?.[next]?.step === "none") return;
      void fetchAt(next, "besideSend");
    };
    const waitingInput: StudyInput = {
      ...input,
      bindings: new MatchBindings(input.patients, input.trackers?.[0]?.runId),
      checks: act.cStore ? PacsChecks.forRun(config, input.onLog) : null,
    };
    for (const [index, study] of studies.entries()) {
      if (run?.stopping) {
        cancelled = true;
        break;
      }
      const track = input.trackers?.[index];
      const resume = input.resume?.[index];
      if (resume?.step === "none") continue;
      waitingInput.onNodeWait = (wait) => {
        if (wait !== null) fetchAhead(index);
        input.onNodeWait?.(wait);
      };
      waitingInput.besideSend = () => fetchNext(index);
      waitingInput.checkLabel = studyLabel(study);
      let end: StudyEnd;
      if (unusableWork !== null) {
        end = await failBeforeSend(input, act, study, unusableWork, track);
      } else {
        const got = await fetchAt(index);
        if ("container" in got) end = await finishStudy(waitingInput, act, study, target, got.container, track, resume);
        else if (!got.stopped && got.beforeSend)
          end = await failBeforeSend(input, act, study, got.problem ?? "", track);
        else end = got;
      }
      if (end.stopped) {
        cancelled = true;
        break;
      }
      if (end.problem === null) succeeded++;
      else errorLines.push(`${studyLabel(study)}: ${end.problem}`);
      studiesHandled++;
      onProgress(studiesHandled);
    }
    // A download started ahead ends, or is stopped, before the run does.
    for (let settled = -1; settled !== fetched.size;) {
      settled = fetched.size;
      await Promise.all(fetched.values());
    }
    // The run's checks end in the send log, with how many studies the PACS confirmed.
    void waitingInput.checks?.finish();
  }

  return { portalJobStarted, errorLines, succeeded, handled: studiesHandled, cancelled };
}
