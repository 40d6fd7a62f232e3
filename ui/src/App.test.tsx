import { cleanup, fireEvent, render, screen, waitFor } from "@testing-library/preact";
import { useState } from "preact/hooks";
import type { ImportViewProps } from "./types";

const invoke = vi.fn();
vi.mock("./bridge", () => ({ invoke: (...args: unknown[]) => invoke(...args), onCancelAll: () => () => {} }));

// A view with state of its own and a way to hand an entry to the log, so the test
// can see what survives a change of tab.
vi.mock("./views/DlxImportView", () => ({
  DlxImportView({ onLog }: ImportViewProps) {
    const [text, setText] = useState("");
    return (
      <div>
        <input data-testid="dlx-input" value={text} onInput={(e) => setText((e.target as HTMLInputElement).value)} />
        <button onClick={() => onLog({ target: "PACS@h:104", sent: 4, failed: 0, errors: [] })}>log</button>
      </div>
    );
  },
}));

const { App } = await import("./App");

afterEach(() => {
  cleanup();
  invoke.mockReset();
});

// An import journal that keeps the send log as the program does, unless a test says otherwise.
let stored: Record<string, unknown>[] = [];
afterEach(() => {
  stored = [];
});
const emptyJournal: Record<string, (args: Record<string, unknown>) => Promise<unknown>> = {
  journal_open: async () => ({ setAside: null, unfinished: null }),
  journal_log: async (args) => {
    stored.push({ ...(args.entry as object), runId: args.runId, timestamp: "2026-12-13T10:00:00Z" });
    return null;
  },
  journal_send_log: async () => [...stored].reverse(),
  journal_pending_checks: async () => [],
};

function answer(commands: Record<string, (args: Record<string, unknown>) => Promise<unknown>>) {
  invoke.mockImplementation((command: string, args: Record<string, unknown> = {}) => {
    const handler = commands[command] ?? emptyJournal[command];
    return handler ? handler(args) : Promise.reject(`command ${command} not found`);
  });
}

// The calls besides those to the import journal.
function otherCalls() {
  return invoke.mock.calls.filter((call) => !String(call[0]).startsWith("journal_"));
}

function tab(label: string) {
  return screen.getByText(label);
}

