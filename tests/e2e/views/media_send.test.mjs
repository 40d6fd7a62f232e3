// A study of a medium sent through one call to a node far away (storescp behind a relay
// that holds every chunk a while each way): each file's row shows while the send still
// runs, and every file is filed and logged on its own.

import assert from "node:assert/strict";
import { readdirSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { launchBrowser, makeImages, openTab, removeDir, startRelay, startStoreScp, subfolders, tempDir, withSession } from "./lib.mjs";

const COUNT = 12;
// Each way; a C-STORE then waits 300 ms for its answer, so the send of twelve files over
// four associations lasts a second at least.
const DELAY_MS = 150;

describe("media import of one study through one send", () => {
  let browser;

  before(async () => {
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.close();
  });

  it("shows each file's row while the send runs, then files and logs every file", async () => {
    const folders = tempDir("media-send");
    const [medium, pacsDir, historyDir] = subfolders(folders, ["medium", "pacs", "history"]);
    const names = Array.from({ length: COUNT }, (_, i) => `IM${String(i + 1).padStart(4, "0")}`);
    makeImages(names.map((name) => ({ path: join(medium, name), studyUid: "1.2.826.0.1.3680043.8.498.4711" })));
    const scp = await startStoreScp(pacsDir, "STORESCP", ["--fork"]);
    const relay = await startRelay(scp.port, DELAY_MS);
    const config = {
      importMode: "dicom",
      dicomAet: scp.aet,
      dicomHost: "127.0.0.1",
      dicomPort: relay.port,
      historyDir,
      patientReconciliation: "off",
    };
    try {
      await withSession(
        browser,
        config,
        async (page, harness) => {
          await page.getByPlaceholder("Pfad zu CD, USB oder Ordner …").fill(medium);
          await page.locator("button", { hasText: "Scannen" }).click();
          await page.locator("button", { hasText: `${COUNT} Datei(en) importieren` }).click();
          const card = page.locator(".card", { hasText: "Import läuft" });
          await card.locator("[data-rows-so-far] .chip-ok").first().waitFor();
          // The send has not ended every file yet: its progress named fewer than all.
          const events = await (await fetch(`${harness.url}__harness/progress`)).json();
          const ended = events.filter((event) => event.phase === "send").flatMap((event) => event.ended ?? []);
          assert.ok(ended.length < COUNT, `${ended.length} of ${COUNT} ended when the first row showed`);
          assert.equal(await page.locator("h2", { hasText: "Ergebnis" }).count(), 0);

          await page.locator("h2", { hasText: "Ergebnis" }).waitFor({ timeout: 120_000 });
          assert.equal(await page.locator(".alert-success").textContent(), `${COUNT}/${COUNT} erfolgreich hochgeladen`);
          const rows = await page.locator(".card").last().locator(".chip").evaluateAll((chips) =>
            chips.map((chip) => chip.parentElement.textContent),
          );
          // In scan order, which is the file system's.
          const scanned = await page.locator(".file-item span[title]").allTextContents();
          assert.deepEqual(scanned.slice().sort(), names);
          assert.deepEqual(rows, scanned.map((name) => `OK${name}Abgelegt unter ${join(historyDir, name)}`));
          const sends = (await harness.calls()).filter((call) => call.command === "dicom_send");
          assert.equal(sends.length, 1);
          assert.deepEqual(sends[0].args.request.files, scanned.map((name) => join(medium, name)));
          assert.equal(sends[0].args.request.associations, 4);
          assert.deepEqual(readdirSync(historyDir).sort(), names);
          assert.deepEqual(readdirSync(medium), []);
          assert.equal(readdirSync(pacsDir).length, COUNT);

          // One entry per file, each naming where its file went.
          await openTab(page, "📤 DICOM-Versand");
          const entries = page.locator(".card:has(.chip)");
          await entries.first().waitFor();
          assert.equal(await entries.count(), COUNT);
          const filed = await entries.evaluateAll((all) =>
            // Read from the entry's lines, so that the button after the last one stays apart.
            all.map((entry) => [entry.querySelector(".chip").textContent, /Abgelegt unter (\S+)/.exec(entry.innerText)?.[1]]),
          );
          assert.deepEqual(filed.map(([chip]) => chip), Array(COUNT).fill("1 gesendet"));
          assert.deepEqual(filed.map(([, path]) => path).sort(), names.map((name) => join(historyDir, name)));
        },
        "💿 CD / USB",
      );
    } finally {
      await relay.stop();
      await scp.stop();
      removeDir(folders);
    }
  });
});
