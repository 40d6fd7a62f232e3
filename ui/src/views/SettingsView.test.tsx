import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/preact";
import { useState } from "preact/hooks";
import type { DesktopConfig } from "../types";

const invoke = vi.fn();
const pickFolder = vi.fn();
const pickFile = vi.fn();
vi.mock("../bridge", () => ({
  invoke: (...args: unknown[]) => invoke(...args),
  pickFolder: (...args: unknown[]) => pickFolder(...args),
  pickFile: (...args: unknown[]) => pickFile(...args),
}));
const { SettingsView } = await import("./SettingsView");

const fetchMock = vi.fn();
beforeEach(() => vi.stubGlobal("fetch", fetchMock));
afterEach(() => {
  cleanup();
  vi.useRealTimers();
  vi.unstubAllGlobals();
  for (const mock of [invoke, pickFolder, pickFile, fetchMock]) mock.mockReset();
});

// The view as the page holds it: a save replaces the current settings.
function Page({ initial, save }: { initial: DesktopConfig; save: (config: DesktopConfig) => Promise<void> }) {
  const [config, setConfig] = useState(initial);
  return (
    <SettingsView
      config={config}
      onSave={async (next) => {
        await save(next);
        setConfig(next);
      }}
    />
  );
}

function input(label: string): HTMLInputElement {
  const field = [...document.querySelectorAll(".field")].find((f) => f.querySelector("label")!.textContent === label);
  return field!.querySelector("input, select") as HTMLInputElement;
}

function subTab(label: string) {
  fireEvent.click(screen.getByText(label, { selector: ".settings-tab" }));
}

function saveButton() {
  return screen.getAllByRole("button", { name: /Speichern$/ })[0] as HTMLButtonElement;
}

