// A journalled file is acted on only while it is the file its run listed, and a file in
// the error folder is sent again as its run sent it: in Chromium against the real
// command table and its import journal, with DCMTK's storescp as the PACS.

import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { existsSync, mkdirSync, readFileSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import {
  INVOKE,
  SettingsHome,
  eventually,
  freePort,
  launchBrowser,
  makeImages,
  openPage,
  openTab,
  python,
  removeDir,
  startHarness,
  startStoreScp,
  storeScpOn,
  subfolders,
  tempDir,
  withSession,
} from "./lib.mjs";

const RESUME_LINE = /^Unterbrochener Import vom \d{1,2}\.\d{1,2}\.\d{4}, \d{2}:\d{2}:\d{2}: (\d+) von (\d+) erledigt$/;
const NO_MATCH_REQUIRED =
  "Nicht gesendet: ohne Patientenabgleich (Patientenabgleich „Erforderlich“) – bitte über den Import einlesen und abgleichen";

function nodeConfig(port, folders) {
  return { importMode: "dicom", dicomAet: "STORESCP", dicomHost: "127.0.0.1", dicomPort: port, ...folders };
}

// Reloads the page as a new start of the program would show it, with the pauses before
// each retry set for the test.
async function restart(page, retryDelaysMs) {
  await page.addInitScript((delays) => {
    window.__dederuRetryDelaysMs = delays;
  }, retryDelaysMs);
  await page.reload();
  await page.locator(".tabs").waitFor();
}

// What storescp stored, as "<SOP Instance UID> <Patient ID>" lines, sorted.
function received(dir) {
  return readdirSync(dir)
    .map((name) => {
      const dump = spawnSync("dcmdump", ["+P", "0008,0018", "+P", "0010,0020", join(dir, name)], { encoding: "utf8" });
      // The data set's own values come first; copies in the sequences of a match follow.
      const values = [...dump.stdout.matchAll(/\[([^\]]*)\]/g)].map((match) => match[1]);
      return values.slice(0, 2).join(" ");
    })
    .sort();
}

