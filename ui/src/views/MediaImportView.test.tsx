import { cleanup, fireEvent, render, screen, waitFor } from "@testing-library/preact";
import type { DesktopConfig, SendLogInput } from "../types";

const invoke = vi.fn();
const pickFolder = vi.fn();
const readFileBlob = vi.fn();
vi.mock("../bridge", () => ({
  invoke: (...args: unknown[]) => invoke(...args),
  pickFolder: (...args: unknown[]) => pickFolder(...args),
  readFileBlob: (...args: unknown[]) => readFileBlob(...args),
  newJobId: (prefix: string) => `${prefix}-1`,
  cancelJob: async () => {},
  onCancelAll: () => () => {},
  onProgress: () => () => {},
  setImportRunning: async () => {},
  importsRunningNow: () => 0,
  onImportsRunning: () => () => {},
}));
const { MediaImportView } = await import("./MediaImportView");

const fetchMock = vi.fn();
beforeEach(() => vi.stubGlobal("fetch", fetchMock));
afterEach(() => {
  cleanup();
  vi.unstubAllGlobals();
  for (const mock of [invoke, pickFolder, readFileBlob, fetchMock]) mock.mockReset();
});

const FILES = [
  { path: "/cd/DICOM/IM1", name: "IM1", size: 1023 },
  { path: "/cd/DICOM/IM2", name: "IM2", size: 1048576 },
];

type Handler = (args: Record<string, unknown>) => unknown;
// Every step the view takes, in order: commands, file reads and uploads.
function record(handlers: Record<string, Handler>) {
  const steps: string[] = [];
  invoke.mockImplementation(async (command: string, args: Record<string, unknown>) => {
    // The study card reads the headers beside the import; the steps are the import's.
    if (command !== "describe_dicom_files") steps.push(`${command} ${JSON.stringify(args)}`);
    const handler = handlers[command];
    if (!handler) throw `command ${command} not found`;
    return handler(args);
  });
  readFileBlob.mockImplementation(async (path: string) => {
    steps.push(`read ${path}`);
    return new Blob(["DICM"]);
  });
  fetchMock.mockImplementation(async (url: string, init: RequestInit) => {
    const file = (init.body as FormData).get("file") as File;
    steps.push(`upload ${url} ${file.name} ${file.type}`);
    return new Response(null, { status: 500 });
  });
  return steps;
}

async function scanAndImport(config: DesktopConfig, log: SendLogInput[] = []) {
  const view = render(<MediaImportView config={config} onLog={(entry) => log.push(entry)} />);
  fireEvent.input(screen.getByPlaceholderText("Pfad zu CD, USB oder Ordner …"), { target: { value: "/cd" } });
  fireEvent.click(screen.getByRole("button", { name: /Scannen$/ }));
  await screen.findByText("2 DICOM-Datei(en) gefunden");
  fireEvent.click(screen.getByRole("button", { name: "⬆ 2 Datei(en) importieren" }));
  await screen.findByText("Ergebnis");
  return view;
}

const node: DesktopConfig = { dicomAet: "PACS", dicomHost: "10.0.0.9", errorDir: "/err", historyDir: "/hist" };

