import { ReportButton } from "./SendLogView";
import { memo } from "preact/compat";
import { useCallback, useEffect, useMemo, useRef, useState } from "preact/hooks";
import { invoke, newJobId, pickFolder } from "../bridge";
import { Alert, WindowedList, WorkButton, formatSize, useAnnounce } from "../components";
import { failureText } from "../failureText";
import { CancelButton } from "../progress/CancelButton";
import { ProgressBar } from "../progress/ProgressBar";
import { mediaFileLine } from "../progress/progressText";
import { RowBook, batcher } from "../progress/rowBatch";
import { useImportRun } from "../progress/useImportRun";
import { useJobProgress } from "../progress/useJobProgress";
import type { ImportViewProps } from "../types";
import { activitiesFor, anyActivity, missingSettingsText, modeLabel, modeOf, portalConfigured } from "./importModes";
import { importMediaFiles, type DicomFileInfo, type FileResult } from "./media/mediaImport";
import { StudyCard } from "./media/StudyCard";
import { readHeadersEarly } from "./media/earlyHeaders";
import { startMediaRun } from "../journal/newRuns";
import type { NodeWait } from "../journal/nodeWait";
import { endRun } from "../journal/session";
import { WaitingLine } from "../journal/WaitingLine";
import { ResumeCard } from "./resume/ResumeCard";
import { studyKeys, type StudyOverview } from "./media/studies";
import { HeldStudies } from "./reconcile/HeldStudies";
import { useMediaReconcile } from "./reconcile/useMediaReconcile";

const RESULT_ROW = { display: "flex", alignItems: "center", gap: "8px", padding: "4px 0", fontSize: "13px" };
const PROBLEM = { color: "var(--danger)", fontSize: "12px" };
const NO_BACKEND = '⚠ Kein Backend konfiguriert — wähle Modus "Lokal speichern" oder "Nur DICOM-Versand".';

// The summary of an import the user stopped: what was handled, and that the rest was not.
export function mediaCancelledText(handled: number, total: number): string {
  return `Abgebrochen nach ${handled} von ${total} Datei(en) — die übrigen wurden nicht importiert und bleiben, wo sie sind.`;
}

function foundText(count: number): string {
  return `${count} DICOM-Datei(en) gefunden`;
}

// The file in hand while an import runs: its place in the import and when the import began.
interface FileInHand {
  index: number;
  count: number;
  name: string;
  startedAt: number;
  at: number;
}

// A row's height before the drawn rows are measured.
const FILE_ROW_HEIGHT = 31;
const RESULT_ROW_HEIGHT = 27;

const resultKey = (result: FileResult) => result.path;
const resultRow = (result: FileResult) => <ResultRow result={result} />;

// One scanned file's row; drawn anew only when its own tick changes.
const FileRow = memo(function FileRow({
  file,
  ticked,
  onToggle,
}: {
  file: DicomFileInfo;
  ticked: boolean;
  onToggle: (path: string) => void;
}) {
  return (
    <div class="file-item">
      <input type="checkbox" aria-label={file.name} checked={ticked} onChange={() => onToggle(file.path)} />
      <span
        title={file.path}
        style={{ flex: 1, minWidth: 0, overflow: "hidden", textOverflow: "ellipsis", whiteSpace: "nowrap" }}
      >
        {file.name}
      </span>
      <span class="muted">{formatSize(file.size)}</span>
    </div>
  );
});

function ResultRow({ result }: { result: FileResult }) {
  return (
    <div style={RESULT_ROW}>
      {result.ok ? <span class="chip chip-ok">OK</span> : <span class="chip chip-fail">Fehler</span>}
      <span title={result.path}>{result.name}</span>
      {result.problems && <span style={PROBLEM}>{result.problems.join("; ")}</span>}
      {result.filedAs && (
        <span class="muted" style={{ overflowWrap: "anywhere" }}>{`Abgelegt unter ${result.filedAs}`}</span>
      )}
    </div>
  );
}

