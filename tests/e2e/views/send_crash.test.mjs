// A send cut off by a crash half-way, in Chromium against the real command table, its
// import journal and DCMTK's storescp taking a second per image: the harness, which stands
// for the program, is killed with the commands it runs, a new one is started on the same
// settings folder, and "Fortsetzen" sends only the files the journal does not record as
// stored. The C-STORE requests are counted from storescp's own output.

import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import { readFileSync, readdirSync } from "node:fs";
import { createConnection } from "node:net";
import { basename, join } from "node:path";
import { after, before, describe, it } from "node:test";
import {
  SettingsHome,
  eventually,
  freePort,
  launchBrowser,
  makeImages,
  makeZip,
  openPage,
  openTab,
  removeDir,
  startHarness,
  subfolders,
  tempDir,
  WAIT_MS,
} from "./lib.mjs";
import { DlxPeer } from "./peers/dlxPeer.mjs";

const COUNT = 8;
const NAMES = Array.from({ length: COUNT }, (_, index) => `IM00000${index + 1}`);
const STUDY_UID = "1.2.826.0.1.3680043.10.29.4";

// storescp taking a second after each C-STORE before it reads the next, telling every
// request it receives.
async function slowStoreScp(dir) {
  const port = await freePort();
  const child = spawn("storescp", ["-v", "--sleep-after", "1", "-aet", "STORESCP", "-od", dir, String(port)], {
    stdio: ["ignore", "ignore", "pipe"],
  });
  // Its log goes to standard error, unbuffered.
  let output = "";
  child.stderr.setEncoding("utf8").on("data", (chunk) => (output += chunk));
  await eventually(async () => {
    assert.equal(child.exitCode, null, "storescp ended");
    return new Promise((done) => {
      const socket = createConnection({ host: "127.0.0.1", port }, () => {
        socket.end();
        done(true);
      });
      socket.on("error", () => done(false));
    });
  }, "storescp listening");
  return {
    port,
    requests: () => output.split("\n").filter((line) => line.includes("Received Store Request")).length,
    // Done with its last association: a request the killed program had already written
    // is read, and counted, before the association's end.
    idle: () => /Association (Release|Aborted)|aborting association/.test(output.split("Association Received").at(-1)),
    stop: () =>
      new Promise((done) => {
        if (child.exitCode !== null || child.signalCode !== null) return done();
        child.once("exit", done);
        child.kill("SIGTERM");
      }),
  };
}

// The run's files as the journal holds them: file name -> state.
function journalFiles(home) {
  const out = spawnSync(
    "/usr/bin/python3",
    [
      "-c",
      `import json, sqlite3, sys
db = sqlite3.connect(f"file:{sys.argv[1]}?mode=rw", uri=True, timeout=10)
print(json.dumps(db.execute("SELECT path, state FROM files ORDER BY id").fetchall()))`,
      join(home.dir, "TarvolinRiravu", "imports.sqlite"),
    ],
    { encoding: "utf8", timeout: 30_000 },
  );
  if (out.status !== 0) throw new Error(out.stderr);
  return new Map(JSON.parse(out.stdout).map(([path, state]) => [basename(path), state]));
}

const stored = (files) => [...files].filter(([, state]) => state === "sent" || state === "filed").map(([name]) => name);

// The SOP Instance UIDs storescp holds (it names each file by its modality and UID).
function held(dir) {
  return readdirSync(dir)
    .map((name) => name.replace(/^[A-Z]+\./, ""))
    .sort();
}

