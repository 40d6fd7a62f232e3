// The rules of the DLX exchange that need no server: reading the link, labels,
// dates, answers and the names of files and folders made from server data.
import { formatDicomDate } from "../../format";
import { withoutOneTrailingSlash } from "../../urls";

export interface QuestionText {
  language?: unknown;
  text?: unknown;
}

export interface DlxQuestion {
  questionId?: unknown;
  question?: unknown;
  answerFormat?: unknown;
  questionType?: unknown;
}

export interface StudyItem {
  id?: unknown;
  studyInstanceUID?: unknown;
  patientsName?: unknown;
  date?: unknown;
  modalities?: unknown;
  description?: unknown;
  fileCount?: unknown;
  mimeType?: unknown;
}

// Server values as display text. Anything that is not plain text or a number is
// shown as its items (a list) or not at all; nothing is ever read as markup.
export function asText(value: unknown): string {
  if (typeof value === "string") return value;
  if (typeof value === "number" || typeof value === "boolean") return String(value);
  if (Array.isArray(value))
    return value
      .map(asText)
      .filter((item) => item !== "")
      .join(", ");
  return "";
}

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

// Reads a body as JSON; a body that is not JSON gives undefined.
export function parseJson(body: string): unknown {
  try {
    return JSON.parse(body);
  } catch {
    return undefined;
  }
}

const TOKEN_URL = /^(https?:\/\/[\s\S]*\/dlx\/v\d)\/token\/([\s\S]+)$/i;

export interface TokenUrl {
  base: string;
  token: string;
}

// A DLX token address ("…/dlx/v1/token/ABCDE") split into the API base and the
// link token; null for any other address.
export function matchTokenUrl(url: string): TokenUrl | null {
  const match = TOKEN_URL.exec(withoutOneTrailingSlash(url));
  return match ? { base: match[1], token: match[2] } : null;
}

export interface ResolvedLink {
  base: string;
  token: string;
  questions: DlxQuestion[];
}

function questionsOf(answer: unknown): DlxQuestion[] {
  if (!isObject(answer) || !Array.isArray(answer.tfaQuestion)) return [];
  return answer.tfaQuestion.filter(isObject) as DlxQuestion[];
}

// Where the link leads: the token address the server redirected to, else the API
// base the server names in its answer. Null when the link names neither.
export function resolveLink(link: string, finalUrl: string, linkAnswer: unknown): ResolvedLink | null {
  const landed = finalUrl === "" ? link : finalUrl;
  const tokenUrl = matchTokenUrl(landed);
  if (tokenUrl) return { ...tokenUrl, questions: questionsOf(linkAnswer) };

  const apiInfo = isObject(linkAnswer) ? linkAnswer.apiInfo : undefined;
  const first = Array.isArray(apiInfo) && apiInfo.length > 0 ? apiInfo[0] : undefined;
  const basePath = isObject(first) && typeof first.apiBasePath === "string" ? first.apiBasePath : "";
  if (basePath === "") return null;
  let base = withoutOneTrailingSlash(basePath);
  // A link opened over https must not have its token and answers sent in the clear.
  if (link.startsWith("https://") && base.startsWith("http://")) base = `https://${base.slice("http://".length)}`;
  const trimmedLink = withoutOneTrailingSlash(link);
  const token = trimmedLink.slice(trimmedLink.lastIndexOf("/") + 1);
  return { base, token, questions: questionsOf(linkAnswer) };
}

function stripOneQuotePair(value: string): string {
  let token = value;
  if (token.startsWith('"')) token = token.slice(1);
  if (token.endsWith('"')) token = token.slice(0, -1);
  return token;
}

// The access token from a token answer given without questions: the body as it
// is, unwrapped from JSON string quotes.
export function tokenFromAnswer(body: string): string {
  return stripOneQuotePair(body);
}

// The access token from a token answer after the questions: blanks and line
// breaks around it are dropped as well.
export function tokenFromVerifiedAnswer(body: string): string {
  return stripOneQuotePair(body.trim());
}

// The question in the page's language, else in the first language offered, else its id.
export function questionLabel(question: DlxQuestion, pageLanguage: string): string {
  const texts = Array.isArray(question.question) ? (question.question.filter(isObject) as QuestionText[]) : [];
  const preferred = texts.find((entry) => entry.language === pageLanguage);
  if (preferred) return asText(preferred.text);
  if (texts.length > 0) return asText(texts[0].text);
  return asText(question.questionId);
}

// The page's language as its root element declares it.
export function pageLanguage(): string {
  const lang = typeof document === "undefined" ? "" : document.documentElement.lang;
  return lang || "de";
}

export type AnswerInput = "date" | "password" | "text";

export function answerInput(question: DlxQuestion): AnswerInput {
  if (question.answerFormat === "DATE") return "date";
  if (question.questionType === "PASSWORD") return "password";
  return "text";
}

