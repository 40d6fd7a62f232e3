import { afterEach, describe, expect, it, vi } from "vitest";

// What the check reads of each file before the send, through the describer.
const invoke = vi.fn(async (command: string, args: { paths: string[] }) => {
  if (command !== "describe_dicom_files") throw `command ${command} not found`;
  return args.paths.map((path) => ({ path, studyInstanceUID: `study of ${path}`, sopInstanceUID: `sop of ${path}` }));
});
vi.mock("../../bridge", () => ({ invoke: (command: string, args: never) => invoke(command, args) }));
const { PacsChecks } = await import("./pacsCheck");

afterEach(() => invoke.mockClear());

const config = { dicomAet: "PACS", dicomHost: "10.0.0.5", dicomPort: 104 };
const readAtStart = (path: string) => ({ study: "1.2.3", sop: `recorded ${path}` });

describe("PACS check: reading the files before the send", () => {
  // files -> those the run's start read just now -> those read here
  it.each([
    ["nothing known: every file is read", ["/cd/IM1", "/cd/IM2"], [], ["/cd/IM1", "/cd/IM2"]],
    ["some known: only the others are read", ["/cd/IM1", "/cd/IM2", "/cd/IM3"], ["/cd/IM2"], ["/cd/IM1", "/cd/IM3"]],
    ["all known: nothing is read", ["/cd/IM1", "/cd/IM2"], ["/cd/IM1", "/cd/IM2"], []],
  ])("%s", async (_, paths, knownPaths, readPaths) => {
    const checks = new PacsChecks(config, () => {});
    const known = new Map(knownPaths.map((path) => [path, readAtStart(path)]));
    const read = await checks.read(paths, known);
    expect(invoke.mock.calls.flatMap(([, args]) => args.paths)).toEqual(readPaths);
    // Every file has its instance, a known one as the start read it.
    expect([...read.keys()].sort()).toEqual([...paths].sort());
    for (const path of paths)
      expect(read.get(path)).toEqual(known.get(path) ?? { study: `study of ${path}`, sop: `sop of ${path}` });
  });
});
