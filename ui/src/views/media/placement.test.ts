import { folderBelow, subfoldersFor } from "./placement";

const files = (...paths: string[]) => paths.map((path) => ({ path }));

describe("placement of imported files", () => {
  it("files names that occur once directly and shared names below their own folders", () => {
    const placed = subfoldersFor(
      files("/cd/DICOM/S1/IM1", "/cd/DICOM/S2/IM1", "/cd/DICOM/S2/IM2", "/cd/DICOM/S3/A/IM1"),
    );
    expect([...placed]).toEqual([
      ["/cd/DICOM/S1/IM1", "S1"],
      ["/cd/DICOM/S2/IM1", "S2"],
      ["/cd/DICOM/S3/A/IM1", "S3/A"],
      ["/cd/DICOM/S2/IM2", ""],
    ]);
  });

  it("keeps the images of one series together below the folder all files share", () => {
    const placed = subfoldersFor(
      files(
        "/cd/DICOM/P1/S1/IM1",
        "/cd/DICOM/P1/S1/IM2",
        "/cd/DICOM/P1/S2/IM1",
        "/cd/DICOM/P1/S2/IM2",
        "/cd/DICOM/P2/S1/IM1",
      ),
    );
    expect(placed.get("/cd/DICOM/P1/S1/IM1")).toBe("P1/S1");
    expect(placed.get("/cd/DICOM/P1/S1/IM2")).toBe("P1/S1");
    expect(placed.get("/cd/DICOM/P1/S2/IM2")).toBe("P1/S2");
    expect(placed.get("/cd/DICOM/P2/S1/IM1")).toBe("P2/S1");
  });

  it("keeps a shared name at the top of the shared folder directly in the destination", () => {
    const placed = subfoldersFor(files("/media/usb/SUB/IM1", "/media/usb/IM1"));
    expect(placed.get("/media/usb/IM1")).toBe("");
    expect(placed.get("/media/usb/SUB/IM1")).toBe("SUB");
  });

  it("places nothing when there is nothing to import", () => {
    expect(subfoldersFor([]).size).toBe(0);
  });

  it("names the subfolder below the destination with one separator", () => {
    expect(folderBelow("/data/dl", "")).toBe("/data/dl");
    expect(folderBelow("/data/dl/", "S1/A")).toBe("/data/dl/S1/A");
    expect(folderBelow("/", "S1")).toBe("/S1");
  });
});
