// axe-core, the page's pinned copy, run in the page with the rules of WCAG 2.1 A and AA.

import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { join } from "node:path";
import { REPO } from "./lib.mjs";

const requireFromUi = createRequire(join(REPO, "ui", "package.json"));
const AXE_SOURCE = readFileSync(requireFromUi.resolve("axe-core/axe.min.js"), "utf8");
const WCAG_21_AA = ["wcag2a", "wcag2aa", "wcag21a", "wcag21aa"];

// The rule violations on the page as it stands, one line per element.
export async function axeViolations(page) {
  if (!(await page.evaluate(() => "axe" in window))) await page.addScriptTag({ content: AXE_SOURCE });
  const violations = await page.evaluate(async (tags) => {
    // Colours are judged as they end, not halfway through a transition; the spinner turns for ever.
    const ending = document
      .getAnimations()
      .filter((animation) => animation.effect?.getTiming().iterations !== Infinity);
    await Promise.all(ending.map((animation) => animation.finished.catch(() => {})));
    const result = await window.axe.run(document, {
      runOnly: { type: "tag", values: tags },
      resultTypes: ["violations"],
    });
    return result.violations;
  }, WCAG_21_AA);
  return violations.flatMap((violation) =>
    violation.nodes.map((node) => `${violation.id}: ${node.target.join(" ")}: ${node.failureSummary}`),
  );
}

export async function assertNoViolations(page, state) {
  assert.deepEqual(await axeViolations(page), [], `accessibility rule violations ${state}`);
}
