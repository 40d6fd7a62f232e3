import { useCallback, useLayoutEffect, useState } from "preact/hooks";
import { invoke } from "./bridge";
import { LiveRegion } from "./components/LiveRegion";
import { Spinner } from "./components/Spinner";
import { TabPanel, Tabs } from "./components/Tabs";
import { appendEntry } from "./sendLog";
import { homeFolder } from "./homeFolder";
import { checkedCleanups, isConnected, startupCleanups } from "./startup";
import { STYLE_SHEET } from "./styles";
import type { DesktopConfig, SendLogEntry, SendLogInput, TabId } from "./types";
import { DlxImportView } from "./views/DlxImportView";
import { MediaImportView } from "./views/MediaImportView";
import { SendLogView } from "./views/SendLogView";
import { SettingsView } from "./views/SettingsView";

export const TABS: { id: TabId; label: string }[] = [
  { id: "dlx", label: "🔗 DLX-Import" },
  { id: "media", label: "💿 CD / USB" },
  { id: "send", label: "📤 DICOM-Versand" },
  { id: "settings", label: "⚙ Einstellungen" },
];

const INITIAL_CONFIG: DesktopConfig = { backendUrl: null, backendToken: null };

function PulseIcon() {
  return (
    <svg
      width="20"
      height="20"
      viewBox="0 0 24 24"
      fill="none"
      stroke="currentColor"
      stroke-width="2"
      stroke-linecap="round"
      stroke-linejoin="round"
    >
      <polyline points="22 12 18 12 15 21 9 3 6 12 2 12" />
    </svg>
  );
}

function Header({ config }: { config: DesktopConfig }) {
  const connected = isConnected(config);
  return (
    <header class="header">
      <div class="header-brand">
        <PulseIcon />
        <div>
          <h1 class="header-title">Tarvolin Dederu</h1>
          <div class="header-sub">DICOM Import &amp; Transfer</div>
        </div>
      </div>
      <span class={connected ? "badge-connected" : "badge-disconnected"}>
        {connected ? "Verbunden" : "Nicht verbunden"}
      </span>
    </header>
  );
}

export function App() {
  const [tab, setTab] = useState<TabId>("dlx");
  const [config, setConfig] = useState<DesktopConfig>(INITIAL_CONFIG);
  const [loaded, setLoaded] = useState(false);
  const [log, setLog] = useState<SendLogEntry[]>([]);

  // Right after the spinner is in the document, not after the first paint: the
  // settings load is what the page waits for at start.
  useLayoutEffect(() => {
    invoke<DesktopConfig | null>("get_config").then(
      (loadedConfig) => {
        const current = loadedConfig ?? {};
        setConfig(current);
        setLoaded(true);
        // Housekeeping runs in the background; the page does not wait for it and
        // has nothing to tell the user when it fails or leaves a folder alone.
        if (startupCleanups(current).length > 0) {
          void homeFolder().then((home) => {
            const { cleanups, skipped } = checkedCleanups(current, home);
            for (const reason of skipped) console.warn(reason);
            for (const cleanup of cleanups) {
              invoke("cleanup_old_files", { dir: cleanup.dir, days: cleanup.days }).catch(() => {});
            }
          });
        }
      },
      () => setLoaded(true),
    );
  }, []);

  const appendLog = useCallback((input: SendLogInput) => {
    const now = new Date();
    setLog((previous) => appendEntry(previous, input, now));
  }, []);

  const saveConfig = useCallback(async (next: DesktopConfig) => {
    await invoke("save_config", { config: next });
    setConfig(next);
  }, []);

  if (!loaded) {
    return (
      <>
        <style>{STYLE_SHEET}</style>
        <div style={{ display: "flex", alignItems: "center", justifyContent: "center", height: "100vh" }}>
          <Spinner />
        </div>
      </>
    );
  }

  return (
    <>
      <style>{STYLE_SHEET}</style>
      <Header config={config} />
      <main class="main">
        <LiveRegion>
          <Tabs
            items={TABS}
            selected={tab}
            onSelect={setTab}
            idPrefix="main"
            listClass="tabs"
            tabClass="tab"
            dataName="tab"
            label="Bereiche"
          />
          {TABS.map((t) => (
            <TabPanel key={t.id} idPrefix="main" id={t.id} selected={t.id === tab}>
              {t.id === "dlx" && <DlxImportView config={config} onLog={appendLog} />}
              {t.id === "media" && <MediaImportView config={config} onLog={appendLog} />}
              {t.id === "send" && <SendLogView log={log} />}
              {t.id === "settings" && <SettingsView config={config} onSave={saveConfig} />}
            </TabPanel>
          ))}
        </LiveRegion>
      </main>
    </>
  );
}