describe("page frame", () => {
  it("shows a spinner until the settings are loaded", async () => {
    let resolve!: (value: unknown) => void;
    answer({ get_config: () => new Promise((r) => (resolve = r)) });
    const { container } = render(<App />);
    expect(container.querySelector(".spinner")).not.toBeNull();
    expect(container.querySelector(".tabs")).toBeNull();
    resolve({});
    await waitFor(() => expect(container.querySelector(".tabs")).not.toBeNull());
    expect(container.querySelector(".spinner")).toBeNull();
  });

  it("starts on the DLX tab, disconnected, without clean-up when get_config fails", async () => {
    answer({ get_config: () => Promise.reject("kaputt") });
    const { container } = render(<App />);
    await waitFor(() => expect(container.querySelector(".tabs")).not.toBeNull());
    expect(container.querySelector(".tab.active")!.textContent).toBe("🔗 DLX-Import");
    expect(container.querySelector(".badge-disconnected")!.textContent).toBe("Nicht verbunden");
    expect(invoke.mock.calls.map((call) => call[0])).toEqual(["get_config"]);
  });

  it("runs the clean-ups without waiting for them and ignores their failures", async () => {
    answer({
      get_config: async () => ({
        backendUrl: "https://portal",
        backendToken: "t",
        historyDir: "/h",
        historyDays: 30,
        errorDir: "/e",
        errorDays: 90,
      }),
      cleanup_old_files: () => new Promise(() => {}),
    });
    const { container } = render(<App />);
    await waitFor(() => expect(container.querySelector(".badge-connected")).not.toBeNull());
    expect(container.querySelector(".badge-connected")!.textContent).toBe("Verbunden");
    // The home folder is asked for first: the clean-up must never reach it.
    await waitFor(() =>
      expect(otherCalls().slice(1)).toEqual([
        ["get_home_dir"],
        ["cleanup_old_files", { dir: "/h", days: 30 }],
        ["cleanup_old_files", { dir: "/e", days: 90 }],
      ]),
    );
  });

  it("leaves a folder that holds other files alone and says so only in the console", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    try {
      answer({
        get_config: async () => ({
          downloadDir: "/data/eingang",
          historyDir: "/data/",
          historyDays: 30,
          errorDir: "/srv/fehler",
          errorDays: 90,
        }),
        get_home_dir: async () => "/srv/praxis",
        cleanup_old_files: async () => 0,
      });
      const { container } = render(<App />);
      await waitFor(() => expect(invoke.mock.calls.map((call) => call[0])).toContain("cleanup_old_files"));
      expect(invoke.mock.calls.filter((call) => call[0] === "cleanup_old_files")).toEqual([
        ["cleanup_old_files", { dir: "/srv/fehler", days: 90 }],
      ]);
      expect(warn.mock.calls).toEqual([
        [
          'Bereinigung von /data/ übersprungen: "History-Verzeichnis" und "Downloadverzeichnis" dürfen nicht ' +
            "derselbe Ordner sein und nicht ineinander liegen: Die automatische Bereinigung würde dort fremde Dateien löschen.",
        ],
      ]);
      expect(container.querySelector(".alert")).toBeNull();
    } finally {
      warn.mockRestore();
    }
  });

  it("cleans nothing that reaches the home folder the program reports", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    try {
      answer({
        get_config: async () => ({
          historyDir: "/srv",
          historyDays: 30,
          errorDir: "/srv/praxis/../praxis",
          errorDays: 1,
        }),
        get_home_dir: async () => "/srv/praxis",
        cleanup_old_files: async () => 0,
      });
      render(<App />);
      // Both folders hold the home folder, so they share one tree: one note for it.
      await waitFor(() => expect(warn).toHaveBeenCalledTimes(1));
      expect(warn.mock.calls[0][0]).toMatch(/^Bereinigung von \/srv übersprungen: "Fehler-Verzeichnis" darf nicht/);
      expect(otherCalls().map((call) => call[0])).toEqual(["get_config", "get_home_dir"]);
    } finally {
      warn.mockRestore();
    }
  });

  it("shows the four tabs in order and marks only the chosen one active", async () => {
    answer({ get_config: async () => null });
    const { container } = render(<App />);
    await waitFor(() => expect(container.querySelector(".tabs")).not.toBeNull());
    const labels = [...container.querySelectorAll(".tab")].map((t) => t.textContent);
    expect(labels).toEqual(["🔗 DLX-Import", "💿 CD / USB", "📤 DICOM-Versand", "⚙ Einstellungen"]);
    fireEvent.click(tab("⚙ Einstellungen"));
    expect([...container.querySelectorAll(".tab.active")].map((t) => t.textContent)).toEqual(["⚙ Einstellungen"]);
  });

  it("drops a view's state on a change of tab while the send log survives", async () => {
    answer({ get_config: async () => ({}) });
    const { container } = render(<App />);
    await waitFor(() => expect(container.querySelector(".tabs")).not.toBeNull());

    fireEvent.input(screen.getByTestId("dlx-input"), { target: { value: "https://dlx/link" } });
    fireEvent.click(screen.getByText("log"));
    fireEvent.click(screen.getByText("log"));

    fireEvent.click(tab("📤 DICOM-Versand"));
    // The entries of one turn reach the log together, right after it.
    await waitFor(() => expect(container.querySelectorAll(".chip-ok")).toHaveLength(2));

    fireEvent.click(tab("🔗 DLX-Import"));
    expect((screen.getByTestId("dlx-input") as HTMLInputElement).value).toBe("");

    fireEvent.click(tab("📤 DICOM-Versand"));
    expect(container.querySelectorAll(".chip-ok")).toHaveLength(2);
    expect(container.querySelector(".chip-ok")!.textContent).toBe("4 gesendet");
  });

  it("opens the journal before anything else, with the history's retention and the working folders", async () => {
    answer({
      get_config: async () => ({ historyDir: "/h", historyDays: 30, errorDir: "/e", errorDays: 90, tmpDir: "/t" }),
      journal_open: async () => ({ setAside: "/d/TarvolinRiravu/imports.sqlite.beschädigt-1", unfinished: null }),
      get_home_dir: async () => "/home/praxis",
      cleanup_old_files: async () => 0,
    });
    const { container } = render(<App />);
    await waitFor(() => expect(invoke.mock.calls.map((call) => call[0])).toContain("cleanup_old_files"));
    expect(invoke.mock.calls).toContainEqual([
      "journal_open",
      { retentionDays: 30, folders: ["/h", "/e", "/t/dlx-tmp"] },
    ]);
    const names = invoke.mock.calls.map((call) => call[0]);
    expect(names.indexOf("journal_open")).toBeLessThan(names.indexOf("cleanup_old_files"));
    expect(container.querySelector(".alert-error")!.textContent).toBe(
      "Das Importprotokoll war beschädigt oder nicht lesbar. Es wurde beiseitegelegt unter " +
        "/d/TarvolinRiravu/imports.sqlite.beschädigt-1; ein neues wurde angelegt.",
    );
  });

  it("shows the send log of earlier runs from the journal, newest first, and keeps new entries there", async () => {
    stored = [
      { target: "OLD@h:104", sent: 1, failed: 0, errors: [], runId: 1, timestamp: "2026-12-01T08:00:00Z" },
      {
        target: "NEWER@h:104",
        sent: 0,
        failed: 2,
        errors: ["IM1: refused"],
        runId: 2,
        timestamp: "2026-12-02T09:30:05Z",
      },
    ];
    answer({ get_config: async () => ({}) });
    const { container } = render(<App />);
    await waitFor(() => expect(container.querySelector(".tabs")).not.toBeNull());
    fireEvent.click(screen.getByText("log"));
    fireEvent.click(tab("📤 DICOM-Versand"));
    await waitFor(() => expect(container.querySelectorAll(".card")).toHaveLength(3));
    const cards = [...container.querySelectorAll(".card")];
    expect(cards.map((card) => card.querySelector("span")!.textContent)).toEqual([
      "PACS@h:104",
      "NEWER@h:104",
      "OLD@h:104",
    ]);
    expect(cards[1].textContent).toContain(new Date("2026-12-02T09:30:05Z").toLocaleString("de-DE"));
    expect(stored).toHaveLength(3);
  });
});
