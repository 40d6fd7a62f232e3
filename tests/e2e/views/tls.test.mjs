// DICOM over TLS in Chromium against the real command table and DCMTK's storescp +tls,
// which requires the practice's certificate: the settings with TLS, the connection test
// naming TLS 1.3, and a media import that reaches the node, whose report names TLS 1.3.

import assert from "node:assert/strict";
import { chmodSync, readdirSync, statSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import {
  eventually,
  field,
  launchBrowser,
  makeImages,
  openTab,
  python,
  removeDir,
  screenshot,
  startStoreScp,
  tempDir,
  withSession,
} from "./lib.mjs";

const IMPORT_BUTTON = "Datei(en) importieren";

describe("DICOM over TLS", () => {
  let browser;
  let pkiDir;
  let pki;
  let scp;
  let scpDir;

  before(async () => {
    browser = await launchBrowser();
    pkiDir = tempDir("pki");
    pki = JSON.parse(
      python(
        `
import json, sys
from peers.tls import Pki
pki = Pki(sys.argv[1])
ca = pki.ca("Praxis Test-CA")
server = pki.certificate("server", ca)
client = pki.certificate("client", ca, name="DEDERU", hosts=())
print(json.dumps({"ca": str(ca.cert), "serverCert": str(server.cert), "serverKey": str(server.key),
                  "cert": str(client.cert), "key": str(client.key)}))
`,
        [pkiDir],
      ),
    );
    scpDir = tempDir("scp-tls");
    // "-rc": the node requires our certificate.
    scp = await startStoreScp(scpDir, "STORESCP", ["+tls", pki.serverKey, pki.serverCert, "+cf", pki.ca, "-rc"]);
  });

  after(async () => {
    await browser?.close();
    await scp?.stop();
    removeDir(scpDir);
    removeDir(pkiDir);
  });

  it("is set up in the settings, tested with an echo that names TLS 1.3, and carries a media import", async () => {
    const medium = tempDir("medium");
    const files = [join(medium, "IM000001"), join(medium, "IM000002")];
    makeImages(files.map((path) => ({ path })));
    try {
      const config = {
        importMode: "dicom",
        dicomAet: scp.aet,
        dicomHost: "127.0.0.1",
        dicomPort: scp.port,
        patientReconciliation: "off",
      };
      await withSession(
        browser,
        config,
        async (page, harness) => {
          await page.locator(".settings-tab", { hasText: "DICOM" }).click();
          assert.equal(await page.getByText("Übliche Portnummer für DICOM über TLS: 2762").count(), 1);
          // Plain TCP to a TLS node names the cause.
          await page.locator("button", { hasText: "Echo testen" }).click();
          await page.getByText(`127.0.0.1:${scp.port} erwartet eine TLS-Verbindung`).waitFor();

          await page.getByRole("checkbox", { name: "Verbindung mit TLS verschlüsseln" }).check();
          assert.equal(await page.getByRole("checkbox", { name: "Hostnamen im Zertifikat prüfen" }).isChecked(), true);
          await fetch(`${harness.url}__harness/pick-file`, { method: "POST", body: JSON.stringify({ path: pki.ca }) });
          await field(page, "CA-Zertifikat (PEM)").locator("button").click();
          await eventually(
            async () => (await field(page, "CA-Zertifikat (PEM)").locator("input").inputValue()) === pki.ca,
            "the chosen CA file",
          );
          await field(page, "Eigenes Zertifikat (PEM)").locator("input").fill(pki.cert);
          await field(page, "Privater Schlüssel (PEM)").locator("input").fill(pki.key);
          await page.locator("button", { hasText: "Echo testen" }).click();
          await page.locator(".alert-success", { hasText: "C-ECHO erfolgreich (TLS 1.3)" }).waitFor();
          await screenshot(page, "settings-dicom-tls");

          // A key that others may read is refused; once private, it is saved.
          chmodSync(pki.key, 0o644);
          await page.locator("button:visible", { hasText: "Speichern" }).first().click();
          await page
            .locator(".alert-error", { hasText: `Der private Schlüssel ${pki.key} ist für andere Benutzer lesbar (chmod 600)` })
            .waitFor();
          chmodSync(pki.key, 0o600);
          assert.equal(statSync(pki.key).mode & 0o777, 0o600);
          await page.locator("button:visible", { hasText: "Speichern" }).first().click();
          await page.locator(".alert-success", { hasText: "Einstellungen gespeichert" }).waitFor();

          await openTab(page, "💿 CD / USB");
          await page.locator('input[placeholder="Pfad zu CD, USB oder Ordner …"]').fill(medium);
          await page.locator("button", { hasText: "Scannen" }).click();
          await page.locator(`button:has-text("2 ${IMPORT_BUTTON}"):enabled`).click();
          await eventually(() => readdirSync(scpDir).length === 2, "both files at storescp +tls");
          const sends = (await harness.calls()).filter((call) => call.command === "dicom_send");
          assert.ok(sends.length > 0);
          for (const call of sends) {
            assert.deepEqual(call.args.request.tls, { caFile: pki.ca, certFile: pki.cert, keyFile: pki.key, checkHost: true });
          }
          // The run's report names the TLS version the sends agreed with the node.
          await page.getByRole("button", { name: "Importprotokoll" }).click();
          await page.locator("h2", { hasText: "Importprotokoll" }).waitFor();
          await page.getByText(`${scp.aet} · 127.0.0.1:${scp.port} · mit TLS (TLS 1.3)`, { exact: true }).waitFor();
        },
        "⚙ Einstellungen",
      );
    } finally {
      removeDir(medium);
    }
  });
});
