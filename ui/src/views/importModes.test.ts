import type { DesktopConfig } from "../types";
import { activitiesFor, anyActivity, missingSettingsText, modeLabel, nodeRequest, sendRequest } from "./importModes";

const everything: DesktopConfig = {
  backendUrl: "https://portal",
  backendToken: "t",
  downloadDir: "/dl",
  dicomAet: "PACS",
  dicomHost: "10.0.0.5",
};

describe("import mode activities", () => {
  it.each([
    // mode, save locally, upload, C-STORE (every setting present)
    ["portal", false, true, false],
    ["local", true, false, false],
    ["portal_local", true, true, false],
    ["portal_dicom", false, true, true],
    ["dicom", false, false, true],
    [null, false, true, false],
    ["", false, true, false],
    ["unknown", false, false, false],
  ])("mode %s saves %s, uploads %s, sends %s", (mode, saveLocally, upload, cStore) => {
    expect(activitiesFor({ ...everything, importMode: mode })).toEqual({ saveLocally, upload, cStore });
  });

  it.each([
    ["local", { downloadDir: "" }],
    ["local", { downloadDir: null }],
    ["portal", { backendToken: "" }],
    ["portal", { backendUrl: null }],
    ["dicom", { dicomHost: "" }],
    ["dicom", { dicomAet: null }],
  ])("mode %s does nothing without the setting it needs (%o)", (mode, missing) => {
    expect(anyActivity(activitiesFor({ ...everything, importMode: mode, ...missing }))).toBe(false);
  });

  it("passes over a missing activity when another one still runs", () => {
    const activities = activitiesFor({ ...everything, importMode: "portal_local", backendToken: null });
    expect(activities).toEqual({ saveLocally: true, upload: false, cStore: false });
  });

  it.each([
    ["local", "Kein Downloadverzeichnis konfiguriert — bitte unter Einstellungen → Allgemein festlegen."],
    ["dicom", "Kein DICOM-Knoten konfiguriert — bitte unter Einstellungen → DICOM festlegen."],
    ["portal", "Kein Backend konfiguriert — bitte unter Einstellungen → Portal festlegen."],
    ["portal_local", "Kein Backend konfiguriert — bitte unter Einstellungen → Portal festlegen."],
    ["portal_dicom", "Kein Backend konfiguriert — bitte unter Einstellungen → Portal festlegen."],
  ])("refuses mode %s with its own text", (mode, text) => {
    expect(missingSettingsText(mode)).toBe(text);
  });

  it("labels an unset mode as the portal mode", () => {
    expect(modeLabel({})).toBe("Ins Portal laden");
    expect(modeLabel({ importMode: "portal_dicom" })).toBe("Portal + DICOM-Versand");
  });

  it("sends to port 104 and the default calling title when neither is stored", () => {
    expect(sendRequest({ dicomAet: "PACS", dicomHost: "h", localAet: "" }, ["/a"])).toEqual({
      files: ["/a"],
      aet: "PACS",
      host: "h",
      port: 104,
      localAet: null,
      associations: 4,
    });
    expect(sendRequest({ dicomAet: "PACS", dicomHost: "h", dicomPort: 11112, localAet: "ME" }, [])).toMatchObject({
      port: 11112,
      localAet: "ME",
    });
  });

  it.each([
    [3, 3],
    [8, 8],
    [null, 4],
    [0, 4],
    [9, 4],
    [1.5, 4],
  ])("passes stored associations %j to the send as %j", (stored, passed) => {
    expect(sendRequest({ dicomAet: "PACS", dicomHost: "h", dicomAssociations: stored }, []).associations).toBe(passed);
  });

  it("sends over TLS with the stored files when TLS is switched on", () => {
    const config = { dicomAet: "PACS", dicomHost: "pacs.example", dicomTls: true, dicomTlsKeyFile: "/k.pem" };
    expect(sendRequest(config, []).tls).toEqual({ caFile: null, certFile: null, keyFile: "/k.pem", checkHost: true });
    expect(nodeRequest({ ...config, dicomTls: null })).not.toHaveProperty("tls");
  });
});
