// A small W3C WebDriver client over plain fetch, and the set-up that starts
// WebKitWebDriver with the real program under it.

import { spawn } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before } from "node:test";

export const ELEMENT_KEY = "element-6066-11e4-a52e-4f735466cecf";

export function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

export function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

async function request(base, method, path, body, timeoutMs = 30000) {
  const response = await fetch(base + path, {
    method,
    headers: body === undefined ? {} : { "Content-Type": "application/json" },
    body: body === undefined ? undefined : JSON.stringify(body),
    signal: AbortSignal.timeout(timeoutMs),
  });
  const answer = await response.json().catch(() => ({}));
  if (!response.ok) {
    const detail = answer?.value ?? answer;
    throw new Error(`${method} ${path}: ${detail.error ?? response.status}: ${detail.message ?? ""}`);
  }
  return answer.value;
}

// Starts WebKitWebDriver on a free loopback port and waits until it answers.
export async function startDriver(env) {
  const port = await freePort();
  const child = spawn("WebKitWebDriver", [`--port=${port}`], {
    env,
    stdio: ["ignore", "pipe", "pipe"],
  });
  let output = "";
  child.stdout.on("data", (d) => (output += d));
  child.stderr.on("data", (d) => (output += d));
  const base = `http://127.0.0.1:${port}`;
  for (let i = 0; i < 100; i++) {
    if (child.exitCode !== null) throw new Error(`WebKitWebDriver ended: ${output}`);
    try {
      await request(base, "GET", "/status", undefined, 1000);
      return { base, child, output: () => output };
    } catch {
      await sleep(100);
    }
  }
  child.kill();
  throw new Error(`WebKitWebDriver did not answer: ${output}`);
}

export class Session {
  constructor(base, id) {
    this.base = base;
    this.id = id;
  }

  // Opens a session on the program started with `args`. A binary that never
  // connects to the driver would make the driver wait forever, so the wait has a limit.
  static async open(base, binary, timeoutMs = 30000, args = []) {
    const value = await request(
      base,
      "POST",
      "/session",
      {
        capabilities: {
          alwaysMatch: { "webkitgtk:browserOptions": { binary, args } },
        },
      },
      timeoutMs,
    );
    return new Session(base, value.sessionId);
  }

  call(method, path, body, timeoutMs) {
    return request(this.base, method, `/session/${this.id}${path}`, body, timeoutMs);
  }

  url() {
    return this.call("GET", "/url");
  }

  navigate(url) {
    return this.call("POST", "/url", { url });
  }

  execute(script, args = []) {
    return this.call("POST", "/execute/sync", { script, args });
  }

  // The driver's own script time-out (set in /timeouts) should end a script that
  // never calls back; the request's limit only guards against a stuck driver.
  executeAsync(script, args = [], timeoutMs = 90000) {
    return this.call("POST", "/execute/async", { script, args }, timeoutMs);
  }

  async find(css) {
    const value = await this.call("POST", "/element", { using: "css selector", value: css });
    return value[ELEMENT_KEY];
  }

  async findXPath(xpath) {
    const value = await this.call("POST", "/element", { using: "xpath", value: xpath });
    return value[ELEMENT_KEY];
  }

  async findAll(css) {
    const value = await this.call("POST", "/elements", { using: "css selector", value: css });
    return value.map((element) => element[ELEMENT_KEY]);
  }

  text(element) {
    return this.call("GET", `/element/${element}/text`);
  }

  click(element) {
    return this.call("POST", `/element/${element}/click`, {});
  }

  clear(element) {
    return this.call("POST", `/element/${element}/clear`, {});
  }

  type(element, text) {
    return this.call("POST", `/element/${element}/value`, { text });
  }

  attribute(element, name) {
    return this.call("GET", `/element/${element}/attribute/${name}`);
  }

  // Polls until `probe` yields a truthy value; bounded in time.
  async waitFor(probe, what, timeoutMs = 15000) {
    const deadline = Date.now() + timeoutMs;
    let last;
    while (Date.now() < deadline) {
      try {
        last = await probe();
        if (last) return last;
      } catch (error) {
        last = error;
      }
      await sleep(100);
    }
    throw new Error(`timed out waiting for ${what} (last: ${last})`);
  }

  async close() {
    try {
      await request(this.base, "DELETE", `/session/${this.id}`, undefined, 10000);
    } catch {
      // The program may already be gone.
    }
  }
}

// The driver for one test file, with a settings folder of its own, as on a bare test
// machine (no session bus); both end with the file's tests.
export function suiteDriver(prefix) {
  const suite = { driver: undefined, dataHome: undefined };
  before(async () => {
    suite.dataHome = mkdtempSync(join(tmpdir(), prefix));
    const env = { ...process.env, TARVOLIN_AUTOMATION: "1", XDG_DATA_HOME: suite.dataHome };
    delete env.DBUS_SESSION_BUS_ADDRESS;
    suite.driver = await startDriver(env);
  });
  after(() => {
    if (suite.driver && suite.driver.child.exitCode === null) suite.driver.child.kill("SIGTERM");
    rmSync(suite.dataHome, { recursive: true, force: true });
  });
  return suite;
}
