// The DLX exchange as the wizard performs it. Every request goes through the
// native fetch proxy, so DLX servers see the program, not the web view.
import { invoke } from "../../bridge";
import {
  parseJson,
  resolveLink,
  tfaBody,
  tokenFromAnswer,
  tokenFromVerifiedAnswer,
  type DlxQuestion,
  type ResolvedLink,
  type StudyItem,
} from "./dlxRules";

interface FetchResponse {
  status: number;
  body: string;
  contentType: string;
  finalUrl: string;
}

// A DLX answer with an error status; the status decides what the user is told.
export class DlxError extends Error {
  constructor(readonly status: number) {
    super(`DLX error ${status}`);
    this.name = "DlxError";
  }
}

async function dlxFetch(
  url: string,
  headers: Record<string, string>,
  method?: string,
  body?: string,
): Promise<FetchResponse> {
  const request: Record<string, unknown> = { url, headers };
  if (method) request.method = method;
  if (body !== undefined) request.body = body;
  const response = await invoke<FetchResponse>("dlx_fetch", { request });
  if (response.status >= 400) throw new DlxError(response.status);
  return response;
}

// Asks the link where it leads. Null when it leads to no DLX endpoint.
export async function openLink(link: string): Promise<ResolvedLink | null> {
  const response = await dlxFetch(link, { "X-DICOM-LINK-EXCHANGE": "1" });
  return resolveLink(link, response.finalUrl ?? "", parseJson(response.body));
}

async function requestToken(base: string, linkToken: string, questions: DlxQuestion[], answers: string[]) {
  const response = await dlxFetch(
    `${base}/tokentfa/${linkToken}`,
    { "Content-Type": "application/json" },
    "POST",
    tfaBody(questions, answers),
  );
  return response.body;
}

// The access token of a link that asks no questions.
export async function tokenWithoutQuestions(base: string, linkToken: string): Promise<string> {
  return tokenFromAnswer(await requestToken(base, linkToken, [], []));
}

// The access token for the answered questions.
export async function tokenForAnswers(
  base: string,
  linkToken: string,
  questions: DlxQuestion[],
  answers: string[],
): Promise<string> {
  return tokenFromVerifiedAnswer(await requestToken(base, linkToken, questions, answers));
}

// The studies behind the link, in the server's order.
export async function listStudies(base: string, accessToken: string): Promise<StudyItem[]> {
  const response = await dlxFetch(`${base}/list`, { Authorization: `Bearer ${accessToken}` });
  const list = JSON.parse(response.body) as unknown;
  const items =
    typeof list === "object" && list !== null && "dataItem" in list ? (list as { dataItem: unknown }).dataItem : [];
  if (items === undefined || items === null) return [];
  if (!Array.isArray(items)) throw new Error("Die Studienliste hat ein unbekanntes Format.");
  return items.filter((item) => typeof item === "object" && item !== null) as StudyItem[];
}

export function statusOf(error: unknown): number | undefined {
  return error instanceof DlxError ? error.status : undefined;
}
