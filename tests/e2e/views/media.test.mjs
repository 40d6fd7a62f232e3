// The media import view in Chromium against the real command table, a portal peer
// and DCMTK's storescp: what is uploaded, sent, copied, moved and logged.

import assert from "node:assert/strict";
import { existsSync, mkdirSync, readFileSync, readdirSync, statSync, writeFileSync } from "node:fs";
import { basename, join } from "node:path";
import { after, before, describe, it } from "node:test";
import {
  freePort,
  launchBrowser,
  makeImages,
  openTab,
  removeDir,
  screenshot,
  startStoreScp,
  tempDir,
  withSession,
} from "./lib.mjs";
import { WebPeer, multipartParts } from "./peers/webPeer.mjs";

const IMPORT_BUTTON = "Datei(en) importieren";
// A file name from the medium that looks like markup (it cannot hold a "/").
const MARKUP_NAME = "IM2<b>fett<b>.dcm";

describe("media import view", () => {
  let browser;

  before(async () => {
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.close();
  });

  // A medium: two images in a subfolder (one without extension), a text file beside them.
  function makeMedium() {
    const root = tempDir("medium");
    mkdirSync(join(root, "DICOM", "S1"), { recursive: true });
    writeFileSync(join(root, "liesmich.txt"), "Begleittext\n");
    const files = [join(root, "DICOM", "S1", "IM000001"), join(root, "DICOM", "S1", MARKUP_NAME)];
    try {
      makeImages(files.map((path) => ({ path })));
    } catch (error) {
      removeDir(root);
      throw error;
    }
    const bytes = Object.fromEntries(files.map((path) => [basename(path), readFileSync(path)]));
    return { root, files, bytes };
  }

  const session = (config, body) => withSession(browser, config, body, "💿 CD / USB");

  async function scan(page, path) {
    await page.locator('input[placeholder="Pfad zu CD, USB oder Ordner …"]').fill(path);
    await page.locator("button", { hasText: "Scannen" }).click();
  }

  it("uploads every file and sends it in mode portal_dicom; the send decides the outcome", async () => {
    const medium = makeMedium();
    const folders = tempDir("media-pd");
    const [pacsDir, historyDir] = ["pacs", "history"].map((name) => {
      mkdirSync(join(folders, name));
      return join(folders, name);
    });
    const scp = await startStoreScp(pacsDir);
    const portal = await new WebPeer().start();
    portal.route("POST", "/api/import/dicom", () => ({ status: 500, body: "Speicher voll" }));
    try {
      const config = {
        importMode: "portal_dicom",
        backendUrl: portal.base,
        backendToken: "PT-7",
        dicomAet: scp.aet,
        dicomHost: "127.0.0.1",
        dicomPort: scp.port,
        historyDir,
      };
      await session(config, async (page, harness) => {
        assert.equal(await page.locator(".alert-info").count(), 0);
        await harness.queueFolder(medium.root);
        await page.locator("button", { hasText: "Auswählen" }).click();
        const pathField = page.locator('input[placeholder="Pfad zu CD, USB oder Ordner …"]');
        await page.waitForFunction(
          (expected) => document.querySelector("input[type=text]")?.value === expected,
          medium.root,
        );
        assert.equal(await pathField.inputValue(), medium.root);
        await page.locator("button", { hasText: "Scannen" }).click();
        await page.locator("h2", { hasText: "DICOM-Datei(en) gefunden" }).waitFor();
        assert.equal(await page.locator(".card h2").nth(1).textContent(), "2 DICOM-Datei(en) gefunden");
        const rows = page.locator(".file-item");
        const size = statSync(medium.files[0]).size;
        const shownSize = size < 1024 ? `${size} B` : `${(size / 1024).toFixed(1)} KB`;
        // The scan lists files in the file system's order, whatever that is.
        const shown = await rows.evaluateAll((all) =>
          all.map((row) => {
            const [name, size] = row.querySelectorAll("span");
            return [row.querySelector("input").checked, name.textContent, name.title, size.textContent];
          }),
        );
        assert.deepEqual(
          [...shown].sort(),
          medium.files.map((path) => [true, basename(path), path, shownSize]).sort(),
        );
        assert.equal(await page.locator(".file-item b").count(), 0);
        const mode = await page.locator("p.muted", { hasText: "Modus:" }).textContent();
        assert.equal(mode, "Modus: Portal + DICOM-Versand");

        await page.locator("button", { hasText: `2 ${IMPORT_BUTTON}` }).click();
        await page.locator("h2", { hasText: "Ergebnis" }).waitFor({ timeout: 120_000 });
        assert.equal(await page.locator(".alert-success").textContent(), "2/2 erfolgreich hochgeladen");
        assert.deepEqual(
          await page.locator(".card").last().locator(".chip").allTextContents(),
          ["OK", "OK"],
        );
        await screenshot(page, "views-media-done");

        // The portal got each file's bytes as one multipart part.
        const uploads = portal.requestsTo("/api/import/dicom");
        assert.equal(uploads.length, 2);
        uploads.forEach((upload, index) => {
          assert.equal(upload.headers.authorization, "Bearer PT-7");
          const parts = multipartParts(upload);
          assert.equal(parts.length, 1);
          assert.equal(parts[0].name, "file");
          // Uploads follow the scan order.
          assert.equal(parts[0].filename, shown[index][1]);
          assert.equal(parts[0].contentType, "application/dicom");
          assert.deepEqual(parts[0].data, medium.bytes[parts[0].filename]);
        });
        // Sent, then moved off the medium into the history folder.
        assert.equal(readdirSync(pacsDir).length, 2);
        assert.deepEqual(readdirSync(historyDir).sort(), ["IM000001", MARKUP_NAME].sort());
        assert.deepEqual(readdirSync(join(medium.root, "DICOM", "S1")), []);
        assert.equal(existsSync(join(medium.root, "liesmich.txt")), true);

        await openTab(page, "📤 DICOM-Versand");
        assert.deepEqual(await page.locator(".card .chip").allTextContents(), ["1 gesendet", "1 gesendet"]);
      });
    } finally {
      await scp.stop();
      await portal.stop();
      removeDir(medium.root);
      removeDir(folders);
    }
  });

  it("refuses mode local without a download folder and touches nothing", async () => {
    const medium = makeMedium();
    try {
      await session({ importMode: "local" }, async (page, harness) => {
        assert.equal(await page.locator(".alert-info").count(), 0);
        await scan(page, medium.root);
        await page.locator(`button:has-text("${IMPORT_BUTTON}")`).click();
        await page
          .locator(".alert-error", {
            hasText: "Kein Downloadverzeichnis konfiguriert — bitte unter Einstellungen → Allgemein festlegen.",
          })
          .waitFor();
        assert.equal(await page.locator("h2", { hasText: "Ergebnis" }).count(), 0);
        const commands = (await harness.calls()).map((call) => call.command);
        assert.deepEqual(commands, ["get_config", "scan_media_for_dicom"]);
        assert.equal(readdirSync(join(medium.root, "DICOM", "S1")).length, 2);
      });
    } finally {
      removeDir(medium.root);
    }
  });

  it("copies in mode portal_local without a portal and keeps the warning about it", async () => {
    const medium = makeMedium();
    const downloads = tempDir("media-copy");
    try {
      await session({ importMode: "portal_local", downloadDir: downloads }, async (page) => {
        const warning =
          '⚠ Kein Backend konfiguriert — wähle Modus "Lokal speichern" oder "Nur DICOM-Versand".';
        assert.equal(await page.locator(".alert-info").textContent(), warning);
        await scan(page, medium.root);
        // Only the ticked file is taken.
        await page.locator(".file-item", { hasText: MARKUP_NAME }).locator("input").click();
        await page.locator("button", { hasText: `1 ${IMPORT_BUTTON}` }).click();
        await page.locator("h2", { hasText: "Ergebnis" }).waitFor();
        assert.equal(await page.locator(".alert-success").textContent(), "1/1 erfolgreich hochgeladen");
        assert.equal(await page.locator(".alert-info").textContent(), warning);
        assert.deepEqual(readdirSync(downloads), ["IM000001"]);
        assert.deepEqual(readFileSync(join(downloads, "IM000001")), medium.bytes.IM000001);
        // A copy leaves the medium as it was.
        assert.equal(readdirSync(join(medium.root, "DICOM", "S1")).length, 2);

        await page.locator(".file-item", { hasText: "IM000001" }).locator("input").click();
        assert.equal(await page.locator("button", { hasText: IMPORT_BUTTON }).isDisabled(), true);
      });
    } finally {
      removeDir(medium.root);
      removeDir(downloads);
    }
  });

  it("files what the node refused in the error folder and logs the refusal", async () => {
    const medium = makeMedium();
    const folders = tempDir("media-refused");
    const [pacsDir, errorDir] = ["pacs", "error"].map((name) => {
      mkdirSync(join(folders, name));
      return join(folders, name);
    });
    const scp = await startStoreScp(pacsDir);
    // A node that cannot store answers every C-STORE with a failure status (A700H).
    removeDir(pacsDir);
    try {
      const config = {
        importMode: "dicom",
        dicomAet: scp.aet,
        dicomHost: "127.0.0.1",
        dicomPort: scp.port,
        errorDir,
      };
      await session(config, async (page) => {
        await scan(page, medium.root);
        await page.locator("button", { hasText: `2 ${IMPORT_BUTTON}` }).click();
        await page.locator("h2", { hasText: "Ergebnis" }).waitFor({ timeout: 120_000 });
        assert.equal(await page.locator(".alert-error").textContent(), "0/2 erfolgreich hochgeladen");
        assert.deepEqual(readdirSync(errorDir).sort(), ["IM000001", MARKUP_NAME].sort());
        assert.deepEqual(readdirSync(join(medium.root, "DICOM", "S1")), []);
        await openTab(page, "📤 DICOM-Versand");
        const cards = page.locator(".card");
        assert.equal(await cards.count(), 2);
        for (const card of await cards.all()) {
          assert.deepEqual(await card.locator(".chip").allTextContents(), ["0 gesendet", "1 fehlgeschlagen"]);
          assert.match(await card.innerText(), /: C-STORE fehlgeschlagen \(Status A700H\)/);
        }
      });
    } finally {
      await scp.stop();
      removeDir(medium.root);
      removeDir(folders);
    }
  });

  it("marks every file failed when the node cannot be reached and logs nothing", async () => {
    const medium = makeMedium();
    const errorDir = tempDir("media-err");
    const closedPort = await freePort();
    try {
      const config = {
        importMode: "dicom",
        dicomAet: "NOBODY",
        dicomHost: "127.0.0.1",
        dicomPort: closedPort,
        errorDir,
      };
      await session(config, async (page) => {
        await scan(page, join(medium.root, "fehlt"));
        await page
          .locator(".alert-error", {
            hasText: `Scan fehlgeschlagen: Path does not exist: ${join(medium.root, "fehlt")}`,
          })
          .waitFor();
        await scan(page, medium.root);
        await page.locator("button", { hasText: `2 ${IMPORT_BUTTON}` }).click();
        await page.locator("h2", { hasText: "Ergebnis" }).waitFor({ timeout: 120_000 });
        assert.equal(await page.locator(".alert-error").textContent(), "0/2 erfolgreich hochgeladen");
        assert.deepEqual(await page.locator(".card").last().locator(".chip").allTextContents(), ["Fehler", "Fehler"]);
        assert.deepEqual(readdirSync(errorDir), []);
        assert.equal(readdirSync(join(medium.root, "DICOM", "S1")).length, 2);
        await openTab(page, "📤 DICOM-Versand");
        assert.equal(await page.locator(".card .chip").count(), 0);
      });
    } finally {
      removeDir(medium.root);
      removeDir(errorDir);
    }
  });
});
