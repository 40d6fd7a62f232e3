// After a study's send, the PACS is asked what it holds of it (dicom_verify_study), in
// the background: the import goes on, and the answer arrives in the send log. Which
// instances are missing, and under which patient the PACS keeps the study, is decided
// in native code; here are the schedule of asks and the log's lines.
import { invoke } from "../../bridge";
import { failureText } from "../../failureText";
import { sendTarget } from "../../sendLog";
import { journal } from "../../journal/journalApi";
import { journalReady } from "../../journal/session";
import type { AppendLog, DesktopConfig, MissingAtPacs } from "../../types";
import { describeInBatches, type DescribedFile } from "../media/studies";
import { nodeRequest } from "../importModes";

export type VerifyMode = "on" | "off";

export function verifyAtPacsOf(config: Pick<DesktopConfig, "verifyAtPacs">): VerifyMode {
  return config.verifyAtPacs === "off" ? "off" : "on";
}

export const VERIFY_MODES: { key: VerifyMode; label: string; description: string }[] = [
  {
    key: "on",
    label: "Ein",
    description:
      "Nach dem Versand jeder Studie wird das PACS gefragt, ob es alle Bilder unter dem gesendeten Patienten hält. Das Ergebnis steht im Sendeprotokoll.",
  },
  { key: "off", label: "Aus", description: "Das PACS wird nach dem Versand nicht gefragt." },
];

// What dicom_verify_study answers.
export interface StudyCheckAnswer {
  confirmed: boolean;
  byInstance: boolean;
  sent: number;
  missing: string[];
  missingCount: number;
  heldUnder: string[];
  otherPatients: string[];
  uncheckable: string | null;
}

export function checkLine(answer: StudyCheckAnswer): string {
  if (answer.uncheckable !== null) return uncheckableLine(answer.uncheckable);
  if (answer.otherPatients.length > 0) return `Im PACS unter anderem Patienten: ${answer.otherPatients.join(", ")}`;
  if (answer.missingCount > 0) return `Im PACS fehlen ${answer.missingCount} von ${answer.sent} Bildern`;
  return `Im PACS bestätigt: ${answer.sent} von ${answer.sent} Bildern`;
}

export function uncheckableLine(reason: string): string {
  return `Im PACS nicht prüfbar: ${reason}`;
}

export function summaryLine(confirmed: number, checked: number): string {
  return `Im PACS bestätigt: ${confirmed} von ${checked} Studien`;
}

// An archive indexes a while after it took the images: a study not (yet) held in full
// is asked again after these waits, each twice the one before, until they reach the
// limit; only then are its instances called missing.
export const FIRST_CHECK_WAIT_MS = 3000;
export const CHECK_LIMIT_MS = 5 * 60 * 1000;

export function checkWaits(first: number, limit: number): number[] {
  const waits: number[] = [];
  let total = 0;
  for (let wait = Math.max(first, 1); total + wait <= limit; wait *= 2) {
    waits.push(wait);
    total += wait;
  }
  return waits;
}

// Page tests shorten the waits through this global, set before the page loads; the
// program itself never sets it, and it is no setting a user can reach.
const TEST_WAITS_KEY = "__dederuPacsCheckWaitsMs";

function configuredWaits(): number[] {
  const given = (globalThis as Record<string, unknown>)[TEST_WAITS_KEY];
  if (Array.isArray(given) && given.every((ms) => Number.isFinite(ms) && ms >= 0)) return given as number[];
  return checkWaits(FIRST_CHECK_WAIT_MS, CHECK_LIMIT_MS);
}

// The fields of describe_dicom_files a check needs.
interface SopOfFile {
  path: string;
  error?: string;
  studyInstanceUID?: string;
  sopInstanceUID?: string;
}

export interface InstanceOf {
  study: string;
  sop: string;
}

export interface SentStudy {
  studyInstanceUID: string;
  sopInstanceUIDs: string[];
  // The ID a matched study was sent under; none: the patient is not checked.
  patientId?: string;
  // The study as the log names it.
  label?: string;
  runId?: number | null;
  studyId?: number | null;
}

// Where checks wait for their answer across a close: the import journal, when it is open.
export interface CheckKeeper {
  begin: (study: SentStudy) => Promise<number | null>;
  end: (id: number) => Promise<void>;
}

