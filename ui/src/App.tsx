import { useCallback, useEffect, useLayoutEffect, useState } from "preact/hooks";
import { invoke } from "./bridge";
import { LiveRegion } from "./components/LiveRegion";
import { Spinner } from "./components/Spinner";
import { TabPanel, Tabs } from "./components/Tabs";
import { homeFolder } from "./homeFolder";
import { checkedCleanups, isConnected, startupCleanups } from "./startup";
import { STYLE_SHEET } from "./styles";
import type { DesktopConfig, TabId } from "./types";
import { DlxImportView } from "./views/DlxImportView";
import { MediaImportView } from "./views/MediaImportView";
import { Alert } from "./components/Alert";
import { failureText } from "./failureText";
import { setAsideText, useSendLog } from "./journal/useSendLog";
import { resumePacsChecks } from "./views/pacsCheck/pacsCheck";
import { ResendLog } from "./views/resume/ResendLog";
import { SettingsView } from "./views/SettingsView";
import { onOpenReport } from "./report/openReport";
import { ReportView } from "./report/ReportView";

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
  // Kept in the import journal, which is opened at start before anything else runs.
  const sendLog = useSendLog();
  // The run whose report is shown; the tabs stay beneath it as they were.
  const [reportRun, setReportRun] = useState<number | null>(null);
  useEffect(() => onOpenReport(setReportRun), []);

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
        const opened = sendLog.open(current);
        // Checks at the PACS a close cut off are asked again, in the background.
        void opened
          .then(() => resumePacsChecks(current, sendLog.append))
          .catch((error: unknown) => console.warn(`PACS-Prüfungen nicht fortgesetzt: ${failureText(error)}`));
        if (startupCleanups(current).length > 0) {
          void Promise.all([homeFolder(), opened]).then(([home]) => {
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

  const appendLog = sendLog.append;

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
      {reportRun !== null && <ReportView runId={reportRun} onClose={() => setReportRun(null)} />}
      <Header config={config} />
      <main class="main">
        <LiveRegion>
          {sendLog.setAside && <Alert kind="error">{setAsideText(sendLog.setAside)}</Alert>}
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
              {t.id === "send" && (
                <ResendLog
                  log={sendLog.log}
                  config={config}
                  onLog={appendLog}
                  reload={sendLog.reload}
                  older={sendLog.older}
                />
              )}
              {t.id === "settings" && <SettingsView config={config} onSave={saveConfig} />}
            </TabPanel>
          ))}
        </LiveRegion>
      </main>
    </>
  );
}
