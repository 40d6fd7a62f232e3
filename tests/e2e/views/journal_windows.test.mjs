// Two windows on one settings folder, each a harness of its own (the process that holds
// the runs its page starts, as the program's window does), against the real command
// table and journal: a run is offered only where nobody else holds it, and a resumed
// media run whose disc is not in the drive asks for it instead of ending.

import assert from "node:assert/strict";
import { mkdirSync, readdirSync, renameSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import {
  SettingsHome,
  eventually,
  launchBrowser,
  makeImages,
  openPage,
  startHarness,
  startStoreScp,
  tempDir,
} from "./lib.mjs";

const ELSEWHERE = "Ein Import läuft in einem anderen Fenster – er wird dort fortgesetzt oder verworfen.";
const MISSING_DISC = /^Die Dateien dieses Imports unter (.+) sind nicht da – bitte den Datenträger von (.+) einlegen$/;

// A command as the window's page calls it, answered by that window's harness.
async function call(harness, command, args) {
  const response = await fetch(`${harness.url}__bridge`, {
    method: "POST",
    headers: { "content-type": "application/json" },
    body: JSON.stringify({ kind: "invoke", command, args }),
  });
  const answer = await response.json();
  if (!answer.ok) throw new Error(`${command}: ${answer.error}`);
  return answer.value;
}

function mediaRun(folder, files) {
  return {
    kind: "media",
    mode: "dicom",
    destination: "STORESCP@127.0.0.1",
    source: { folder },
    studies: [{ key: "1.2.3", label: "Muster^Max", files }],
  };
}

describe("two windows on one settings folder", () => {
  let browser;
  const stops = [];

  before(async () => {
    browser = await launchBrowser();
  });
  after(async () => {
    for (const stop of stops.reverse()) await stop();
    await browser?.close();
  });

  it("offers a run only to the window that holds it, and to another once that window is gone", async () => {
    const home = new SettingsHome();
    home.write({ importMode: "dicom", dicomAet: "STORESCP", dicomHost: "127.0.0.1", dicomPort: 9 });
    stops.push(async () => home.remove());
    const first = await startHarness(home);
    const second = await startHarness(home);
    stops.push(first.stop, second.stop);
    const pageA = await openPage(browser, first);
    const run = await call(first, "journal_start_run", mediaRun("/cd-a", ["/cd-a/IM1"]));

    const pageB = await openPage(browser, second);
    await pageB.locator("[data-running-elsewhere]").waitFor();
    assert.equal((await pageB.locator("[data-running-elsewhere]").innerText()).trim(), ELSEWHERE);
    assert.equal(await pageB.locator("[data-resume-card]").count(), 0);

    // The first window, started again in the same process, still finds its own run.
    await pageA.reload();
    await pageA.locator("[data-resume-card]").waitFor();
    assert.equal(await pageA.locator("[data-running-elsewhere]").count(), 0);

    // The first window is gone (as after a crash): the second offers the run and ends it.
    await pageA.close();
    await first.stop();
    await pageB.reload();
    await pageB.locator("[data-resume-card]").waitFor();
    assert.equal(await pageB.locator("[data-running-elsewhere]").count(), 0);
    await pageB.getByRole("button", { name: "Verwerfen" }).click();
    await pageB.getByText("Unterbrochener Import verworfen — nicht Gesendetes bleibt, wo es ist.").waitFor();
    assert.equal((await call(second, "journal_run", { runId: run.runId })).state, "discarded");
    assert.deepEqual(pageB.problems, []);
    await pageB.close();
  });

  it("keeps a resumed media run open and asks for its disc while the disc is not there", async () => {
    const home = new SettingsHome();
    const root = tempDir("missing-disc");
    const received = join(root, "received");
    mkdirSync(received);
    const scp = await startStoreScp(received);
    stops.push(scp.stop);
    home.write({ importMode: "dicom", dicomAet: scp.aet, dicomHost: "127.0.0.1", dicomPort: scp.port });
    stops.push(async () => home.remove());
    const harness = await startHarness(home);
    stops.push(harness.stop);
    const disc = join(root, "cdrom");
    mkdirSync(join(disc, "DICOM"), { recursive: true });
    const paths = [join(disc, "DICOM", "IM1"), join(disc, "DICOM", "IM2")];
    makeImages(paths.map((path) => ({ path, patient: "Muster^Max", patientId: "EXT-4711" })));
    // The run as a window that was killed left it; that window's process was this harness.
    const run = await call(harness, "journal_start_run", mediaRun(disc, paths));
    // The disc is taken out of the drive.
    const away = join(root, "shelf");
    renameSync(disc, away);

    const page = await openPage(browser, harness);
    await page.locator("[data-resume-card]").waitFor();
    await page.getByRole("button", { name: "Fortsetzen" }).click();
    const alert = page.locator(".alert", { hasText: "sind nicht da" });
    await alert.waitFor();
    const [, folder, patient] = MISSING_DISC.exec((await alert.innerText()).trim()) ?? [];
    assert.equal(folder, disc);
    assert.match(patient, /EXT-4711/);
    const calls = await harness.calls();
    assert.equal(calls.filter((c) => c.command === "dicom_send").length, 0);
    const kept = await call(harness, "journal_run", { runId: run.runId });
    assert.equal(kept.state, "running");
    assert.deepEqual(
      kept.studies[0].files.map((file) => file.state),
      ["waiting", "waiting"],
    );
    await page.locator("[data-resume-card]").waitFor();

    // With the disc back, the run goes on and ends.
    renameSync(away, disc);
    await page.getByRole("button", { name: "Fortsetzen" }).click();
    await eventually(
      async () => (await call(harness, "journal_run", { runId: run.runId })).state === "done",
      "the run's end",
    );
    assert.equal(readdirSync(received).length, 2);
    assert.deepEqual(page.problems, []);
    await page.close();
  });
});
