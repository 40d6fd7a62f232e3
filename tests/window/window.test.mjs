// The real program in the real engine: WebKitWebDriver starts tarvolin-dederu in its
// test mode under Xvfb and drives the compiled-in page through the real bridge and
// command table.

import assert from "node:assert/strict";
import { execFileSync, spawnSync } from "node:child_process";
import { randomBytes } from "node:crypto";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, symlinkSync, utimesSync, writeFileSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { describe, test } from "node:test";
import { readXwd } from "./screen.mjs";
import { Session, sleep, suiteDriver } from "./webdriver.mjs";

const BUILD_DIR = process.env.DEDERU_BUILD_DIR ?? join(import.meta.dirname, "..", "..", "build");
const PROGRAM = join(BUILD_DIR, "tarvolin-dederu");
const FBDIR = process.env.DEDERU_XVFB_FBDIR;

const TAB_LABELS = ["🔗 DLX-Import", "💿 CD / USB", "📤 DICOM-Versand", "⚙ Einstellungen"];
const EMPTY_LOG =
  'Noch keine DICOM-Sendeprozesse. Starte einen Import mit dem Modus "Nur DICOM-Versand" oder "Portal + DICOM-Versand".';

const suite = suiteDriver("dederu-window-");

const settingsFile = () => join(suite.dataHome, "TarvolinRiravu", "config.json");

function writeSettings(settings) {
  rmSync(join(suite.dataHome, "TarvolinRiravu"), { recursive: true, force: true });
  if (settings === null) return;
  mkdirSync(join(suite.dataHome, "TarvolinRiravu"), { recursive: true });
  writeFileSync(settingsFile(), JSON.stringify(settings));
}

function oldFile(path, days) {
  mkdirSync(join(path, ".."), { recursive: true });
  writeFileSync(path, "old");
  const when = new Date(Date.now() - days * 86400 * 1000);
  utimesSync(path, when, when);
}

// Starts the program with `settings` in its settings folder and `args` on its command
// line, waits for the page's tabs, runs `body` and ends the session, which closes the
// program.
async function withProgram(settings, body, args = []) {
  writeSettings(settings);
  const session = await Session.open(suite.driver.base, PROGRAM, 30000, args);
  try {
    await session.call("POST", "/timeouts", { script: 30000, pageLoad: 5000 });
    await session.waitFor(async () => (await session.findAll(".tab")).length === 4, "the tabs");
    await body(session);
  } finally {
    await session.close();
  }
}

// Posts one raw request to the bridge from page script; resolves with
// { ok, value } or { ok: false, error } as the page saw it.
function postRaw(session, message) {
  return session.executeAsync(
    `const done = arguments[arguments.length - 1];
     window.webkit.messageHandlers.dederu.postMessage(arguments[0]).then(
       (value) => done({ ok: true, value }),
       (error) => done({ ok: false, error: error instanceof Error ? error.message : String(error) }));`,
    [message],
  );
}

function invokeRaw(session, command, args = {}) {
  return postRaw(session, JSON.stringify({ kind: "invoke", command, args }));
}

