// Serves the built page and answers its bridge requests by running tarvolin-invoke,
// so a browser test drives the real page against the real command table.
//
//   PORT=8123 DEDERU_INVOKE=build/tarvolin-invoke node tests/e2e/harness.mjs
//
// Environment:
//   PORT           port on 127.0.0.1 (0 or unset: a free one); the page is at http://127.0.0.1:$PORT/
//   DEDERU_INVOKE  the tarvolin-invoke to run (default: build/tarvolin-invoke of this checkout)
//   DEDERU_UI_DIST the built page (default: ui-dist beside DEDERU_INVOKE, where the build
//                  puts it, else ui/dist of this checkout)
// tarvolin-invoke inherits this process's environment, so XDG_DATA_HOME and HOME pick
// the settings folder exactly as they do for the program.
//
// Besides the page and /__bridge, the harness answers a few requests for tests:
//   POST /__harness/pick-folder  {"path": "..."|null}  queues the folder chooser's next answer
//   POST /__harness/pick-file    {"path": "..."|null}  queues the file chooser's next answer
//                                (with nothing queued the chooser answers as if cancelled)
//   POST /__harness/save-pdf     {"path": "..."|null}  queues the PDF save dialog's next answer
//   GET  /__harness/prints       what the page asked to print: [{kind:"printPage"}|{kind:"savePdf", name, path}]
//                                (the test writes a saved PDF with Chromium's page.pdf, as the
//                                window's print operation writes it from the view)
//   GET  /__harness/calls        the commands received so far, [{command, args}] in order
//   GET  /__harness/opened-links the links the page asked the desktop to open
//   GET  /__harness/progress     every progress event passed to the page so far
//   GET  /__harness/import-state the page's last word on whether an import runs
//   GET  /__events               the page's stream of progress events (server-sent events)
// A call that names a job ("jobId") runs tarvolin-invoke with a pipe on descriptor 3
// (DEDERU_CANCEL_FD=3); its progress lines on standard error become "progress" events
// on /__events, and the request {kind:"cancelJob", jobId} writes one byte to that pipe.
// Once listening it prints one line: "harness listening on http://127.0.0.1:PORT/".

import { spawn } from "node:child_process";
import { randomBytes } from "node:crypto";
import { constants as fsConstants, existsSync } from "node:fs";
import { open, readFile } from "node:fs/promises";
import { createServer } from "node:http";
import { dirname, extname, join, normalize, resolve, sep } from "node:path";
import { fileURLToPath } from "node:url";

const repo = resolve(fileURLToPath(new URL("../..", import.meta.url)));
const port = Number(process.env.PORT ?? 0);
const invokePath = process.env.DEDERU_INVOKE ?? join(repo, "build", "tarvolin-invoke");
const builtDist = join(dirname(resolve(invokePath)), "ui-dist");
const distDir = resolve(
  process.env.DEDERU_UI_DIST ?? (existsSync(builtDist) ? builtDist : join(repo, "ui", "dist")),
);

const OPEN_LINK_PATTERN = /^((mailto:\w+)|(tel:\w+)|(https?:\/\/\w+)).+/;
const MIME = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".svg": "image/svg+xml",
  ".png": "image/png",
  ".json": "application/json",
};

const calls = [];
const openedLinks = [];
const folderAnswers = [];
const fileAnswers = [];
const pdfAnswers = [];
const prints = [];
const fileTokens = new Map();
const progressEvents = [];
const eventClients = new Set();
let importRunning = false;
// Every tarvolin-invoke still running: the harness ends them before it exits, so that no
// command of a closed page goes on writing into a test's folders after the test ended.
const liveInvokes = new Set();
// Jobs by name: the running process's cancel pipe, or a cancel that came first.
const runningJobs = new Map();
const earlyCancels = new Set();

function publishProgress(event) {
  progressEvents.push(event);
  const frame = `event: progress\ndata: ${JSON.stringify(event)}\n\n`;
  for (const client of eventClients) client.write(frame);
}

function cancelJob(jobId) {
  const pipe = runningJobs.get(jobId);
  if (pipe) pipe.write("c");
  else earlyCancels.add(jobId);
}

// Operating-system error texts as the program words them.
const ERRNO_TEXT = {
  ENOENT: ["No such file or directory", 2],
  EACCES: ["Permission denied", 13],
  EISDIR: ["Is a directory", 21],
  ENOTDIR: ["Not a directory", 20],
  EINVAL: ["Invalid argument", 22],
  ELOOP: ["Too many levels of symbolic links", 40],
};
function systemErrorText(error) {
  const known = ERRNO_TEXT[error.code];
  return known ? `${known[0]} (os error ${known[1]})` : String(error.message ?? error);
}

