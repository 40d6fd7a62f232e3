// The DLX import with the next study's download beside a study's send, in Chromium
// through the harness: a DLX server whose second container comes only when the test
// lets it (or crawls), and storescp behind the project's latency relay, so that the
// first study's send lasts a few seconds.

import assert from "node:assert/strict";
import { readFileSync, readdirSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { eventually, launchBrowser, makeImages, makeZip, openTab, removeDir, slowly, startRelay, startStoreScp, subfolders, tempDir, withSession } from "./lib.mjs";
import { DlxPeer } from "./peers/dlxPeer.mjs";

// Each way: a C-STORE waits half a second for its answer, so the first study's 32 files
// over four associations take four seconds at least.
const DELAY_MS = 250;
const FIRST = 32;
const SECOND = 12;
const STUDIES = [
  { id: "s1", studyInstanceUID: "1.2.826.0.1.3680043.10.23.1", patientsName: "Erst^Erna", date: "20261201", modalities: "CT", description: "Thorax", mimeType: "application/zip" },
  { id: "s2", studyInstanceUID: "1.2.826.0.1.3680043.10.23.2", patientsName: "Zweit^Zora", date: "20261202", modalities: "CT", description: "Kopf", mimeType: "application/zip" },
];

describe("DLX import with the next download beside the send", () => {
  let browser;
  let data;
  const containers = {};

  before(async () => {
    browser = await launchBrowser();
    data = tempDir("dlx-overlap-data");
    for (const [study, count] of [
      [STUDIES[0], FIRST],
      [STUDIES[1], SECOND],
    ]) {
      const images = Array.from({ length: count }, (_, i) => join(data, `${study.id}-IM${i + 1}`));
      makeImages(images.map((path) => ({ path, patient: study.patientsName, studyUid: study.studyInstanceUID })));
      makeZip(join(data, `${study.id}.zip`), images.map((path, i) => [`DICOM/IM${String(i + 1).padStart(4, "0")}`, path]));
      containers[study.id] = readFileSync(join(data, `${study.id}.zip`));
    }
  });

  after(async () => {
    await browser?.close();
    removeDir(data);
  });

  // The node behind the relay, the folders and a session; `body` gets the page, the
  // harness and the folders.
  async function importing(dlx, body) {
    const folders = tempDir("dlx-overlap");
    const [pacsDir, tmpDir, historyDir, errorDir] = subfolders(folders, ["pacs", "tmp", "history", "error"]);
    const scp = await startStoreScp(pacsDir, "STORESCP", ["--fork"]);
    const relay = await startRelay(scp.port, DELAY_MS);
    const config = { importMode: "dicom", dicomAet: scp.aet, dicomHost: "127.0.0.1", dicomPort: relay.port, tmpDir, historyDir, errorDir };
    try {
      await withSession(browser, config, async (page, harness) => {
        await page.getByLabel("DLX-URL").fill(dlx.linkUrl);
        await page.locator("button", { hasText: "Verbinden" }).click();
        await page.locator("button", { hasText: "2 Studie(n) importieren" }).click();
        await body(page, harness, { pacsDir, work: join(tmpDir, "dlx-tmp"), historyDir, errorDir });
      });
    } finally {
      await relay.stop();
      await scp.stop();
      await dlx.stop();
      removeDir(folders);
    }
  }

  // Both run: the page asked for the second container, and the first send has not ended.
  async function bothRunning(harness, dlx) {
    await eventually(() => dlx.downloads().includes("/dlx/v1/download/s2"), "the second download");
    const commands = (await harness.calls()).map((call) => call.command);
    // The unpacked files are removed once the send has ended (the folder was emptied
    // before unpacking too).
    const send = commands.indexOf("dicom_send");
    assert.ok(send >= 0 && !commands.slice(send).includes("remove_dir_tree"), commands.join());
  }

  it("downloads the second container while the first study is sent, then sends and files both in order", async () => {
    let release;
    const released = new Promise((resolve) => (release = resolve));
    const dlx = await new DlxPeer().start({ studies: STUDIES, containers });
    const serveSecond = dlx.routes.get("GET /dlx/v1/download/s2");
    dlx.route("GET", "/dlx/v1/download/s2", async (request) => {
      await released;
      return serveSecond(request);
    });
    await importing(dlx, async (page, harness, { pacsDir, work, historyDir, errorDir }) => {
      await bothRunning(harness, dlx);
      // The send is what the progress card follows while both run.
      const line = page.locator("[data-progress-line]");
      await line.filter({ hasText: /^Senden: / }).waitFor();
      // The first study is done while its successor's download still waits at the server.
      await page.locator(".card [data-step-focus]", { hasText: "Importiere … 1/2" }).waitFor({ timeout: 60_000 });
      assert.equal(readdirSync(pacsDir).length, FIRST);
      release();
      await page.locator("button", { hasText: "Weiteren Import starten" }).waitFor({ timeout: 120_000 });
      assert.deepEqual(await page.locator(".card .alert").allTextContents(), ["✔ 2 von 2 Studie(n) heruntergeladen bzw. gesendet."]);
      assert.equal(readdirSync(pacsDir).length, FIRST + SECOND);
      assert.deepEqual(readdirSync(historyDir).sort(), STUDIES.map((s) => `dlx-${s.studyInstanceUID}.zip`));
      assert.deepEqual(readdirSync(errorDir), []);
      assert.deepEqual(readdirSync(work), []);

      const calls = (await harness.calls()).map(({ command, args }) =>
        command === "dlx_download_to_file" ? `download ${args.filename}` : command,
      );
      const second = calls.indexOf(`download dlx-${STUDIES[1].studyInstanceUID}.zip`);
      const firstSend = calls.indexOf("dicom_send");
      const firstSent = calls.indexOf("remove_dir_tree", firstSend);
      assert.ok(second > firstSend && second < firstSent, calls.join());
      // The second study unpacks only after the first one's send.
      assert.ok(calls.lastIndexOf("extract_dicom_zip") > firstSent, calls.join());

      // Newest first: the second study's entry above the first's.
      await openTab(page, "📤 DICOM-Versand");
      const cards = page.locator(".card:has(.chip)");
      await cards.nth(1).waitFor();
      assert.deepEqual(await cards.locator(".chip").allTextContents(), [`${SECOND} gesendet`, `${FIRST} gesendet`]);
    });
  });

  it("stops the send and the download beside it with one click, leaving no partial container", async () => {
    const dlx = await new DlxPeer().start({ studies: STUDIES, containers });
    // Far too slow to finish within the test: 1 KB every half second.
    dlx.route("GET", "/dlx/v1/download/s2", () => slowly(containers.s2, 500, 1024));
    await importing(dlx, async (page, harness, { pacsDir, work, historyDir, errorDir }) => {
      await bothRunning(harness, dlx);
      await eventually(() => readdirSync(pacsDir).length > 0, "a first image at the node");
      await page.locator("button", { hasText: "Abbrechen" }).click();
      const summary = page.locator(".alert-info", { hasText: "Abgebrochen nach" });
      await summary.waitFor({ timeout: 60_000 });
      assert.equal(
        await summary.textContent(),
        "Abgebrochen nach 0 von 2 Studie(n) — die übrigen wurden nicht heruntergeladen oder gesendet.",
      );
      assert.equal(await page.locator(".alert-error").count(), 0);
      // The files in flight finished, the rest was not sent.
      const stored = readdirSync(pacsDir).length;
      assert.ok(stored < FIRST, `${stored} of ${FIRST} at the node`);
      // The first container stays unfiled in its own folder; of the second nothing is left.
      assert.deepEqual(readdirSync(work), ["run-1..study-1"]);
      assert.deepEqual(readdirSync(join(work, "run-1..study-1")), [`dlx-${STUDIES[0].studyInstanceUID}.zip`]);
      assert.deepEqual([...readdirSync(historyDir), ...readdirSync(errorDir)], []);
      const cancelled = (await harness.calls({ journal: true })).filter(
        (call) => call.command === "journal_set_study" && call.args.state === "cancelled",
      );
      // The import ends only once the download beside the send has: that it ended at all
      // shows the crawling download was stopped too.
      assert.deepEqual(cancelled.map((call) => call.args.studyId).sort(), [1, 2]);
    });
  });
});
