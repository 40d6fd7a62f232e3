import { useEffect, useId, useRef, useState } from "preact/hooks";
import { invoke } from "../bridge";
import { Alert, Field, Spinner, TabPanel, Tabs, WorkButton } from "../components";
import { homeFolder } from "../homeFolder";
import type { SettingsViewProps } from "../types";
import { FOLDER_LABELS, workingFoldersProblem, type FolderKey } from "../workingFolders";
import { IMPORT_MODES, MAX_DICOM_ASSOCIATIONS, modeInfo } from "./importModes";
import { readableKeyText } from "./dicomTls";
import { PathField } from "./settings/PathField";
import { configFromForm, echoRequest, formFromConfig, portalTestUrl, type SettingsForm } from "./settings/settingsForm";
import { TlsSettings } from "./settings/TlsSettings";
import { PacsCheckSetting } from "./pacsCheck/PacsCheckSetting";
import { ReconcileSetting } from "./reconcile/ReconcileSetting";

type SubTab = "general" | "portal" | "dicom";
type TestResult = "ok" | "fail" | null;

const SUB_TABS: { id: SubTab; label: string }[] = [
  { id: "general", label: "Allgemein" },
  { id: "portal", label: "Portal" },
  { id: "dicom", label: "DICOM" },
];

const SAVED_NOTICE_MS = 3000;
// Unpacked files are removed after each send; a container that no history or error
// folder takes stays, since it may be the only copy of the study.
const TMP_DIR_NOTE =
  "Zwischenspeicher während der Verarbeitung. Entpackte Dateien werden nach dem Senden automatisch entfernt; " +
  "ZIP-Container, die in kein History- oder Fehler-Verzeichnis abgelegt werden, bleiben hier erhalten.";
const BUTTON_ROW = { display: "flex", gap: "8px", marginTop: "8px" };
const INLINE_ROW = { display: "flex", alignItems: "center", gap: "8px", marginTop: "6px" };
const REFUSAL_ID = "settings-refusal";

// The folders a refusal names: each appears in it as its label in double quotes.
export function foldersNamedIn(refusal: string): FolderKey[] {
  return (Object.keys(FOLDER_LABELS) as FolderKey[]).filter((key) => refusal.includes(`"${FOLDER_LABELS[key]}"`));
}

// Whether users other than the owner may read the key file; a file the check cannot
// look at is left to the connection, which names it.
async function keyReadableByOthers(path: string): Promise<boolean> {
  try {
    return (await invoke<boolean>("tls_key_readable_by_others", { path })) === true;
  } catch {
    return false;
  }
}

