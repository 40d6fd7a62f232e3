// The one place that knows how the page reaches the native side.
//
// In the program's window the page talks to WebKit's script message handler
// "dederu", whose postMessage returns a promise settled by the program. In page
// tests the page is served by the test harness, which answers the same requests
// over HTTP at /__bridge. Either way a call resolves with the JSON result or
// rejects with the bare error text, never with an Error object.
import { failureText } from "./failureText";

type HostRequest =
  | { kind: "invoke"; command: string; args: Record<string, unknown> }
  | { kind: "pickFolder"; title: string }
  | { kind: "pickFile"; title: string }
  | { kind: "readFile"; path: string }
  | { kind: "openLink"; url: string }
  | { kind: "cancelJob"; jobId: string }
  | { kind: "importState"; running: boolean }
  | { kind: "printPage" }
  | { kind: "savePdf"; name: string };

interface ScriptMessageHandler {
  postMessage(message: string): Promise<unknown>;
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: Record<string, ScriptMessageHandler | undefined> };
  }
}

const HANDLER_NAME = "dederu";
const HARNESS_PATH = "/__bridge";

// Links the desktop may open; anything else is refused before it leaves the page.
export const OPEN_LINK_PATTERN = /^((mailto:\w+)|(tel:\w+)|(https?:\/\/\w+)).+/;

function windowHandler(): ScriptMessageHandler | undefined {
  return typeof window === "undefined" ? undefined : window.webkit?.messageHandlers?.[HANDLER_NAME];
}

// What is wrong with a value that has no JSON form, and the steps to it from the top,
// innermost first; null when it has one.
interface Problem {
  steps: string[];
  what: string;
}

// The steps are written out only for the value found wrong: the argument of a batch of
// thousands of files is walked without a text per element.
function problemIn(value: unknown, seen: Set<object>): Problem | null {
  switch (typeof value) {
    case "string":
    case "boolean":
    case "undefined":
      return null;
    case "number":
      return Number.isFinite(value) ? null : { steps: [], what: "is not a finite number" };
    case "object": {
      if (value === null) return null;
      if (seen.has(value)) return { steps: [], what: "refers to itself" };
      seen.add(value);
      if (Array.isArray(value)) {
        for (let index = 0; index < value.length; index++) {
          const problem = problemIn(value[index], seen);
          if (problem) {
            problem.steps.push(`[${index}]`);
            return problem;
          }
        }
      } else {
        const record = value as Record<string, unknown>;
        for (const key of Object.keys(record)) {
          const problem = problemIn(record[key], seen);
          if (problem) {
            problem.steps.push(`.${key}`);
            return problem;
          }
        }
      }
      seen.delete(value);
      return null;
    }
    default:
      return { steps: [], what: `is a ${typeof value}, which has no JSON form` };
  }
}

// Finds the first value that has no JSON form, so a bad argument is refused with a
// clear text instead of being dropped silently or never answered.
function nonJsonValue(value: unknown, where: string): string | null {
  const problem = problemIn(value, new Set());
  return problem ? `${where}${problem.steps.reverse().join("")} ${problem.what}` : null;
}

async function send(request: HostRequest): Promise<unknown> {
  const message = JSON.stringify(request);
  const handler = windowHandler();
  if (handler) {
    let answer: unknown;
    try {
      answer = await handler.postMessage(message);
    } catch (error) {
      throw failureText(error);
    }
    return typeof answer === "string" ? JSON.parse(answer) : null;
  }
  let response: Response;
  try {
    response = await fetch(HARNESS_PATH, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: message,
    });
  } catch (error) {
    throw failureText(error);
  }
  let answer: { ok: boolean; value?: unknown; error?: string };
  try {
    answer = await response.json();
  } catch (error) {
    throw failureText(error);
  }
  if (!answer.ok) throw answer.error ?? "";
  return answer.value ?? null;
}

// Calls one native command. Resolves with its JSON result; rejects with the
// command's error text as a bare string.
export async function invoke<T = unknown>(command: string, args: Record<string, unknown> = {}): Promise<T> {
  if (args === null || typeof args !== "object" || Array.isArray(args)) {
    throw `invalid args for command \`${command}\`: the arguments must be an object`;
  }
  const problem = nonJsonValue(args, "args");
  if (problem) throw `invalid args for command \`${command}\`: ${problem}`;
  return (await send({ kind: "invoke", command, args })) as T;
}

// Opens the desktop's folder chooser; resolves with the chosen folder, or null
// when the user cancels.
export async function pickFolder(title: string): Promise<string | null> {
  return (await send({ kind: "pickFolder", title: String(title) })) as string | null;
}

