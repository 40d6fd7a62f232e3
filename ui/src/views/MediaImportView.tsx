import { useEffect, useMemo, useRef, useState } from "preact/hooks";
import { invoke, pickFolder } from "../bridge";
import { Alert, Spinner, formatSize } from "../components";
import { failureText } from "../failureText";
import type { ImportViewProps } from "../types";
import { activitiesFor, anyActivity, missingSettingsText, modeLabel, modeOf, portalConfigured } from "./importModes";
import { importMediaFiles, type DicomFileInfo, type FileResult } from "./media/mediaImport";
import { StudyCard } from "./media/StudyCard";

const RESULT_ROW = { display: "flex", alignItems: "center", gap: "8px", padding: "4px 0", fontSize: "13px" };
const NO_BACKEND = '⚠ Kein Backend konfiguriert — wähle Modus "Lokal speichern" oder "Nur DICOM-Versand".';

export function MediaImportView({ config, onLog }: ImportViewProps) {
  const [folder, setFolder] = useState("");
  const [scanning, setScanning] = useState(false);
  const [found, setFound] = useState<DicomFileInfo[]>([]);
  const [selection, setSelection] = useState<Set<string>>(new Set());
  const [importing, setImporting] = useState(false);
  const [results, setResults] = useState<FileResult[]>([]);
  const [errorText, setErrorText] = useState("");
  const [studyLabels, setStudyLabels] = useState<Map<string, string>>(new Map());
  const foundPaths = useMemo(() => found.map((file) => file.path), [found]);
  const mounted = useRef(true);
  useEffect(
    () => () => {
      mounted.current = false;
    },
    [],
  );
  // An import or scan that ends after the tab was left has nothing to show.
  const ifMounted = (apply: () => void) => {
    if (mounted.current) apply();
  };

  const mode = modeOf(config);
  const showNoBackend = !portalConfigured(config) && mode !== "local" && mode !== "dicom";

  const choose = async () => {
    try {
      const chosen = await pickFolder("Verzeichnis auswählen");
      if (chosen) ifMounted(() => setFolder(chosen));
    } catch (error) {
      ifMounted(() => setErrorText(failureText(error)));
    }
  };

  const scan = async () => {
    if (folder === "") return;
    setErrorText("");
    setScanning(true);
    setFound([]);
    setSelection(new Set());
    setResults([]);
    try {
      const files = await invoke<DicomFileInfo[]>("scan_media_for_dicom", { path: folder });
      ifMounted(() => {
        setFound(files);
        setSelection(new Set(files.map((file) => file.path)));
      });
    } catch (error) {
      ifMounted(() => setErrorText(`Scan fehlgeschlagen: ${failureText(error)}`));
    } finally {
      ifMounted(() => setScanning(false));
    }
  };

  const toggle = (path: string) => {
    setSelection((previous) => {
      const next = new Set(previous);
      if (next.has(path)) next.delete(path);
      else next.add(path);
      return next;
    });
  };

  const startImport = async () => {
    const activities = activitiesFor(config);
    if (!anyActivity(activities)) {
      setErrorText(missingSettingsText(mode));
      return;
    }
    setImporting(true);
    setResults([]);
    setErrorText("");
    const ticked = found.filter((file) => selection.has(file.path));
    const outcome = await importMediaFiles(config, activities, ticked, onLog, studyLabels);
    ifMounted(() => {
      setResults(outcome);
      setImporting(false);
    });
  };

  const okCount = results.filter((result) => result.ok).length;

  return (
    <div>
      {showNoBackend && <Alert kind="info">{NO_BACKEND}</Alert>}
      {errorText !== "" && <Alert kind="error">{errorText}</Alert>}

      <div class="card">
        <h2>Verzeichnis scannen</h2>
        <div style={{ display: "flex", gap: "8px", marginBottom: "12px" }}>
          <input
            type="text"
            value={folder}
            placeholder="Pfad zu CD, USB oder Ordner …"
            onInput={(e) => setFolder(e.currentTarget.value)}
          />
          <button type="button" class="btn btn-secondary" style={{ whiteSpace: "nowrap" }} onClick={choose}>
            📁 Auswählen
          </button>
        </div>
        <button type="button" class="btn btn-primary" disabled={folder === "" || scanning} onClick={scan}>
          {scanning ? <Spinner /> : "🔍"}
          {" Scannen"}
        </button>
      </div>

      <StudyCard paths={foundPaths} selection={selection} onSelection={setSelection} onLabels={setStudyLabels} />

      {found.length > 0 && (
        <div class="card">
          <h2>{`${found.length} DICOM-Datei(en) gefunden`}</h2>
          <div class="file-list">
            {found.map((file) => (
              <div key={file.path} class="file-item">
                <input type="checkbox" checked={selection.has(file.path)} onChange={() => toggle(file.path)} />
                <span
                  title={file.path}
                  style={{ flex: 1, minWidth: 0, overflow: "hidden", textOverflow: "ellipsis", whiteSpace: "nowrap" }}
                >
                  {file.name}
                </span>
                <span class="muted">{formatSize(file.size)}</span>
              </div>
            ))}
          </div>
          <p class="muted" style={{ marginTop: "12px" }}>
            {`Modus: ${modeLabel(config)}`}
          </p>
          <button
            type="button"
            class="btn btn-primary"
            disabled={selection.size === 0 || importing}
            onClick={startImport}
          >
            {importing ? <Spinner /> : "⬆"}
            {` ${selection.size} Datei(en) importieren`}
          </button>
        </div>
      )}

      {results.length > 0 && (
        <div class="card">
          <h2>Ergebnis</h2>
          <Alert kind={okCount === results.length ? "success" : "error"}>
            {`${okCount}/${results.length} erfolgreich hochgeladen`}
          </Alert>
          {results.map((result, index) => (
            <div key={index} style={RESULT_ROW}>
              {result.ok ? <span class="chip chip-ok">OK</span> : <span class="chip chip-fail">Fehler</span>}
              <span title={result.path}>{result.name}</span>
              {result.filedAs && (
                <span class="muted" style={{ overflowWrap: "anywhere" }}>{`Abgelegt unter ${result.filedAs}`}</span>
              )}
            </div>
          ))}
        </div>
      )}
    </div>
  );
}