// Drawn anew only when its own state or settings change: the send log above it grows by
// an entry per sent file.
export const MediaImportView = memo(function MediaImportView({ config, onLog }: ImportViewProps) {
  const [folder, setFolder] = useState("");
  const [scanning, setScanning] = useState(false);
  const [found, setFound] = useState<DicomFileInfo[]>([]);
  const [selection, setSelection] = useState<Set<string>>(new Set());
  const [importing, setImporting] = useState(false);
  const [results, setResults] = useState<FileResult[]>([]);
  // The journal's run of the import that ended, for its report.
  const [lastRun, setLastRun] = useState<number | null>(null);
  const [errorText, setErrorText] = useState("");
  // Null while the study card reads the scanned files.
  const [studyLabels, setStudyLabels] = useState<Map<string, string> | null>(new Map());
  const [overview, setOverview] = useState<StudyOverview | null>(null);
  const reconcile = useMediaReconcile(config, overview, selection);
  const foundPaths = useMemo(() => found.map((file) => file.path), [found]);
  const [inHand, setInHand] = useState<FileInHand | null>(null);
  // The rows of the files done so far while the import runs; the result card takes over at its end.
  const [doneSoFar, setDoneSoFar] = useState<FileResult[]>([]);
  // The answers and the file in hand as they come, drawn in batches.
  const rowBook = useRef(new RowBook<FileResult>());
  const latestInHand = useRef<FileInHand | null>(null);
  const drawing = useRef(
    batcher(() => {
      if (!mounted.current) return;
      setDoneSoFar(rowBook.current.list());
      setInHand(latestInHand.current);
    }),
  );
  const [cancelledAfter, setCancelledAfter] = useState<{ handled: number; total: number } | null>(null);
  const [nodeWait, setNodeWait] = useState<NodeWait | null>(null);
  const importRun = useImportRun("media");
  const scanJob = useRef("");
  const scanProgress = useJobProgress((jobId) => jobId === scanJob.current, scanning);
  const mounted = useRef(true);
  const inHandShown = useRef(false);
  useEffect(
    () => () => {
      mounted.current = false;
      drawing.current.cancel();
    },
    [],
  );
  // An import or scan that ends after the tab was left has nothing to show.
  const ifMounted = (apply: () => void) => {
    if (mounted.current) apply();
  };

  useAnnounce(scanning ? scanProgress?.line : null, "progress");
  useAnnounce(found.length > 0 ? foundText(found.length) : null);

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
    reconcile.reset();
    setResults([]);
    scanJob.current = newJobId("scan");
    try {
      const files = await invoke<DicomFileInfo[]>("scan_media_for_dicom", { path: folder, jobId: scanJob.current });
      if (mounted.current) readHeadersEarly(files.map((file) => file.path));
      ifMounted(() => {
        // No study labels until the card has read these files: the import button shows
        // disabled from the first drawing of the list on, not only once the card has begun.
        setStudyLabels(null);
        setFound(files);
        setSelection(new Set(files.map((file) => file.path)));
      });
    } catch (error) {
      ifMounted(() => setErrorText(`Scan fehlgeschlagen: ${failureText(error)}`));
    } finally {
      ifMounted(() => setScanning(false));
    }
  };

  const toggle = useCallback((path: string) => {
    setSelection((previous) => {
      const next = new Set(previous);
      if (next.has(path)) next.delete(path);
      else next.add(path);
      return next;
    });
  }, []);

  // The first file in hand shows the progress card at once; later ones come with the rows.
  const tellInHand = (next: FileInHand) => {
    latestInHand.current = next;
    if (inHandShown.current) drawing.current.poke();
    else {
      inHandShown.current = true;
      setInHand(next);
    }
  };
  const tellRow = (result: FileResult) => {
    rowBook.current.put(result);
    drawing.current.poke();
  };

  const startImport = async () => {
    const activities = activitiesFor(config);
    if (!anyActivity(activities)) {
      setErrorText(missingSettingsText(mode));
      return;
    }
    if (reconcile.blocked !== null || (reconcile.asks && !(await reconcile.check()))) return;
    setImporting(true);
    setResults([]);
    setErrorText("");
    setCancelledAfter(null);
    setDoneSoFar([]);
    rowBook.current.clear();
    inHandShown.current = false;
    const ticked = found.filter((file) => selection.has(file.path));
    const startedAt = Date.now();
    try {
      await importRun.runImport(async (current) => {
        const journaled = await startMediaRun(
          config,
          activities,
          folder,
          ticked,
          studyLabels ?? undefined,
          reconcile.plan.byPath,
        );
        const outcome = await importMediaFiles(config, activities, ticked, onLog, {
          run: current,
          journal: journaled?.journal,
          instances: journaled?.instances,
          onNodeWait: (wait) => ifMounted(() => setNodeWait(wait)),
          onFileStart: (index, file) =>
            ifMounted(() => tellInHand({ index, count: ticked.length, name: file.name, startedAt, at: Date.now() })),
          onFileAnswered: (result) => ifMounted(() => tellRow(result)),
          onFileDone: (result) => ifMounted(() => tellRow(result)),
          studies: studyLabels ?? undefined,
          sendGroups: overview ? studyKeys(overview) : undefined,
          patients: reconcile.plan.byPath,
        });
        const leftOver = outcome.length < ticked.length;
        current.finish(leftOver);
        if (journaled) await endRun(journaled.runId, leftOver);
        ifMounted(() => {
          setResults(outcome);
          setLastRun(journaled?.runId ?? null);
          setCancelledAfter(current.state === "cancelled" ? { handled: outcome.length, total: ticked.length } : null);
        });
      });
    } finally {
      drawing.current.cancel();
      rowBook.current.clear();
      latestInHand.current = null;
      inHandShown.current = false;
      ifMounted(() => {
        setInHand(null);
        setDoneSoFar([]);
        setImporting(false);
      });
    }
  };

  const okCount = useMemo(() => results.filter((result) => result.ok).length, [results]);

  return (
    <div>
      {showNoBackend && <Alert kind="info">{NO_BACKEND}</Alert>}
      {errorText !== "" && <Alert kind="error">{errorText}</Alert>}
      <ResumeCard config={config} onLog={onLog} />

      <div class="card" aria-busy={scanning}>
        <h2>Verzeichnis scannen</h2>
        <div style={{ display: "flex", gap: "8px", marginBottom: "12px" }}>
          <input
            type="text"
            value={folder}
            placeholder="Pfad zu CD, USB oder Ordner …"
            aria-label="Pfad zu CD, USB oder Ordner"
            onInput={(e) => setFolder(e.currentTarget.value)}
          />
          <button
            type="button"
            class="btn btn-secondary"
            style={{ whiteSpace: "nowrap" }}
            aria-label="Verzeichnis auswählen"
            onClick={choose}
          >
            📁 Auswählen
          </button>
        </div>
        <WorkButton working={scanning} disabled={folder === ""} icon="🔍" label=" Scannen" onClick={scan} />
        {scanning && scanProgress && (
          <p class="muted" style={{ marginTop: "8px" }} data-scan-progress>
            {scanProgress.line}
          </p>
        )}
      </div>

      <StudyCard
        paths={foundPaths}
        selection={selection}
        onSelection={setSelection}
        onLabels={setStudyLabels}
        reconcile={reconcile.card}
        onOverview={setOverview}
      />

      {found.length > 0 && (
        <div class="card" aria-busy={importing}>
          <h2>{foundText(found.length)}</h2>
          <WindowedList
            class="file-list"
            items={found}
            rowHeight={FILE_ROW_HEIGHT}
            keyOf={(file) => file.path}
            row={(file) => <FileRow file={file} ticked={selection.has(file.path)} onToggle={toggle} />}
          />
          <p class="muted" style={{ marginTop: "12px" }}>
            {`Modus: ${modeLabel(config)}`}
          </p>
          <HeldStudies {...reconcile.notes} />
          <WorkButton
            working={importing || reconcile.checking}
            disabled={selection.size === 0 || studyLabels === null || reconcile.blocked !== null}
            icon={reconcile.blocked === null ? "⬆" : "🔒"}
            label={reconcile.blocked === null ? ` ${selection.size} Datei(en) importieren` : ` ${reconcile.blocked}`}
            onClick={startImport}
          />
        </div>
      )}

      {importing && inHand && (
        <div class="card" aria-busy="true">
          <h2>Import läuft</h2>
          <ProgressBar
            progress={{
              bar: { value: inHand.index, max: inHand.count },
              line: mediaFileLine(inHand.index, inHand.count, inHand.name, inHand.at - inHand.startedAt),
            }}
            label="Fortschritt des Imports"
          />
          {nodeWait && <WaitingLine wait={nodeWait} />}
          <CancelButton stopping={importRun.stopping} onCancel={importRun.cancel} />
          {doneSoFar.length > 0 && (
            <WindowedList
              style={{ marginTop: "12px" }}
              data-rows-so-far
              items={doneSoFar}
              rowHeight={RESULT_ROW_HEIGHT}
              keyOf={resultKey}
              row={resultRow}
            />
          )}
        </div>
      )}

      {cancelledAfter && results.length === 0 && (
        <div class="card">
          <Alert kind="info">{mediaCancelledText(cancelledAfter.handled, cancelledAfter.total)}</Alert>
        </div>
      )}

      {results.length > 0 && (
        <div class="card">
          <h2>Ergebnis</h2>
          <Alert kind={okCount === results.length ? "success" : "error"}>
            {`${okCount}/${results.length} erfolgreich hochgeladen`}
          </Alert>
          {cancelledAfter && (
            <Alert kind="info">{mediaCancelledText(cancelledAfter.handled, cancelledAfter.total)}</Alert>
          )}
          <WindowedList items={results} rowHeight={RESULT_ROW_HEIGHT} keyOf={resultKey} row={resultRow} />
          {lastRun !== null && <ReportButton runId={lastRun} />}
        </div>
      )}
    </div>
  );
});
