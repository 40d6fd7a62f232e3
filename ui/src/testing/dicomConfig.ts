// The settings of an import into a PACS that the tests of the DLX import and its journal
// share: the work folder below /w, the history folder /h and the error folder /e.
import type { DesktopConfig } from "../types";

export const dicomConfig: DesktopConfig = {
  importMode: "dicom",
  dicomAet: "PACS",
  dicomHost: "127.0.0.1",
  dicomPort: 11112,
  tmpDir: "/w",
  historyDir: "/h",
  errorDir: "/e",
};
