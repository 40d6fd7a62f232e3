// The page-test harness itself: what it answers at /__bridge for each kind of request.

import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync, symlinkSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { startHarness, tempFolder } from "./support.mjs";

let harness;
let data;

before(async () => {
  data = tempFolder();
  harness = await startHarness({ dataHome: data.path });
});

after(async () => {
  await harness.stop();
  data.remove();
});

async function bridge(request) {
  const response = await fetch(new URL("__bridge", harness.url), { method: "POST", body: JSON.stringify(request) });
  return response.json();
}

describe("harness", () => {
  test("serves the built page with script types that module loading accepts", async () => {
    const page = await fetch(harness.url);
    assert.match(page.headers.get("content-type"), /^text\/html/);
    const script = (await page.text()).match(/src="([^"]+\.js)"/)[1];
    const bundle = await fetch(new URL(script, harness.url));
    assert.equal(bundle.status, 200);
    assert.match(bundle.headers.get("content-type"), /^text\/javascript/);
  });

  test("passes commands to tarvolin-invoke and its answers back unchanged", async () => {
    assert.deepEqual(await bridge({ kind: "invoke", command: "Get_Config", args: {} }), {
      ok: false,
      error: "command Get_Config not found",
    });
    const config = await bridge({ kind: "invoke", command: "get_config", args: {} });
    assert.equal(config.ok, true);
    assert.equal(config.value.backendUrl, null);
  });

  test("answers the folder chooser from the queue, else as cancelled", async () => {
    await harness.queueFolder("/media/cdrom");
    assert.deepEqual(await bridge({ kind: "pickFolder", title: "x" }), { ok: true, value: "/media/cdrom" });
    assert.deepEqual(await bridge({ kind: "pickFolder", title: "x" }), { ok: true, value: null });
  });

  test("serves a file's bytes once under the address it hands out", async () => {
    const file = join(data.path, "a.dcm");
    writeFileSync(file, Buffer.from([0, 1, 2, 250]));
    const answer = await bridge({ kind: "readFile", path: file });
    const url = new URL(answer.value.url, harness.url);
    assert.deepEqual([...new Uint8Array(await (await fetch(url)).arrayBuffer())], [0, 1, 2, 250]);
    assert.equal((await fetch(url)).status, 404);
    assert.deepEqual(await bridge({ kind: "readFile", path: file + ".missing" }), {
      ok: false,
      error: "No such file or directory (os error 2)",
    });
  });

  test("refuses a link, a FIFO or a folder in a file's place as the window does, without blocking", async () => {
    writeFileSync(join(data.path, "config.json"), "{}");
    symlinkSync(join(data.path, "config.json"), join(data.path, "link.dcm"));
    execFileSync("mkfifo", [join(data.path, "pipe.dcm")]);
    mkdirSync(join(data.path, "folder.dcm"));
    for (const [name, error] of [
      ["link.dcm", "Too many levels of symbolic links (os error 40)"],
      ["pipe.dcm", "Invalid argument (os error 22)"],
      ["folder.dcm", "Is a directory (os error 21)"],
    ]) {
      assert.deepEqual(await bridge({ kind: "readFile", path: join(data.path, name) }), { ok: false, error }, name);
    }
  });

  test("opens only mail, phone and web links and refuses every other facility", async () => {
    assert.deepEqual(await bridge({ kind: "openLink", url: "https://example.org/x" }), { ok: true, value: null });
    assert.deepEqual(await bridge({ kind: "openLink", url: "file:///etc/passwd" }), {
      ok: false,
      error: "Link not allowed: file:///etc/passwd",
    });
    assert.deepEqual(await bridge({ kind: "writeFile", path: "/tmp/x" }), {
      ok: false,
      error: "host facility writeFile is not allowed",
    });
  });
});
