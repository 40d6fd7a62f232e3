// One media import through the page, as a user makes it: the built page in Chromium
// against the page harness (the real command table), scanning STUDY_DIR and importing
// every file in mode "Nur DICOM-Versand" into the node, each sent file moved into
// HISTORY_DIR. Prints the wall seconds from the click on the import button until the
// result shows.
//
//   node bench/media_import_latency.mjs STUDY_DIR HISTORY_DIR AET PORT
//
// DEDERU_INVOKE and DEDERU_UI_DIST name the program and the page (see lib.mjs).

import { launchBrowser, openPage, openTab, SettingsHome, startHarness } from "../tests/e2e/views/lib.mjs";

const [studyDir, historyDir, aet, port] = process.argv.slice(2);
const home = new SettingsHome();
home.write({
  importMode: "dicom",
  dicomAet: aet,
  dicomHost: "127.0.0.1",
  dicomPort: Number(port),
  historyDir,
  patientReconciliation: "off",
});
const harness = await startHarness(home);
const browser = await launchBrowser();
try {
  const page = await openPage(browser, harness);
  await openTab(page, "💿 CD / USB");
  await page.getByPlaceholder("Pfad zu CD, USB oder Ordner …").fill(studyDir);
  await page.locator("button", { hasText: "Scannen" }).click();
  // Enabled once the study card has read every file.
  const importButton = page.locator("button:enabled", { hasText: "Datei(en) importieren" });
  await importButton.waitFor({ timeout: 120_000 });
  const start = performance.now();
  await importButton.click();
  await page.locator("h2", { hasText: "Ergebnis" }).waitFor({ timeout: 600_000 });
  const took = (performance.now() - start) / 1000;
  const summary = await page.locator(".card .alert").last().textContent();
  if (!/^(\d+)\/\1 erfolgreich hochgeladen$/.test(summary)) throw new Error(`not every file went: ${summary}`);
  console.log(took.toFixed(3));
} finally {
  await browser.close();
  await harness.stop();
  home.remove();
}