function runInvoke(command, args) {
  const jobId = typeof args.jobId === "string" ? args.jobId : null;
  return new Promise((resolvePromise) => {
    const child = jobId
      ? spawn(invokePath, [command, "-"], {
          stdio: ["pipe", "pipe", "pipe", "pipe"],
          env: { ...process.env, DEDERU_CANCEL_FD: "3" },
        })
      : spawn(invokePath, [command, "-"], { stdio: ["pipe", "pipe", "pipe"] });
    liveInvokes.add(child);
    child.on("close", () => liveInvokes.delete(child));
    let out = "";
    let err = "";
    let pending = "";
    child.stdout.setEncoding("utf8").on("data", (d) => (out += d));
    child.stderr.setEncoding("utf8").on("data", (d) => {
      if (!jobId) {
        err += d;
        return;
      }
      pending += d;
      let newline;
      while ((newline = pending.indexOf("\n")) !== -1) {
        const line = pending.slice(0, newline);
        pending = pending.slice(newline + 1);
        if (line.startsWith("progress ")) publishProgress(JSON.parse(line.slice("progress ".length)));
        else err += `${line}\n`;
      }
    });
    if (jobId) {
      const pipe = child.stdio[3];
      pipe.on("error", () => {});
      runningJobs.set(jobId, pipe);
      if (earlyCancels.delete(jobId)) pipe.write("c");
      child.on("close", () => {
        runningJobs.delete(jobId);
        pipe.destroy();
      });
    }
    child.on("error", (e) => resolvePromise({ ok: false, error: `tarvolin-invoke: ${e.message}` }));
    child.on("close", (code) => {
      const line = out.trim();
      if (code !== 0 || !line) {
        resolvePromise({ ok: false, error: `tarvolin-invoke exited ${code}: ${err.trim()}` });
        return;
      }
      try {
        resolvePromise(JSON.parse(line));
      } catch {
        resolvePromise({ ok: false, error: `tarvolin-invoke printed ${line}` });
      }
    });
    child.stdin.end(JSON.stringify(args));
  });
}

// Commands run side by side, at most 8 at once with the others waiting in arrival order,
// as on the program window's command pool; the download runs beside them there too.
const OWN_THREAD = new Set(["dlx_download_to_file"]);
const POOL_SIZE = 8;
let running = 0;
const waiting = [];
function pooledInvoke(command, args) {
  if (OWN_THREAD.has(command)) return runInvoke(command, args);
  return new Promise((resolve, reject) => {
    waiting.push(() => {
      running += 1;
      runInvoke(command, args)
        .then(resolve, reject)
        .finally(() => {
          running -= 1;
          startWaiting();
        });
    });
    startWaiting();
  });
}
function startWaiting() {
  while (running < POOL_SIZE && waiting.length > 0) waiting.shift()();
}

async function hostRequest(request) {
  switch (request?.kind) {
    case "invoke": {
      const args = request.args && typeof request.args === "object" ? request.args : {};
      calls.push({ command: String(request.command), args });
      return pooledInvoke(String(request.command), args);
    }
    case "pickFolder":
      return { ok: true, value: folderAnswers.length ? folderAnswers.shift() : null };
    case "pickFile":
      return { ok: true, value: fileAnswers.length ? fileAnswers.shift() : null };
    case "readFile": {
      // As the window does: the file is opened when the page asks, without following
      // a link in its last component and without blocking, and only a regular file is
      // kept open for the fetch.
      const path = String(request.path);
      let handle;
      try {
        handle = await open(path, fsConstants.O_RDONLY | fsConstants.O_NOFOLLOW | fsConstants.O_NONBLOCK);
        const info = await handle.stat();
        if (!info.isFile()) throw { code: info.isDirectory() ? "EISDIR" : "EINVAL" };
      } catch (error) {
        await handle?.close();
        return { ok: false, error: systemErrorText(error) };
      }
      const token = randomBytes(16).toString("hex");
      fileTokens.set(token, handle);
      return { ok: true, value: { url: `/_file/${token}` } };
    }
    case "printPage":
      prints.push({ kind: "printPage" });
      return { ok: true, value: null };
    case "savePdf": {
      const path = pdfAnswers.length ? pdfAnswers.shift() : null;
      prints.push({ kind: "savePdf", name: String(request.name), path });
      return { ok: true, value: path };
    }
    case "cancelJob":
      cancelJob(String(request.jobId));
      return { ok: true, value: null };
    case "importState":
      importRunning = request.running === true;
      return { ok: true, value: null };
    case "openLink": {
      const url = String(request.url);
      if (!OPEN_LINK_PATTERN.test(url)) return { ok: false, error: `Link not allowed: ${url}` };
      openedLinks.push(url);
      return { ok: true, value: null };
    }
    default:
      return { ok: false, error: `host facility ${String(request?.kind)} is not allowed` };
  }
}