export function SettingsView({ config, onSave }: SettingsViewProps) {
  const [subTab, setSubTab] = useState<SubTab>("general");
  const [form, setForm] = useState<SettingsForm>(() => formFromConfig(config));
  const [portalTesting, setPortalTesting] = useState(false);
  const [portalResult, setPortalResult] = useState<TestResult>(null);
  const [echoing, setEchoing] = useState(false);
  const [echoResult, setEchoResult] = useState<TestResult>(null);
  // The echo's own words: which TLS version it agreed, or why it failed.
  const [echoMessage, setEchoMessage] = useState("");
  const [saving, setSaving] = useState(false);
  const [savedNotice, setSavedNotice] = useState(false);
  const [refusal, setRefusal] = useState("");
  const noticeTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const mounted = useRef(true);

  // After a save the stored settings are what the form shows again.
  const firstConfig = useRef(config);
  useEffect(() => {
    if (config === firstConfig.current) return;
    firstConfig.current = config;
    setForm(formFromConfig(config));
  }, [config]);

  useEffect(
    () => () => {
      mounted.current = false;
      clearTimeout(noticeTimer.current);
    },
    [],
  );

  const set = (key: keyof SettingsForm) => (value: string) => setForm((previous) => ({ ...previous, [key]: value }));
  // Any change to the node makes the last echo result meaningless, and also the
  // result of an echo still under way, which speaks of the node as it was.
  const nodeEdits = useRef(0);
  const setNode = (key: "dicomAet" | "dicomHost" | "dicomPort") => (value: string) => {
    nodeEdits.current += 1;
    setEchoResult(null);
    set(key)(value);
  };
  const setTls = <K extends keyof SettingsForm>(key: K, value: SettingsForm[K]) => {
    nodeEdits.current += 1;
    setEchoResult(null);
    setForm((previous) => ({ ...previous, [key]: value }));
  };

  const save = async () => {
    setSaving(true);
    setSavedNotice(false);
    setRefusal("");
    clearTimeout(noticeTimer.current);
    try {
      const next = configFromForm(form);
      // Folders that the retention clean-up would empty along with other files are
      // refused before anything is stored.
      const home = next.historyDir || next.errorDir ? await homeFolder() : null;
      const problem = workingFoldersProblem(next, home);
      if (problem !== null) {
        if (mounted.current) setRefusal(problem);
        return;
      }
      // A key without a password is guarded by its file's permissions alone.
      if (next.dicomTlsKeyFile && (await keyReadableByOthers(next.dicomTlsKeyFile))) {
        if (mounted.current) setRefusal(readableKeyText(next.dicomTlsKeyFile));
        return;
      }
      await onSave(next);
      if (mounted.current) {
        setSavedNotice(true);
        noticeTimer.current = setTimeout(() => setSavedNotice(false), SAVED_NOTICE_MS);
      }
    } catch {
      // The record was refused; the form keeps what was typed and shows no notice.
    } finally {
      if (mounted.current) setSaving(false);
    }
  };

  const testPortal = async () => {
    setPortalTesting(true);
    setPortalResult(null);
    let result: TestResult = "fail";
    const url = portalTestUrl(form.backendUrl);
    // An address without scheme would be resolved against the page itself, which
    // is no portal; such an address fails without a request.
    if (/^https?:\/\//i.test(url)) {
      try {
        const response = await fetch(url);
        result = response.ok ? "ok" : "fail";
      } catch {
        result = "fail";
      }
    }
    if (!mounted.current) return;
    setPortalResult(result);
    setPortalTesting(false);
  };

  const testEcho = async () => {
    setEchoing(true);
    setEchoResult(null);
    const editsBefore = nodeEdits.current;
    let result: TestResult = "fail";
    let message = "";
    const request = echoRequest(form);
    try {
      const answer = await invoke<{ success?: boolean; message?: string }>("dicom_echo", { request });
      result = answer?.success === true ? "ok" : "fail";
      message = typeof answer?.message === "string" ? answer.message : "";
    } catch (error) {
      result = "fail";
      message = typeof error === "string" ? error : "";
    }
    if (!mounted.current) return;
    if (nodeEdits.current === editsBefore) {
      setEchoResult(result);
      // A plain node's failure reads as it always has. A cause about TLS (a certificate,
      // or a node that speaks the other protocol) is the one thing that tells a setting
      // to fix from a node that is down, so it follows the fixed text.
      const aboutTls = request.tls != null || message.includes("TLS");
      setEchoMessage(result === "fail" && !aboutTls ? "" : message);
    }
    setEchoing(false);
  };

  const saveButton = <WorkButton working={saving} icon="💾" label=" Speichern" onClick={save} />;
  const ids = useId();
  const refusedFolders = foldersNamedIn(refusal);
  const refused = (key: FolderKey) => (refusedFolders.includes(key) ? REFUSAL_ID : undefined);
  const keyRefused = form.dicomTlsKeyFile !== "" && refusal === readableKeyText(form.dicomTlsKeyFile.trim());

  return (
    <div>
      <Tabs
        items={SUB_TABS}
        selected={subTab}
        onSelect={setSubTab}
        idPrefix="settings"
        listClass="settings-tabs"
        tabClass="settings-tab"
        dataName="subtab"
        label="Einstellungen"
      />

      {savedNotice && <Alert kind="success">Einstellungen gespeichert</Alert>}
      {refusal !== "" && (
        <Alert kind="error" id={REFUSAL_ID}>
          {refusal}
        </Alert>
      )}

      <TabPanel idPrefix="settings" id="general" selected={subTab === "general"}>
        <>
          <div class="card">
            <h2>Verzeichnisse</h2>
            <PathField
              label={FOLDER_LABELS.downloadDir}
              refusedBy={refused("downloadDir")}
              placeholder="Nicht gesetzt — optional"
              value={form.downloadDir}
              onChange={set("downloadDir")}
            >
              <p class="muted">Dateien beim Modus "Lokal speichern".</p>
            </PathField>
            <PathField
              label={FOLDER_LABELS.tmpDir}
              refusedBy={refused("tmpDir")}
              placeholder="Nicht gesetzt — optional"
              value={form.tmpDir}
              onChange={set("tmpDir")}
            >
              <p class="muted">{TMP_DIR_NOTE}</p>
            </PathField>
            <PathField
              label={FOLDER_LABELS.historyDir}
              refusedBy={refused("historyDir")}
              placeholder="Nicht gesetzt — deaktiviert"
              value={form.historyDir}
              onChange={set("historyDir")}
            >
              <div style={INLINE_ROW}>
                <span class="muted" id={`${ids}-history-before`}>
                  Erfolgreich gesendete Studien. Automatisch löschen nach
                </span>
                <input
                  type="number"
                  aria-labelledby={`${ids}-history-before ${ids}-history-after`}
                  min={1}
                  style={{ width: "60px" }}
                  value={form.historyDays}
                  onInput={(e) => set("historyDays")(e.currentTarget.value)}
                />
                <span class="muted" id={`${ids}-history-after`}>
                  Tagen
                </span>
              </div>
            </PathField>
            <PathField
              label={FOLDER_LABELS.errorDir}
              refusedBy={refused("errorDir")}
              placeholder="Nicht gesetzt — deaktiviert"
              value={form.errorDir}
              onChange={set("errorDir")}
            >
              <div style={INLINE_ROW}>
                <span class="muted" id={`${ids}-error-before`}>
                  Fehlgeschlagene Studien (kein DICOMDIR, Sendefehler usw.). Automatisch löschen nach
                </span>
                <input
                  type="number"
                  aria-labelledby={`${ids}-error-before ${ids}-error-after`}
                  min={1}
                  style={{ width: "60px" }}
                  value={form.errorDays}
                  onInput={(e) => set("errorDays")(e.currentTarget.value)}
                />
                <span class="muted" id={`${ids}-error-after`}>
                  Tagen
                </span>
              </div>
            </PathField>
            {saveButton}
          </div>
          <div class="card">
            <h2>Nach Import</h2>
            <Field label="Modus">
              <select value={form.importMode} onChange={(e) => set("importMode")(e.currentTarget.value)}>
                {IMPORT_MODES.map((mode) => (
                  <option key={mode.key} value={mode.key}>
                    {mode.label}
                  </option>
                ))}
              </select>
              <p class="muted" style={{ marginTop: "6px" }}>
                {modeInfo(form.importMode)?.description ?? ""}
              </p>
            </Field>
            {saveButton}
          </div>
        </>
      </TabPanel>

      <TabPanel idPrefix="settings" id="portal" selected={subTab === "portal"}>
        <div class="card" aria-busy={portalTesting}>
          <h2>Portal-Verbindung</h2>
          <Field label="Backend-URL">
            <input
              type="text"
              value={form.backendUrl}
              placeholder="https://portal.praxis-beispiel.de"
              onInput={(e) => set("backendUrl")(e.currentTarget.value)}
            />
          </Field>
          <Field label="API-Token (Bearer)">
            <input
              type="password"
              value={form.backendToken}
              placeholder="Ihr Anmelde-Token"
              onInput={(e) => set("backendToken")(e.currentTarget.value)}
            />
          </Field>
          {portalResult === "ok" && <Alert kind="success">Verbindung erfolgreich</Alert>}
          {portalResult === "fail" && <Alert kind="error">Server nicht erreichbar</Alert>}
          <div style={BUTTON_ROW}>
            <button
              type="button"
              class="btn btn-secondary"
              disabled={form.backendUrl === "" || portalTesting}
              onClick={testPortal}
            >
              {portalTesting ? <Spinner /> : "🔗"}
              {" Testen"}
            </button>
            {saveButton}
          </div>
        </div>
      </TabPanel>

      <TabPanel idPrefix="settings" id="dicom" selected={subTab === "dicom"}>
        <div class="card" aria-busy={echoing}>
          <h2>DICOM-Einstellungen</h2>
          <Field label="Lokaler AET (dieser Rechner)">
            <input
              type="text"
              value={form.localAet}
              placeholder="DEDERU"
              onInput={(e) => set("localAet")(e.currentTarget.value)}
            />
            <p class="muted" style={{ marginTop: "6px" }}>
              AE Title, mit dem sich diese App bei DICOM-Verbindungen identifiziert.
            </p>
          </Field>
          <h2 style={{ marginTop: "18px" }}>Standard-DICOM-Knoten</h2>
          <p class="muted">Ziel für automatischen DICOM-Versand im Modus "Portal + DICOM-Versand".</p>
          <Field label="AE Title">
            <input
              type="text"
              value={form.dicomAet}
              placeholder="PACS_AET"
              onInput={(e) => setNode("dicomAet")(e.currentTarget.value)}
            />
          </Field>
          <div class="row">
            <Field label="Host / IP">
              <input
                type="text"
                value={form.dicomHost}
                placeholder="192.168.1.100"
                onInput={(e) => setNode("dicomHost")(e.currentTarget.value)}
              />
            </Field>
            <Field label="Port">
              <input
                type="number"
                min={1}
                max={65535}
                value={form.dicomPort}
                onInput={(e) => setNode("dicomPort")(e.currentTarget.value)}
              />
            </Field>
          </div>
          <Field label="Gleichzeitige Verbindungen zum PACS">
            <input
              type="number"
              min={1}
              max={MAX_DICOM_ASSOCIATIONS}
              value={form.dicomAssociations}
              onInput={(e) => set("dicomAssociations")(e.currentTarget.value)}
            />
            <p class="muted" style={{ marginTop: "6px" }}>
              1 bis {MAX_DICOM_ASSOCIATIONS}. Mehrere Verbindungen senden eine Studie über eine langsame Leitung
              schneller. Nimmt das PACS weniger an, wird über die angenommenen gesendet.
            </p>
          </Field>
          <TlsSettings form={form} onChange={setTls} keyRefusedBy={keyRefused ? REFUSAL_ID : undefined} />
          <ReconcileSetting value={form.patientReconciliation} onChange={set("patientReconciliation")} />
          <PacsCheckSetting value={form.verifyAtPacs} onChange={set("verifyAtPacs")} />
          {echoResult === "ok" && <Alert kind="success">{echoMessage || "C-ECHO erfolgreich"}</Alert>}
          {echoResult === "fail" && (
            <Alert kind="error">
              <span>C-ECHO fehlgeschlagen — Server nicht erreichbar</span>
              {echoMessage !== "" && <div style={{ marginTop: "4px" }}>{echoMessage}</div>}
            </Alert>
          )}
          <div style={BUTTON_ROW}>
            <button
              type="button"
              class="btn btn-secondary"
              disabled={form.dicomAet === "" || form.dicomHost === "" || echoing}
              onClick={testEcho}
            >
              {echoing ? <Spinner /> : "📡"}
              {" Echo testen"}
            </button>
            {saveButton}
          </div>
        </div>
      </TabPanel>

      <div class="card">
        <p class="muted" style={{ margin: 0 }}>
          Tarvolin Dederu verbindet lokale Medien mit dem Portal. Alle Einstellungen werden lokal gespeichert.
        </p>
      </div>
    </div>
  );
}