// What is sent for an answer: a date picked as YYYY-MM-DD goes as YYYYMMDD; free
// text goes exactly as typed.
export function answerToSend(question: DlxQuestion, typed: string): string {
  if (question.answerFormat !== "DATE") return typed;
  const trimmed = typed.trim();
  const date = /^(\d{4})-(\d{2})-(\d{2})$/.exec(trimmed);
  return date ? `${date[1]}${date[2]}${date[3]}` : trimmed;
}

// The token request body: one answer per question, in the order of the questions.
export function tfaBody(questions: DlxQuestion[], answers: string[]): string {
  return JSON.stringify({
    tfaAnswer: questions.map((question, index) => ({
      questionId: question.questionId,
      answer: answerToSend(question, answers[index] ?? ""),
    })),
  });
}

// Only containers of DICOM data can be imported; an item without a media type is
// taken to be one.
export function isImportable(study: StudyItem): boolean {
  const mimeType = asText(study.mimeType).toLowerCase();
  return mimeType === "" || ["zip", "dicom", "octet-stream"].some((part) => mimeType.includes(part));
}

// YYYYMMDD as DD.MM.YYYY; anything else as it came.
export function displayDate(value: unknown): string {
  return formatDicomDate(asText(value));
}

// A DICOM person name ("Muster^Max") as people write it ("Muster, Max").
export function patientName(study: StudyItem): string {
  return asText(study.patientsName).split("^").join(", ");
}

export function studyId(study: StudyItem): string {
  return asText(study.id);
}

// One line that names a study in summaries and in the portal's import job.
export function studyLabel(study: StudyItem): string {
  const description = asText(study.description) || asText(study.studyInstanceUID) || asText(study.id);
  return [patientName(study), displayDate(study.date), asText(study.modalities), description]
    .filter((part) => part !== "")
    .join(" · ");
}

// The muted line under a study's name in the list.
export function studyDetails(study: StudyItem): string {
  const description = asText(study.description) || asText(study.studyInstanceUID);
  let line = [displayDate(study.date), asText(study.modalities), description].join(" · ");
  const fileCount = asText(study.fileCount);
  if (fileCount !== "" && fileCount !== "0") line += ` · ${fileCount} Serie(n)`;
  return line;
}

// Longest name kept as it came, in UTF-8 bytes: room for "dlx-" and ".zip" within
// the 255 bytes a file name may have, with some to spare.
const MAX_NAME_BYTES = 200;

// 32-bit FNV-1a over the UTF-16 code units, as eight hex digits.
function shortHash(value: string): string {
  let hash = 0x811c9dc5;
  for (let i = 0; i < value.length; i++) {
    hash ^= value.charCodeAt(i);
    hash = Math.imul(hash, 0x01000193) >>> 0;
  }
  return hash.toString(16).padStart(8, "0");
}

// A name that could leave its folder, name the folder itself, or cannot be a file
// name at all (empty, control characters, too long).
function needsCleaning(value: string): boolean {
  return (
    value === "" ||
    value.includes("/") ||
    value.includes("..") ||
    value === "." ||
    // eslint-disable-next-line no-control-regex -- control characters are what this looks for
    /[\u0000-\u001f\u007f]/.test(value) ||
    new TextEncoder().encode(value).length > MAX_NAME_BYTES
  );
}

// A value from the server as one file or folder name. Values are used as they come
// (UIDs, ids, names with blanks or umlauts); only a value that could leave its
// folder or cannot be a file name has its unsafe characters replaced and a hash of
// the original appended, so it can neither escape nor collide with another study.
export function safeName(value: string): string {
  if (!needsCleaning(value)) return value;
  const cleaned = value
    .replace(/[^A-Za-z0-9._-]/g, "_")
    .replace(/\.{2,}/g, "_")
    .replace(/^\.+/, "_")
    .slice(0, 120);
  return `${cleaned}-${shortHash(value)}`;
}

// The folder below which the program keeps its private work folder "dlx-tmp", for the
// containers it sends and the files unpacked from them.
export function workRoot(config: { tmpDir?: string | null; downloadDir?: string | null }): string {
  return config.tmpDir || config.downloadDir || ".";
}

export function extractionFolder(work: string, study: StudyItem): string {
  return `${work}/${safeName(studyId(study))}`;
}

export function containerFileName(study: StudyItem): string {
  return `dlx-${safeName(asText(study.studyInstanceUID) || studyId(study))}.zip`;
}

// The folder below the work folder that one study of one journalled run downloads its
// container into, so that the container keeps its name and no other run's download can
// pass for it. Its ".." keeps it apart from every extraction folder, whose names never
// hold one.
export function runFolder(work: string, runId: number, studyId: number): string {
  return `${work}/run-${runId}..study-${studyId}`;
}

const RUN_FOLDER = /^(.*\/dlx-tmp\/run-\d+\.\.study-\d+)\/[^/]+$/;

// The run folder a container lies in, or null for a container anywhere else.
export function runFolderOf(container: string): string | null {
  return RUN_FOLDER.exec(container)?.[1] ?? null;
}
