// The settings tab in Chromium against the real command table, a portal peer and
// DCMTK's storescp.

import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { connect, createServer as createNetServer } from "node:net";
import { after, before, describe, it } from "node:test";
import {
  SettingsHome,
  eventually,
  field,
  freePort,
  launchBrowser,
  openPage,
  openTab,
  removeDir,
  screenshot,
  startHarness,
  startStoreScp,
  tempDir,
} from "./lib.mjs";
import { WebPeer, json } from "./peers/webPeer.mjs";

describe("settings tab", () => {
  let browser;
  let scp;
  let scpDir;
  let portal;

  before(async () => {
    browser = await launchBrowser();
    scpDir = tempDir("scp");
    scp = await startStoreScp(scpDir);
    portal = await new WebPeer().start();
    portal.route("GET", "/api/settings/public/legal", () => json(200, { imprint: "" }));
  });

  after(async () => {
    await browser?.close();
    await scp?.stop();
    await portal?.stop();
    removeDir(scpDir);
  });

  async function withPage(config, body) {
    const home = new SettingsHome();
    if (config) home.write(config);
    const harness = await startHarness(home);
    try {
      const page = await openPage(browser, harness);
      await openTab(page, "⚙ Einstellungen");
      await body(page, home, harness);
      assert.deepEqual(page.problems, []);
      await page.close();
    } finally {
      await harness.stop();
      home.remove();
    }
  }

  it("saves the defaults as 30, 90, 104 and portal with null for every empty field", async () => {
    await withPage(null, async (page, home) => {
      assert.equal(await field(page, "Downloadverzeichnis").locator("input").getAttribute("placeholder"),
        "Nicht gesetzt — optional");
      await page.locator("button", { hasText: "Speichern" }).first().click();
      await page.locator(".alert-success", { hasText: "Einstellungen gespeichert" }).waitFor();
      assert.deepEqual(home.read(), {
        backendUrl: null,
        backendToken: null,
        downloadDir: null,
        importMode: "portal",
        localAet: null,
        dicomAet: null,
        dicomHost: null,
        dicomPort: 104,
        tmpDir: null,
        historyDir: null,
        historyDays: 30,
        errorDir: null,
        errorDays: 90,
        patientReconciliation: "offer",
        dicomAssociations: 4,
        dicomTls: null,
        dicomTlsCaFile: null,
        dicomTlsCertFile: null,
        dicomTlsKeyFile: null,
        dicomTlsCheckHost: null,
        verifyAtPacs: "on",
      });
      // The notice goes away on its own.
      await page.locator(".alert-success").waitFor({ state: "detached" });
    });
  });

  it("stores typed values trimmed, refills cleared fields after the save and updates the badge", async () => {
    await withPage({ historyDays: 7 }, async (page, home, harness) => {
      await harness.queueFolder("/data/downloads");
      await field(page, "Downloadverzeichnis").locator("button").click();
      await eventually(async () => (await field(page, "Downloadverzeichnis").locator("input").inputValue()) ===
        "/data/downloads", "the chosen folder");
      const historyDays = page.locator('input[type="number"]').first();
      assert.equal(await historyDays.inputValue(), "7");
      await historyDays.fill("");
      await page.locator("select").selectOption("portal_dicom");
      assert.equal(await page.locator("select + p.muted").textContent(),
        "Importierte Studien werden ins Portal hochgeladen und über das konfigurierte Foreign-Studies-Archiv an den DICOM-Knoten weitergeleitet.");

      await page.locator(".settings-tab", { hasText: "Portal" }).click();
      await field(page, "Backend-URL").locator("input").fill(`  ${portal.base}/  `);
      await field(page, "API-Token (Bearer)").locator("input").fill(" geheim ");
      await page.locator(".settings-tab", { hasText: "DICOM" }).click();
      await field(page, "Port").locator("input").fill("0");
      assert.equal(await field(page, "Patientenabgleich").locator("select").inputValue(), "offer");
      await field(page, "Patientenabgleich").locator("select").selectOption("required");
      assert.equal(await field(page, "Patientenabgleich").locator("p.muted").textContent(),
        "Ein Import an den DICOM-Knoten startet erst, wenn jeder Patient abgeglichen ist.");
      await page.locator("button", { hasText: "Speichern" }).click();
      await page.locator(".alert-success", { hasText: "Einstellungen gespeichert" }).waitFor();

      const stored = home.read();
      assert.equal(stored.downloadDir, "/data/downloads");
      assert.equal(stored.historyDays, null);
      assert.equal(stored.importMode, "portal_dicom");
      assert.equal(stored.backendUrl, portal.base);
      assert.equal(stored.backendToken, "geheim");
      assert.equal(stored.dicomPort, 0);
      assert.equal(stored.patientReconciliation, "required");
      // The form shows the stored settings again, defaults where they are empty.
      await eventually(async () => (await field(page, "Port").locator("input").inputValue()) === "104", "port 104");
      await page.locator(".settings-tab", { hasText: "Allgemein" }).click();
      assert.equal(await page.locator('input[type="number"]').first().inputValue(), "30");
      await screenshot(page, "views-settings-general");
      assert.equal(await page.locator(".badge-connected").textContent(), "Verbunden");
    });
  });

  it("keeps the form and shows no notice when the settings record is refused", async () => {
    await withPage({}, async (page, home) => {
      await page.locator('input[type="number"]').nth(1).fill("-5");
      await page.locator("button", { hasText: "Speichern" }).first().click();
      await eventually(async () => !(await page.locator("button:disabled", { hasText: "Speichern" }).count()),
        "the save to finish");
      assert.equal(await page.locator(".alert-success").count(), 0);
      assert.equal(await page.locator('input[type="number"]').nth(1).inputValue(), "-5");
      // The settings file is as it was before.
      assert.deepEqual(home.read(), {});
    });
  });

  // Folder settings whose retention clean-up would delete other files, and what the
  // view says to each: the two fields by their labels, or the one field that reaches
  // a home folder. Nothing of such a form is stored.
  const clash = (folder, other) =>
    `"${folder}" und "${other}" dürfen nicht derselbe Ordner sein und nicht ineinander liegen: ` +
    "Die automatische Bereinigung würde dort fremde Dateien löschen.";
  const reachesHome = (folder) =>
    `"${folder}" darf nicht das Wurzelverzeichnis, ein Home-Verzeichnis oder ein Ordner sein, ` +
    "der ein Home-Verzeichnis enthält: Die automatische Bereinigung würde dort fremde Dateien löschen.";
  const sharedTree =
    '"History-Verzeichnis" und "Fehler-Verzeichnis" dürfen nicht derselbe Ordner sein und nicht ineinander liegen: ' +
    "Die automatische Bereinigung würde dort Studien vor Ablauf ihrer Aufbewahrungsfrist löschen.";
  const home = process.env.HOME ?? "/root";
  const REFUSED_FOLDERS = [
    [{ Downloadverzeichnis: "/daten/eingang", "History-Verzeichnis": "/daten/eingang/" }, clash("History-Verzeichnis", "Downloadverzeichnis")],
    [{ Downloadverzeichnis: "/daten/eingang", "History-Verzeichnis": "/daten" }, clash("History-Verzeichnis", "Downloadverzeichnis")],
    [{ "Temporäres Verzeichnis": "/tmp/dederu", "Fehler-Verzeichnis": "/tmp" }, clash("Fehler-Verzeichnis", "Temporäres Verzeichnis")],
    [{ "Temporäres Verzeichnis": "/tmp/dederu", "Fehler-Verzeichnis": "/tmp/./dederu/fehler" }, clash("Fehler-Verzeichnis", "Temporäres Verzeichnis")],
    // The history clean-up would delete failed studies kept for longer, or the other way round.
    [{ "History-Verzeichnis": "/daten/archiv", "Fehler-Verzeichnis": "/daten/archiv/" }, sharedTree],
    [{ "History-Verzeichnis": "/daten/archiv", "Fehler-Verzeichnis": "/daten/archiv/fehler" }, sharedTree],
    [{ "History-Verzeichnis": "/daten/fehler/gesendet", "Fehler-Verzeichnis": "/daten/fehler" }, sharedTree],
    [{ "History-Verzeichnis": `${home}/` }, reachesHome("History-Verzeichnis")],
    [{ "Fehler-Verzeichnis": "/" }, reachesHome("Fehler-Verzeichnis")],
  ];

  it("refuses history and error folders that the clean-up would empty with other files or too early, naming the fields", async () => {
    const stored = { downloadDir: "/alt", historyDir: "/alt-history" };
    await withPage(stored, async (page, settingsHome) => {
      for (const [edits, text] of REFUSED_FOLDERS) {
        for (const label of ["Downloadverzeichnis", "Temporäres Verzeichnis", "History-Verzeichnis", "Fehler-Verzeichnis"]) {
          await edit(page, label, edits[label] ?? "");
        }
        // Saved from another sub-tab: every save button saves the whole form.
        await page.locator(".settings-tab", { hasText: /^DICOM$/ }).click();
        await page.locator("button", { hasText: "Speichern" }).click();
        await page.locator(".alert-error").waitFor();
        assert.equal(await page.locator(".alert-error").textContent(), text);
        assert.equal(await page.locator(".alert-success").count(), 0);
        assert.deepEqual(settingsHome.read(), stored);
        await page.locator(".settings-tab", { hasText: /^Allgemein$/ }).click();
        for (const [label, value] of Object.entries(edits)) {
          assert.equal(await field(page, label).locator("input").first().inputValue(), value);
        }
      }
      // Separate folders are stored, and the refusal goes.
      await edit(page, "Downloadverzeichnis", "/daten/eingang");
      await edit(page, "Temporäres Verzeichnis", "/tmp/dederu");
      await edit(page, "History-Verzeichnis", `${home}/dederu-gesendet`);
      await edit(page, "Fehler-Verzeichnis", "/daten/fehler");
      await page.locator("button", { hasText: "Speichern" }).first().click();
      await page.locator(".alert-success", { hasText: /^Einstellungen gespeichert$/ }).waitFor();
      assert.equal(await page.locator(".alert-error").count(), 0);
      assert.equal(settingsHome.read().historyDir, `${home}/dederu-gesendet`);
    });
  });

  it("tests the typed portal address and reports reachable and unreachable", async () => {
    await withPage({}, async (page) => {
      await page.locator(".settings-tab", { hasText: "Portal" }).click();
      const test = page.locator("button", { hasText: "Testen" });
      assert.equal(await test.isDisabled(), true);
      await field(page, "Backend-URL").locator("input").fill(`${portal.base}/`);
      await test.click();
      await page.locator(".alert-success", { hasText: "Verbindung erfolgreich" }).waitFor();
      assert.equal(portal.requestsTo("/api/settings/public/legal").at(-1).method, "GET");
      assert.equal(portal.requestsTo("/api/settings/public/legal").at(-1).headers.authorization, undefined);

      await field(page, "Backend-URL").locator("input").fill(`${portal.base}/elsewhere`);
      await test.click();
      await page.locator(".alert-error", { hasText: "Server nicht erreichbar" }).waitFor();
      assert.equal(await page.locator(".alert-success").count(), 0);
    });
  });

  it("echoes the real node and clears the result when the node is edited", async () => {
    await withPage({}, async (page) => {
      await page.locator(".settings-tab", { hasText: "DICOM" }).click();
      const echo = page.locator("button", { hasText: "Echo testen" });
      assert.equal(await echo.isDisabled(), true);
      await field(page, "AE Title").locator("input").fill(scp.aet);
      await field(page, "Host / IP").locator("input").fill("127.0.0.1");
      await field(page, "Port").locator("input").fill(String(scp.port));
      await echo.click();
      await page.locator(".alert-success", { hasText: "C-ECHO erfolgreich" }).waitFor();
      await screenshot(page, "views-settings-dicom");

      await field(page, "Port").locator("input").fill("1");
      assert.equal(await page.locator(".alert").count(), 0);
      await echo.click();
      await page.locator(".alert-error", { hasText: "C-ECHO fehlgeschlagen — Server nicht erreichbar" }).waitFor();
    });
  });

  // Every input of the three sub-tabs, by label (the day fields by their position),
  // and the mode selector with its description.
  async function shownForm(page) {
    const shown = {};
    const subTab = (label) => page.locator(".settings-tab", { hasText: new RegExp(`^${label}$`) }).click();
    await subTab("Allgemein");
    for (const label of ["Downloadverzeichnis", "Temporäres Verzeichnis", "History-Verzeichnis", "Fehler-Verzeichnis"]) {
      shown[label] = await field(page, label).locator('input[type="text"]').inputValue();
    }
    shown.historyDays = await field(page, "History-Verzeichnis").locator('input[type="number"]').inputValue();
    shown.errorDays = await field(page, "Fehler-Verzeichnis").locator('input[type="number"]').inputValue();
    const select = field(page, "Modus").locator("select");
    shown.mode = [await select.inputValue(), await select.evaluate((s) => s.selectedOptions[0]?.textContent)];
    shown.description = await field(page, "Modus").locator("p.muted").textContent();
    await subTab("Portal");
    for (const label of ["Backend-URL", "API-Token (Bearer)"]) shown[label] = await field(page, label).locator("input").inputValue();
    await subTab("DICOM");
    for (const label of ["Lokaler AET (dieser Rechner)", "AE Title", "Host / IP", "Port"]) {
      shown[label] = await field(page, label).locator("input").inputValue();
    }
    await subTab("Allgemein");
    return shown;
  }

  const EMPTY_FORM = {
    Downloadverzeichnis: "",
    "Temporäres Verzeichnis": "",
    "History-Verzeichnis": "",
    "Fehler-Verzeichnis": "",
    historyDays: "30",
    errorDays: "90",
    mode: ["portal", "Ins Portal laden"],
    description: "Importierte Studien werden ins Portal hochgeladen.",
    "Backend-URL": "",
    "API-Token (Bearer)": "",
    "Lokaler AET (dieser Rechner)": "",
    "AE Title": "",
    "Host / IP": "",
    Port: "104",
  };

  const STORED_FORMS = [
    ["no settings file", null, {}],
    ["every field null", { backendUrl: null, dicomPort: null, historyDays: null, importMode: null }, {}],
    [
      "zero days, port 0 and empty texts",
      { historyDays: 0, errorDays: 0, dicomPort: 0, importMode: "", backendUrl: "", localAet: "", downloadDir: "" },
      { historyDays: "0", errorDays: "0" },
    ],
    [
      "every field set",
      {
        backendUrl: "https://portal.test/basis",
        backendToken: "tok en",
        downloadDir: "/daten/eingang",
        importMode: "dicom",
        localAet: "PRAXIS",
        dicomAet: "ARCHIV",
        dicomHost: "pacs.local",
        dicomPort: 11112,
        tmpDir: "/tmp/dederu",
        historyDir: "/daten/gesendet",
        historyDays: 7,
        errorDir: "/daten/fehler",
        errorDays: 4294967295,
      },
      {
        Downloadverzeichnis: "/daten/eingang",
        "Temporäres Verzeichnis": "/tmp/dederu",
        "History-Verzeichnis": "/daten/gesendet",
        "Fehler-Verzeichnis": "/daten/fehler",
        historyDays: "7",
        errorDays: "4294967295",
        mode: ["dicom", "Nur DICOM-Versand"],
        description:
          "Importierte Studien werden direkt per C-STORE an den konfigurierten DICOM-Knoten gesendet — kein Portal erforderlich.",
        "Backend-URL": "https://portal.test/basis",
        "API-Token (Bearer)": "tok en",
        "Lokaler AET (dieser Rechner)": "PRAXIS",
        "AE Title": "ARCHIV",
        "Host / IP": "pacs.local",
        Port: "11112",
      },
    ],
  ];

  for (const [what, stored, differences] of STORED_FORMS) {
    it(`fills the form from the stored settings: ${what}`, async () => {
      await withPage(stored, async (page) => {
        assert.deepEqual(await shownForm(page), { ...EMPTY_FORM, ...differences });
      });
    });
  }

  // Edits, then the settings file's exact text after one click on a save button.
  const SAVES = [
    {
      what: "trims every text, keeps one of two trailing slashes and reads leading digits",
      stored: { importMode: "dicom", dicomPort: 11112, historyDays: 3 },
      edits: {
        Downloadverzeichnis: "  /daten/ein gang  ",
        "Temporäres Verzeichnis": "   ",
        historyDays: "007",
        errorDays: "1e1",
        mode: "portal_local",
        "Backend-URL": "  http://portal.test//  ",
        "API-Token (Bearer)": " t o k ",
        "Lokaler AET (dieser Rechner)": " PRAXIS ",
        "AE Title": "ARCHIV",
        "Host / IP": " 10.0.0.5 ",
        Port: "0",
      },
      saveOn: "DICOM",
      record: {
        backendUrl: "http://portal.test/",
        backendToken: "t o k",
        downloadDir: "/daten/ein gang",
        importMode: "portal_local",
        localAet: "PRAXIS",
        dicomAet: "ARCHIV",
        dicomHost: "10.0.0.5",
        dicomPort: 0,
        tmpDir: null,
        historyDir: null,
        historyDays: 7,
        errorDir: null,
        errorDays: 1,
        patientReconciliation: "offer",
        dicomAssociations: 4,
        dicomTls: null,
        dicomTlsCaFile: null,
        dicomTlsCertFile: null,
        dicomTlsKeyFile: null,
        dicomTlsCheckHost: null,
        verifyAtPacs: "on",
      },
      // The form is filled again from what was stored.
      after: {
        Downloadverzeichnis: "/daten/ein gang",
        historyDays: "7",
        errorDays: "1",
        mode: ["portal_local", "Portal + lokal speichern"],
        description: "Importierte Studien werden ins Portal hochgeladen und zusätzlich lokal gespeichert.",
        "Backend-URL": "http://portal.test/",
        "API-Token (Bearer)": "t o k",
        "Lokaler AET (dieser Rechner)": "PRAXIS",
        "AE Title": "ARCHIV",
        "Host / IP": "10.0.0.5",
      },
    },
    {
      what: "stores cleared fields as null and shows the defaults again",
      stored: {
        backendUrl: "http://portal.test",
        backendToken: "alt",
        importMode: "local",
        dicomPort: 11112,
        historyDays: 3,
        errorDays: 4,
        historyDir: "/h",
      },
      edits: {
        "Backend-URL": " / ",
        "API-Token (Bearer)": "",
        "History-Verzeichnis": "",
        historyDays: "",
        errorDays: "",
        Port: "",
      },
      saveOn: "Portal",
      record: {
        backendUrl: null,
        backendToken: null,
        downloadDir: null,
        importMode: "local",
        localAet: null,
        dicomAet: null,
        dicomHost: null,
        dicomPort: null,
        tmpDir: null,
        historyDir: null,
        historyDays: null,
        errorDir: null,
        errorDays: null,
        patientReconciliation: "offer",
        dicomAssociations: 4,
        dicomTls: null,
        dicomTlsCaFile: null,
        dicomTlsCertFile: null,
        dicomTlsKeyFile: null,
        dicomTlsCheckHost: null,
        verifyAtPacs: "on",
      },
      after: {
        mode: ["local", "Lokal speichern"],
        description: "Importierte Studien werden lokal gespeichert — kein Portal erforderlich.",
      },
    },
  ];

  const SUB_TAB_OF = {
    "Backend-URL": "Portal",
    "API-Token (Bearer)": "Portal",
    "Lokaler AET (dieser Rechner)": "DICOM",
    "AE Title": "DICOM",
    "Host / IP": "DICOM",
    Port: "DICOM",
  };

  async function edit(page, label, value) {
    await page.locator(".settings-tab", { hasText: new RegExp(`^${SUB_TAB_OF[label] ?? "Allgemein"}$`) }).click();
    if (label === "mode") await field(page, "Modus").locator("select").selectOption(value);
    else if (label === "historyDays") await field(page, "History-Verzeichnis").locator('input[type="number"]').fill(value);
    else if (label === "errorDays") await field(page, "Fehler-Verzeichnis").locator('input[type="number"]').fill(value);
    else await field(page, label).locator("input").first().fill(value);
  }

  for (const save of SAVES) {
    it(`saves the whole form into the settings file: ${save.what}`, async () => {
      await withPage(save.stored, async (page, home) => {
        for (const [label, value] of Object.entries(save.edits)) await edit(page, label, value);
        await page.locator(".settings-tab", { hasText: new RegExp(`^${save.saveOn}$`) }).click();
        await page.locator("button", { hasText: "Speichern" }).click();
        await page.locator(".alert-success", { hasText: /^Einstellungen gespeichert$/ }).waitFor();
        // The file holds all thirteen keys in their order, pretty-printed, no final newline.
        assert.equal(readFileSync(home.file, "utf8"), JSON.stringify(save.record, null, 2));
        // The form is filled again once the page has taken the saved settings.
        const refilled = { ...EMPTY_FORM, ...save.after };
        let shown;
        await eventually(async () => {
          shown = await shownForm(page);
          return JSON.stringify(shown) === JSON.stringify(refilled);
        }, "the form filled from the saved settings").catch(() => assert.deepEqual(shown, refilled));
        // The header follows the stored settings.
        const connected = Boolean(save.record.backendUrl && save.record.backendToken);
        assert.equal(await page.locator(connected ? ".badge-connected" : ".badge-disconnected").count(), 1);
      });
    });
  }

  // The portal's answer to the test request and what the view makes of it.
  const PORTAL_ANSWERS = [
    [200, "Verbindung erfolgreich"],
    [204, "Verbindung erfolgreich"],
    [299, "Verbindung erfolgreich"],
    [302, "Verbindung erfolgreich"],
    // (Not 300: the browser would keep that answer and give it to every later test.)
    [399, "Server nicht erreichbar"],
    [401, "Server nicht erreichbar"],
    [404, "Server nicht erreichbar"],
    [503, "Server nicht erreichbar"],
  ];

  it("asks the typed portal address with a bare GET and reads 200 to 299 as reachable", async () => {
    const peer = await new WebPeer().start();
    let answer = 200;
    // When set, the next test request is held until the test lets it go.
    let hold = null;
    peer.route("GET", "/elsewhere", () => json(200, {}));
    peer.route("GET", "/api/settings/public/legal", async () => {
      if (hold) {
        hold.arrived();
        await hold.released;
      }
      return answer === 302 ? { status: 302, headers: { Location: "/elsewhere" } } : { status: answer, body: "" };
    });
    try {
      await withPage({ backendUrl: "http://gespeichert.invalid" }, async (page) => {
        await page.locator(".settings-tab", { hasText: "Portal" }).click();
        const address = field(page, "Backend-URL").locator("input");
        const test = page.locator("button", { hasText: "Testen" });
        await address.fill(`  ${peer.base}/  `);
        for (const [index, [status, text]] of PORTAL_ANSWERS.entries()) {
          answer = status;
          await test.click();
          await eventually(() => peer.requestsTo("/api/settings/public/legal").length === index + 1, `request ${index + 1}`);
          await page.locator("button:enabled", { hasText: "Testen" }).waitFor();
          const alert = page.locator(".alert");
          assert.equal(await alert.count(), 1);
          assert.equal(await alert.textContent(), text, `status ${status}`);
          assert.equal(await alert.getAttribute("class"), text === "Verbindung erfolgreich" ? "alert alert-success" : "alert alert-error");
        }
        // One request per click, each a GET to the typed address without its slash,
        // with nothing of the page's own: no token, no content type, no custom header.
        const asked = peer.requestsTo("/api/settings/public/legal");
        assert.equal(asked.length, PORTAL_ANSWERS.length);
        for (const request of asked) {
          assert.equal(request.method, "GET");
          assert.equal(request.url, "/api/settings/public/legal");
          assert.equal(request.body.length, 0);
          const own = Object.keys(request.headers).filter(
            (name) => !/^(host|connection|accept|accept-encoding|accept-language|user-agent|origin|referer|sec-.*)$/.test(name),
          );
          assert.deepEqual(own, []);
        }

        // While the request runs: spinner instead of the icon, button disabled, no result.
        answer = 200;
        hold = {};
        hold.released = new Promise((done) => (hold.release = done));
        const arrived = new Promise((done) => (hold.arrived = done));
        await test.click();
        await arrived;
        await page.locator("button:disabled", { hasText: "Testen" }).locator(".spinner").waitFor();
        assert.equal(await page.locator(".alert").count(), 0);
        const { release } = hold;
        hold = null;
        release();
        await page.locator(".alert-success", { hasText: "Verbindung erfolgreich" }).waitFor();
        assert.equal(await test.textContent(), "🔗 Testen");

        // Editing does not clear the result; it survives a sub-tab change and a save.
        await address.fill(`${peer.base}//`);
        await field(page, "API-Token (Bearer)").locator("input").fill("x");
        await page.locator(".settings-tab", { hasText: "DICOM" }).click();
        await page.locator(".settings-tab", { hasText: "Portal" }).click();
        await page.locator("button", { hasText: "Speichern" }).click();
        await page.locator(".alert-success", { hasText: "Einstellungen gespeichert" }).waitFor();
        assert.equal(await page.locator(".alert-success", { hasText: "Verbindung erfolgreich" }).count(), 1);
        // The saved address lost one of its two slashes; typed again, it keeps one
        // slash before the path.
        assert.equal(await address.inputValue(), `${peer.base}/`);
        await address.fill(`${peer.base}//`);
        await test.click();
        await eventually(() => peer.requests.some((r) => r.url === "//api/settings/public/legal"), "the request with //");

        // Nobody listening, and an address without scheme: unreachable.
        for (const typed of [`http://127.0.0.1:${await freePort()}`, "portal.test"]) {
          await address.fill(typed);
          await test.click();
          await page.locator(".alert-error", { hasText: "Server nicht erreichbar" }).waitFor();
        }
        await address.fill("");
        assert.equal(await test.isDisabled(), true);
      });
    } finally {
      await peer.stop();
    }
  });

  it("echoes the node as typed, trimmed, with port 104 for 0 or empty, and clears only on node edits", async () => {
    await withPage({ dicomPort: 4 }, async (page, home, harness) => {
      await page.locator(".settings-tab", { hasText: "DICOM" }).click();
      const echo = page.locator("button", { hasText: "Echo testen" });
      const type = (label, value) => field(page, label).locator("input").fill(value);
      await type("AE Title", ` ${scp.aet} `);
      assert.equal(await echo.isDisabled(), true);
      await type("Host / IP", " 127.0.0.1 ");
      await type("Port", String(scp.port));
      await type("Lokaler AET (dieser Rechner)", " PRAXIS ");
      await echo.click();
      await page.locator(".alert-success", { hasText: /^C-ECHO erfolgreich$/ }).waitFor();
      assert.equal(await echo.textContent(), "📡 Echo testen");

      // The local title is no part of the node: its edit keeps the result, and so
      // do a sub-tab change and a save.
      await type("Lokaler AET (dieser Rechner)", "");
      await page.locator(".settings-tab", { hasText: "Portal" }).click();
      await page.locator(".settings-tab", { hasText: "DICOM" }).click();
      await page.locator("button", { hasText: "Speichern" }).click();
      await page.locator(".alert-success", { hasText: "Einstellungen gespeichert" }).waitFor();
      assert.equal(await page.locator(".alert-success", { hasText: "C-ECHO erfolgreich" }).count(), 1);
      assert.equal(home.read().dicomPort, scp.port);

      for (const [label, value] of [["AE Title", scp.aet], ["Host / IP", "127.0.0.1"], ["Port", "0"], ["Port", ""]]) {
        await echo.click();
        await page.locator(".alert").filter({ hasText: /^C-ECHO/ }).waitFor();
        await type(label, value);
        assert.equal(await page.locator(".alert").filter({ hasText: /^C-ECHO/ }).count(), 0, `an edit of ${label}`);
      }
      await echo.click();
      await page.locator(".alert-error", { hasText: /^C-ECHO fehlgeschlagen — Server nicht erreichbar$/ }).waitFor();

      const requests = (await harness.calls()).filter((call) => call.command === "dicom_echo").map((call) => call.args);
      const node = { aet: scp.aet, host: "127.0.0.1" };
      assert.deepEqual(requests, [
        { request: { ...node, port: scp.port, localAet: "PRAXIS" } },
        { request: { ...node, port: scp.port, localAet: null } },
        { request: { ...node, port: scp.port, localAet: null } },
        { request: { ...node, port: scp.port, localAet: null } },
        { request: { ...node, port: 104, localAet: null } },
        { request: { ...node, port: 104, localAet: null } },
      ]);
    });
  });

  it("loses a chosen folder and other unsaved edits when the tab is left", async () => {
    await withPage({ downloadDir: "/alt" }, async (page, home, harness) => {
      await harness.queueFolder("/neu/gewaehlt");
      const folder = field(page, "Downloadverzeichnis").locator('input[type="text"]');
      await field(page, "Downloadverzeichnis").locator("button", { hasText: "📁" }).click();
      await eventually(async () => (await folder.inputValue()) === "/neu/gewaehlt", "the chosen folder");
      await page.locator(".settings-tab", { hasText: "DICOM" }).click();
      await field(page, "AE Title").locator("input").fill("UNGESPEICHERT");
      await openTab(page, "📤 DICOM-Versand");
      await openTab(page, "⚙ Einstellungen");
      assert.equal(await page.locator(".settings-tab.active").textContent(), "Allgemein");
      assert.equal(await folder.inputValue(), "/alt");
      await page.locator(".settings-tab", { hasText: "DICOM" }).click();
      assert.equal(await field(page, "AE Title").locator("input").inputValue(), "");
      assert.deepEqual(home.read(), { downloadDir: "/alt" });
    });
  });

  // A TCP relay on loopback to the node that holds each connection until the test
  // lets it through, so an echo can be kept under way while the form is edited.
  async function holdingRelay(targetPort) {
    const waiting = [];
    let bytesBack = 0;
    const server = createNetServer((socket) => {
      socket.pause();
      waiting.push(socket);
    });
    await new Promise((done) => server.listen(0, "127.0.0.1", done));
    return {
      port: server.address().port,
      held: () => waiting.length,
      bytesBack: () => bytesBack,
      release() {
        for (const socket of waiting.splice(0)) {
          const upstream = connect(targetPort, "127.0.0.1");
          upstream.on("data", (chunk) => (bytesBack += chunk.length));
          upstream.on("error", () => socket.destroy());
          socket.on("error", () => upstream.destroy());
          socket.pipe(upstream).pipe(socket);
          socket.resume();
        }
      },
      stop() {
        for (const socket of waiting.splice(0)) socket.destroy();
        server.closeAllConnections?.();
        return new Promise((done) => server.close(() => done()));
      },
    };
  }

  it("drops the result of an echo that was under way while the node was edited", async () => {
    const relay = await holdingRelay(scp.port);
    try {
      await withPage({ dicomAet: scp.aet, dicomHost: "127.0.0.1", dicomPort: relay.port }, async (page) => {
        await page.locator(".settings-tab", { hasText: "DICOM" }).click();
        const echo = page.locator("button", { hasText: "Echo testen" });
        const finished = () => page.locator("button:enabled", { hasText: "Echo testen" }).waitFor();

        // Held and let through untouched: the node's answer is shown.
        await echo.click();
        await eventually(() => relay.held() === 1, "the echo to reach the relay");
        relay.release();
        await page.locator(".alert-success", { hasText: "C-ECHO erfolgreich" }).waitFor();

        // Held while the host is edited: the node answers, but for the node as it was.
        await echo.click();
        await eventually(() => relay.held() === 1, "the second echo to reach the relay");
        const answeredBefore = relay.bytesBack();
        await field(page, "Host / IP").locator("input").fill("localhost");
        relay.release();
        await finished();
        assert.ok(relay.bytesBack() > answeredBefore, "the node answered the second echo");
        assert.equal(await page.locator(".alert").count(), 0);
      });
    } finally {
      await relay.stop();
    }
  });
});
