// The page frame in a real browser against the real command table: start-up,
// header badge, tabs, send log, and the start-up clean-up of the working folders.

import assert from "node:assert/strict";
import { existsSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import {
  eventually,
  launchBrowser,
  oldFile,
  startHarness,
  tempFolder,
  writeSettings,
  writeSettingsText,
} from "./support.mjs";

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

// Opens the page through a fresh harness whose settings folder holds `settings`
// (an object, or a function of the data folder giving one), or the raw text `raw`.
async function openPage(settings, raw) {
  const data = tempFolder();
  if (settings) writeSettings(data.path, typeof settings === "function" ? settings(data.path) : settings);
  if (raw !== undefined) writeSettingsText(data.path, raw);
  const harness = await startHarness({ dataHome: data.path });
  const page = await browser.newPage();
  await page.goto(harness.url);
  await page.waitForSelector(".tabs");
  return {
    page,
    harness,
    data: data.path,
    async close() {
      await page.close();
      await harness.stop();
      data.remove();
    },
  };
}

describe("start-up", () => {
  test("without settings the page shows the DLX tab, disconnected, and cleans nothing", async () => {
    const session = await openPage(null);
    try {
      const { page, harness } = session;
      assert.equal(await page.textContent(".tab.active"), "🔗 DLX-Import");
      assert.equal(await page.textContent(".badge-disconnected"), "Nicht verbunden");
      assert.equal(await page.locator(".badge-connected").count(), 0);
      // Let any clean-up that would wrongly follow the load reach the harness.
      await page.waitForTimeout(500);
      const calls = await harness.calls();
      assert.deepEqual(
        calls.map((c) => c.command).filter((c) => c === "get_config" || c === "cleanup_old_files"),
        ["get_config"],
      );
    } finally {
      await session.close();
    }
  });

  test("with settings the badge shows connected and old history files are deleted", async () => {
    const session = await openPage((dataHome) => {
      oldFile(join(dataHome, "history", "old.zip"), 40);
      oldFile(join(dataHome, "history", "recent.zip"), 5);
      oldFile(join(dataHome, "errors", "old.zip"), 400);
      return {
        backendUrl: "http://127.0.0.1:9/",
        backendToken: "secret",
        historyDir: join(dataHome, "history"),
        historyDays: 30,
        errorDir: join(dataHome, "errors"),
        errorDays: 0,
      };
    });
    try {
      const { page, harness, data } = session;
      assert.equal(await page.textContent(".badge-connected"), "Verbunden");
      await eventually(() => !existsSync(join(data, "history", "old.zip")), "the old history file to go");
      assert.ok(existsSync(join(data, "history", "recent.zip")), "a recent history file is kept");
      await page.waitForTimeout(300);
      assert.ok(existsSync(join(data, "errors", "old.zip")), "a folder with 0 days is not cleaned");
      const cleanups = (await harness.calls()).filter((c) => c.command === "cleanup_old_files");
      assert.deepEqual(cleanups, [
        { command: "cleanup_old_files", args: { dir: join(data, "history"), days: 30 } },
      ]);
    } finally {
      await session.close();
    }
  });

  test("history and error folder in one tree are cleaned once, from the outer folder, with the longer period", async () => {
    const session = await openPage((dataHome) => {
      // A failed study filed 60 days ago must outlive the history's 30 days.
      oldFile(join(dataHome, "archiv", "gesendet.zip"), 100);
      oldFile(join(dataHome, "archiv", "fehler", "alt.zip"), 100);
      oldFile(join(dataHome, "archiv", "fehler", "fehlgeschlagen.zip"), 60);
      oldFile(join(dataHome, "archiv", "neu.zip"), 5);
      return {
        historyDir: join(dataHome, "archiv"),
        historyDays: 30,
        errorDir: join(dataHome, "archiv", "fehler"),
        errorDays: 90,
      };
    });
    try {
      const { harness, data } = session;
      await eventually(() => !existsSync(join(data, "archiv", "gesendet.zip")), "the 100 days old file to go");
      await eventually(() => !existsSync(join(data, "archiv", "fehler", "alt.zip")), "the old failed study to go");
      assert.ok(existsSync(join(data, "archiv", "fehler", "fehlgeschlagen.zip")), "a failed study of 60 days is kept");
      assert.ok(existsSync(join(data, "archiv", "neu.zip")), "a recent file is kept");
      const cleanups = (await harness.calls()).filter((c) => c.command === "cleanup_old_files");
      assert.deepEqual(cleanups, [{ command: "cleanup_old_files", args: { dir: join(data, "archiv"), days: 90 } }]);
    } finally {
      await session.close();
    }
  });

  test("a history folder that holds the download folder is not cleaned, and the console says why", async () => {
    const data = tempFolder();
    const settings = {
      downloadDir: join(data.path, "work", "eingang"),
      historyDir: join(data.path, "work"),
      historyDays: 1,
      errorDir: join(data.path, "fehler"),
      errorDays: 1,
    };
    oldFile(join(data.path, "work", "eingang", "IM000001"), 40);
    oldFile(join(data.path, "work", "old.zip"), 40);
    oldFile(join(data.path, "fehler", "old.zip"), 40);
    writeSettings(data.path, settings);
    const harness = await startHarness({ dataHome: data.path });
    const page = await browser.newPage();
    const warnings = [];
    page.on("console", (message) => {
      if (message.type() === "warning") warnings.push(message.text());
    });
    try {
      await page.goto(harness.url);
      await page.waitForSelector(".tabs");
      // The safe folder is still cleaned; the overlapping one is not even asked for.
      await eventually(() => !existsSync(join(data.path, "fehler", "old.zip")), "the error folder's old file to go");
      await eventually(() => warnings.length > 0, "the console's note");
      assert.deepEqual(warnings, [
        `Bereinigung von ${settings.historyDir} übersprungen: "History-Verzeichnis" und "Downloadverzeichnis" ` +
          "dürfen nicht derselbe Ordner sein und nicht ineinander liegen: Die automatische Bereinigung würde dort " +
          "fremde Dateien löschen.",
      ]);
      assert.ok(existsSync(join(data.path, "work", "eingang", "IM000001")), "the local copy is kept");
      assert.ok(existsSync(join(data.path, "work", "old.zip")), "the history folder is left alone");
      const cleanups = (await harness.calls()).filter((c) => c.command === "cleanup_old_files");
      assert.deepEqual(cleanups, [{ command: "cleanup_old_files", args: { dir: settings.errorDir, days: 1 } }]);
      // The user is told nothing.
      assert.equal(await page.locator(".alert-error").count(), 0);
      assert.doesNotMatch(await page.locator("body").innerText(), /Bereinigung/);
    } finally {
      await page.close();
      await harness.stop();
      data.remove();
    }
  });

  test("a damaged settings file starts the page with empty settings and no message", async () => {
    const session = await openPage(null, "{ not json");
    try {
      const { page } = session;
      assert.equal(await page.textContent(".badge-disconnected"), "Nicht verbunden");
      assert.equal(await page.textContent(".tab.active"), "🔗 DLX-Import");
      assert.equal(await page.locator(".alert-error").count(), 0);
    } finally {
      await session.close();
    }
  });
});

describe("frame", () => {
  test("the header, the tabs and the empty send log read as specified", async () => {
    const session = await openPage({ backendUrl: "http://portal.example", backendToken: null });
    try {
      const { page } = session;
      assert.equal(await page.title(), "Tarvolin Dederu");
      assert.equal(await page.textContent(".header-title"), "Tarvolin Dederu");
      assert.equal(await page.textContent(".header-sub"), "DICOM Import & Transfer");
      assert.equal(await page.getAttribute(".header-brand polyline", "points"), "22 12 18 12 15 21 9 3 6 12 2 12");
      assert.equal(await page.textContent(".badge-disconnected"), "Nicht verbunden");
      assert.deepEqual(await page.locator(".tab").allTextContents(), [
        "🔗 DLX-Import",
        "💿 CD / USB",
        "📤 DICOM-Versand",
        "⚙ Einstellungen",
      ]);
      await page.click("text=📤 DICOM-Versand");
      assert.equal(await page.textContent(".tab.active"), "📤 DICOM-Versand");
      assert.equal(
        await page.textContent(".main .card"),
        'Noch keine DICOM-Sendeprozesse. Starte einen Import mit dem Modus "Nur DICOM-Versand" oder "Portal + DICOM-Versand".',
      );
    } finally {
      await session.close();
    }
  });

  test("the style sheet defines the design tokens and the shared classes", async () => {
    const session = await openPage(null);
    try {
      const { page } = session;
      const tokens = await page.evaluate(() => {
        const style = getComputedStyle(document.documentElement);
        return ["--bg", "--primary", "--radius", "--font"].map((t) => style.getPropertyValue(t).trim());
      });
      assert.deepEqual(tokens, [
        "hsl(210,40%,98%)",
        "hsl(222.2,47.4%,11.2%)",
        "0.5rem",
        "ui-sans-serif,system-ui,-apple-system,sans-serif",
      ]);
      const look = await page.evaluate(() => {
        const header = getComputedStyle(document.querySelector(".header"));
        const active = getComputedStyle(document.querySelector(".tab.active"));
        const body = getComputedStyle(document.body);
        return {
          headerHeight: header.height,
          headerDisplay: header.display,
          activeColour: active.color,
          activeBorder: active.borderBottomColor,
          bodySize: body.fontSize,
          bodyLineHeight: body.lineHeight,
          mainWidth: getComputedStyle(document.querySelector(".main")).maxWidth,
        };
      });
      assert.deepEqual(look, {
        headerHeight: "56px",
        headerDisplay: "flex",
        activeColour: "rgb(15, 23, 42)",
        activeBorder: "rgb(15, 23, 42)",
        bodySize: "14px",
        bodyLineHeight: "21px",
        mainWidth: "740px",
      });
    } finally {
      await session.close();
    }
  });
});
