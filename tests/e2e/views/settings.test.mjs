// The settings tab in Chromium against the real command table, a portal peer and
// DCMTK's storescp.

import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import {
  SettingsHome,
  eventually,
  field,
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
      await page.locator("button", { hasText: "Speichern" }).click();
      await page.locator(".alert-success", { hasText: "Einstellungen gespeichert" }).waitFor();

      const stored = home.read();
      assert.equal(stored.downloadDir, "/data/downloads");
      assert.equal(stored.historyDays, null);
      assert.equal(stored.importMode, "portal_dicom");
      assert.equal(stored.backendUrl, portal.base);
      assert.equal(stored.backendToken, "geheim");
      assert.equal(stored.dicomPort, 0);
      // The form shows the stored settings again, defaults where they are empty.
      assert.equal(await field(page, "Port").locator("input").inputValue(), "104");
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
});
