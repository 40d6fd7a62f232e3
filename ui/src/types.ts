// Shapes shared by the page frame and the views.

// The settings record as get_config returns it; every field may be null or absent.
export interface DesktopConfig {
  backendUrl?: string | null;
  backendToken?: string | null;
  downloadDir?: string | null;
  importMode?: string | null;
  localAet?: string | null;
  dicomAet?: string | null;
  dicomHost?: string | null;
  dicomPort?: number | null;
  tmpDir?: string | null;
  historyDir?: string | null;
  historyDays?: number | null;
  errorDir?: string | null;
  errorDays?: number | null;
  patientReconciliation?: string | null;
  dicomTls?: boolean | null;
  dicomTlsCaFile?: string | null;
  dicomTlsCertFile?: string | null;
  dicomTlsKeyFile?: string | null;
  dicomTlsCheckHost?: boolean | null;
  dicomAssociations?: number | null;
  // "off" or "on" (absent: on): each study sent is looked up in the PACS afterwards.
  verifyAtPacs?: string | null;
}

// What an import view hands to the send log after sending to the DICOM node.
export interface SendLogInput {
  target: string;
  sent: number;
  failed: number;
  errors: string[];
  // Where the sent file or container was filed afterwards, as the move reported it;
  // absent when it stayed where it was.
  filedAs?: string | null;
  // The study the sent file belongs to (patient and date), when a media import knows it.
  study?: string;
  // The local identity a matched patient's study went out under ("Gesendet als …").
  sentAs?: string;
  // What the import journal knows the entry by: its run, and the study or file it is
  // about, which "Erneut senden" sends again when `resendable`.
  runId?: number | null;
  studyId?: number | null;
  fileId?: number | null;
  resendable?: boolean;
  // The TLS version the send went over, as the node agreed it ("TLS 1.3"); absent over
  // plain TCP. The run's report shows it with the node.
  tls?: string;
  // Already stored in the journal together with the step it reports.
  inJournal?: boolean;
  // What the PACS said it holds of a study sent before ("Im PACS bestätigt: …"); an
  // entry with it reports that check, not a send.
  pacsCheck?: string;
  // With a check that found instances missing: what "Fehlende erneut senden" sends again.
  missingAtPacs?: MissingAtPacs;
}

// The instances a check found missing, and the study as it was asked for, so that it can
// be asked for again once they are sent.
export interface MissingAtPacs {
  runId: number;
  studyId: number;
  studyInstanceUID: string;
  missing: string[];
  // Every instance the check asked for.
  sent: string[];
  patientId?: string;
}

// One entry of the send log: the producer's record plus the time it arrived.
export interface SendLogEntry extends SendLogInput {
  timestamp: string;
}

// Appends one entry to the send log (the log adds the timestamp).
export type AppendLog = (entry: SendLogInput) => void;

// Saves a complete settings record; resolves once it is stored and current,
// rejects with the bare error text otherwise.
export type SaveConfig = (config: DesktopConfig) => Promise<void>;

// Props of the DLX import and media import views.
export interface ImportViewProps {
  config: DesktopConfig;
  onLog: AppendLog;
}

// Props of the settings view.
export interface SettingsViewProps {
  config: DesktopConfig;
  onSave: SaveConfig;
}

export type TabId = "dlx" | "media" | "send" | "settings";
