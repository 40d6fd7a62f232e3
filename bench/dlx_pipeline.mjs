// The page's DLX import, timed through the page-test harness (the real page in headless
// Chromium, the real commands through tarvolin-invoke): opens the link, imports every
// study of the list in mode dicom and prints the seconds from the click on import to
// the summary. Called by bench/dlx_pipeline.sh with, in the environment:
//   DLX_LINK     the link of the DLX server
//   DLX_STUDIES  the number of studies it lists
//   NODE_PORT    the port of the PACS node (storescp, or a relay in front of it)
//   WORK_ROOT    a folder for the settings' work and history folders (emptied by the caller)
// DEDERU_INVOKE and DEDERU_UI_DIST name the programs as for the page tests.
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { launchBrowser, withSession } from "../tests/e2e/views/lib.mjs";

const studies = Number(process.env.DLX_STUDIES);
const root = process.env.WORK_ROOT;
const tmpDir = join(root, "tmp");
const historyDir = join(root, "history");
mkdirSync(tmpDir, { recursive: true });
mkdirSync(historyDir, { recursive: true });
const config = {
  importMode: "dicom",
  dicomAet: "STORESCP",
  dicomHost: "127.0.0.1",
  dicomPort: Number(process.env.NODE_PORT),
  tmpDir,
  historyDir,
};

const browser = await launchBrowser();
let seconds = null;
try {
  await withSession(browser, config, async (page) => {
    await page.getByLabel("DLX-URL").fill(process.env.DLX_LINK);
    await page.locator("button", { hasText: "Verbinden" }).click();
    await page.locator("h2", { hasText: "Studien auswählen" }).waitFor();
    const start = performance.now();
    await page.locator("button", { hasText: `${studies} Studie(n) importieren` }).click();
    await page.locator("button", { hasText: "Weiteren Import starten" }).waitFor({ timeout: 600_000 });
    seconds = (performance.now() - start) / 1000;
    const alerts = await page.locator(".card .alert").allTextContents();
    const expected = [`✔ ${studies} von ${studies} Studie(n) heruntergeladen bzw. gesendet.`];
    if (JSON.stringify(alerts) !== JSON.stringify(expected)) {
      throw new Error(`the import did not send every study: ${JSON.stringify(alerts)}`);
    }
  });
} finally {
  await browser.close();
}
console.log(seconds.toFixed(3));