function readBody(req) {
  return new Promise((resolvePromise, reject) => {
    const chunks = [];
    req.on("data", (c) => chunks.push(c));
    req.on("end", () => resolvePromise(Buffer.concat(chunks).toString("utf8")));
    req.on("error", reject);
  });
}

function sendJson(res, status, value) {
  const body = JSON.stringify(value);
  res.writeHead(status, { "Content-Type": "application/json", "Cache-Control": "no-store" });
  res.end(body);
}

async function serveStatic(res, urlPath) {
  const relative = urlPath === "/" ? "index.html" : decodeURIComponent(urlPath).replace(/^\/+/, "");
  const file = normalize(join(distDir, relative));
  if (file !== distDir && !file.startsWith(distDir + sep)) {
    res.writeHead(403).end();
    return;
  }
  try {
    const body = await readFile(file);
    res.writeHead(200, { "Content-Type": MIME[extname(file)] ?? "application/octet-stream" });
    res.end(body);
  } catch {
    res.writeHead(404, { "Content-Type": "text/plain" }).end("not found");
  }
}

const server = createServer(async (req, res) => {
  const url = new URL(req.url ?? "/", "http://127.0.0.1");
  try {
    if (req.method === "POST" && url.pathname === "/__bridge") {
      let request;
      try {
        request = JSON.parse(await readBody(req));
      } catch {
        sendJson(res, 400, { ok: false, error: "the request is not JSON" });
        return;
      }
      sendJson(res, 200, await hostRequest(request));
    } else if (req.method === "POST" && url.pathname === "/__harness/pick-folder") {
      const body = JSON.parse((await readBody(req)) || "{}");
      folderAnswers.push(body.path ?? null);
      sendJson(res, 200, { queued: folderAnswers.length });
    } else if (req.method === "POST" && url.pathname === "/__harness/pick-file") {
      const body = JSON.parse((await readBody(req)) || "{}");
      fileAnswers.push(body.path ?? null);
      sendJson(res, 200, { queued: fileAnswers.length });
    } else if (req.method === "POST" && url.pathname === "/__harness/save-pdf") {
      const body = JSON.parse((await readBody(req)) || "{}");
      pdfAnswers.push(body.path ?? null);
      sendJson(res, 200, { queued: pdfAnswers.length });
    } else if (req.method === "GET" && url.pathname === "/__harness/prints") {
      sendJson(res, 200, prints);
    } else if (req.method === "GET" && url.pathname === "/__harness/calls") {
      sendJson(res, 200, calls);
    } else if (req.method === "GET" && url.pathname === "/__harness/opened-links") {
      sendJson(res, 200, openedLinks);
    } else if (req.method === "GET" && url.pathname === "/__harness/progress") {
      sendJson(res, 200, progressEvents);
    } else if (req.method === "GET" && url.pathname === "/__harness/import-state") {
      sendJson(res, 200, { running: importRunning });
    } else if (req.method === "GET" && url.pathname === "/__events") {
      res.writeHead(200, { "Content-Type": "text/event-stream", "Cache-Control": "no-store" });
      res.write(": connected\n\n");
      eventClients.add(res);
      req.on("close", () => eventClients.delete(res));
    } else if (req.method === "GET" && url.pathname.startsWith("/_file/")) {
      const token = url.pathname.slice("/_file/".length);
      const handle = fileTokens.get(token);
      fileTokens.delete(token);
      if (!handle) {
        res.writeHead(404, { "Content-Type": "text/plain" }).end("unknown or used file token");
        return;
      }
      const stream = handle.createReadStream();
      res.writeHead(200, { "Content-Type": "application/octet-stream" });
      stream.on("error", (error) => {
        if (!res.headersSent) res.writeHead(500, { "Content-Type": "text/plain" });
        res.end(systemErrorText(error));
      });
      stream.pipe(res);
    } else if (req.method === "GET" || req.method === "HEAD") {
      await serveStatic(res, url.pathname);
    } else {
      res.writeHead(405).end();
    }
  } catch (error) {
    if (!res.headersSent) sendJson(res, 500, { ok: false, error: String(error?.message ?? error) });
    else res.end();
  }
});

server.listen(port, "127.0.0.1", () => {
  const address = server.address();
  console.log(`harness listening on http://127.0.0.1:${address.port}/`);
});

for (const signal of ["SIGINT", "SIGTERM"]) {
  process.on(signal, () => {
    server.closeAllConnections();
    const ended = [...liveInvokes].map((child) => new Promise((done) => child.once("close", done)));
    for (const child of liveInvokes) child.kill("SIGKILL");
    const bounded = new Promise((done) => setTimeout(done, 4000));
    void Promise.race([Promise.all(ended), bounded]).then(() => server.close(() => process.exit(0)));
  });
}