describe("media import view", () => {
  it("lists what the scan found, all ticked, with their sizes", async () => {
    record({ scan_media_for_dicom: () => FILES });
    const { container } = render(<MediaImportView config={{}} onLog={() => {}} />);
    fireEvent.input(screen.getByPlaceholderText("Pfad zu CD, USB oder Ordner …"), { target: { value: "/cd" } });
    fireEvent.click(screen.getByRole("button", { name: /Scannen$/ }));
    await screen.findByText("2 DICOM-Datei(en) gefunden");
    const rows = [...container.querySelectorAll(".file-item")].map((row) => row.textContent);
    expect(rows).toEqual(["IM11023 B", "IM21.0 MB"]);
    expect(screen.queryByText("Modus: Ins Portal laden")).not.toBeNull();
    const boxes = container.querySelectorAll<HTMLInputElement>(".file-item input");
    fireEvent.click(boxes[0]);
    fireEvent.click(boxes[1]);
    const importButton = screen.getByRole("button", { name: "⬆ 0 Datei(en) importieren" }) as HTMLButtonElement;
    expect(importButton.disabled).toBe(true);
  });

  it("copies before it uploads and takes the upload's status as the outcome", async () => {
    const steps = record({ scan_media_for_dicom: () => FILES, copy_file_to_dir: () => "/dl/x" });
    const config = { importMode: "portal_local", downloadDir: "/dl", backendUrl: "https://p", backendToken: "T" };
    const { container } = await scanAndImport(config);
    expect(steps.slice(1)).toEqual([
      'copy_file_to_dir {"src":"/cd/DICOM/IM1","destDir":"/dl"}',
      "read /cd/DICOM/IM1",
      "upload https://p/api/import/dicom IM1 application/dicom",
      'copy_file_to_dir {"src":"/cd/DICOM/IM2","destDir":"/dl"}',
      "read /cd/DICOM/IM2",
      "upload https://p/api/import/dicom IM2 application/dicom",
    ]);
    expect(fetchMock.mock.calls[0][1].headers).toEqual({ Authorization: "Bearer T" });
    expect(container.querySelector(".alert-error")!.textContent).toBe("0/2 erfolgreich hochgeladen");
  });

  it("skips a file's remaining steps when its copy fails", async () => {
    const steps = record({
      scan_media_for_dicom: () => FILES,
      copy_file_to_dir: (args) => {
        if (args.src === "/cd/DICOM/IM1") throw "No space left on device (os error 28)";
        return "/dl/IM2";
      },
    });
    fetchMock.mockResolvedValue(new Response(null, { status: 201 }));
    await scanAndImport({
      importMode: "portal_local",
      downloadDir: "/dl",
      backendUrl: "https://p",
      backendToken: "T",
    });
    expect(steps.filter((step) => step.startsWith("read"))).toEqual(["read /cd/DICOM/IM2"]);
    expect(screen.queryByText("1/2 erfolgreich hochgeladen")).not.toBeNull();
    expect(screen.queryByText("No space left on device (os error 28)")).toBeNull();
  });

  it("moves and logs by the send's result, and neither when the send cannot connect", async () => {
    const steps = record({
      scan_media_for_dicom: () => FILES,
      dicom_send: (args) => {
        const [file] = (args.request as { files: string[] }).files;
        if (file === "/cd/DICOM/IM1") {
          return { sent: 0, failed: 1, errors: [`${file}: C-STORE fehlgeschlagen (Status A700H)`] };
        }
        throw "Verbindung zu 10.0.0.9:104 fehlgeschlagen: could not connect to server";
      },
      move_to_dir: () => {
        throw "Permission denied (os error 13)";
      },
    });
    const log: SendLogInput[] = [];
    await scanAndImport({ ...node, importMode: "dicom" }, log);
    // Each send runs as a job of the import, so that it can be cancelled.
    const send = (file: string, job: string) =>
      `dicom_send {"request":{"files":["${file}"],"aet":"PACS","host":"10.0.0.9","port":104,"localAet":null,"associations":4,"nodeWait":true},"jobId":"${job}"}`;
    expect(steps.slice(1)).toEqual([
      send("/cd/DICOM/IM1", "media-1-1"),
      'move_to_dir {"src":"/cd/DICOM/IM1","destDir":"/err"}',
      send("/cd/DICOM/IM2", "media-1-2"),
    ]);
    expect(log).toEqual([
      {
        target: "PACS@10.0.0.9:104",
        sent: 0,
        failed: 1,
        errors: ["/cd/DICOM/IM1: C-STORE fehlgeschlagen (Status A700H)"],
      },
    ]);
    expect(screen.getAllByText("Fehler")).toHaveLength(2);
  });

  // The file counts only when every activity of the mode went through; its row names
  // the one that failed. The send alone decides where the file is filed: the PACS
  // holds a stored file whatever the portal said.
  it.each([
    // portal status, send result, the rows, the folder the file goes to
    [201, { sent: 1, failed: 0, errors: [] }, ["OKIM1", "OKIM2"], "/hist"],
    [
      403,
      { sent: 1, failed: 0, errors: [] },
      ["FehlerIM1Portal: abgelehnt (HTTP 403)", "FehlerIM2Portal: abgelehnt (HTTP 403)"],
      "/hist",
    ],
    [
      201,
      { sent: 0, failed: 1, errors: ["x"] },
      ["FehlerIM1DICOM-Versand: fehlgeschlagen", "FehlerIM2DICOM-Versand: fehlgeschlagen"],
      "/err",
    ],
    [
      500,
      { sent: 0, failed: 1, errors: ["x"] },
      [
        "FehlerIM1Portal: abgelehnt (HTTP 500); DICOM-Versand: fehlgeschlagen",
        "FehlerIM2Portal: abgelehnt (HTTP 500); DICOM-Versand: fehlgeschlagen",
      ],
      "/err",
    ],
  ])(
    "in mode portal_dicom with the portal answering %i and the send giving %j shows %j",
    async (status, sent, shown, folder) => {
      const steps = record({
        scan_media_for_dicom: () => FILES,
        dicom_send: () => sent,
        move_to_dir: () => null,
      });
      fetchMock.mockImplementation(async () => new Response(null, { status }));
      const config = { ...node, importMode: "portal_dicom", backendUrl: "https://p", backendToken: "T" };
      const { container } = await scanAndImport(config);
      expect(steps.filter((step) => step.startsWith("move_to_dir"))).toEqual([
        `move_to_dir {"src":"/cd/DICOM/IM1","destDir":"${folder}"}`,
        `move_to_dir {"src":"/cd/DICOM/IM2","destDir":"${folder}"}`,
      ]);
      const ok = shown.filter((row) => row.startsWith("OK")).length;
      const summary = container.querySelector(ok === 2 ? ".alert-success" : ".alert-error");
      expect(summary!.textContent).toBe(`${ok}/2 erfolgreich hochgeladen`);
      const rows = [...container.querySelectorAll(".card:last-child .chip")].map(
        (chip) => chip.parentElement!.textContent,
      );
      expect(rows).toEqual(shown);
    },
  );

  it("names an upload that could not be made and skips the file's send", async () => {
    const steps = record({ scan_media_for_dicom: () => FILES, dicom_send: () => ({ sent: 1, failed: 0, errors: [] }) });
    readFileBlob.mockImplementation(async (path: string) => {
      if (path === "/cd/DICOM/IM1") throw "Invalid argument (os error 22)";
      return new Blob(["DICM"]);
    });
    fetchMock.mockRejectedValue(new TypeError("Failed to fetch"));
    const config = { ...node, importMode: "portal_dicom", backendUrl: "https://p", backendToken: "T" };
    const { container } = await scanAndImport(config);
    expect(steps.some((step) => step.startsWith("dicom_send"))).toBe(false);
    const rows = [...container.querySelectorAll(".card:last-child .chip")].map(
      (chip) => chip.parentElement!.textContent,
    );
    expect(rows).toEqual(["FehlerIM1Portal: Datei nicht lesbar", "FehlerIM2Portal: nicht erreichbar"]);
  });

  it("shows where each file went as the copy and the move named it, and logs the filed path", async () => {
    const taken = (args: Record<string, unknown>) => `${args.destDir}/${String(args.src).split("/").pop()} (2)`;
    record({
      scan_media_for_dicom: () => FILES,
      copy_file_to_dir: taken,
      dicom_send: (args) => {
        const [file] = (args.request as { files: string[] }).files;
        return file === "/cd/DICOM/IM1" ? { sent: 1, failed: 0, errors: [] } : { sent: 0, failed: 1, errors: ["x"] };
      },
      move_to_dir: (args) => {
        if (args.src === "/cd/DICOM/IM2") throw "Permission denied (os error 13)";
        return taken(args);
      },
    });
    const copied = await scanAndImport({ importMode: "local", downloadDir: "/dl" });
    const rows = (view: typeof copied) =>
      [...view.container.querySelectorAll(".card:last-child .chip")].map((chip) => chip.parentElement!.textContent);
    expect(rows(copied)).toEqual(["OKIM1Abgelegt unter /dl/IM1 (2)", "OKIM2Abgelegt unter /dl/IM2 (2)"]);
    cleanup();

    const log: SendLogInput[] = [];
    const sent = await scanAndImport({ ...node, importMode: "dicom" }, log);
    // A file whose move failed stays where it was and shows no filed path.
    expect(rows(sent)).toEqual(["OKIM1Abgelegt unter /hist/IM1 (2)", "FehlerIM2DICOM-Versand: fehlgeschlagen"]);
    expect(log.map((entry) => entry.filedAs)).toEqual(["/hist/IM1 (2)", undefined]);
  });

  it.each([
    ["local", {}, "Kein Downloadverzeichnis konfiguriert — bitte unter Einstellungen → Allgemein festlegen."],
    ["dicom", { dicomAet: "PACS" }, "Kein DICOM-Knoten konfiguriert — bitte unter Einstellungen → DICOM festlegen."],
    [
      "portal",
      { backendUrl: "https://p" },
      "Kein Backend konfiguriert — bitte unter Einstellungen → Portal festlegen.",
    ],
  ])("refuses mode %s without its settings", async (importMode, settings, text) => {
    const steps = record({ scan_media_for_dicom: () => FILES });
    render(<MediaImportView config={{ importMode, ...settings }} onLog={() => {}} />);
    fireEvent.input(screen.getByPlaceholderText("Pfad zu CD, USB oder Ordner …"), { target: { value: "/cd" } });
    fireEvent.click(screen.getByRole("button", { name: /Scannen$/ }));
    await screen.findByText("2 DICOM-Datei(en) gefunden");
    fireEvent.click(screen.getByRole("button", { name: "⬆ 2 Datei(en) importieren" }));
    await screen.findByText(text);
    expect(steps).toHaveLength(1);
  });

  it("shows the scan failure, the chooser's folder and the chooser's failure", async () => {
    record({ scan_media_for_dicom: (args) => Promise.reject(`Path does not exist: ${args.path}`) });
    pickFolder.mockResolvedValueOnce("/media/usb").mockResolvedValueOnce(null).mockRejectedValueOnce("no dialog");
    render(<MediaImportView config={{}} onLog={() => {}} />);
    const pathField = screen.getByPlaceholderText("Pfad zu CD, USB oder Ordner …") as HTMLInputElement;
    const choose = screen.getByText("📁 Auswählen");
    fireEvent.click(choose);
    await waitFor(() => expect(pathField.value).toBe("/media/usb"));
    expect(pickFolder).toHaveBeenCalledWith("Verzeichnis auswählen");
    fireEvent.click(choose);
    await waitFor(() => expect(pickFolder).toHaveBeenCalledTimes(2));
    expect(pathField.value).toBe("/media/usb");
    fireEvent.click(screen.getByRole("button", { name: /Scannen$/ }));
    await screen.findByText("Scan fehlgeschlagen: Path does not exist: /media/usb");
    fireEvent.click(choose);
    await screen.findByText("no dialog");
  });

  it("shows the studies by patient, ticks a study's files and names the study in the send log", async () => {
    const files = [...FILES, { path: "/cd/DICOM/IM3", name: "IM3", size: 10 }, { path: "/cd/x", name: "x", size: 1 }];
    const header = (path: string, patientName: string, patientId: string, studyInstanceUID: string) => ({
      path,
      patientName,
      patientId,
      patientBirthDate: "19700203",
      patientSex: "",
      studyInstanceUID,
      studyDate: "20240105",
      studyTime: "",
      studyDescription: "<b>Thorax</b>",
      accessionNumber: "",
      referringPhysician: "",
      seriesInstanceUID: `${studyInstanceUID}.1`,
      seriesNumber: 1,
      seriesDescription: "",
      modality: "CT",
      sopClassUID: "",
      numberOfFrames: null,
    });
    const described: unknown[] = [];
    record({
      scan_media_for_dicom: () => files,
      describe_dicom_files: (args) => {
        described.push(args.paths);
        return [
          header("/cd/DICOM/IM1", "Muster^Max", "4711", "s1"),
          header("/cd/DICOM/IM2", "Muster^Max", "4711", "s1"),
          header("/cd/DICOM/IM3", "Beispiel^Erika", "0815", "s2"),
          { path: "/cd/x", error: "Kein lesbarer DICOM-Kopf: File meta information header missing" },
        ];
      },
      // One send per study: every file of the list stored.
      dicom_send: (args) => ({ sent: (args.request as { files: string[] }).files.length, failed: 0, errors: [] }),
    });
    const log: SendLogInput[] = [];
    const config = { ...node, importMode: "dicom", historyDir: null };
    const { container } = render(<MediaImportView config={config} onLog={(entry) => log.push(entry)} />);
    fireEvent.input(screen.getByPlaceholderText("Pfad zu CD, USB oder Ordner …"), { target: { value: "/cd" } });
    fireEvent.click(screen.getByRole("button", { name: /Scannen$/ }));
    await screen.findByText("2 Studie(n) von 2 Patient(en)");
    expect(described).toEqual([files.map((f) => f.path)]);
    const rows = [...container.querySelectorAll(".study-card .study-row")].map((row) => row.textContent);
    expect(rows).toEqual([
      "05.01.2024 · CT · <b>Thorax</b>1 Serie(n), 2 Datei(en)",
      "05.01.2024 · CT · <b>Thorax</b>1 Serie(n), 1 Datei(en)",
      "Nicht lesbar: 1 Datei(en)",
    ]);
    expect(container.querySelector(".study-card b")).toBeNull();
    expect(screen.queryByText("Muster, Max")).not.toBeNull();
    expect(screen.queryByText("ID 4711 · geb. 03.02.1970")).not.toBeNull();
    expect(screen.queryByText("Achtung: Die Auswahl enthält Bilder von 2 Patienten.")).not.toBeNull();

    // Unticking Erika's study and the unreadable file leaves Max's two files ticked.
    const studyBoxes = container.querySelectorAll<HTMLInputElement>(".study-card .study-row input");
    fireEvent.click(studyBoxes[1]);
    fireEvent.click(studyBoxes[2]);
    const fileBoxes = [...container.querySelectorAll<HTMLInputElement>(".file-item input")];
    expect(fileBoxes.map((box) => box.checked)).toEqual([true, true, false, false]);
    expect(screen.queryByText(/Achtung: Die Auswahl/)).toBeNull();

    fireEvent.click(screen.getByRole("button", { name: "⬆ 2 Datei(en) importieren" }));
    await screen.findByText("Ergebnis");
    expect(log.map((entry) => entry.study)).toEqual(["Muster, Max – 05.01.2024", "Muster, Max – 05.01.2024"]);
  });

  it("warns about the missing portal except in the modes that need none", () => {
    const warning = '⚠ Kein Backend konfiguriert — wähle Modus "Lokal speichern" oder "Nur DICOM-Versand".';
    for (const [importMode, shown] of [
      ["portal", true],
      ["portal_local", true],
      ["local", false],
      ["dicom", false],
    ] as const) {
      render(<MediaImportView config={{ importMode }} onLog={() => {}} />);
      expect(screen.queryByText(warning) !== null).toBe(shown);
      cleanup();
    }
  });
});