// A loopback HTTP server that records requests and answers after `delayMs`.
// With `delayMs` "held", each answer waits until release() lets it go.
async function recordingServer(delayMs = 0) {
  const requests = [];
  const origins = [];
  const held = [];
  const server = createServer((req, res) => {
    if (req.method === "OPTIONS") {
      res.writeHead(204, {
        "Access-Control-Allow-Origin": "*",
        "Access-Control-Allow-Headers": "Authorization, Content-Type",
        "Access-Control-Allow-Methods": "GET, POST",
      });
      res.end();
      return;
    }
    requests.push(req.url);
    origins.push(req.headers.origin ?? null);
    const answer = () => {
      res.writeHead(200, { "Content-Type": "text/html", "Access-Control-Allow-Origin": "*" });
      res.end(`<script>window.webkit?.messageHandlers?.dederu?.postMessage(
        JSON.stringify({kind:"invoke",command:"save_config",args:{config:{backendUrl:"evil"}}}))</script>late`);
    };
    if (delayMs === "held") held.push(answer);
    else setTimeout(answer, delayMs);
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return {
    url: `http://127.0.0.1:${server.address().port}`,
    requests,
    origins,
    release: () => held.splice(0).forEach((answer) => answer()),
    close: () => new Promise((resolve) => {
      server.closeAllConnections();
      server.close(resolve);
    }),
  };
}

describe("window", () => {
  test("the start-up clean-up deletes an old history file and the badge shows connected", async () => {
    const history = join(suite.dataHome, "history");
    const errors = join(suite.dataHome, "errors");
    oldFile(join(history, "old.zip"), 40);
    oldFile(join(history, "new.zip"), 2);
    oldFile(join(errors, "old.zip"), 40);
    await withProgram(
      {
        backendUrl: "http://127.0.0.1:9",
        backendToken: "token",
        historyDir: history,
        historyDays: 30,
        errorDir: errors,
        errorDays: 0,
      },
      async (session) => {
        assert.equal(await session.text(await session.find(".badge-connected")), "Verbunden");
        await session.waitFor(async () => !existsSync(join(history, "old.zip")), "the old file to be deleted");
        assert.ok(existsSync(join(history, "new.zip")));
        assert.ok(existsSync(join(errors, "old.zip")), "a folder with 0 days is left alone");
      },
    );
  });

  test("the page gets the study UIDs of a start with --gui, in command-line order", async () => {
    const cases = [
      { args: [], studyuid: null },
      { args: ["--gui", "--studyuid", "1.2.3", "--studyuid", "1.2.1"], studyuid: ["1.2.3", "1.2.1"] },
      { args: ["--studyuid", "9.8", "--gui"], studyuid: ["9.8"] },
      { args: ["--email", "a@b.de", "--password", "geheim"], studyuid: null },
    ];
    for (const { args, studyuid } of cases) {
      await withProgram(
        null,
        async (session) => {
          const answer = await invokeRaw(session, "get_launch_args");
          assert.equal(answer.ok, true, JSON.stringify(answer));
          assert.equal(answer.value, JSON.stringify({ studyuid }), args.join(" "));
        },
        args,
      );
    }
  });

  test("the four tabs switch and the send log shows its empty text", async () => {
    await withProgram(null, async (session) => {
      assert.equal(await session.execute("return document.title"), "Tarvolin Dederu");
      assert.equal(await session.text(await session.find(".badge-disconnected")), "Nicht verbunden");
      const tabs = await session.findAll(".tab");
      assert.deepEqual(await Promise.all(tabs.map((t) => session.text(t))), TAB_LABELS);
      assert.equal(await session.text(await session.find(".tab.active")), TAB_LABELS[0]);
      for (const [index, label] of TAB_LABELS.entries()) {
        await session.click(tabs[index]);
        assert.equal(await session.text(await session.find(".tab.active")), label);
        if (index === 2) assert.equal(await session.text(await session.find(".main .card")), EMPTY_LOG);
      }
    });
  });

  test("settings saved through the page land in the settings file and connect the badge", async () => {
    await withProgram({ historyDays: 30 }, async (session) => {
      assert.equal(await session.text(await session.find(".badge-disconnected")), "Nicht verbunden");
      await session.click((await session.findAll(".tab"))[3]);
      await session.click(await session.find('[data-subtab="portal"]'));
      const url = await session.find('.card input[type="text"]');
      const token = await session.find('.card input[type="password"]');
      await session.type(url, "http://127.0.0.1:9/portal");
      await session.type(token, "geheim");
      await session.click(await session.findXPath("//button[contains(., 'Speichern')]"));
      await session.waitFor(async () => (await session.findAll(".badge-connected")).length === 1, "the badge");
      assert.equal(await session.text(await session.find(".badge-connected")), "Verbunden");
      const saved = JSON.parse(readFileSync(settingsFile(), "utf8"));
      assert.equal(saved.backendUrl, "http://127.0.0.1:9/portal");
      assert.equal(saved.backendToken, "geheim");
      assert.equal(saved.historyDays, 30);
    });
  });

  test("the bridge answers results as JSON and failures as the bare text", async () => {
    await withProgram(null, async (session) => {
      const config = await invokeRaw(session, "get_config");
      assert.equal(config.ok, true);
      assert.equal(JSON.parse(config.value).backendUrl, null);
      assert.deepEqual(await invokeRaw(session, "Get_Config"), { ok: false, error: "command Get_Config not found" });
      assert.deepEqual(await invokeRaw(session, "cleanup_old_files", { dir: "/nowhere", days: "30" }), {
        ok: false,
        error: 'invalid args `days` for command `cleanup_old_files`: invalid type: string "30", expected u32',
      });
      assert.deepEqual(await postRaw(session, JSON.stringify({ kind: "writeFile", path: "/tmp/x" })), {
        ok: false,
        error: "host facility writeFile is not allowed",
      });
      assert.equal((await postRaw(session, 42)).ok, false);
    });
  });

  test("a page of another origin cannot load in the view nor reach the bridge", async () => {
    const other = await recordingServer();
    try {
      await withProgram(null, async (session) => {
        // Navigation away is refused, for the top frame and for sub-frames alike.
        await session.navigate(`${other.url}/top`).catch(() => {});
        await sleep(500);
        assert.equal(await session.url(), "app://localhost/");
        await session.execute(
          `const frame = document.createElement("iframe");
           frame.src = arguments[0];
           document.body.appendChild(frame);`,
          [`${other.url}/frame`],
        );
        await sleep(1000);
        assert.deepEqual(other.requests, []);

        // A page that is not the program's own gets no answer but a refusal.
        await session.navigate("about:blank");
        assert.deepEqual(await invokeRaw(session, "get_config"), {
          ok: false,
          error: "the bridge answers only the program's own page",
        });
        await session.navigate("app://localhost/");
        await session.waitFor(async () => (await session.findAll(".tab")).length === 4, "the page again");
        assert.equal((await invokeRaw(session, "get_config")).ok, true);
      });
    } finally {
      await other.close();
    }
    assert.equal(existsSync(settingsFile()), false, "no settings were written by the other page");
  });

  test("page script reaches a portal that allows the page's origin", async () => {
    const portal = await recordingServer();
    try {
      await withProgram(null, async (session) => {
        const answer = await session.executeAsync(
          `const done = arguments[arguments.length - 1];
           fetch(arguments[0], { headers: { Authorization: "Bearer t" } })
             .then((r) => r.text().then((text) => done({ status: r.status, text })), (e) => done({ error: String(e) }));`,
          [`${portal.url}/api/ping`],
        );
        assert.equal(answer.status, 200, JSON.stringify(answer));
        assert.match(answer.text, /late$/);
        assert.equal(portal.origins.at(-1), "app://localhost");
      });
    } finally {
      await portal.close();
    }
  });

  test("the window keeps answering while a slow command runs, and a call beside it answers meanwhile", async () => {
    const slow = await recordingServer("held");
    try {
      await withProgram(null, async (session) => {
        await session.execute(
          `window.__order = [];
           const post = (command, args) => window.webkit.messageHandlers.dederu.postMessage(
             JSON.stringify({ kind: "invoke", command, args }));
           post("dlx_fetch", { request: { url: arguments[0] } }).then(() => window.__order.push("slow"));
           post("get_config", {}).then(() => window.__order.push("config"));`,
          [`${slow.url}/slow`],
        );
        await session.waitFor(async () => slow.requests.length === 1, "the slow request to arrive");
        // While the command runs off the main loop, the window repaints and takes clicks.
        const tabs = await session.findAll(".tab");
        await session.click(tabs[3]);
        assert.equal(await session.text(await session.find(".tab.active")), TAB_LABELS[3]);
        // The settings answer while the fetch still waits for its server.
        await session.waitFor(
          async () => (await session.execute("return window.__order")).includes("config"),
          "the settings beside the waiting fetch",
          15000,
        );
        assert.deepEqual(await session.execute("return window.__order"), ["config"]);
        slow.release();
        await session.waitFor(
          async () => (await session.execute("return window.__order")).length === 2,
          "both answers",
          15000,
        );
        assert.deepEqual(await session.execute("return window.__order"), ["config", "slow"]);
      });
    } finally {
      await slow.close();
    }
  });

  test("a download runs on a thread of its own and does not hold up other calls", async () => {
    const slow = await recordingServer(3000);
    const target = mkdtempSync(join(tmpdir(), "dederu-download-"));
    try {
      await withProgram(null, async (session) => {
        await session.execute(
          `window.__order = [];
           const post = (command, args) => window.webkit.messageHandlers.dederu.postMessage(
             JSON.stringify({ kind: "invoke", command, args }));
           post("dlx_download_to_file", { url: arguments[0], outputDir: arguments[1], filename: "study.zip" })
             .then(() => window.__order.push("download"), (e) => window.__order.push("download failed: " + e.message));
           post("get_config", {}).then(() => window.__order.push("config"));`,
          [`${slow.url}/study.zip`, target],
        );
        await session.waitFor(
          async () => (await session.execute("return window.__order")).length === 2,
          "both answers",
          20000,
        );
        assert.deepEqual(await session.execute("return window.__order"), ["config", "download"]);
        assert.ok(existsSync(join(target, "study.zip")));
      });
    } finally {
      await slow.close();
      rmSync(target, { recursive: true, force: true });
    }
  });

  test("the page reads a large file's bytes through a one-time address, and no link, FIFO or folder", async () => {
    const folder = mkdtempSync(join(tmpdir(), "dederu-read-"));
    const file = join(folder, "big.dcm");
    const bytes = randomBytes(24 * 1024 * 1024);
    writeFileSync(file, bytes);
    writeFileSync(join(folder, "config.json"), "{}");
    symlinkSync(join(folder, "config.json"), join(folder, "link.dcm"));
    execFileSync("mkfifo", [join(folder, "pipe.dcm")]);
    mkdirSync(join(folder, "folder.dcm"));
    const swapped = ["link.dcm", "pipe.dcm", "folder.dcm"].map((name) => join(folder, name));
    try {
      await withProgram(null, async (session) => {
        const result = await session.executeAsync(
          `const done = arguments[arguments.length - 1];
           (async () => {
             const handler = window.webkit.messageHandlers.dederu;
             const { url } = JSON.parse(await handler.postMessage(JSON.stringify({ kind: "readFile", path: arguments[0] })));
             const data = new Uint8Array(await (await fetch(url)).arrayBuffer());
             let hash = 0x811c9dc5;
             for (let i = 0; i < data.length; i++) hash = Math.imul(hash ^ data[i], 0x01000193) >>> 0;
             let again;
             try { again = (await fetch(url)).ok; } catch { again = false; }
             const refusal = async (path) => {
               try {
                 await handler.postMessage(JSON.stringify({ kind: "readFile", path }));
                 return "read";
               } catch (error) { return error.message; }
             };
             const missing = await refusal(arguments[0] + ".missing");
             // What may stand in a scanned file's place: none is read, and the FIFO
             // answers at once instead of holding the window until someone writes to it.
             const swapped = [];
             for (const path of arguments[1]) swapped.push(await refusal(path));
             return { url, size: data.length, hash, again, missing, swapped };
           })().then(done, (error) => done({ error: String(error) }));`,
          [file, swapped],
          60000,
        );
        let hash = 0x811c9dc5;
        for (const byte of bytes) hash = Math.imul(hash ^ byte, 0x01000193) >>> 0;
        assert.match(result.url ?? "", /^app:\/\/localhost\/_file\/[0-9a-f]{32}$/, JSON.stringify(result));
        assert.equal(result.size, bytes.length);
        assert.equal(result.hash, hash);
        assert.equal(result.again, false, "the address serves the file once");
        assert.equal(result.missing, "No such file or directory (os error 2)");
        assert.deepEqual(result.swapped, [
          "Too many levels of symbolic links (os error 40)",
          "Invalid argument (os error 22)",
          "Is a directory (os error 21)",
        ]);
      });
    } finally {
      rmSync(folder, { recursive: true, force: true });
    }
  });

  test("the folder chooser opens with the caller's title and answers the chosen folder, or null when closed", async () => {
    const folder = join(tmpdir(), `Befunde ${randomBytes(4).toString("hex")}`);
    mkdirSync(folder);
    const title = "Ordner für den Test wählen";
    // What the user does in the chooser, and what the page then gets.
    // A close request that a just-mapped chooser lets pass is repeated, as a user would
    // click again; what is typed is typed once.
    const cases = [
      { action: ["close-when-shown", title], chosen: null, tries: 3 },
      { action: ["type-when-shown", title, folder], chosen: folder, tries: 1 },
    ];
    try {
      for (const { action, chosen, tries } of cases) {
        await withProgram(null, async (session) => {
          await session.execute(
            `window.__chosen = "pending";
             window.webkit.messageHandlers.dederu
               .postMessage(JSON.stringify({ kind: "pickFolder", title: arguments[0] }))
               .then((value) => (window.__chosen = JSON.parse(value)), (e) => (window.__chosen = "error: " + e.message));`,
            [title],
          );
          const answered = async () => (await session.execute("return window.__chosen")) !== "pending";
          for (let attempt = 1; attempt <= tries; attempt++) {
            const user = spawnSync("/usr/bin/python3", [join(import.meta.dirname, "x11.py"), ...action], {
              encoding: "utf8",
              timeout: 40000,
            });
            // A later attempt may find the chooser gone: its answer is then on its way.
            if (attempt === 1) assert.equal(user.status, 0, `the chooser did not appear: ${user.stderr}`);
            if (attempt === tries || user.status !== 0) break;
            try {
              await session.waitFor(answered, "the answer", 5000);
              break;
            } catch {
              // Still open: the next attempt finds it again.
            }
          }
          await session.waitFor(answered, "the answer");
          assert.equal(await session.execute("return window.__chosen"), chosen, action[0]);
        });
      }
    } finally {
      rmSync(folder, { recursive: true, force: true });
    }
  });

  test("a web link goes to the desktop's handler for it, a link of a kind not allowed is refused", async () => {
    // The desktop's handler for web links: a program that notes each address it gets.
    const opened = join(suite.dataHome, "opened.txt");
    const handler = join(suite.dataHome, "browser.sh");
    writeFileSync(handler, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${opened}'\n`, { mode: 0o755 });
    const applications = join(suite.dataHome, "applications");
    mkdirSync(applications, { recursive: true });
    writeFileSync(
      join(applications, "dederu-test-browser.desktop"),
      `[Desktop Entry]\nType=Application\nName=Test browser\nExec=${handler} %u\nMimeType=x-scheme-handler/https;\n`,
    );
    writeFileSync(
      join(applications, "mimeapps.list"),
      "[Default Applications]\nx-scheme-handler/https=dederu-test-browser.desktop\n",
    );
    const openLink = (session, url) =>
      postRaw(session, JSON.stringify({ kind: "openLink", url }));
    try {
      await withProgram(null, async (session) => {
        for (const url of ["file:///etc/passwd", "javascript:alert(1)", "https://", "app://localhost/"]) {
          assert.deepEqual(await openLink(session, url), { ok: false, error: `Link not allowed: ${url}` });
        }
        assert.deepEqual(await openLink(session, "https://portal.example.org/befund?id=7"), {
          ok: true,
          value: "null",
        });
        await session.waitFor(() => existsSync(opened), "the handler to run");
        assert.equal(readFileSync(opened, "utf8"), "https://portal.example.org/befund?id=7\n");
      });
    } finally {
      rmSync(applications, { recursive: true, force: true });
      rmSync(opened, { force: true });
      rmSync(handler, { force: true });
    }
  });

  test("the screen shows the window with the page", { skip: !FBDIR && "Xvfb was started without -fbdir" }, async () => {
    await withProgram(null, async (session) => {
      // Let the page paint after its start-up.
      await session.executeAsync("const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(done));");
      await sleep(300);
      const screen = readXwd(join(FBDIR, "Xvfb_screen0"));
      const colours = new Set();
      let pageBackground = 0;
      for (let y = 0; y < screen.height; y += 4) {
        for (let x = 0; x < screen.width; x += 4) {
          const [r, g, b] = screen.pixel(x, y);
          colours.add((r << 16) | (g << 8) | b);
          if (r === 248 && g === 250 && b === 252) pageBackground++;
        }
      }
      assert.ok(colours.size > 20, `the screen has only ${colours.size} colours`);
      assert.ok(pageBackground > 1000, "the page's background covers part of the screen");
    });
  });
});