const journalKeeper: CheckKeeper = {
  begin: async (study) => {
    if (!(await journalReady())) return null;
    try {
      return await journal.beginCheck(study.runId ?? null, study.studyId ?? null, study);
    } catch (error) {
      console.warn(`PACS-Prüfung nicht im Importprotokoll: ${failureText(error)}`);
      return null;
    }
  },
  end: async (id) => {
    try {
      await journal.endCheck(id);
    } catch (error) {
      console.warn(`PACS-Prüfung im Importprotokoll nicht abgeschlossen: ${failureText(error)}`);
    }
  },
};

export interface CheckOptions {
  waits?: number[];
  sleep?: (ms: number) => Promise<void>;
  ask?: (request: Record<string, unknown>) => Promise<StudyCheckAnswer>;
  keeper?: CheckKeeper;
}

// The checks of one run: each study sent is asked for in the background; a node that
// cannot be asked is said once, and not asked again in the run.
export class PacsChecks {
  private readonly pending: Promise<void>[] = [];
  private uncheckable = false;
  private confirmed = 0;
  private checked = 0;
  private readonly waits: number[];
  private readonly sleep: (ms: number) => Promise<void>;
  private readonly ask: (request: Record<string, unknown>) => Promise<StudyCheckAnswer>;
  private readonly keeper: CheckKeeper;

  constructor(
    private readonly config: DesktopConfig,
    private readonly onLog: AppendLog,
    options: CheckOptions = {},
  ) {
    this.waits = options.waits ?? configuredWaits();
    this.sleep = options.sleep ?? ((ms) => new Promise((resolve) => setTimeout(resolve, ms)));
    this.ask = options.ask ?? ((request) => invoke<StudyCheckAnswer>("dicom_verify_study", { request }));
    this.keeper = options.keeper ?? journalKeeper;
  }

  // Null when the setting is off: nothing is asked, the log reads as without it.
  static forRun(config: DesktopConfig, onLog: AppendLog, options?: CheckOptions): PacsChecks | null {
    return verifyAtPacsOf(config) === "on" ? new PacsChecks(config, onLog, options) : null;
  }

  // Each file's study and instance, read from its header while the file is still where
  // it was sent from; a file whose header cannot be read is left out of the check.
  // `known` holds what a run's start has just read of some of them: those are not read again.
  async read(paths: string[], known: Map<string, InstanceOf> = new Map()): Promise<Map<string, InstanceOf>> {
    const read = new Map<string, InstanceOf>();
    if (this.uncheckable || paths.length === 0) return read;
    const unread: string[] = [];
    for (const path of paths) {
      const instance = known.get(path);
      if (instance === undefined) unread.push(path);
      else read.set(path, instance);
    }
    if (unread.length === 0) return read;
    // The check never fails the import: what cannot be read is not checked.
    try {
      await describeInBatches(
        unread,
        (batch) => invoke<DescribedFile[]>("describe_dicom_files", { paths: batch }),
        (records) => {
          if (!Array.isArray(records)) return;
          for (const file of records as SopOfFile[]) {
            if (file.error !== undefined || !file.studyInstanceUID || !file.sopInstanceUID) continue;
            read.set(file.path, { study: file.studyInstanceUID, sop: file.sopInstanceUID });
          }
        },
      );
    } catch (error) {
      console.warn(`PACS-Prüfung: Dateien nicht gelesen: ${failureText(error)}`);
    }
    return read;
  }

  // The studies of the files the node took, each checked in the background.
  checkFiles(
    read: Map<string, InstanceOf>,
    stored: string[],
    extra: Omit<SentStudy, "studyInstanceUID" | "sopInstanceUIDs"> = {},
  ) {
    const byStudy = new Map<string, string[]>();
    for (const path of stored) {
      const instance = read.get(path);
      if (instance === undefined) continue;
      const sops = byStudy.get(instance.study) ?? [];
      sops.push(instance.sop);
      byStudy.set(instance.study, sops);
    }
    for (const [studyInstanceUID, sopInstanceUIDs] of byStudy) {
      this.check({ ...extra, studyInstanceUID, sopInstanceUIDs });
    }
  }

  // `keptAs`: the journal's record of a check taken up again after a close.
  check(study: SentStudy, keptAs?: number): void {
    if (this.uncheckable) {
      if (keptAs !== undefined) void this.keeper.end(keptAs);
      return;
    }
    this.pending.push(this.kept(study, keptAs));
  }

