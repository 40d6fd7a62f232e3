import { afterEach, describe, expect, it, vi } from "vitest";
import type { DesktopConfig, SendLogInput } from "../../types";
import { activitiesFor } from "../importModes";
import type { Reconciliation } from "../reconcile/reconcile";

const invoke = vi.fn();
vi.mock("../../bridge", () => ({
  invoke: (...args: unknown[]) => invoke(...args),
  newJobId: (prefix: string) => `${prefix}-1`,
  onProgress: () => () => {},
}));
const { runDlxImport } = await import("../dlx/dlxImport");

afterEach(() => invoke.mockReset());

const local: Reconciliation = {
  as: {
    patientId: "P-000318",
    issuerOfPatientId: null,
    patientName: "Muster^Max",
    patientBirthDate: "19600201",
    patientSex: "M",
  },
  name: "Muster^Max",
  oldId: "",
};

function record(path: string, patientName: string) {
  return {
    path,
    patientName,
    patientId: "4711",
    patientBirthDate: "",
    patientSex: "",
    studyInstanceUID: "1.2",
    studyDate: "",
    studyTime: "",
    studyDescription: "",
    accessionNumber: "",
    referringPhysician: "",
    seriesInstanceUID: "1.2.1",
    seriesNumber: 1,
    seriesDescription: "",
    modality: "CT",
    sopClassUID: "",
    sopInstanceUID: `1.2.1.${path.slice(-1).charCodeAt(0)}`,
    numberOfFrames: null,
  };
}

describe("the PACS check of a DLX study", () => {
  it("asks for the instances the node took, under the local ID of the match, after the send", async () => {
    const files = ["/w/dlx-tmp/s1/a", "/w/dlx-tmp/s1/b", "/w/dlx-tmp/s1/c"];
    const names: Record<string, string> = {
      [files[0]]: "Muster^Max",
      [files[1]]: "Fremd^Frieda",
      [files[2]]: "Muster^Max",
    };
    const order: string[] = [];
    invoke.mockImplementation(async (command: string, args: Record<string, unknown>) => {
      order.push(command);
      switch (command) {
        case "prepare_work_dir":
          return "/w/dlx-tmp";
        case "dlx_download_to_file":
          return "/w/dlx-tmp/dlx-1.2.zip";
        case "extract_dicom_zip":
          return files;
        case "describe_dicom_files":
          return (args.paths as string[]).map((path) => record(path, names[path]));
        case "dicom_send": {
          // The node refuses the last file.
          const sent = (args.request as { files: string[] }).files;
          return {
            sent: sent.length - 1,
            failed: 1,
            errors: [`${sent[sent.length - 1]}: abgelehnt`],
            outcomes: sent.map((_, index) => (index === sent.length - 1 ? "failed" : "sent")),
          };
        }
        case "dicom_verify_study":
          return {
            confirmed: true,
            byInstance: true,
            sent: 1,
            missing: [],
            missingCount: 0,
            heldUnder: ["P-000318"],
            otherPatients: [],
            uncheckable: null,
          };
        case "move_to_dir":
          return `${args.destDir}/dlx-1.2.zip`;
        default:
          return null;
      }
    });
    const config: DesktopConfig = {
      dicomAet: "PACS",
      dicomHost: "127.0.0.1",
      dicomPort: 11112,
      importMode: "dicom",
      tmpDir: "/w",
      errorDir: "/err",
      historyDir: "/hist",
    };
    const log: SendLogInput[] = [];
    await runDlxImport(
      {
        config,
        base: "https://dlx.example/dlx/v1",
        accessToken: "JWT",
        studies: [{ id: "s1", studyInstanceUID: "1.2", patientsName: "Muster^Max", description: "CT" }],
        onLog: (entry) => log.push(entry),
        onProgress: () => {},
        patients: new Map([["s1", { reconciliation: local, listName: "Muster^Max" }]]),
      },
      activitiesFor(config),
    );
    await vi.waitFor(() => expect(log.filter((entry) => entry.pacsCheck !== undefined)).toHaveLength(2));
    const asks = invoke.mock.calls
      .filter(([command]) => command === "dicom_verify_study")
      .map(([, args]) => args.request);
    expect(asks).toEqual([
      expect.objectContaining({
        aet: "PACS",
        port: 11112,
        studyInstanceUID: "1.2",
        sopInstanceUIDs: [record(files[0], "").sopInstanceUID],
        patientId: "P-000318",
      }),
    ]);
    // The unpacked files are read before they are removed.
    expect(order.lastIndexOf("describe_dicom_files")).toBeLessThan(order.lastIndexOf("remove_dir_tree"));
    expect(log.map((entry) => entry.pacsCheck ?? "send")).toEqual([
      "send",
      "Im PACS bestätigt: 1 von 1 Bildern",
      "Im PACS bestätigt: 1 von 1 Studien",
    ]);
    expect(log[1].study).toBe("Muster, Max · CT");
  });
});
