import { writeFileSync, readdirSync, renameSync, mkdirSync } from "node:fs";
import { join } from "node:path";
import { launchBrowser, startStoreScp, withSession, tempDir, subfolders } from "./lib.mjs";
const study = "/tmp/dederu-bench/media-window/study-5000";
const folders = tempDir("prof");
const [pacsDir, historyDir] = subfolders(folders, ["pacs", "history"]);
const scp = await startStoreScp(pacsDir, "STORESCP", ["--fork", "--ignore"]);
const browser = await launchBrowser();
try {
  await withSession(browser, { importMode: "dicom", dicomAet: scp.aet, dicomHost: "127.0.0.1", dicomPort: scp.port, historyDir, patientReconciliation: "off", verifyAtPacs: "on" }, async (page) => {
    const cdp = await page.context().newCDPSession(page);
    await cdp.send("Profiler.enable");
    await cdp.send("Profiler.setSamplingInterval", { interval: 200 });
    await page.locator(".tab", { hasText: "CD" }).click().catch(() => {});
    await page.getByPlaceholder("Pfad zu CD, USB oder Ordner …").fill(study);
    await cdp.send("Profiler.start");
    await page.locator("button", { hasText: "Scannen" }).click();
    const b = page.locator("button", { hasText: "5000 Datei(en) importieren" });
    await b.waitFor({ timeout: 120000 });
    await page.waitForFunction(() => { const x=[...document.querySelectorAll("button")].find(b=>b.textContent.includes("5000 Datei(en) importieren")); return x && !x.disabled; }, null, { timeout: 120000 });
    const scanProf = await cdp.send("Profiler.stop");
    writeFileSync("/tmp/prof/scan.cpuprofile", JSON.stringify(scanProf.profile));
    await cdp.send("Profiler.start");
    await b.click();
    await page.locator("h2", { hasText: "Ergebnis" }).waitFor({ timeout: 300000 });
    await page.waitForTimeout(300);
    const imp = await cdp.send("Profiler.stop");
    writeFileSync("/tmp/prof/import.cpuprofile", JSON.stringify(imp.profile));
  }, null);
} finally {
  await browser.close();
  await scp.stop?.();
  for (const f of readdirSync(historyDir, { recursive: true })) { if (f.endsWith(".dcm")) { try { renameSync(join(historyDir, f), join(study, f.split("/").pop())); } catch {} } }
}
console.log("done", readdirSync(study).length);
