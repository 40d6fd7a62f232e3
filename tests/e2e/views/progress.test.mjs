// Progress and cancel of long imports in Chromium through the harness, against the
// real command table: a DLX server that sends its container slowly, DCMTK's storescp,
// and a folder of a few hundred generated images.

import assert from "node:assert/strict";
import { existsSync, mkdirSync, readFileSync, readdirSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { eventually, launchBrowser, makeImages, makeZip, removeDir, screenshot, slowly, startStoreScp, subfolders, tempDir, withSession } from "./lib.mjs";
import { DlxPeer } from "./peers/dlxPeer.mjs";

const STUDIES = [
  { id: "s1", studyInstanceUID: "1.2.826.0.1.3680043.10.9.11", patientsName: "Lang^Laura", date: "20240301", modalities: "CT", description: "Abdomen" },
  { id: "s2", studyInstanceUID: "1.2.826.0.1.3680043.10.9.12", patientsName: "Kurz^Karl", date: "20240302", modalities: "MR", description: "Knie" },
];

async function connectAndSelect(page, dlx) {
  await page.getByLabel("DLX-URL").fill(dlx.linkUrl);
  await page.locator("button", { hasText: "Verbinden" }).click();
  await page.locator("h2", { hasText: "Studien auswählen" }).waitFor();
}

async function progressEvents(harness) {
  return (await fetch(`${harness.url}__harness/progress`)).json();
}

describe("progress and cancel of imports", () => {
  let browser;
  let data;
  let container;
  let images;

  before(async () => {
    browser = await launchBrowser();
    data = tempDir("progress-data");
    const paths = Array.from({ length: 8 }, (_, i) => join(data, `IM${i + 1}`));
    makeImages(paths.map((path) => ({ path, studyUid: STUDIES[0].studyInstanceUID })));
    makeZip(join(data, "s1.zip"), paths.map((path, i) => [`DICOM/IM${i + 1}`, path]));
    container = readFileSync(join(data, "s1.zip"));
    images = paths.length;
  });

  after(async () => {
    await browser?.close();
    removeDir(data);
  });

  it("shows the study's download, unpacking and sending moving to their totals", async () => {
    const dlx = await new DlxPeer().start({ studies: STUDIES.slice(0, 1), containers: {} });
    dlx.route("GET", "/dlx/v1/download/s1", () => slowly(container, 100, Math.ceil(container.length / 30)));
    const folders = tempDir("progress-dlx");
    const [pacsDir, tmpDir, historyDir] = subfolders(folders, ["pacs", "tmp", "history"]);
    const scp = await startStoreScp(pacsDir);
    try {
      const config = { importMode: "dicom", dicomAet: scp.aet, dicomHost: "127.0.0.1", dicomPort: scp.port, tmpDir, historyDir };
      await withSession(browser, config, async (page, harness) => {
        await connectAndSelect(page, dlx);
        await page.locator("button", { hasText: "Studie(n) importieren" }).click();
        const line = page.locator("[data-progress-line]");
        await line.filter({ hasText: / · noch / }).waitFor();
        assert.match(await line.textContent(), /^Herunterladen: \d+(\.\d)? (B|KB|MB) von \d+\.\d (KB|MB) · \d+(\.\d)? (B|KB|MB)\/s · noch \d+ s$/);
        const bar = page.locator("progress");
        const [value, max] = await bar.evaluate((el) => [el.value, el.max]);
        assert.ok(value > 0 && value < max, `bar at ${value} of ${max}`);
        assert.equal(max, container.length);
        await screenshot(page, "dlx-import-progress");
        await page.locator(".alert-success", { hasText: "1 von 1 Studie(n) heruntergeladen bzw. gesendet." }).waitFor();

        const events = await progressEvents(harness);
        const phase = (name) => events.filter((event) => event.phase === name);
        const downloads = phase("download").map((event) => event.done);
        assert.ok(downloads.length >= 3, `only ${downloads.length} download events`);
        assert.deepEqual([...downloads].sort((a, b) => a - b), downloads, "download progress went back");
        assert.equal(downloads.at(-1), container.length);
        assert.ok(phase("download").every((event) => event.total === container.length));
        assert.deepEqual(phase("extract").at(-1), { ...phase("extract").at(-1), done: images, total: images });
        assert.deepEqual(phase("send").at(-1), { ...phase("send").at(-1), done: images, total: images });
        // At most about ten events a second: the download takes about three seconds.
        assert.ok(downloads.length <= 10 * 5, `${downloads.length} download events`);
      });
      assert.equal(readdirSync(pacsDir).length, images);
    } finally {
      await scp.stop();
      await dlx.stop();
      removeDir(folders);
    }
  });

  it("stops a download in flight: no partial file, no later study, nothing logged", async () => {
    const dlx = await new DlxPeer().start({ studies: STUDIES, containers: {} });
    // Far too slow to finish within the test: 2 KB a second.
    dlx.route("GET", "/dlx/v1/download/s1", () => slowly(container, 500, 1024));
    dlx.route("GET", "/dlx/v1/download/s2", () => slowly(container, 0, container.length));
    const folders = tempDir("progress-cancel");
    const [pacsDir, tmpDir] = subfolders(folders, ["pacs", "tmp"]);
    const scp = await startStoreScp(pacsDir);
    try {
      const config = { importMode: "dicom", dicomAet: scp.aet, dicomHost: "127.0.0.1", dicomPort: scp.port, tmpDir };
      await withSession(browser, config, async (page, harness) => {
        await connectAndSelect(page, dlx);
        await page.locator("button", { hasText: "2 Studie(n) importieren" }).click();
        await page.locator("[data-progress-line]", { hasText: "Herunterladen:" }).waitFor();
        await page.locator("button", { hasText: "Abbrechen" }).click();
        const summary = page.locator(".alert-info", { hasText: "Abgebrochen nach" });
        await summary.waitFor();
        assert.equal(
          await summary.textContent(),
          "Abgebrochen nach 0 von 2 Studie(n) — die übrigen wurden nicht heruntergeladen oder gesendet.",
        );
        await screenshot(page, "dlx-import-cancelled");
        assert.equal(await page.locator(".alert-error").count(), 0);
        const work = join(tmpDir, "dlx-tmp");
        assert.deepEqual(existsSync(work) ? readdirSync(work) : [], []);
        assert.deepEqual(dlx.downloads(), ["/dlx/v1/download/s1"]);
        const calls = (await harness.calls()).map((call) => call.command);
        assert.ok(!calls.includes("extract_dicom_zip") && !calls.includes("dicom_send"), calls.join());
        await page.locator(".tab", { hasText: "DICOM-Versand" }).click();
        await page.locator(".card", { hasText: "Noch keine DICOM-Sendeprozesse." }).waitFor();
      });
      assert.deepEqual(readdirSync(pacsDir), []);
    } finally {
      await scp.stop();
      await dlx.stop();
      removeDir(folders);
    }
  });

  it("shows media files as they are done and stops between files: sent ones filed, the rest in place", async () => {
    const folders = tempDir("progress-media");
    const [medium, pacsDir, historyDir] = subfolders(folders, ["medium", "pacs", "history"]);
    const count = 240;
    makeImages(Array.from({ length: count }, (_, i) => ({ path: join(medium, `IM${String(i + 1).padStart(4, "0")}`) })));
    const scp = await startStoreScp(pacsDir);
    try {
      const config = { importMode: "dicom", dicomAet: scp.aet, dicomHost: "127.0.0.1", dicomPort: scp.port, historyDir };
      await withSession(
        browser,
        config,
        async (page, harness) => {
          await page.getByPlaceholder("Pfad zu CD, USB oder Ordner …").fill(medium);
          await page.locator("button", { hasText: "Scannen" }).click();
          await page.locator("h2", { hasText: `${count} DICOM-Datei(en) gefunden` }).waitFor();
          await page.locator("button", { hasText: "Datei(en) importieren" }).click();
          const card = page.locator(".card", { hasText: "Import läuft" });
          await card.locator("[data-progress-line]", { hasText: /^Datei \d+ von 240: IM\d{4} · noch / }).waitFor();
          // Rows appear while the import still runs.
          await eventually(async () => (await card.locator("[data-rows-so-far] .chip-ok").count()) >= 3, "rows so far");
          assert.equal(await page.locator("h2", { hasText: "Ergebnis" }).count(), 0);
          assert.equal((await fetch(`${harness.url}__harness/import-state`).then((r) => r.json())).running, true);
          const [value, max] = await card.locator("progress").evaluate((el) => [el.value, el.max]);
          assert.ok(value >= 3 && max === count, `bar at ${value} of ${max}`);
          await screenshot(page, "media-import-progress");
          await page.locator("button", { hasText: "Abbrechen" }).click();
          const summary = page.locator(".alert-info", { hasText: "Abgebrochen nach" });
          await summary.waitFor();
          const handled = Number(/Abgebrochen nach (\d+) von 240 Datei\(en\)/.exec(await summary.textContent())[1]);
          assert.equal(
            await summary.textContent(),
            `Abgebrochen nach ${handled} von 240 Datei(en) — die übrigen wurden nicht importiert und bleiben, wo sie sind.`,
          );
          assert.ok(handled >= 3 && handled < count, `${handled} handled`);
          assert.equal(await page.locator(".chip-ok").count(), handled);
          assert.equal(await page.locator(".alert-success").textContent(), `${handled}/${handled} erfolgreich hochgeladen`);
          await screenshot(page, "media-import-cancelled");
          assert.equal(readdirSync(historyDir).length, handled);
          assert.equal(readdirSync(medium).length, count - handled);
          assert.equal(readdirSync(pacsDir).length, handled);
          // The send log has one entry per file sent, none for the others.
          await page.locator(".tab", { hasText: "DICOM-Versand" }).click();
          assert.equal(await page.locator(".chip-ok", { hasText: "1 gesendet" }).count(), handled);
          assert.equal((await fetch(`${harness.url}__harness/import-state`).then((r) => r.json())).running, false);
        },
        "💿 CD / USB",
      );
    } finally {
      await scp.stop();
      removeDir(folders);
    }
  });
});
