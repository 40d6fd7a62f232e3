import type { DesktopConfig, SendLogInput } from "../../types";
import { activitiesFor } from "../importModes";
import type { StudyItem } from "./dlxRules";

const invoke = vi.fn();
vi.mock("../../bridge", () => ({
  invoke: (...args: unknown[]) => invoke(...args),
  newJobId: (prefix: string) => `${prefix}-1`,
  onProgress: () => () => {},
}));
const { runDlxImport, NO_DICOM_IN_CONTAINER, NO_DICOM_LINE } = await import("./dlxImport");

const fetchMock = vi.fn();
beforeEach(() => vi.stubGlobal("fetch", fetchMock));
afterEach(() => {
  vi.unstubAllGlobals();
  invoke.mockReset();
  fetchMock.mockReset();
});

const studies = [
  { id: "s1", studyInstanceUID: "1.1", patientsName: "Eins^Anna", modalities: "CT", description: "Kopf" },
  { id: "s2", studyInstanceUID: "1.2", patientsName: "Zwei^Bert", modalities: "MR", description: "Knie" },
  { id: "s3", patientsName: "Drei^Carl", modalities: "US", description: "" },
];

const node: DesktopConfig = { dicomAet: "PACS", dicomHost: "127.0.0.1", dicomPort: 11112, localAet: "ME" };

type Handler = (args: Record<string, unknown>) => unknown;
function answer(handlers: Record<string, Handler>) {
  invoke.mockImplementation(async (command: string, args: Record<string, unknown>) => {
    const handler = handlers[command];
    if (!handler) throw `command ${command} not found`;
    return handler(args);
  });
}

async function run(config: DesktopConfig, selected: StudyItem[] = studies) {
  const log: SendLogInput[] = [];
  const progress: number[] = [];
  const outcome = await runDlxImport(
    {
      config,
      base: "https://dlx.example/dlx/v1",
      accessToken: "JWT",
      studies: selected,
      onLog: (entry) => log.push(entry),
      onProgress: (handled) => progress.push(handled),
    },
    activitiesFor(config),
  );
  return { outcome, log, progress, calls: invoke.mock.calls.map(([command, args]) => ({ command, args })) };
}

