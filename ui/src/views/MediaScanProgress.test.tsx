// The scan's card counts the files looked at while a scan of a large medium runs.
import { cleanup, fireEvent, render, screen } from "@testing-library/preact";
import type { ProgressReport } from "../bridge";

const invoke = vi.fn();
let listener: ((report: ProgressReport) => void) | null = null;
vi.mock("../bridge", () => ({
  invoke: (...args: unknown[]) => invoke(...args),
  pickFolder: async () => null,
  readFileBlob: async () => new Blob(),
  newJobId: (prefix: string) => `${prefix}-7`,
  cancelJob: async () => {},
  onCancelAll: () => () => {},
  onProgress: (l: (report: ProgressReport) => void) => {
    listener = l;
    return () => (listener = null);
  },
  setImportRunning: async () => {},
  importsRunningNow: () => 0,
  onImportsRunning: () => () => {},
}));
const { MediaImportView } = await import("./MediaImportView");

afterEach(() => {
  cleanup();
  invoke.mockReset();
});

it("shows the files looked at so far while the scan runs, and only its own job's", async () => {
  let finish: (files: unknown[]) => void = () => {};
  invoke.mockImplementation(() => new Promise((resolve) => (finish = resolve)));
  render(<MediaImportView config={{}} onLog={() => {}} />);
  fireEvent.input(screen.getByPlaceholderText("Pfad zu CD, USB oder Ordner …"), { target: { value: "/cd" } });
  fireEvent.click(screen.getByRole("button", { name: /Scannen$/ }));
  expect(invoke).toHaveBeenCalledWith("scan_media_for_dicom", { path: "/cd", jobId: "scan-7" });

  listener?.({ jobId: "scan-7", phase: "scan", done: 1234, total: null, name: "" });
  expect(await screen.findByText("1234 Dateien durchsucht …")).toBeTruthy();
  listener?.({ jobId: "other-1", phase: "scan", done: 99, total: null, name: "" });
  await new Promise((resolve) => setTimeout(resolve, 50));
  expect(screen.queryByText("99 Dateien durchsucht …")).toBeNull();
  expect(screen.getByText("1234 Dateien durchsucht …")).toBeTruthy();

  finish([]);
  await screen.findByRole("button", { name: /Scannen$/ });
  await vi.waitFor(() => expect(screen.queryByText(/Dateien durchsucht/)).toBeNull());
});
