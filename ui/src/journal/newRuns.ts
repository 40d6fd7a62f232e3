// Starting a run in the journal for a new import, and the records its steps go to.
import { failureText } from "../failureText";
import { sendTarget } from "../sendLog";
import type { DesktopConfig } from "../types";
import type { Activities } from "../views/importModes";
import { modeOf } from "../views/importModes";
import { studyId, studyLabel, type StudyItem } from "../views/dlx/dlxRules";
import type { DicomFileInfo, FileJournal } from "../views/media/mediaImport";
import type { InstanceOf } from "../views/pacsCheck/pacsCheck";
import { journal, type NewRun } from "./journalApi";
import { journalReady } from "./session";
import { StudyTracker } from "./tracker";
import { reconciliationsToKeep } from "../views/reconcile/keptMatches";
import type { Reconciliation } from "../views/reconcile/reconcile";
import { reportDestination } from "../report/reportFacts";
import { asText } from "../views/dlx/dlxRules";

// Where a run's studies go: the node when sending runs, else the download folder.
function destinationOf(config: DesktopConfig, act: Activities): string {
  return act.cStore ? sendTarget(config) : (config.downloadDir ?? "");
}

async function start(run: NewRun) {
  if (!(await journalReady())) return null;
  try {
    return await journal.startRun(run);
  } catch (error) {
    console.warn(`Importprotokoll: Import nicht gespeichert: ${failureText(error)}`);
    return null;
  }
}

// A DLX run: one record per study, in the order given. Null without a journal, and
// when nothing is downloaded (the portal fetches the studies itself).
export async function startDlxRun(
  config: DesktopConfig,
  act: Activities,
  base: string,
  accessToken: string,
  studies: StudyItem[],
  // The local patient of each matched study, by study id; kept so that a resumed run sends as this one would.
  patients: Map<string, { reconciliation: Reconciliation; listName: string }> = new Map(),
): Promise<{ runId: number; trackers: StudyTracker[] } | null> {
  if (!act.saveLocally && !act.cStore) return null;
  const run = await start({
    kind: "dlx",
    mode: modeOf(config),
    destination: destinationOf(config, act),
    source: {
      base,
      accessToken,
      studies: studies.map((study) => ({
        id: studyId(study),
        label: studyLabel(study),
        ...(typeof study.studyInstanceUID === "string" ? { studyInstanceUID: study.studyInstanceUID } : {}),
        // As the list showed it, for the run's report.
        patientName: asText(study.patientsName),
        date: asText(study.date),
        modalities: asText(study.modalities),
        description: asText(study.description),
      })),
      ...reconciliationsToKeep(patients),
      report: { destination: reportDestination(config, act) },
    },
    studies: studies.map((study) => ({ key: studyId(study), label: studyLabel(study) })),
  });
  if (run === null) return null;
  return { runId: run.runId, trackers: run.studies.map((study) => new StudyTracker(run.runId, study.studyId)) };
}

// A media run: the ticked files grouped by their study. Null without a journal.
export async function startMediaRun(
  config: DesktopConfig,
  act: Activities,
  folder: string,
  files: DicomFileInfo[],
  studyOf: Map<string, string> | undefined,
  // The local patient of each matched file, by path; kept so that a resumed run sends as this one would.
  patients: Map<string, Reconciliation> = new Map(),
): Promise<{ runId: number; journal: Map<string, FileJournal>; instances: Map<string, InstanceOf> } | null> {
  const groups = new Map<string, string[]>();
  for (const file of files) {
    const label = studyOf?.get(file.path) ?? "";
    const paths = groups.get(label);
    if (paths) paths.push(file.path);
    else groups.set(label, [file.path]);
  }
  const run = await start({
    kind: "media",
    mode: modeOf(config),
    destination: destinationOf(config, act),
    source: {
      folder,
      report: { destination: reportDestination(config, act) },
      ...reconciliationsToKeep(new Map([...patients].map(([path, reconciliation]) => [path, { reconciliation }]))),
    },
    studies: [...groups].map(([label, paths]) => ({ key: label, label, files: paths })),
  });
  if (run === null) return null;
  const known = new Map<string, FileJournal>();
  // What the start read of each file just now, for the check at the PACS.
  const instances = new Map<string, InstanceOf>();
  for (const study of run.studies) {
    const track = new StudyTracker(run.runId, study.studyId);
    for (const file of study.files) {
      known.set(file.path, { track, file });
      const recorded = file.recorded;
      if (recorded?.studyInstanceUID && recorded.sopInstanceUID)
        instances.set(file.path, { study: recorded.studyInstanceUID, sop: recorded.sopInstanceUID });
    }
  }
  return { runId: run.runId, journal: known, instances };
}
