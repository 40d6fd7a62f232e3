// The page with the keyboard alone and as assistive technology reads it: axe-core's
// WCAG 2.1 A and AA rules in every state a user meets, whole imports without a mouse,
// the names and roles of the controls, announcements and the focus ring.

import assert from "node:assert/strict";
import { cpSync, mkdirSync, readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { assertNoViolations } from "./axe.mjs";
import {
  launchBrowser,
  makeImages,
  makeZip,
  openTab,
  removeDir,
  startStoreScp,
  subfolders,
  tempDir,
  withSession,
} from "./lib.mjs";
import { DlxPeer } from "./peers/dlxPeer.mjs";
import { WebPeer, json } from "./peers/webPeer.mjs";

const MEDIA_TAB = "💿 CD / USB";
const QUESTION = {
  questionId: "pin",
  question: [{ language: "de", text: "PIN aus dem Brief" }],
  questionType: "PASSWORD",
};
const STUDIES = [
  {
    id: "a1",
    patientsName: "Alpha^Anna",
    date: "20240305",
    modalities: "CT",
    description: "Thorax",
    fileCount: 1,
  },
  {
    id: "b2",
    patientsName: "Beta^Bert",
    date: "20240306",
    modalities: "MR",
    description: "Knie",
    fileCount: 1,
  },
  {
    id: "d4",
    patientsName: "Delta^Dora",
    date: "20240308",
    modalities: "DOC",
    mimeType: "application/pdf",
  },
];
// The label of a study as its tick box is to be named: name, date, modalities, description.
const STUDY_LABELS = [
  "Alpha, Anna · 05.03.2024 · CT · Thorax",
  "Beta, Bert · 06.03.2024 · MR · Knie",
  "Delta, Dora · 08.03.2024 · DOC · d4",
];

// What has the focus: its tag, role, accessible text and the attributes the tests look at.
function focused(page) {
  return page.evaluate(() => {
    const element = document.activeElement;
    return {
      tag: element.tagName.toLowerCase(),
      role: element.getAttribute("role"),
      text: (element.textContent ?? "").trim(),
      label: element.getAttribute("aria-label"),
      type: element.getAttribute("type"),
      disabled: element.getAttribute("aria-disabled") === "true",
    };
  });
}

// What has the focus once a new wizard step took it: the step's card replaced the
// focused element, so the focus is on the page until the step's own focus arrives.
async function stepFocus(page) {
  await page.waitForFunction(() => document.activeElement !== document.body);
  return focused(page);
}

// Presses Tab (Shift+Tab when `back`) until the focused element passes `wanted`; at most 40 presses.
async function tabTo(page, wanted, what, back = false) {
  for (let i = 0; i < 40; i++) {
    await page.keyboard.press(back ? "Shift+Tab" : "Tab");
    if (wanted(await focused(page))) return;
  }
  throw new Error(`Tab never reached ${what}; last: ${JSON.stringify(await focused(page))}`);
}

// Counts every mouse and pointer event the page sees from now on.
async function countMouse(page) {
  await page.evaluate(() => {
    window.__mouseEvents = [];
    for (const type of ["mousedown", "mouseup", "pointerdown", "pointerup", "mousemove", "wheel"]) {
      window.addEventListener(type, (event) => window.__mouseEvents.push(event.type), true);
    }
  });
  return async () => page.evaluate(() => window.__mouseEvents);
}

// The text the page's polite live region reads out, each change in order.
async function recordAnnouncements(page) {
  await page.evaluate(() => {
    window.__announced = [];
    const region = document.querySelector('[role=status][aria-live="polite"]');
    new MutationObserver(() => {
      if (region.textContent) window.__announced.push(region.textContent);
    }).observe(region, { childList: true, characterData: true, subtree: true });
  });
  return async () => page.evaluate(() => window.__announced);
}

// WCAG contrast ratio of two CSS colours as the page computes them.
function contrastOf(page, first, second) {
  return page.evaluate(
    ([a, b]) => {
      const probe = document.createElement("div");
      document.body.append(probe);
      const rgb = (colour) => {
        probe.style.color = colour;
        return getComputedStyle(probe)
          .color.match(/[\d.]+/g)
          .slice(0, 3)
          .map(Number);
      };
      const channel = (c) => (c / 255 <= 0.03928 ? c / 255 / 12.92 : ((c / 255 + 0.055) / 1.055) ** 2.4);
      const luminance = ([r, g, b]) => 0.2126 * channel(r) + 0.7152 * channel(g) + 0.0722 * channel(b);
      const [x, y] = [luminance(rgb(a)), luminance(rgb(b))];
      probe.remove();
      return (Math.max(x, y) + 0.05) / (Math.min(x, y) + 0.05);
    },
    [first, second],
  );
}

// The focus ring of the focused element: a solid outline of at least 2 px, and its
// colour against the page, a card and a dark (primary) button.
async function assertFocusRing(page, what) {
  const ring = await page.evaluate(() => {
    const style = getComputedStyle(document.activeElement);
    const root = getComputedStyle(document.documentElement);
    return {
      style: style.outlineStyle,
      width: parseFloat(style.outlineWidth),
      colour: style.outlineColor,
      page: root.getPropertyValue("--bg"),
      card: root.getPropertyValue("--card"),
      dark: root.getPropertyValue("--primary"),
      matches: document.activeElement.matches(":focus-visible"),
    };
  });
  assert.equal(ring.matches, true, `${what} shows its keyboard focus`);
  assert.equal(ring.style, "solid", `${what}: outline style`);
  assert.ok(ring.width >= 2, `${what}: outline width ${ring.width}`);
  for (const background of ["page", "card", "dark"]) {
    const ratio = await contrastOf(page, ring.colour, ring[background]);
    assert.ok(ratio >= 3, `${what}: ring ${ring.colour} against the ${background} is ${ratio.toFixed(2)}:1`);
  }
}

// The ring of a working button, which keeps the focus while marked unavailable: its
// colour as it shows, with the opacity of the button and its ancestors, against the card.
async function assertWorkingRing(page, what) {
  const ring = await page.evaluate(() => {
    const button = document.activeElement;
    button.setAttribute("aria-disabled", "true");
    let opacity = 1;
    for (let e = button; e; e = e.parentElement) opacity *= parseFloat(getComputedStyle(e).opacity);
    const style = getComputedStyle(button);
    const result = {
      colour: style.outlineColor,
      opacity,
      card: getComputedStyle(document.documentElement).getPropertyValue("--card"),
    };
    button.removeAttribute("aria-disabled");
    return result;
  });
  // The ring drawn at that opacity over the card: the two mixed channel by channel.
  const shown = await page.evaluate(
    ([colour, card, alpha]) => {
      const probe = document.createElement("div");
      document.body.append(probe);
      const rgb = (c) => {
        probe.style.color = c;
        return getComputedStyle(probe).color.match(/[\d.]+/g).slice(0, 3).map(Number);
      };
      const [a, b] = [rgb(colour), rgb(card)];
      probe.remove();
      return `rgb(${a.map((v, i) => Math.round(alpha * v + (1 - alpha) * b[i])).join(", ")})`;
    },
    [ring.colour, ring.card, ring.opacity],
  );
  const ratio = await contrastOf(page, shown, ring.card);
  assert.ok(ratio >= 3, `${what} while it works: ring ${shown} against the card is ${ratio.toFixed(2)}:1`);
}

// A picture of the focused element and its surroundings, for looking at the ring, when
// DEDERU_SCREENSHOT_DIR names a folder (as the views' other pictures).
async function focusShot(page, name) {
  const dir = process.env.DEDERU_SCREENSHOT_DIR;
  if (!dir) return;
  const box = await page.evaluate(() => {
    const r = document.activeElement.getBoundingClientRect();
    return { x: r.x, y: r.y, width: r.width, height: r.height };
  });
  const margin = 24;
  mkdirSync(dir, { recursive: true });
  await page.screenshot({
    path: join(dir, `${name}.png`),
    clip: {
      x: Math.max(0, box.x - margin),
      y: Math.max(0, box.y - margin),
      width: box.width + 2 * margin,
      height: box.height + 2 * margin,
    },
    animations: "disabled",
  });
}

describe("page for keyboard and screen reader", () => {
  let browser;
  let data;
  let container;
  let medium;

  before(async () => {
    browser = await launchBrowser();
    data = tempDir("a11y-data");
    const images = [join(data, "IM1"), join(data, "IM2")];
    makeImages(images.map((path) => ({ path, patient: "Alpha^Anna" })));
    makeZip(join(data, "a.zip"), [["DICOM/IM1", images[0]]]);
    container = readFileSync(join(data, "a.zip"));
    medium = join(data, "medium");
    mkdirSync(join(medium, "DICOM"), { recursive: true });
    makeImages([
      {
        path: join(medium, "DICOM", "IM000001"),
        patient: "Muster^Max",
        modality: "CT",
        studyUid: "1.2.826.0.1.3680043.10.9.7",
      },
      {
        path: join(medium, "DICOM", "IM000002"),
        patient: "Muster^Max",
        modality: "CT",
        studyUid: "1.2.826.0.1.3680043.10.9.7",
      },
    ]);
  });

  after(async () => {
    await browser?.close();
    removeDir(data);
  });

  it("breaks no WCAG 2.1 A or AA rule in any tab's and sub-tab's start state", async () => {
    await withSession(browser, {}, async (page) => {
      await assertNoViolations(page, "on the DLX tab");
      for (const tab of [MEDIA_TAB, "📤 DICOM-Versand", "⚙ Einstellungen"]) {
        await openTab(page, tab);
        await assertNoViolations(page, `on the tab ${tab}`);
      }
      for (const subTab of ["Portal", "DICOM"]) {
        await page.locator(".settings-tab", { hasText: subTab }).click();
        await assertNoViolations(page, `on the settings tab ${subTab}`);
      }
      // The node's TLS fields, shown once TLS is chosen.
      await page.getByRole("checkbox", { name: "Verbindung mit TLS verschlüsseln" }).check();
      await assertNoViolations(page, "with the TLS fields shown");
      // The header as a landmark of its own, the one h1, and the tabs in a main landmark.
      assert.deepEqual(await page.locator("h1").allTextContents(), ["Tarvolin Dederu"]);
      assert.equal(await page.getByRole("tablist", { name: "Bereiche" }).getByRole("tab").count(), 4);
      assert.equal(await page.getByRole("banner").getByText("Nicht verbunden").count(), 1);
    });
  });

  it("names every control of the settings by what it sets or chooses", async () => {
    await withSession(
      browser,
      {},
      async (page) => {
        const named = [
          ["textbox", "Downloadverzeichnis"],
          ["button", "Downloadverzeichnis auswählen"],
          ["button", "Temporäres Verzeichnis auswählen"],
          ["button", "History-Verzeichnis auswählen"],
          ["button", "Fehler-Verzeichnis auswählen"],
          ["spinbutton", "Erfolgreich gesendete Studien. Automatisch löschen nach Tagen"],
          ["spinbutton", "Fehlgeschlagene Studien (kein DICOMDIR, Sendefehler usw.). Automatisch löschen nach Tagen"],
          ["combobox", "Modus"],
        ];
        for (const [role, name] of named) {
          assert.equal(await page.getByRole(role, { name, exact: true }).count(), 1, `${role} "${name}"`);
        }
        const panel = page.getByRole("tabpanel", { name: "Allgemein" });
        assert.equal(await panel.getByRole("heading", { name: "Verzeichnisse" }).count(), 1);
      },
      "⚙ Einstellungen",
    );
  });

  it("keeps the focus on Speichern and marks the refused folder invalid, described by the refusal", async () => {
    const folders = tempDir("a11y-refusal");
    const [downloads] = subfolders(folders, ["downloads"]);
    try {
      await withSession(
        browser,
        { downloadDir: downloads, historyDir: downloads },
        async (page) => {
          const readAnnouncements = await recordAnnouncements(page);
          await tabTo(page, (f) => f.tag === "button" && f.text === "💾 Speichern", "Speichern");
          await page.keyboard.press("Enter");
          const alert = page.getByRole("alert");
          await alert.waitFor();
          assert.match(await alert.textContent(), /"History-Verzeichnis" und "Downloadverzeichnis" dürfen nicht/);
          assert.equal((await focused(page)).text, "💾 Speichern");
          const invalid = await page
            .locator("[aria-invalid=true]")
            .evaluateAll((all) =>
              all.map((e) => [e.value, document.getElementById(e.getAttribute("aria-describedby")).textContent]),
            );
          const refusal = await alert.textContent();
          assert.deepEqual(invalid, [
            [downloads, refusal],
            [downloads, refusal],
          ]);
          await assertNoViolations(page, "with a settings refusal shown");

          // A save that goes through is read out politely, and the marks go.
          await page.getByRole("textbox", { name: "History-Verzeichnis" }).fill("");
          await page.keyboard.press("Shift+Tab");
          await tabTo(page, (f) => f.tag === "button" && f.text === "💾 Speichern", "Speichern");
          await page.keyboard.press("Enter");
          await page.locator(".alert-success").waitFor();
          assert.equal(await page.locator("[aria-invalid=true]").count(), 0);
          await assertNoViolations(page, "with the saved notice shown");
          await page.waitForFunction(() => window.__announced.includes("Einstellungen gespeichert"));
          assert.deepEqual(await readAnnouncements(), ["Einstellungen gespeichert"]);
        },
        "⚙ Einstellungen",
      );
    } finally {
      removeDir(folders);
    }
  });

  it("imports from a medium with the keyboard alone, and shows its focus ring on a tick box and a dark button", async () => {
    const folders = tempDir("a11y-media");
    const [downloads] = subfolders(folders, ["downloads"]);
    try {
      await withSession(browser, { importMode: "local", downloadDir: downloads }, async (page) => {
        const mouseEvents = await countMouse(page);
        const readAnnouncements = await recordAnnouncements(page);
        // From the page into the tab row: the selected tab is the one Tab reaches.
        await tabTo(page, (f) => f.role === "tab", "the tabs");
        assert.equal((await focused(page)).text, "🔗 DLX-Import");
        await page.keyboard.press("ArrowRight");
        assert.equal((await focused(page)).text, MEDIA_TAB);
        assert.equal(await page.locator(".tab.active").textContent(), "🔗 DLX-Import", "arrows alone open nothing");
        await page.keyboard.press("Enter");
        assert.equal(await page.locator(".tab.active").textContent(), MEDIA_TAB);
        assert.equal((await focused(page)).text, MEDIA_TAB);

        await tabTo(page, (f) => f.label === "Pfad zu CD, USB oder Ordner", "the path field");
        await page.keyboard.type(medium);
        await tabTo(page, (f) => f.tag === "button" && f.text === "🔍 Scannen", "Scannen");
        await assertFocusRing(page, "Scannen");
        await assertWorkingRing(page, "Scannen");
        await focusShot(page, "focus-ring-dark-button");
        await page.keyboard.press("Enter");
        await page.locator("h2", { hasText: "2 DICOM-Datei(en) gefunden" }).waitFor();
        await page.locator(".study-card").waitFor();
        assert.equal((await focused(page)).text, "🔍 Scannen", "Scannen keeps the focus");
        await assertNoViolations(page, "after a scan, with the study card");

        // The file boxes are named by their file; untick the second with Space.
        await tabTo(page, (f) => f.label === "IM000002", "the box of IM000002");
        assert.equal((await focused(page)).type, "checkbox");
        await assertFocusRing(page, "a tick box");
        await focusShot(page, "focus-ring-tick-box");
        await page.keyboard.press("Space");
        await tabTo(page, (f) => f.tag === "button" && f.text === "⬆ 1 Datei(en) importieren", "the import button");
        await page.keyboard.press("Enter");
        await page.locator("h2", { hasText: "Ergebnis" }).waitFor();
        assert.equal(await page.locator(".alert-success").textContent(), "1/1 erfolgreich hochgeladen");
        assert.equal((await focused(page)).text, "⬆ 1 Datei(en) importieren", "the import button keeps the focus");
        assert.deepEqual(readdirSync(downloads), ["IM000001"]);

        // The result is read out, and so is the count the scan found.
        await page.waitForFunction(() => window.__announced.includes("1/1 erfolgreich hochgeladen"));
        assert.ok((await readAnnouncements()).includes("2 DICOM-Datei(en) gefunden"));
        assert.deepEqual(await mouseEvents(), []);
      });
    } finally {
      removeDir(folders);
    }
  });

  it("breaks no rule in the send log holding a send the node took and one it refused", async () => {
    const folders = tempDir("a11y-log");
    const [pacsDir, errorDir, ownMedium] = subfolders(folders, ["pacs", "error", "medium"]);
    // The refused file is moved into the error folder: a medium of this test's own.
    cpSync(medium, ownMedium, { recursive: true });
    const scp = await startStoreScp(pacsDir);
    try {
      const config = {
        importMode: "dicom",
        dicomAet: scp.aet,
        dicomHost: "127.0.0.1",
        dicomPort: scp.port,
        errorDir,
      };
      await withSession(
        browser,
        config,
        async (page) => {
          await page.getByRole("textbox", { name: "Pfad zu CD, USB oder Ordner" }).fill(ownMedium);
          await page.getByRole("button", { name: "Scannen" }).click();
          await page.locator(".study-card").waitFor();
          await page.getByRole("checkbox", { name: "IM000002", exact: true }).click();
          await page.getByRole("button", { name: "1 Datei(en) importieren" }).click();
          await page.locator("h2", { hasText: "Ergebnis" }).waitFor();
          // The node's folder gone, it refuses the next file.
          removeDir(pacsDir);
          await page.getByRole("checkbox", { name: "IM000001", exact: true }).click();
          await page.getByRole("checkbox", { name: "IM000002", exact: true }).click();
          await page.getByRole("button", { name: "1 Datei(en) importieren" }).click();
          await page.locator(".alert-error", { hasText: "0/1 erfolgreich hochgeladen" }).waitFor();
          await openTab(page, "📤 DICOM-Versand");
          await page.locator(".chip-fail").first().waitFor();
          assert.equal(await page.locator(".chip-ok").count(), 2);
          await assertNoViolations(page, "in the send log with entries");
        },
        MEDIA_TAB,
      );
    } finally {
      await scp.stop();
      removeDir(folders);
    }
  });

  it("names the tick boxes of the study card and the file list by their rows", async () => {
    await withSession(
      browser,
      {},
      async (page) => {
        await page.getByRole("textbox", { name: "Pfad zu CD, USB oder Ordner" }).fill(medium);
        await page.getByRole("button", { name: "Scannen" }).click();
        await page.locator(".study-card").waitFor();
        await page.waitForFunction(() => document.querySelectorAll("input[type=checkbox]").length === 3);
        const names = await page
          .getByRole("checkbox")
          .evaluateAll((all) => all.map((box) => box.getAttribute("aria-label")));
        assert.equal(names.length, 3);
        assert.match(names[0], /CT/);
        assert.deepEqual(names.slice(1).sort(), ["IM000001", "IM000002"]);
        for (const name of names)
          assert.equal(await page.getByRole("checkbox", { name, exact: true }).count(), 1, name);
      },
      MEDIA_TAB,
    );
  });

  it("breaks no rule during a media import and keeps the working card busy", async () => {
    const portal = await new WebPeer().start();
    const gates = [];
    portal.route("POST", "/api/import/dicom", async () => {
      await new Promise((release) => gates.push(release));
      return json(200, {});
    });
    try {
      await withSession(
        browser,
        { importMode: "portal", backendUrl: portal.base, backendToken: "T" },
        async (page) => {
          await page.getByRole("textbox", { name: "Pfad zu CD, USB oder Ordner" }).fill(medium);
          await page.getByRole("button", { name: "Scannen" }).click();
          await page.locator(".study-card").waitFor();
          await page.getByRole("button", { name: "2 Datei(en) importieren" }).click();
          await page.locator("h2", { hasText: "Import läuft" }).waitFor();
          for (let i = 0; i < 300 && gates.length === 0; i++) await new Promise((r) => setTimeout(r, 100));
          assert.equal(gates.length, 1, "the first upload arrived");
          assert.deepEqual(await page.locator("[aria-busy=true] h2").allTextContents(), [
            "2 DICOM-Datei(en) gefunden",
            "Import läuft",
          ]);
          await assertNoViolations(page, "during a media import");
          for (let i = 0; i < 300 && !(await page.locator("h2", { hasText: "Ergebnis" }).count()); i++) {
            gates.splice(0).forEach((release) => release());
            await new Promise((r) => setTimeout(r, 100));
          }
          assert.equal(await page.locator(".alert-success").textContent(), "2/2 erfolgreich hochgeladen");
          assert.equal(await page.locator("[aria-busy=true]").count(), 0);
        },
        MEDIA_TAB,
      );
    } finally {
      gates.splice(0).forEach((release) => release());
      await portal.stop();
    }
  });

  it("imports a DLX link with the keyboard alone, each step taking the focus and breaking no rule", async () => {
    const dlx = await new DlxPeer().start({
      questions: [QUESTION],
      studies: STUDIES,
      containers: { a1: container, b2: container },
    });
    const gates = [];
    const download = dlx.routes.get("GET /dlx/v1/download/a1");
    dlx.route("GET", "/dlx/v1/download/a1", async (request) => {
      await new Promise((release) => gates.push(release));
      return download(request);
    });
    const folders = tempDir("a11y-dlx");
    const [downloads] = subfolders(folders, ["downloads"]);
    try {
      await withSession(browser, { importMode: "local", downloadDir: downloads }, async (page) => {
        const mouseEvents = await countMouse(page);
        await assertNoViolations(page, "at the link step");
        await tabTo(page, (f) => f.type === "url", "the link field");
        await page.keyboard.type(dlx.linkUrl);
        await page.keyboard.press("Enter");

        await page.locator("h2", { hasText: "Sicherheitsfragen" }).waitFor();
        assert.deepEqual(await stepFocus(page), {
          tag: "input",
          role: null,
          text: "",
          label: null,
          type: "password",
          disabled: false,
        });
        await assertNoViolations(page, "at the question step");
        await page.keyboard.type("1234");
        await page.keyboard.press("Enter");

        await page.locator("h2", { hasText: "Studien auswählen" }).waitFor();
        assert.equal((await stepFocus(page)).text, "Studien auswählen");
        await assertNoViolations(page, "at the study step");
        const boxes = await page
          .getByRole("checkbox")
          .evaluateAll((all) => all.map((box) => [box.getAttribute("aria-label"), box.checked, box.disabled]));
        assert.deepEqual(boxes, [
          [STUDY_LABELS[0], true, false],
          [STUDY_LABELS[1], true, false],
          [STUDY_LABELS[2], false, true],
        ]);
        // Untick Beta with Space; the disabled box of the PDF is passed over.
        await tabTo(page, (f) => f.label === STUDY_LABELS[1], "the box of Beta");
        await page.keyboard.press("Space");
        await tabTo(page, (f) => f.tag === "button" && f.text === "⬇ 1 Studie(n) importieren", "the import button");
        await page.keyboard.press("Enter");

        await page.getByRole("tabpanel").getByText("Importiere … 0/1").waitFor();
        for (let i = 0; i < 300 && gates.length === 0; i++) await new Promise((r) => setTimeout(r, 100));
        assert.equal(gates.length, 1, "the download arrived");
        assert.equal((await stepFocus(page)).text, "Importiere … 0/1");
        assert.equal(await page.locator(".card[aria-busy=true]").count(), 1);
        await assertNoViolations(page, "while the import runs");
        gates.splice(0).forEach((release) => release());

        const done = page.locator(".alert-success");
        await done.waitFor();
        assert.equal(await done.textContent(), "✔ 1 von 1 Studie(n) heruntergeladen bzw. gesendet.");
        assert.match(
          (await stepFocus(page)).text,
          /^✔ 1 von 1 Studie\(n\) heruntergeladen bzw\. gesendet\.Weiteren Import startenImportprotokoll$/,
        );
        await assertNoViolations(page, "at the summary");
        assert.equal(readdirSync(downloads).length, 1);

        await tabTo(page, (f) => f.text === "Weiteren Import starten", "Weiteren Import starten");
        await page.keyboard.press("Enter");
        await page.locator("h2", { hasText: "DLX-Link eingeben" }).waitFor();
        assert.equal((await stepFocus(page)).type, "url");
        assert.deepEqual(await mouseEvents(), []);
      });
    } finally {
      gates.splice(0).forEach((release) => release());
      await dlx.stop();
      removeDir(folders);
    }
  });

  it("shows an error as an alert and keeps the focus on Verbinden when the link fails", async () => {
    const dlx = await new DlxPeer().start({
      questions: [QUESTION],
      studies: STUDIES,
    });
    dlx.route("GET", "/share/TOK1", () => json(404, {}));
    try {
      await withSession(browser, {}, async (page) => {
        await page.getByLabel("DLX-URL").fill(dlx.linkUrl);
        await tabTo(page, (f) => f.tag === "button" && f.text === "🔗 Verbinden", "Verbinden");
        await page.keyboard.press("Enter");
        const alert = page.getByRole("alert");
        await alert.waitFor();
        assert.match(await alert.textContent(), /^(Kein DLX-Endpunkt gefunden|Server nicht erreichbar)/);
        assert.equal((await focused(page)).text, "🔗 Verbinden");
        await assertNoViolations(page, "with an error at the link step");
      });
    } finally {
      await dlx.stop();
    }
  });
});
