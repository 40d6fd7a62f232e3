import { cleanup, fireEvent, render, screen, waitFor } from "@testing-library/preact";
import type { DesktopConfig } from "../types";

const invoke = vi.fn();
vi.mock("../bridge", () => ({
  invoke: (...args: unknown[]) => invoke(...args),
  newJobId: (prefix: string) => `${prefix}-1`,
  cancelJob: async () => {},
  onCancelAll: () => () => {},
  onProgress: () => () => {},
  setImportRunning: async () => {},
  importsRunningNow: () => 0,
  onImportsRunning: () => () => {},
}));
const { DlxImportView } = await import("./DlxImportView");

afterEach(() => {
  cleanup();
  invoke.mockReset();
});

const BASE = "https://dlx.example/dlx/v1";
const LINK = "https://short.example/x";

interface FetchRequest {
  url: string;
  method?: string;
  headers: Record<string, string>;
  body?: string;
}
type Reply = { status: number; body: string; finalUrl?: string } | string;

// Answers dlx_fetch by URL (a text reply is a native failure) and other commands by name.
function server(replies: Record<string, Reply | Reply[]>, commands: Record<string, () => unknown> = {}) {
  const requests: FetchRequest[] = [];
  invoke.mockImplementation(async (command: string, args: { request: FetchRequest }) => {
    if (command !== "dlx_fetch") {
      if (commands[command]) return commands[command]();
      throw `command ${command} not found`;
    }
    requests.push(args.request);
    const entry = replies[args.request.url];
    const reply = Array.isArray(entry) ? (entry.length > 1 ? entry.shift()! : entry[0]) : entry;
    if (reply === undefined) throw `no reply for ${args.request.url}`;
    if (typeof reply === "string") throw reply;
    return { contentType: "application/json", finalUrl: args.request.url, ...reply };
  });
  return requests;
}

function connect(link = LINK) {
  const field = document.querySelector<HTMLInputElement>("input[type=url]")!;
  fireEvent.input(field, { target: { value: link } });
  fireEvent.submit(field.form!);
}

const study = { id: "s1", studyInstanceUID: "1.2", patientsName: "A^B", modalities: "CT", description: "Kopf" };