describe("journalled files known again before they are acted on", () => {
  let browser;

  before(async () => {
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.close();
  });

  it("takes up an interrupted media run only with its own disc: another patient's images under the same names are neither sent nor filed", async () => {
    const folders = tempDir("identity-swap");
    const [medium, pacsDir, historyDir, errorDir] = subfolders(folders, ["medium", "pacs", "history", "error"]);
    const names = ["IM000001", "IM000002"];
    const first = makeImages(names.map((name) => ({ path: join(medium, name), patient: "Muster^Max", patientId: "EXT-4711" })));
    const firstDisc = names.map((name) => readFileSync(join(medium, name)));
    const port = await freePort();
    let scp = null;
    try {
      await withSession(browser, nodeConfig(port, { historyDir, errorDir }), async (page) => {
        // The import waits for the PACS, and the window closes.
        await restart(page, [600_000]);
        await openTab(page, "💿 CD / USB");
        await page.locator('input[placeholder="Pfad zu CD, USB oder Ordner …"]').fill(medium);
        await page.locator("button", { hasText: "Scannen" }).click();
        await page.locator("button", { hasText: "2 Datei(en) importieren" }).click();
        await page.locator("[data-node-wait]").waitFor();
        await restart(page, [300]);
        await openTab(page, "💿 CD / USB");
        const card = page.locator("[data-resume-card]");
        await card.waitFor();
        assert.deepEqual(RESUME_LINE.exec(await card.locator("p").textContent()).slice(1), ["0", "2"]);
        assert.equal(
          await card.locator("[data-resume-origin]").textContent(),
          `Patient: Muster, Max (EXT-4711) · Ordner: ${medium}`,
        );

        // The next patient's disc in the drive: its images carry the same names.
        for (const name of names) rmSync(join(medium, name));
        makeImages(names.map((name) => ({ path: join(medium, name), patient: "Anders^Anna", patientId: "EXT-999" })));
        scp = await storeScpOn(port, pacsDir);
        const asked = `Die Dateien unter ${medium} gehören nicht zu diesem Import – bitte den Datenträger von Muster, Max (EXT-4711) einlegen`;
        for (const button of ["Fortsetzen", "Verwerfen"]) {
          await page.locator("[data-resume-card] button", { hasText: button }).click();
          await page.locator(".alert-error", { hasText: asked }).waitFor();
          // Offered again as it was, and nothing of the second disc went anywhere.
          await page.locator("[data-resume-card]", { hasText: "0 von 2 erledigt" }).waitFor();
          assert.deepEqual(readdirSync(pacsDir), []);
          assert.deepEqual(readdirSync(medium).sort(), names);
          assert.deepEqual(readdirSync(errorDir), []);
          assert.deepEqual(readdirSync(historyDir), []);
          // A new start, so that the next refusal is the next button's own.
          await restart(page, [300]);
          await openTab(page, "💿 CD / USB");
        }

        // The first disc back: the run goes on and ends.
        names.forEach((name, index) => writeFileSync(join(medium, name), firstDisc[index]));
        await page.locator("[data-resume-card] button", { hasText: "Fortsetzen" }).click();
        await page
          .locator("[data-resume-card] .alert-success", { hasText: "2/2 erfolgreich hochgeladen" })
          .waitFor({ timeout: 120_000 });
        assert.deepEqual(received(pacsDir), first.map((uid) => `${uid} EXT-4711`).sort());
        assert.deepEqual(readdirSync(historyDir).sort(), names);
        await restart(page, [300]);
        await openTab(page, "💿 CD / USB");
        await page.locator("h2", { hasText: "Verzeichnis scannen" }).waitFor();
        assert.equal(await page.locator("[data-resume-card]").count(), 0);
      });
    } finally {
      await scp?.stop();
      removeDir(folders);
    }
  });

  it("sends a file in the error folder that a run records, however old its entry, under the run's match; with matching required, a file of no match stays", async () => {
    const folders = tempDir("identity-error-folder");
    const [medium, pacsDir, historyDir, errorDir] = subfolders(folders, ["medium", "pacs", "history", "error"]);
    const listed = join(medium, "IM000001");
    const [matchedUid] = makeImages([{ path: listed, patient: "Muster^Max", patientId: "EXT-4711" }]);
    mkdirSync(join(errorDir, "alt"));
    makeImages([{ path: join(errorDir, "alt", "IM000009"), patient: "Alt^Anna", patientId: "EXT-1" }]);
    const scp = await startStoreScp(pacsDir);
    const config = { ...nodeConfig(scp.port, { historyDir, errorDir }), patientReconciliation: "required" };
    const home = new SettingsHome();
    home.write(config);
    // A run of earlier days, as the journal keeps it: the file matched to the local
    // patient, refused by the PACS and filed in the error folder; since then, more
    // sends than the send log shows.
    const invoke = (command, args) => {
      const ran = spawnSync(INVOKE, [command, JSON.stringify(args)], {
        env: { ...process.env, XDG_DATA_HOME: home.dir },
        encoding: "utf8",
      });
      const answer = JSON.parse(ran.stdout);
      assert.ok(answer.ok, `${command}: ${answer.error}`);
      return answer.value;
    };
    invoke("journal_open", {});
    const reconciliation = {
      as: { patientId: "P-000318", issuerOfPatientId: null, patientName: null, patientBirthDate: null, patientSex: null },
      name: "Muster^Max",
      oldId: "EXT-4711",
    };
    const run = invoke("journal_start_run", {
      kind: "media",
      mode: "dicom",
      destination: `STORESCP@127.0.0.1:${scp.port}`,
      source: { folder: medium, patients: { [listed]: { reconciliation, listName: "" } } },
      studies: [{ key: "1.2.3", label: "Muster, Max", files: [listed] }],
    });
    const fileId = run.studies[0].files[0].fileId;
    const filed = invoke("journal_move_to_dir", { src: listed, destDir: errorDir, studyId: null, fileId });
    const failure = { target: "STORESCP", sent: 0, failed: 1, errors: ["C-STORE abgelehnt"], filedAs: filed, resendable: true };
    invoke("journal_set_files", { fileIds: [fileId], state: "failed", error: "C-STORE abgelehnt", filedTo: null, log: failure });
    invoke("journal_finish_run", { runId: run.runId, state: "done" });
    python(
      `import json, sqlite3, sys
db = sqlite3.connect(sys.argv[1])
entry = json.dumps({"target": "STORESCP", "sent": 1, "failed": 0, "errors": []})
db.executemany("INSERT INTO send_log(run_id, at, entry, resendable) VALUES(NULL, ?, ?, 0)",
               [("2099-01-01T00:00:00.000Z", entry)] * 2000)
db.commit()`,
      [join(home.dir, "TarvolinRiravu", "imports.sqlite")],
    );
    const harness = await startHarness(home);
    try {
      const page = await openPage(browser, harness);
      await openTab(page, "📤 DICOM-Versand");
      await page.locator("button", { hasText: "Fehler-Verzeichnis durchsuchen" }).click();
      const found = page.locator("[data-error-folder]");
      await found.locator("h2", { hasText: "2 ältere Datei(en) im Fehler-Verzeichnis" }).waitFor();
      await found.locator("button", { hasText: "Alle erneut senden" }).click();
      await eventually(() => existsSync(join(historyDir, "IM000001")), "the run's file in the history folder");
      // Under the local patient of its run's match, not the foreign ID it carries.
      assert.deepEqual(received(pacsDir), [`${matchedUid} P-000318`]);
      // The file from before the journal has no match: it stays, and its row says why.
      const row = found.locator(".file-item", { hasText: "IM000009" });
      await row.locator(`text=${NO_MATCH_REQUIRED}`).waitFor();
      assert.deepEqual(readdirSync(join(errorDir, "alt")), ["IM000009"]);
      assert.equal(readdirSync(pacsDir).length, 1);
      assert.deepEqual(page.problems, []);
      await page.close();
    } finally {
      await harness.stop();
      await scp.stop();
      home.remove();
      removeDir(folders);
    }
  });
});
