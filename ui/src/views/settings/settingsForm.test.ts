import { configFromForm, echoRequest, formFromConfig, leadingInteger, portalTestUrl } from "./settingsForm";

describe("settings form", () => {
  it("fills the defaults when nothing is stored and saves them with null for every empty field", () => {
    const form = formFromConfig({});
    expect(form).toMatchObject({ historyDays: "30", errorDays: "90", dicomPort: "104", importMode: "portal" });
    expect(configFromForm(form)).toEqual({
      backendUrl: null,
      backendToken: null,
      downloadDir: null,
      importMode: "portal",
      localAet: null,
      dicomAet: null,
      dicomHost: null,
      dicomPort: 104,
      dicomAssociations: 4,
      tmpDir: null,
      historyDir: null,
      historyDays: 30,
      errorDir: null,
      errorDays: 90,
      patientReconciliation: "offer",
      verifyAtPacs: "on",
      dicomTls: null,
      dicomTlsCaFile: null,
      dicomTlsCertFile: null,
      dicomTlsKeyFile: null,
      dicomTlsCheckHost: null,
    });
  });

  it.each([
    [undefined, "offer"],
    ["off", "off"],
    ["required", "required"],
    ["verlangt", "offer"],
  ])("reads the stored patient matching %j as %j and saves it so", (stored, shown) => {
    const form = formFromConfig({ patientReconciliation: stored });
    expect(form.patientReconciliation).toBe(shown);
    expect(configFromForm(form).patientReconciliation).toBe(shown);
  });

  it.each([
    [undefined, "4", "4", 4],
    [1, "1", "1", 1],
    [8, "8", "8", 8],
    [0, "4", "0", 1],
    [9, "4", "12", 8],
    [2.5, "4", "", null],
  ])("shows stored associations %j as %j and stores typed %j as %j", (stored, shown, typed, saved) => {
    expect(formFromConfig({ dicomAssociations: stored }).dicomAssociations).toBe(shown);
    expect(configFromForm({ ...formFromConfig({}), dicomAssociations: typed }).dicomAssociations).toBe(saved);
  });

  it("shows stored zero days as 0 but a stored port 0 as 104", () => {
    expect(formFromConfig({ historyDays: 0, errorDays: 0, dicomPort: 0 })).toMatchObject({
      historyDays: "0",
      errorDays: "0",
      dicomPort: "104",
    });
  });

  it.each([
    ["  https://portal.example/  ", "https://portal.example"],
    ["https://portal.example//", "https://portal.example/"],
    ["https://portal.example", "https://portal.example"],
    ["   ", null],
    ["/", null],
  ])("stores the portal address %j as %j", (typed, stored) => {
    expect(configFromForm({ ...formFromConfig({}), backendUrl: typed }).backendUrl).toBe(stored);
  });

  it("trims the text fields and stores empty ones as null", () => {
    const form = {
      ...formFromConfig({}),
      backendToken: " tok ",
      downloadDir: "  ",
      localAet: " ME ",
      dicomAet: "PACS ",
      dicomHost: " 10.0.0.1",
    };
    expect(configFromForm(form)).toMatchObject({
      backendToken: "tok",
      downloadDir: null,
      localAet: "ME",
      dicomAet: "PACS",
      dicomHost: "10.0.0.1",
    });
  });

  it.each([
    ["", null],
    ["0", 0],
    ["42", 42],
    ["42abc", 42],
    ["12.7", 12],
    ["-3", -3],
    ["+5", 5],
    ["abc", null],
    ["e5", null],
  ])("reads the number field %j as %j", (typed, stored) => {
    expect(configFromForm({ ...formFromConfig({}), historyDays: typed }).historyDays).toBe(stored);
    expect(configFromForm({ ...formFromConfig({}), dicomPort: typed }).dicomPort).toBe(stored);
  });

  it("reads only leading digits", () => {
    expect(leadingInteger("104x")).toBe(104);
    expect(leadingInteger("x104")).toBeNull();
  });

  it("keeps the chosen mode and never stores it as null", () => {
    expect(configFromForm({ ...formFromConfig({}), importMode: "dicom" }).importMode).toBe("dicom");
    expect(configFromForm({ ...formFromConfig({}), importMode: "" }).importMode).toBe("portal");
  });

  it("tests the portal at the typed address without its trailing slash", () => {
    expect(portalTestUrl(" https://portal.example/ ")).toBe("https://portal.example/api/settings/public/legal");
  });

  it.each([
    ["0", 104],
    ["", 104],
    ["abc", 104],
    ["11112", 11112],
  ])("echoes with the port field %j as port %i", (typed, port) => {
    const form = { ...formFromConfig({}), dicomAet: " PACS ", dicomHost: " h ", localAet: "", dicomPort: typed };
    expect(echoRequest(form)).toEqual({ aet: "PACS", host: "h", port, localAet: null });
  });

  it("ticks the host check when nothing is stored and keeps TLS off", () => {
    expect(formFromConfig({})).toMatchObject({ dicomTls: false, dicomTlsCheckHost: true, dicomTlsKeyFile: "" });
  });

  const NO_TLS = {
    dicomTls: null,
    dicomTlsCaFile: null,
    dicomTlsCertFile: null,
    dicomTlsKeyFile: null,
    dicomTlsCheckHost: null,
  };
  it.each([
    [
      "switched on with every file",
      { ...NO_TLS, dicomTls: true, dicomTlsCaFile: "/c/ca.pem", dicomTlsCertFile: "/c/me.pem", dicomTlsKeyFile: "/k" },
    ],
    [
      "switched on with the system's trust store and no host check",
      { ...NO_TLS, dicomTls: true, dicomTlsCheckHost: false },
    ],
    ["switched off with a file kept", { ...NO_TLS, dicomTlsCaFile: "/c/ca.pem", dicomTlsCheckHost: false }],
  ])("stores TLS settings %s as they were read", (_name, stored) => {
    expect(configFromForm(formFromConfig(stored))).toMatchObject(stored);
  });

  it.each([
    ["off", { dicomTls: false, dicomTlsCaFile: "/c/ca.pem" }, null],
    [
      "on with trimmed paths, empty ones as none",
      { dicomTls: true, dicomTlsCaFile: " /c/ca.pem ", dicomTlsCertFile: "  ", dicomTlsKeyFile: "" },
      { caFile: "/c/ca.pem", certFile: null, keyFile: null, checkHost: true },
    ],
    [
      "on without host check",
      { dicomTls: true, dicomTlsCheckHost: false },
      { caFile: null, certFile: null, keyFile: null, checkHost: false },
    ],
  ])("echoes with TLS %s as typed", (_name, typed, tls) => {
    const form = { ...formFromConfig({}), dicomAet: "PACS", dicomHost: "h", ...typed };
    // Without TLS the request carries no tls key at all, as it did before TLS existed.
    if (tls === null) expect(echoRequest(form)).not.toHaveProperty("tls");
    else expect(echoRequest(form).tls).toEqual(tls);
  });
});