describe("DLX import wizard", () => {
  it("goes straight to the list without questions, with the token taken as it came", async () => {
    const requests = server({
      [LINK]: { status: 200, body: "", finalUrl: `${BASE}/token/T1/` },
      [`${BASE}/tokentfa/T1`]: { status: 200, body: '"tok en"' },
      [`${BASE}/list`]: { status: 200, body: JSON.stringify({ dataItem: [study] }) },
    });
    render(<DlxImportView config={{}} onLog={() => {}} />);
    expect(document.querySelector<HTMLInputElement>("input[type=url]")!.placeholder).toBe(
      "https://dlx.klinik-beispiel.de/dlx/v1/token/ABCDE",
    );
    connect(`  ${LINK} `);
    await screen.findByText("Studien auswählen");
    expect(requests).toEqual([
      { url: LINK, headers: { "X-DICOM-LINK-EXCHANGE": "1" } },
      {
        url: `${BASE}/tokentfa/T1`,
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: '{"tfaAnswer":[]}',
      },
      { url: `${BASE}/list`, headers: { Authorization: "Bearer tok en" } },
    ]);
    expect(screen.queryByText("1 Studie(n) verfügbar")).not.toBeNull();
    expect(screen.queryByRole("button", { name: "⬇ 1 Studie(n) importieren" })).not.toBeNull();
  });

  it.each([
    [
      "a native failure",
      "error sending request for url (https://short.example/x): operation timed out",
      "Server nicht erreichbar: error sending request for url (https://short.example/x): operation timed out",
    ],
    ["an error status", { status: 404, body: "weg" }, "Server nicht erreichbar: DLX error 404"],
    [
      "no endpoint",
      { status: 200, body: "<html></html>" },
      "Kein DLX-Endpunkt gefunden. Der Server hat nicht auf einen DLX-Token-Endpunkt weitergeleitet.",
    ],
  ])("stays at the link after %s", async (_what, reply, text) => {
    server({ [LINK]: reply as Reply });
    render(<DlxImportView config={{}} onLog={() => {}} />);
    connect();
    await screen.findByText(text);
    expect(screen.getByRole("heading", { level: 2 }).textContent).toBe("DLX-Link eingeben");
    expect((screen.getByRole("button", { name: /Verbinden$/ }) as HTMLButtonElement).disabled).toBe(false);
  });

  it("reports a list that fails after the questions and stays at the questions", async () => {
    const questions = [{ questionId: "q", question: [{ language: "de", text: "PIN" }], questionType: "PASSWORD" }];
    server({
      [LINK]: {
        status: 200,
        body: JSON.stringify({ apiInfo: [{ apiBasePath: "http://dlx.example/dlx/v1" }], tfaQuestion: questions }),
      },
      [`${BASE}/tokentfa/x`]: { status: 200, body: "tok\n" },
      [`${BASE}/list`]: { status: 200, body: "<html>" },
    });
    render(<DlxImportView config={{}} onLog={() => {}} />);
    connect();
    await screen.findByText("Sicherheitsfragen");
    const answer = document.querySelector<HTMLInputElement>(".field input")!;
    expect(answer.type).toBe("password");
    fireEvent.input(answer, { target: { value: "42" } });
    fireEvent.submit(answer.form!);
    await screen.findByText(
      /^Anmeldung erfolgreich, aber die Liste der verfügbaren Daten konnte nicht abgerufen werden: /,
    );
    expect(screen.getByRole("heading", { level: 2 }).textContent).toBe("Sicherheitsfragen");
    expect(answer.value).toBe("42");
  });

  it("refuses an import that would do nothing and shows progress of one that runs", async () => {
    let finishDownload!: (path: string) => void;
    server(
      {
        [LINK]: { status: 200, body: "", finalUrl: `${BASE}/token/T1` },
        [`${BASE}/tokentfa/T1`]: { status: 200, body: "tok" },
        [`${BASE}/list`]: { status: 200, body: JSON.stringify({ dataItem: [study, { ...study, id: "s2" }] }) },
      },
      { dlx_download_to_file: () => new Promise((resolve) => (finishDownload = resolve)) },
    );
    const refusing: DesktopConfig = { importMode: "local" };
    const { rerender } = render(<DlxImportView config={refusing} onLog={() => {}} />);
    connect();
    await screen.findByText("Studien auswählen");
    expect(screen.queryByText("Modus: Lokal speichern")).not.toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "⬇ 2 Studie(n) importieren" }));
    await screen.findByText("Kein Downloadverzeichnis konfiguriert — bitte unter Einstellungen → Allgemein festlegen.");
    expect(screen.getByRole("heading", { level: 2 }).textContent).toBe("Studien auswählen");

    rerender(<DlxImportView config={{ importMode: "local", downloadDir: "/dl" }} onLog={() => {}} />);
    fireEvent.click(screen.getByRole("button", { name: "⬇ 2 Studie(n) importieren" }));
    await screen.findByText("Importiere … 0/2");
    expect(document.querySelector(".alert-error")).toBeNull();
    finishDownload("/dl/dlx-1.2.zip");
    await screen.findByText("Importiere … 1/2");
    finishDownload("/dl/dlx-1.2.zip");
    await screen.findByText("✔ 2 von 2 Studie(n) heruntergeladen bzw. gesendet.");

    fireEvent.click(screen.getByRole("button", { name: "Weiteren Import starten" }));
    await waitFor(() => expect(screen.getByRole("heading", { level: 2 }).textContent).toBe("DLX-Link eingeben"));
    expect(document.querySelector<HTMLInputElement>("input[type=url]")!.value).toBe("");
  });

  it("drops the answer of a request made before going back", async () => {
    const questions = [{ questionId: "q", question: [{ language: "de", text: "PIN" }] }];
    let answerToken!: (reply: unknown) => void;
    invoke.mockImplementation(async (_command: string, args: { request: FetchRequest }) => {
      if (args.request.url === LINK) {
        const body = JSON.stringify({ tfaQuestion: questions });
        return { status: 200, body, contentType: "", finalUrl: `${BASE}/token/T` };
      }
      if (args.request.url.endsWith("/tokentfa/T")) return new Promise((resolve) => (answerToken = resolve));
      return { status: 200, body: JSON.stringify({ dataItem: [study] }), contentType: "", finalUrl: "" };
    });
    render(<DlxImportView config={{}} onLog={() => {}} />);
    connect();
    await screen.findByText("Sicherheitsfragen");
    const answer = document.querySelector<HTMLInputElement>(".field input")!;
    fireEvent.input(answer, { target: { value: "1" } });
    fireEvent.submit(answer.form!);
    await waitFor(() => expect(answerToken).toBeDefined());
    fireEvent.click(screen.getByRole("button", { name: "Zurück" }));
    await screen.findByText("DLX-Link eingeben");
    answerToken({ status: 200, body: "tok", contentType: "", finalUrl: "" });
    const connectButton = screen.getByRole("button", { name: /Verbinden$/ }) as HTMLButtonElement;
    await waitFor(() => expect(connectButton.disabled).toBe(false));
    expect(screen.queryByText("Studien auswählen")).toBeNull();
    expect(invoke.mock.calls.some(([, args]) => args.request.url.endsWith("/list"))).toBe(false);
  });
});