  private async kept(study: SentStudy, keptAs?: number): Promise<void> {
    const id = keptAs ?? (await this.keeper.begin(study));
    await this.run(study);
    if (id !== null) await this.keeper.end(id);
  }

  // Resolves once every check of the run has its answer, and logs how many studies the
  // PACS confirmed.
  async finish(): Promise<void> {
    await this.settled();
    if (this.checked > 0) this.log({}, summaryLine(this.confirmed, this.checked));
  }

  // Resolves once every check has its answer, without a line for the run.
  async settled(): Promise<void> {
    for (let index = 0; index < this.pending.length; index++) await this.pending[index];
  }

  private log(study: Partial<SentStudy>, line: string, missingAtPacs?: MissingAtPacs) {
    this.onLog({
      target: sendTarget(this.config),
      sent: 0,
      failed: 0,
      errors: [],
      pacsCheck: line,
      ...(study.label !== undefined ? { study: study.label } : {}),
      ...(study.runId !== undefined ? { runId: study.runId } : {}),
      ...(study.studyId !== undefined ? { studyId: study.studyId } : {}),
      ...(missingAtPacs ? { missingAtPacs } : {}),
    });
  }

  private async run(study: SentStudy): Promise<void> {
    const request = {
      ...nodeRequest(this.config),
      studyInstanceUID: study.studyInstanceUID,
      sopInstanceUIDs: study.sopInstanceUIDs,
      ...(study.patientId !== undefined ? { patientId: study.patientId } : {}),
    };
    let last: StudyCheckAnswer | null = null;
    let failure: string | null = null;
    for (let attempt = 0; ; attempt++) {
      if (this.uncheckable) return;
      try {
        last = await this.ask(request);
        failure = null;
      } catch (error) {
        failure = failureText(error);
      }
      if (last !== null && (last.confirmed || last.uncheckable !== null)) break;
      if (attempt >= this.waits.length) break;
      await this.sleep(this.waits[attempt]);
    }
    // A node that stopped answering after it had answered keeps its last answer.
    if (last === null || last.uncheckable !== null) {
      if (this.uncheckable) return;
      this.uncheckable = true;
      this.log(study, uncheckableLine(last?.uncheckable ?? failure ?? ""));
      return;
    }
    this.checked += 1;
    if (last.confirmed) this.confirmed += 1;
    this.log(study, checkLine(last), missingAtPacsOf(study, last));
  }
}

// What "Fehlende erneut senden" needs of a check that named the missing instances: only
// a study the journal records can be sent again, and only instances named by the PACS.
function missingAtPacsOf(study: SentStudy, answer: StudyCheckAnswer): MissingAtPacs | undefined {
  if (answer.otherPatients.length > 0 || answer.missing.length === 0) return undefined;
  if (typeof study.runId !== "number" || typeof study.studyId !== "number") return undefined;
  return {
    runId: study.runId,
    studyId: study.studyId,
    studyInstanceUID: study.studyInstanceUID,
    missing: answer.missing,
    sent: study.sopInstanceUIDs,
    ...(study.patientId !== undefined ? { patientId: study.patientId } : {}),
  };
}

// A study as a kept check names it, or null for a record this page cannot take up.
function keptStudy(request: unknown): SentStudy | null {
  if (typeof request !== "object" || request === null) return null;
  const study = request as Partial<SentStudy>;
  if (typeof study.studyInstanceUID !== "string" || !Array.isArray(study.sopInstanceUIDs)) return null;
  if (!study.sopInstanceUIDs.every((uid) => typeof uid === "string")) return null;
  return study as SentStudy;
}

// The checks a close cut off, asked again at start (with the setting off, dropped).
export async function resumePacsChecks(config: DesktopConfig, onLog: AppendLog, options?: CheckOptions) {
  if (!(await journalReady())) return;
  let pending;
  try {
    pending = await journal.pendingChecks();
  } catch (error) {
    console.warn(`Offene PACS-Prüfungen nicht gelesen: ${failureText(error)}`);
    return;
  }
  if (!Array.isArray(pending)) return;
  const checks = PacsChecks.forRun(config, onLog, options);
  for (const kept of pending) {
    const study = keptStudy(kept.request);
    if (checks === null || study === null) await (options?.keeper ?? journalKeeper).end(kept.checkId);
    else checks.check(study, kept.checkId);
  }
  await checks?.finish();
}