// Opens the desktop's file chooser for one existing file; resolves with its path, or
// null when the user cancels.
export async function pickFile(title: string): Promise<string | null> {
  return (await send({ kind: "pickFile", title: String(title) })) as string | null;
}

// Asks the host for a one-time address from which the file's bytes can be fetched.
// Used by the file-reading chunk only.
export async function fileAddress(path: string): Promise<string> {
  const answer = (await send({ kind: "readFile", path: String(path) })) as { url: string };
  return answer.url;
}

// The whole content of a file, by path. The reading code is a chunk of its own,
// loaded on first use.
export async function readFileBytes(path: string): Promise<Uint8Array> {
  const reader = await import("./host/fileReader");
  return reader.readFileBytes(path);
}

// The whole content of a file as a Blob, ready for a multipart upload.
export async function readFileBlob(path: string): Promise<Blob> {
  const reader = await import("./host/fileReader");
  return reader.readFileBlob(path);
}

// Hands a mail, phone or web link to the desktop's default handler.
export async function openLink(url: string): Promise<void> {
  if (!OPEN_LINK_PATTERN.test(url)) throw `Link not allowed: ${url}`;
  await send({ kind: "openLink", url });
}

// Long commands report progress when the call names a job: the argument key
// "jobId" (ignored by the commands themselves). The program dispatches each report
// as the DOM event "dederu-progress"; in page tests the harness streams them at
// /__events and they are dispatched here the same way.
export interface ProgressReport {
  jobId: string;
  phase: "download" | "extract" | "send" | "scan";
  done: number;
  // Unknown (null) while the server has not said how much it sends.
  total: number | null;
  // The item in hand (the file being sent), or "".
  name: string;
}

const PROGRESS_EVENT = "dederu-progress";
// Asks the page to stop its import, because the user closes the window.
const CANCEL_ALL_EVENT = "dederu-cancel-all";
const EVENTS_PATH = "/__events";

let eventStream: EventSource | null = null;

function listenToHarness() {
  if (eventStream || windowHandler() || typeof EventSource === "undefined") return;
  eventStream = new EventSource(EVENTS_PATH);
  eventStream.addEventListener("progress", (message) => {
    const detail = JSON.parse((message as MessageEvent<string>).data) as unknown;
    window.dispatchEvent(new CustomEvent(PROGRESS_EVENT, { detail }));
  });
}

// Calls `listener` with every progress report; returns the function that stops it.
export function onProgress(listener: (report: ProgressReport) => void): () => void {
  if (typeof window === "undefined") return () => {};
  listenToHarness();
  const handle = (event: Event) => listener((event as CustomEvent<ProgressReport>).detail);
  window.addEventListener(PROGRESS_EVENT, handle);
  return () => window.removeEventListener(PROGRESS_EVENT, handle);
}

// Calls `listener` when the program asks the running import to stop.
export function onCancelAll(listener: () => void): () => void {
  if (typeof window === "undefined") return () => {};
  window.addEventListener(CANCEL_ALL_EVENT, listener);
  return () => window.removeEventListener(CANCEL_ALL_EVENT, listener);
}

let jobCount = 0;

// A job name not used before in this page.
export function newJobId(prefix: string): string {
  jobCount += 1;
  return `${prefix}-${jobCount}`;
}

// Stops the call that carries `jobId`; answered at once, never behind the job.
export async function cancelJob(jobId: string): Promise<void> {
  await send({ kind: "cancelJob", jobId });
}

// How many imports run now. A DLX import and a media import may overlap: the program
// hears of the first one's start and the last one's end, so the end of one never
// tells it that nothing runs while the other still does.
let importsRunning = 0;
const importListeners = new Set<(running: number) => void>();

export function importsRunningNow(): number {
  return importsRunning;
}

// Called with the number of imports running whenever it changes.
export function onImportsRunning(listener: (running: number) => void): () => void {
  importListeners.add(listener);
  return () => importListeners.delete(listener);
}

// Tells the program whether an import runs, so that closing the window asks first.
// Each call with true is matched by one with false when that import ends.
export async function setImportRunning(running: boolean): Promise<void> {
  importsRunning = Math.max(0, importsRunning + (running ? 1 : -1));
  for (const listener of importListeners) listener(importsRunning);
  if (running ? importsRunning !== 1 : importsRunning !== 0) return;
  await send({ kind: "importState", running });
}

// The system's print dialog for what the page shows.
export async function printPage(): Promise<void> {
  await send({ kind: "printPage" });
}

// Writes what the page shows as a PDF where the user chooses (`name` offered); resolves
// with the path written, or null when the user cancels.
export async function savePdf(name: string): Promise<string | null> {
  return (await send({ kind: "savePdf", name: String(name) })) as string | null;
}