describe("a send cut off by a crash half-way", () => {
  let browser;
  let data;
  let uids;

  before(async () => {
    browser = await launchBrowser();
    data = tempDir("send-crash-data");
    uids = makeImages(NAMES.map((name) => ({ path: join(data, name), studyUid: STUDY_UID })));
  });

  after(async () => {
    await browser?.close();
    removeDir(data);
  });

  // Starts the import with `start`, kills the harness once the journal records two files
  // as stored while the node still takes the rest, and takes the run up again in a new
  // harness with "Fortsetzen"; `ended` waits for the resumed run's end.
  async function crashAndResume({ config, tab, start, ended, pacsDir }) {
    const scp = await slowStoreScp(pacsDir);
    const home = new SettingsHome();
    home.write({
      verifyAtPacs: "off",
      importMode: "dicom",
      dicomAet: "STORESCP",
      dicomHost: "127.0.0.1",
      dicomPort: scp.port,
      dicomAssociations: 1,
      ...config,
    });
    try {
      const first = await startHarness(home);
      const page = await openPage(browser, first);
      try {
        await openTab(page, tab);
        await start(page);
        // The node's count is read before the journal's: it had not yet been asked for
        // the last file when the journal held the two.
        const requests = await eventually(() => {
          const asked = scp.requests();
          return stored(journalFiles(home)).length >= 2 && { asked };
        }, "two files recorded as stored");
        assert.ok(requests.asked < COUNT, "the journal recorded no file as stored before the whole send had answered");
      } finally {
        // The page first, so that the harness, killed with its commands next, starts none
        // for it in between.
        await page.close();
        await first.stop();
      }
      await eventually(() => scp.idle(), "storescp done with the association of the killed send");
      const before = journalFiles(home);
      const requestsBefore = scp.requests();
      // Each success the journal recorded is one the node holds.
      const storedBefore = stored(before);
      const heldBefore = held(pacsDir);
      for (const name of storedBefore) assert.ok(heldBefore.includes(uids[NAMES.indexOf(name)]), name);

      const second = await startHarness(home);
      const again = await openPage(browser, second);
      try {
        await openTab(again, tab);
        await again.locator("[data-resume-card] button", { hasText: "Fortsetzen" }).click();
        await ended(again);
        assert.deepEqual(again.problems, []);
      } finally {
        await second.stop();
        await again.close();
      }
      // The resumed send asked the node to store only the files without a recorded
      // success; every image is at the node.
      assert.equal(scp.requests() - requestsBefore, COUNT - storedBefore.length);
      assert.deepEqual(held(pacsDir), [...uids].sort());
      assert.deepEqual(stored(journalFiles(home)).sort(), NAMES);
    } finally {
      await scp.stop();
      home.remove();
    }
  }

  it("of a DLX study: the resumed send goes on at the first file without a recorded success", async () => {
    const zip = join(data, "study.zip");
    makeZip(
      zip,
      NAMES.map((name) => [`DICOM/${name}`, join(data, name)]),
    );
    const study = {
      id: "s1",
      studyInstanceUID: STUDY_UID,
      patientsName: "Muster^Max",
      date: "20261201",
      modalities: "CT",
      description: "Kopf",
      mimeType: "application/zip",
    };
    const dlx = await new DlxPeer().start({ studies: [study], containers: { s1: readFileSync(zip) } });
    const folders = tempDir("send-crash-dlx");
    const [pacsDir, tmpDir, historyDir, errorDir] = subfolders(folders, ["pacs", "tmp", "history", "error"]);
    try {
      await crashAndResume({
        config: { tmpDir, historyDir, errorDir },
        tab: "🔗 DLX-Import",
        pacsDir,
        start: async (page) => {
          await page.getByLabel("DLX-URL").fill(dlx.linkUrl);
          await page.locator("button", { hasText: "Verbinden" }).click();
          await page.locator("button", { hasText: "1 Studie(n) importieren" }).click();
        },
        ended: async (page) => {
          await page
            .locator("[data-resume-card] .alert-success", {
              hasText: "✔ 1 von 1 Studie(n) heruntergeladen bzw. gesendet.",
            })
            .waitFor({ timeout: 2 * WAIT_MS });
        },
      });
      // The study's entry counts what the node stored before the crash as sent.
      assert.deepEqual(readdirSync(historyDir), ["dlx-" + STUDY_UID + ".zip"]);
      assert.deepEqual(readdirSync(errorDir), []);
    } finally {
      await dlx.stop();
      removeDir(folders);
    }
  });

  it("of media files: the resumed send goes on at the first file without a recorded success", async () => {
    const folders = tempDir("send-crash-media");
    const [medium, pacsDir, historyDir, errorDir] = subfolders(folders, ["medium", "pacs", "history", "error"]);
    for (const name of NAMES) spawnSync("cp", [join(data, name), join(medium, name)]);
    try {
      await crashAndResume({
        config: { historyDir, errorDir },
        tab: "💿 CD / USB",
        pacsDir,
        start: async (page) => {
          await page.locator('input[placeholder="Pfad zu CD, USB oder Ordner …"]').fill(medium);
          await page.locator("button", { hasText: "Scannen" }).click();
          await page.locator("button", { hasText: `${COUNT} Datei(en) importieren` }).click();
        },
        ended: async (page) => {
          await page
            .locator("[data-resume-card] .alert-success", { hasText: /^(\d+)\/\1 erfolgreich hochgeladen$/ })
            .waitFor({ timeout: 2 * WAIT_MS });
        },
      });
      assert.deepEqual(readdirSync(historyDir).sort(), NAMES);
      assert.deepEqual(readdirSync(medium), []);
      assert.deepEqual(readdirSync(errorDir), []);
    } finally {
      removeDir(folders);
    }
  });
});