describe("settings view", () => {
  it("offers the three sub-tabs and every field with its placeholder", () => {
    const { container } = render(<SettingsView config={{}} onSave={async () => {}} />);
    expect([...container.querySelectorAll(".settings-tab")].map((tab) => [tab.textContent, tab.className])).toEqual([
      ["Allgemein", "settings-tab active"],
      ["Portal", "settings-tab"],
      ["DICOM", "settings-tab"],
    ]);
    expect([...container.querySelectorAll("input[type=text]")].map((i) => i.getAttribute("placeholder"))).toEqual([
      "Nicht gesetzt — optional",
      "Nicht gesetzt — optional",
      "Nicht gesetzt — deaktiviert",
      "Nicht gesetzt — deaktiviert",
    ]);
    expect([...container.querySelectorAll("option")].map((o) => [o.value, o.textContent])).toEqual([
      ["portal", "Ins Portal laden"],
      ["local", "Lokal speichern"],
      ["portal_local", "Portal + lokal speichern"],
      ["portal_dicom", "Portal + DICOM-Versand"],
      ["dicom", "Nur DICOM-Versand"],
    ]);
    expect(screen.queryByText("Importierte Studien werden ins Portal hochgeladen.")).not.toBeNull();
    subTab("Portal");
    expect(input("API-Token (Bearer)").type).toBe("password");
    expect(input("API-Token (Bearer)").placeholder).toBe("Ihr Anmelde-Token");
    subTab("DICOM");
    expect(input("Lokaler AET (dieser Rechner)").placeholder).toBe("DEDERU");
    expect(input("AE Title").placeholder).toBe("PACS_AET");
    expect([input("Port").type, input("Port").min, input("Port").max, input("Port").value]).toEqual([
      "number",
      "1",
      "65535",
      "104",
    ]);
    expect(container.lastElementChild!.lastElementChild!.textContent).toBe(
      "Tarvolin Dederu verbindet lokale Medien mit dem Portal. Alle Einstellungen werden lokal gespeichert.",
    );
  });

  it("shows the saved notice for three seconds and the stored settings afterwards", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    const save = vi.fn(async () => {});
    render(<Page initial={{ historyDays: 14 }} save={save} />);
    const days = document.querySelectorAll<HTMLInputElement>("input[type=number]");
    expect(days[0].value).toBe("14");
    fireEvent.input(days[0], { target: { value: "" } });
    await act(async () => {
      fireEvent.click(saveButton());
      // Let the save's promise chain settle; only the notice's timer is held back.
      for (let i = 0; i < 10; i++) await Promise.resolve();
    });
    expect(save).toHaveBeenCalledWith(expect.objectContaining({ historyDays: null, errorDays: 90, dicomPort: 104 }));
    expect(screen.queryByText("Einstellungen gespeichert")).not.toBeNull();
    expect(document.querySelectorAll<HTMLInputElement>("input[type=number]")[0].value).toBe("30");
    await act(async () => {
      vi.advanceTimersByTime(2999);
    });
    expect(screen.queryByText("Einstellungen gespeichert")).not.toBeNull();
    await act(async () => {
      vi.advanceTimersByTime(1);
    });
    expect(screen.queryByText("Einstellungen gespeichert")).toBeNull();
  });

  it("keeps the typed values and shows nothing when the save is refused", async () => {
    let refuse!: (reason: string) => void;
    render(<Page initial={{}} save={() => new Promise((_, reject) => (refuse = reject))} />);
    subTab("DICOM");
    fireEvent.input(input("Port"), { target: { value: "70000" } });
    fireEvent.click(saveButton());
    // Marked unavailable, not disabled, so that it keeps the focus while it saves.
    await waitFor(() => expect(saveButton().getAttribute("aria-disabled")).toBe("true"));
    expect(saveButton().disabled).toBe(false);
    expect(saveButton().querySelector(".spinner")).not.toBeNull();
    await act(async () => refuse("invalid args `config` for command `save_config`: out of range"));
    await waitFor(() => expect(saveButton().getAttribute("aria-disabled")).toBeNull());
    expect(input("Port").value).toBe("70000");
    expect(document.querySelector(".alert")).toBeNull();
  });

  it("refuses to store a history or error folder that the clean-up would empty with other files", async () => {
    invoke.mockImplementation(async (command: string) => (command === "get_home_dir" ? "/srv/praxis" : null));
    const save = vi.fn(async () => {});
    render(<Page initial={{ downloadDir: "/data/eingang" }} save={save} />);
    fireEvent.input(input("History-Verzeichnis"), { target: { value: " /data/ " } });
    // Any save button saves the whole form, and is refused from any sub-tab alike.
    subTab("DICOM");
    fireEvent.click(saveButton());
    const refusal =
      '"History-Verzeichnis" und "Downloadverzeichnis" dürfen nicht derselbe Ordner sein und nicht ' +
      "ineinander liegen: Die automatische Bereinigung würde dort fremde Dateien löschen.";
    await screen.findByText(refusal);
    expect(document.querySelector(".alert-error")!.textContent).toBe(refusal);
    expect(save).not.toHaveBeenCalled();
    expect(saveButton().disabled).toBe(false);

    subTab("Allgemein");
    expect(input("History-Verzeichnis").value).toBe(" /data/ ");
    fireEvent.input(input("Fehler-Verzeichnis"), { target: { value: "/srv/praxis/" } });
    fireEvent.input(input("History-Verzeichnis"), { target: { value: "/data/gesendet" } });
    fireEvent.click(saveButton());
    await screen.findByText(/^"Fehler-Verzeichnis" darf nicht das Wurzelverzeichnis, ein Home-Verzeichnis/);
    expect(save).not.toHaveBeenCalled();

    fireEvent.input(input("Fehler-Verzeichnis"), { target: { value: "/srv/praxis/fehler" } });
    fireEvent.click(saveButton());
    await screen.findByText("Einstellungen gespeichert");
    expect(save).toHaveBeenCalledWith(
      expect.objectContaining({ historyDir: "/data/gesendet", errorDir: "/srv/praxis/fehler" }),
    );
    expect(document.querySelector(".alert-error")).toBeNull();
  });

  it("puts a chosen folder into its field and ignores cancel and failure", async () => {
    pickFolder.mockResolvedValueOnce("/srv/history").mockResolvedValueOnce(null).mockRejectedValueOnce("kaputt");
    render(<SettingsView config={{}} onSave={async () => {}} />);
    const chooser = input("History-Verzeichnis").parentElement!.querySelector("button")!;
    fireEvent.click(chooser);
    await waitFor(() => expect(input("History-Verzeichnis").value).toBe("/srv/history"));
    fireEvent.click(chooser);
    fireEvent.click(chooser);
    await waitFor(() => expect(pickFolder).toHaveBeenCalledTimes(3));
    expect(input("History-Verzeichnis").value).toBe("/srv/history");
    expect(document.querySelector(".alert")).toBeNull();
  });

  it("tests the typed portal address and shows the outcome", async () => {
    fetchMock.mockResolvedValueOnce(new Response("{}", { status: 200 })).mockRejectedValueOnce(new TypeError("x"));
    render(<SettingsView config={{}} onSave={async () => {}} />);
    subTab("Portal");
    const test = screen.getByRole("button", { name: /Testen$/ }) as HTMLButtonElement;
    expect(test.disabled).toBe(true);
    fireEvent.input(input("Backend-URL"), { target: { value: " https://portal.example/ " } });
    fireEvent.click(test);
    await screen.findByText("Verbindung erfolgreich");
    expect(fetchMock.mock.calls[0]).toEqual(["https://portal.example/api/settings/public/legal"]);
    fireEvent.click(test);
    await screen.findByText("Server nicht erreichbar");
    // An address without scheme is never asked for relative to the page.
    fireEvent.input(input("Backend-URL"), { target: { value: "portal.example" } });
    fireEvent.click(test);
    await waitFor(() => expect(test.disabled).toBe(false));
    expect(screen.queryByText("Server nicht erreichbar")).not.toBeNull();
    expect(fetchMock).toHaveBeenCalledTimes(2);
  });

  it("echoes the typed node with port 104 for 0 and clears the result when the node changes", async () => {
    invoke
      .mockResolvedValueOnce({ success: true, message: "C-ECHO erfolgreich" })
      .mockResolvedValueOnce({ success: false, message: "Verbindung zu 10.1.1.1:11112 fehlgeschlagen: x" });
    render(<SettingsView config={{ localAet: "ME" }} onSave={async () => {}} />);
    subTab("DICOM");
    const echo = screen.getByRole("button", { name: /Echo testen$/ }) as HTMLButtonElement;
    fireEvent.input(input("AE Title"), { target: { value: " PACS " } });
    expect(echo.disabled).toBe(true);
    fireEvent.input(input("Host / IP"), { target: { value: "10.1.1.1" } });
    fireEvent.input(input("Port"), { target: { value: "0" } });
    fireEvent.click(echo);
    await screen.findByText("C-ECHO erfolgreich");
    expect(invoke).toHaveBeenCalledWith("dicom_echo", {
      request: { aet: "PACS", host: "10.1.1.1", port: 104, localAet: "ME" },
    });
    fireEvent.input(input("Port"), { target: { value: "11112" } });
    expect(screen.queryByText("C-ECHO erfolgreich")).toBeNull();
    fireEvent.click(echo);
    await screen.findByText("C-ECHO fehlgeschlagen — Server nicht erreichbar");
    // Without TLS the failure reads as it always did, without the node's message.
    expect(screen.queryByText(/Verbindung zu 10\.1\.1\.1/)).toBeNull();
    // Editing a portal field leaves the echo result alone.
    subTab("Portal");
    subTab("DICOM");
    expect(screen.queryByText("C-ECHO fehlgeschlagen — Server nicht erreichbar")).not.toBeNull();
  });

  function tick(label: string) {
    fireEvent.click(screen.getByRole("checkbox", { name: label }));
  }

  it("echoes over TLS with the typed files, shows the agreed version and the cause of a failure", async () => {
    invoke
      .mockResolvedValueOnce({ success: true, message: "C-ECHO erfolgreich (TLS 1.3)" })
      .mockResolvedValueOnce({ success: false, message: "Zertifikat von pacs:2762 nicht vertrauenswürdig: x" });
    pickFile.mockResolvedValueOnce("/etc/pacs/ca.pem");
    render(<SettingsView config={{ dicomAet: "PACS", dicomHost: "pacs", dicomPort: 2762 }} onSave={async () => {}} />);
    subTab("DICOM");
    expect(screen.queryByText("Übliche Portnummer für DICOM über TLS: 2762")).not.toBeNull();
    expect(screen.queryByRole("textbox", { name: "CA-Zertifikat (PEM)" })).toBeNull();
    tick("Verbindung mit TLS verschlüsseln");
    expect((screen.getByRole("checkbox", { name: "Hostnamen im Zertifikat prüfen" }) as HTMLInputElement).checked).toBe(
      true,
    );
    fireEvent.click(screen.getByRole("button", { name: "CA-Zertifikat (PEM) auswählen" }));
    await waitFor(() => expect(input("CA-Zertifikat (PEM)").value).toBe("/etc/pacs/ca.pem"));
    expect(pickFile).toHaveBeenCalledWith("Datei auswählen");
    fireEvent.input(input("Eigenes Zertifikat (PEM)"), { target: { value: " /c/me.pem " } });
    fireEvent.input(input("Privater Schlüssel (PEM)"), { target: { value: "/c/me.key" } });
    tick("Hostnamen im Zertifikat prüfen");
    const echo = screen.getByRole("button", { name: /Echo testen$/ });
    fireEvent.click(echo);
    await screen.findByText("C-ECHO erfolgreich (TLS 1.3)");
    expect(invoke).toHaveBeenCalledWith("dicom_echo", {
      request: {
        aet: "PACS",
        host: "pacs",
        port: 2762,
        localAet: null,
        tls: { caFile: "/etc/pacs/ca.pem", certFile: "/c/me.pem", keyFile: "/c/me.key", checkHost: false },
      },
    });
    // A TLS setting belongs to the node: changing it clears the result.
    tick("Hostnamen im Zertifikat prüfen");
    expect(screen.queryByText("C-ECHO erfolgreich (TLS 1.3)")).toBeNull();
    fireEvent.click(echo);
    await screen.findByText("C-ECHO fehlgeschlagen — Server nicht erreichbar");
    expect(screen.queryByText("Zertifikat von pacs:2762 nicht vertrauenswürdig: x")).not.toBeNull();
  });

  it.each([
    [true, false],
    [false, true],
  ])("with a key file readable by others %j, saving is refused (%j: saved)", async (readable, saved) => {
    invoke.mockImplementation(async (command: string) => (command === "tls_key_readable_by_others" ? readable : null));
    const save = vi.fn(async () => {});
    render(<Page initial={{ dicomTls: true, dicomTlsKeyFile: "/c/me.key" }} save={save} />);
    subTab("DICOM");
    fireEvent.click(saveButton());
    if (saved) {
      await waitFor(() => expect(save).toHaveBeenCalledTimes(1));
      expect(save.mock.calls[0]).toEqual([expect.objectContaining({ dicomTls: true, dicomTlsKeyFile: "/c/me.key" })]);
    } else {
      const refusal = await screen.findByText(
        "Der private Schlüssel /c/me.key ist für andere Benutzer lesbar (chmod 600)",
      );
      expect(refusal.getAttribute("role")).toBe("alert");
      expect(input("Privater Schlüssel (PEM)").getAttribute("aria-invalid")).toBe("true");
      expect(save).not.toHaveBeenCalled();
    }
    expect(invoke).toHaveBeenCalledWith("tls_key_readable_by_others", { path: "/c/me.key" });
  });
});