describe("DLX import run", () => {
  it("in mode portal only starts the portal job and downloads nothing", async () => {
    fetchMock.mockResolvedValue(new Response(null, { status: 202 }));
    const { outcome, calls, progress } = await run({
      // An address with a trailing "/" as a hand-written settings file may hold it.
      backendUrl: "https://portal.example/",
      backendToken: "PT",
      importMode: "portal",
    });
    expect(calls).toEqual([]);
    expect(progress).toEqual([]);
    expect(outcome).toEqual({ portalJobStarted: true, errorLines: [], succeeded: 0, handled: 0, cancelled: false });
    const [url, init] = fetchMock.mock.calls[0];
    expect(url).toBe("https://portal.example/api/import/dlx/jobs");
    expect(init.method).toBe("POST");
    expect(init.headers).toEqual({ Authorization: "Bearer PT", "Content-Type": "application/json" });
    expect(init.body).toBe(
      JSON.stringify({
        baseUrl: "https://dlx.example/dlx/v1",
        jwt: "JWT",
        studies: [
          { id: "s1", label: "Eins, Anna · CT · Kopf" },
          { id: "s2", label: "Zwei, Bert · MR · Knie" },
          { id: "s3", label: "Drei, Carl · US · s3" },
        ],
      }),
    );
  });

  it("in mode portal_local reports a refused portal job and still saves every study", async () => {
    fetchMock.mockResolvedValue(new Response("boom", { status: 500 }));
    answer({ dlx_download_to_file: (args) => `${args.outputDir}/${args.filename}` });
    const { outcome, calls, progress } = await run({
      backendUrl: "https://portal.example",
      backendToken: "PT",
      importMode: "portal_local",
      downloadDir: "/dl",
      tmpDir: "/tmp/x",
    });
    expect(outcome).toEqual({
      portalJobStarted: false,
      errorLines: ["Import ins Portal konnte nicht gestartet werden: HTTP 500"],
      succeeded: 3,
      handled: 3,
      cancelled: false,
    });
    expect(progress).toEqual([1, 2, 3]);
    expect(calls).toEqual([
      {
        command: "dlx_download_to_file",
        args: {
          url: "https://dlx.example/dlx/v1/download/s1",
          headers: { Authorization: "Bearer JWT" },
          outputDir: "/dl",
          filename: "dlx-1.1.zip",
        },
      },
      expect.objectContaining({ args: expect.objectContaining({ filename: "dlx-1.2.zip" }) }),
      expect.objectContaining({ args: expect.objectContaining({ filename: "dlx-s3.zip" }) }),
    ]);
  });

  it("reports a portal that cannot be reached with the web view's message", async () => {
    fetchMock.mockRejectedValue(new TypeError("Failed to fetch"));
    const { outcome } = await run({ backendUrl: "https://p", backendToken: "PT", importMode: "portal" });
    expect(outcome.errorLines).toEqual(["Import ins Portal konnte nicht gestartet werden: Failed to fetch"]);
  });

  // What the program answers for the work folder and the removal of unpacked files,
  // unless a test says otherwise.
  const workCommands: Record<string, Handler> = {
    prepare_work_dir: (args) => `${args.parentDir}/dlx-tmp`,
    remove_dir_tree: () => 1,
  };

  it("in mode dicom sends, files and logs each container and goes on after every kind of failure", async () => {
    answer({
      ...workCommands,
      dlx_download_to_file: (args) => {
        if (args.filename === "dlx-1.2.zip") throw "HTTP 401: Anmeldung beim Quellportal abgelaufen oder ungültig";
        return `${args.outputDir}/${args.filename}`;
      },
      extract_dicom_zip: (args) => (args.outputDir === "/w/dlx-tmp/s3" ? [] : ["/w/dlx-tmp/s1/a.dcm", "/w/b.dcm"]),
      dicom_send: () => ({ sent: 2, failed: 0, errors: [] }),
      // A name taken in the folder makes the move choose another: that one is reported.
      move_to_dir: (args) => `${args.destDir}/taken (2).zip`,
    });
    // With the PACS check off, nothing beyond the send is asked.
    const config = {
      ...node,
      importMode: "dicom",
      tmpDir: "/w",
      historyDir: "/hist",
      errorDir: "/err",
      verifyAtPacs: "off",
    };
    const { outcome, calls, log } = await run(config);

    expect(outcome).toEqual({
      portalJobStarted: false,
      errorLines: [
        "Zwei, Bert · MR · Knie: HTTP 401: Anmeldung beim Quellportal abgelaufen oder ungültig",
        "Drei, Carl · US · s3: keine DICOM-Dateien im ZIP-Container",
      ],
      succeeded: 1,
      handled: 3,
      cancelled: false,
    });
    expect(calls.map((call) => call.command)).toEqual([
      "prepare_work_dir",
      "dlx_download_to_file",
      "remove_dir_tree",
      "extract_dicom_zip",
      "dicom_send",
      "remove_dir_tree",
      "move_to_dir",
      "dlx_download_to_file",
      "dlx_download_to_file",
      "remove_dir_tree",
      "extract_dicom_zip",
      "remove_dir_tree",
      "move_to_dir",
    ]);
    expect(calls[0].args).toEqual({ parentDir: "/w" });
    expect(calls[1].args).toMatchObject({ outputDir: "/w/dlx-tmp" });
    expect(calls[2].args).toEqual({ dir: "/w/dlx-tmp/s1" });
    expect(calls[3].args).toEqual({ zipPath: "/w/dlx-tmp/dlx-1.1.zip", outputDir: "/w/dlx-tmp/s1" });
    expect(calls[4].args).toEqual({
      request: {
        files: ["/w/dlx-tmp/s1/a.dcm", "/w/b.dcm"],
        aet: "PACS",
        host: "127.0.0.1",
        port: 11112,
        localAet: "ME",
        associations: 4,
        // A node that cannot be reached is waited for, not counted as a failed study.
        nodeWait: true,
      },
      // Its progress names each file as the node answers for it.
      jobId: expect.any(String),
    });
    expect(calls[5].args).toEqual({ dir: "/w/dlx-tmp/s1" });
    expect(calls[6].args).toEqual({ src: "/w/dlx-tmp/dlx-1.1.zip", destDir: "/hist" });
    expect(calls[9].args).toEqual({ dir: "/w/dlx-tmp/s3" });
    expect(calls[11].args).toEqual({ dir: "/w/dlx-tmp/s3" });
    expect(calls[12].args).toEqual({ src: "/w/dlx-tmp/dlx-s3.zip", destDir: "/err" });
    expect(log).toEqual([
      { target: "PACS@127.0.0.1:11112", sent: 2, failed: 0, errors: [], filedAs: "/hist/taken (2).zip" },
      // A download the server refused is logged too, with its study: nothing was sent of it.
      {
        target: "PACS@127.0.0.1:11112",
        sent: 0,
        failed: 1,
        errors: ["HTTP 401: Anmeldung beim Quellportal abgelaufen oder ungültig"],
        study: "Zwei, Bert · MR · Knie",
      },
      {
        target: "PACS@127.0.0.1:11112",
        sent: 0,
        failed: 1,
        errors: [NO_DICOM_IN_CONTAINER],
        filedAs: "/err/taken (2).zip",
      },
    ]);
  });

  it.each([
    // what the extraction answers; the send log's text where it differs from the error line
    ["invalid Zip archive: Could not find central directory end", null],
    [
      "ZIP-Container nicht entpackt: sein Inhalt braucht 4.0 GB, im Zielordner sind nur 1.2 GB frei, " +
        "davon müssen 512.0 MB frei bleiben",
      null,
    ],
    [[], NO_DICOM_IN_CONTAINER],
  ])("counts a container that cannot be unpacked as failed: %j", async (extraction, logged) => {
    answer({
      ...workCommands,
      dlx_download_to_file: (args) => `${args.outputDir}/${args.filename}`,
      extract_dicom_zip: () => {
        if (typeof extraction === "string") throw extraction;
        return extraction;
      },
      move_to_dir: (args) => `${args.destDir}/dlx-1.1.zip`,
    });
    const config = { ...node, importMode: "dicom", tmpDir: "/w", historyDir: "/hist", errorDir: "/err" };
    const { outcome, calls, log } = await run(config, [studies[0]]);
    const text = typeof extraction === "string" ? extraction : NO_DICOM_LINE;
    expect(outcome).toEqual({
      portalJobStarted: false,
      errorLines: [`Eins, Anna · CT · Kopf: ${text}`],
      succeeded: 0,
      handled: 1,
      cancelled: false,
    });
    expect(calls.map((call) => call.command)).not.toContain("dicom_send");
    expect(calls.find((call) => call.command === "move_to_dir")?.args).toEqual({
      src: "/w/dlx-tmp/dlx-1.1.zip",
      destDir: "/err",
    });
    expect(log).toEqual([
      { target: "PACS@127.0.0.1:11112", sent: 0, failed: 1, errors: [logged ?? text], filedAs: "/err/dlx-1.1.zip" },
    ]);
  });

  const partly = { sent: 1, failed: 1, errors: ["x: C-STORE fehlgeschlagen (Status A700H)"] };
  const KOPF = "Eins, Anna · CT · Kopf";
  it.each([
    // send result of two files, configured folders, folder the container goes to, the study's error line
    [partly, { historyDir: "/hist", errorDir: "/err" }, "/err", `${KOPF}: 1 von 2 Datei(en) nicht gesendet`],
    [partly, { historyDir: "/hist" }, null, `${KOPF}: 1 von 2 Datei(en) nicht gesendet`],
    [partly, { historyDir: "", errorDir: "/err" }, "/err", `${KOPF}: 1 von 2 Datei(en) nicht gesendet`],
    [{ sent: 2, failed: 0, errors: [] }, { historyDir: "/hist", errorDir: "/err" }, "/hist", null],
    [{ sent: 2, failed: 0, errors: [] }, { errorDir: "/err" }, null, null],
    [
      { sent: 0, failed: 2, errors: ["a", "b"] },
      { historyDir: "/hist", errorDir: "/err" },
      "/err",
      `${KOPF}: 2 von 2 Datei(en) nicht gesendet`,
    ],
    [
      { sent: 0, failed: 2, errors: ["a", "b"] },
      { historyDir: "/hist" },
      null,
      `${KOPF}: 2 von 2 Datei(en) nicht gesendet`,
    ],
    // An answer that accounts for fewer files than were sent is no complete send.
    [
      { sent: 1, failed: 0, errors: [] },
      { historyDir: "/hist", errorDir: "/err" },
      "/err",
      `${KOPF}: 1 von 2 Datei(en) nicht gesendet`,
    ],
    [
      { sent: 0, failed: 0, errors: [] },
      { historyDir: "/hist", errorDir: "/err" },
      "/err",
      `${KOPF}: 2 von 2 Datei(en) nicht gesendet`,
    ],
  ])(
    "files a container whose send gave %o with folders %o in %s and tells %s",
    async (result, folders, folder, line) => {
      answer({
        ...workCommands,
        dlx_download_to_file: (args) => `${args.outputDir}/${args.filename}`,
        extract_dicom_zip: () => ["/f1.dcm", "/f2.dcm"],
        dicom_send: () => result,
        move_to_dir: (args) => `${args.destDir}/dlx-1.1.zip`,
      });
      const { calls, log, outcome } = await run({ ...node, importMode: "dicom", ...folders }, [studies[0]]);
      const moves = calls.filter((call) => call.command === "move_to_dir").map((call) => call.args.destDir);
      expect(moves).toEqual(folder ? [folder] : []);
      // The log holds the send's own result, whatever the summary says of the study.
      expect(log).toEqual([
        { target: "PACS@127.0.0.1:11112", ...result, filedAs: folder ? `${folder}/dlx-1.1.zip` : null },
      ]);
      expect(outcome.errorLines).toEqual(line ? [line] : []);
      expect(outcome.succeeded).toBe(line ? 0 : 1);
    },
  );

  it("names in the entry the TLS version its send agreed with the node", async () => {
    answer({
      ...workCommands,
      dlx_download_to_file: (args) => `${args.outputDir}/${args.filename}`,
      extract_dicom_zip: () => ["/f1.dcm", "/f2.dcm"],
      dicom_send: () => ({ sent: 2, failed: 0, errors: [], tlsVersion: "TLS 1.3" }),
      move_to_dir: (args) => `${args.destDir}/dlx-1.1.zip`,
    });
    const { log } = await run({ ...node, importMode: "dicom", historyDir: "/hist" }, [studies[0]]);
    expect(log).toEqual([
      { target: "PACS@127.0.0.1:11112", sent: 2, failed: 0, errors: [], filedAs: "/hist/dlx-1.1.zip", tls: "TLS 1.3" },
    ]);
  });

  it("logs and tells an extraction failure with its text, moves nothing without an error folder and ignores failed moves", async () => {
    answer({
      ...workCommands,
      dlx_download_to_file: (args) => `${args.outputDir}/${args.filename}`,
      extract_dicom_zip: () => {
        throw "invalid Zip archive: no central directory";
      },
      move_to_dir: () => {
        throw "Permission denied (os error 13)";
      },
    });
    const first = await run({ ...node, importMode: "dicom" }, [studies[0]]);
    expect(first.calls.map((call) => call.command)).toEqual([
      "prepare_work_dir",
      "dlx_download_to_file",
      "remove_dir_tree",
      "extract_dicom_zip",
      "remove_dir_tree",
    ]);
    expect(first.log[0]).toMatchObject({ sent: 0, failed: 1, errors: ["invalid Zip archive: no central directory"] });
    expect(first.log[0].filedAs).toBeNull();
    expect(first.outcome.errorLines).toEqual(["Eins, Anna · CT · Kopf: invalid Zip archive: no central directory"]);
    // The work folder falls back to the current folder when no folder is configured.
    expect(first.calls[0].args).toEqual({ parentDir: "." });
    expect(first.calls[1].args).toMatchObject({ outputDir: "./dlx-tmp" });

    invoke.mockClear();
    const second = await run({ ...node, importMode: "dicom", errorDir: "/err" }, [studies[0]]);
    expect(second.calls.map((call) => call.command)).toContain("move_to_dir");
    expect(second.outcome).toMatchObject({
      errorLines: ["Eins, Anna · CT · Kopf: invalid Zip archive: no central directory"],
      succeeded: 0,
    });
  });

  it("adds an error line, logs and files the container, and still removes the unpacked files when the send cannot start", async () => {
    answer({
      ...workCommands,
      dlx_download_to_file: (args) => `${args.outputDir}/${args.filename}`,
      extract_dicom_zip: () => ["/f.dcm"],
      dicom_send: () => {
        throw "Verbindung zu 127.0.0.1:11112 fehlgeschlagen: could not connect to server";
      },
      move_to_dir: (args) => `${args.destDir}/dlx-1.1.zip`,
    });
    const { outcome, log, calls } = await run({ ...node, importMode: "dicom", errorDir: "/err" }, [studies[0]]);
    expect(outcome.errorLines).toEqual([
      "Eins, Anna · CT · Kopf: Verbindung zu 127.0.0.1:11112 fehlgeschlagen: could not connect to server",
    ]);
    expect(log).toEqual([
      {
        target: "PACS@127.0.0.1:11112",
        sent: 0,
        failed: 1,
        errors: ["Verbindung zu 127.0.0.1:11112 fehlgeschlagen: could not connect to server"],
        filedAs: "/err/dlx-1.1.zip",
      },
    ]);
    expect(calls.map((call) => call.command)).toEqual([
      "prepare_work_dir",
      "dlx_download_to_file",
      "remove_dir_tree",
      "extract_dicom_zip",
      "dicom_send",
      "remove_dir_tree",
      "move_to_dir",
    ]);
  });

  it("fails a study whose unpacking folder cannot be emptied with the removal's text, and sends nothing of it", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const left = 'Ordner /w/dlx-tmp/s1 nicht vollständig entfernt: "alt/IM1": Permission denied (os error 13)';
    try {
      answer({
        ...workCommands,
        remove_dir_tree: (args) => {
          if (args.dir === "/w/dlx-tmp/s1") throw left;
          return 0;
        },
        dlx_download_to_file: (args) => `${args.outputDir}/${args.filename}`,
        extract_dicom_zip: () => ["/w/dlx-tmp/s1/alt/IM1"],
        dicom_send: () => ({ sent: 1, failed: 0, errors: [] }),
        move_to_dir: (args) => `${args.destDir}/dlx-1.1.zip`,
      });
      const { outcome, log, calls } = await run(
        { ...node, importMode: "dicom", tmpDir: "/w", historyDir: "/hist", errorDir: "/err" },
        [studies[0]],
      );
      expect(outcome).toMatchObject({ errorLines: [`Eins, Anna · CT · Kopf: ${left}`], succeeded: 0 });
      expect(calls.map((call) => call.command)).not.toContain("extract_dicom_zip");
      expect(calls.map((call) => call.command)).not.toContain("dicom_send");
      expect(log).toEqual([
        expect.objectContaining({ sent: 0, failed: 1, errors: [left], filedAs: "/err/dlx-1.1.zip" }),
      ]);
    } finally {
      warn.mockRestore();
    }
  });

  it("fails and logs every study with the work folder's text when it cannot be used, and downloads nothing", async () => {
    const unsafe = "Arbeitsverzeichnis /tmp/dlx-tmp gehört einem anderen Benutzer";
    answer({
      prepare_work_dir: () => {
        throw unsafe;
      },
    });
    const { outcome, calls, log, progress } = await run({ ...node, importMode: "dicom", tmpDir: "/tmp" });
    expect(calls.map((call) => call.command)).toEqual(["prepare_work_dir"]);
    expect(outcome).toEqual({
      portalJobStarted: false,
      errorLines: [
        `Eins, Anna · CT · Kopf: ${unsafe}`,
        `Zwei, Bert · MR · Knie: ${unsafe}`,
        `Drei, Carl · US · s3: ${unsafe}`,
      ],
      succeeded: 0,
      handled: 3,
      cancelled: false,
    });
    expect(progress).toEqual([1, 2, 3]);
    expect(log).toEqual(
      ["Eins, Anna · CT · Kopf", "Zwei, Bert · MR · Knie", "Drei, Carl · US · s3"].map((study) => ({
        target: "PACS@127.0.0.1:11112",
        sent: 0,
        failed: 1,
        errors: [unsafe],
        study,
      })),
    );
  });

  it("saves locally without asking for a work folder", async () => {
    answer({ dlx_download_to_file: (args) => `${args.outputDir}/${args.filename}` });
    const { calls } = await run({ importMode: "local", downloadDir: "/dl", tmpDir: "/w" }, [studies[0]]);
    expect(calls.map((call) => call.command)).toEqual(["dlx_download_to_file"]);
  });

  it("keeps unsafe server ids and UIDs inside the work folder", async () => {
    answer({
      ...workCommands,
      dlx_download_to_file: (args) => `${args.outputDir}/${args.filename}`,
      extract_dicom_zip: () => [],
    });
    const evil = { id: "../../../home/user", studyInstanceUID: "../../x" };
    const { calls: all } = await run({ ...node, importMode: "dicom", tmpDir: "/w" }, [evil]);
    const calls = all.slice(1);
    expect(calls[0].args.url).toBe("https://dlx.example/dlx/v1/download/../../../home/user");
    expect(calls[0].args.filename).not.toContain("/");
    // What is cleared before unpacking is the same folder inside the work folder.
    expect(calls[1].command).toBe("remove_dir_tree");
    expect(calls[1].args.dir).toBe(calls[2].args.outputDir);
    expect(calls[2].args.outputDir).toMatch(/^\/w\/dlx-tmp\/[^/]+$/);
    expect(calls[2].args.outputDir).not.toContain("/..");
  });
});
