// Desktop integration: an install puts the program, its menu entry and its icon in
// the standard places below the prefix.

import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, statSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { test } from "node:test";

const BUILD_DIR = process.env.DEDERU_BUILD_DIR ?? join(import.meta.dirname, "..", "..", "build");

function desktopEntry(text) {
  const entry = {};
  let section = null;
  for (const line of text.split("\n")) {
    if (line.startsWith("[")) section = line;
    else if (section === "[Desktop Entry]" && line.includes("=")) {
      const at = line.indexOf("=");
      entry[line.slice(0, at)] = line.slice(at + 1);
    }
  }
  return entry;
}

test("an install puts the program, its menu entry and its icon in the standard places", () => {
  const prefix = mkdtempSync(join(tmpdir(), "dederu-install-"));
  try {
    execFileSync("cmake", ["--install", BUILD_DIR, "--prefix", prefix], { stdio: "pipe" });
    const program = join(prefix, "bin", "tarvolin-dederu");
    assert.ok(statSync(program).mode & 0o111, "the program is executable");

    const entry = desktopEntry(readFileSync(join(prefix, "share", "applications", "de.tarvolin.Dederu.desktop"), "utf8"));
    assert.equal(entry.Type, "Application");
    assert.equal(entry.Name, "Tarvolin Dederu");
    assert.match(entry.Comment, /DICOM-Studien .* übertragen/);
    assert.equal(entry.Exec, "tarvolin-dederu");
    assert.equal(entry.Icon, "de.tarvolin.Dederu");
    assert.ok(entry.Categories.split(";").includes("MedicalSoftware"), entry.Categories);

    const icon = readFileSync(join(prefix, "share", "icons", "hicolor", "512x512", "apps", "de.tarvolin.Dederu.png"));
    assert.deepEqual([...icon.subarray(0, 8)], [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
    assert.equal(icon.readUInt32BE(16), 512);
    assert.equal(icon.readUInt32BE(20), 512);
  } finally {
    rmSync(prefix, { recursive: true, force: true });
  }
});
