import type { DescribedFile } from "./studies";

const asked: string[][] = [];
const invoke = vi.fn(async (_command: string, args: { paths: string[] }) => {
  asked.push(args.paths);
  return args.paths.map((path) => ({ path, error: "nicht lesbar" }) as DescribedFile);
});
vi.mock("../../bridge", () => ({ invoke: (command: string, args: never) => invoke(command, args) }));
const { readHeadersEarly, describeFiles } = await import("./earlyHeaders");
const { describeInBatches } = await import("./studies");

const paths = (count: number, prefix = "/cd/IM") => Array.from({ length: count }, (_, i) => `${prefix}${i}`);

describe("readHeadersEarly", () => {
  beforeEach(() => {
    asked.length = 0;
  });

  it("asks for the first two batches at once, and the card's reading takes them without asking again", async () => {
    const scanned = paths(1200);
    readHeadersEarly(scanned);
    expect(asked.map((batch) => batch.length)).toEqual([500, 500]);
    const got: string[] = [];
    await describeInBatches(scanned, describeFiles, (records) => got.push(...records.map((record) => record.path)));
    // Only the third batch was asked for by the card; every file came, in order.
    expect(asked.map((batch) => [batch[0], batch.length])).toEqual([
      ["/cd/IM0", 500],
      ["/cd/IM500", 500],
      ["/cd/IM1000", 200],
    ]);
    expect(got).toEqual(scanned);
  });

  // batch asked for by the card -> whether it is asked for anew
  it.each([
    ["the same batch is taken from the early answer", () => describeFiles(paths(3)), false],
    ["another scan's files are asked for", () => describeFiles(paths(3, "/usb/IM")), true],
    ["an answer is taken once only", () => describeFiles(paths(3)).then(() => describeFiles(paths(3))), true],
    ["a batch cut otherwise is asked for", () => describeFiles(paths(2)), true],
  ])("%s", async (_, take, anew) => {
    readHeadersEarly(paths(3));
    await take();
    expect(asked.length > 1).toBe(anew);
  });

  it("drops an earlier scan's answers once a new scan answers", async () => {
    readHeadersEarly(paths(3));
    readHeadersEarly(paths(3, "/usb/IM"));
    asked.length = 0;
    await describeFiles(paths(3));
    expect(asked).toEqual([paths(3)]);
  });
});
