import { invoke, openLink, pickFolder, readFileBytes, setImportRunning } from "./bridge";

type Post = (message: string) => Promise<unknown>;

function installHandler(post: Post) {
  const postMessage = vi.fn(post);
  (window as Window).webkit = { messageHandlers: { dederu: { postMessage } } };
  return postMessage;
}

afterEach(() => {
  delete (window as Window).webkit;
  vi.unstubAllGlobals();
});

describe("bridge in the program's window", () => {
  it("sends the call as JSON text and resolves with the parsed result", async () => {
    const post = installHandler(async () => JSON.stringify({ backendUrl: "https://p", n: [1, 2] }));
    await expect(invoke("get_config")).resolves.toEqual({ backendUrl: "https://p", n: [1, 2] });
    expect(JSON.parse(post.mock.calls[0][0])).toEqual({ kind: "invoke", command: "get_config", args: {} });
  });

  it("rejects with the bare error text, not an Error", async () => {
    installHandler(async () => {
      throw new Error("command nope not found");
    });
    await expect(invoke("nope")).rejects.toBe("command nope not found");
  });

  it.each([
    [{ f: () => 1 }, "args.f is a function, which has no JSON form"],
    [{ list: [1, Symbol("s")] }, "args.list[1] is a symbol, which has no JSON form"],
    [{ big: BigInt(1) }, "args.big is a bigint, which has no JSON form"],
    [{ n: Number.NaN }, "args.n is not a finite number"],
    [{ files: [{ log: { n: 1 } }, { log: { n: Infinity } }] }, "args.files[1].log.n is not a finite number"],
    [{ a: [[1], [2, [3, () => 4]]] }, "args.a[1][1][1] is a function, which has no JSON form"],
  ])("refuses arguments without a JSON form before they reach the host: %s", async (args, problem) => {
    const post = installHandler(async () => "null");
    await expect(invoke("save_config", args as Record<string, unknown>)).rejects.toBe(
      `invalid args for command \`save_config\`: ${problem}`,
    );
    expect(post).not.toHaveBeenCalled();
  });

  it("refuses an argument that refers to itself", async () => {
    installHandler(async () => "null");
    const looped: Record<string, unknown> = {};
    looped.self = looped;
    await expect(invoke("x", { config: looped })).rejects.toBe(
      "invalid args for command `x`: args.config.self refers to itself",
    );
  });

  it("takes an object given twice side by side, which is no loop", async () => {
    const post = installHandler(async () => "null");
    const shared = { path: "/cd/1.dcm" };
    await invoke("x", { files: [shared, shared], again: { shared } });
    expect(JSON.parse(post.mock.calls[0][0]).args.files).toEqual([shared, shared]);
  });

  it("resolves the folder chooser with the path or null", async () => {
    installHandler(async (message) => (JSON.parse(message).title === "A" ? '"/data/cd"' : "null"));
    await expect(pickFolder("A")).resolves.toBe("/data/cd");
    await expect(pickFolder("B")).resolves.toBeNull();
  });

  it("reads file bytes from the address the host hands out", async () => {
    installHandler(async () => JSON.stringify({ url: "app://localhost/_file/abc" }));
    const fetchMock = vi.fn(async () => new Response(new Uint8Array([1, 2, 3])));
    vi.stubGlobal("fetch", fetchMock);
    const bytes = await readFileBytes("/tmp/x.dcm");
    expect([...bytes]).toEqual([1, 2, 3]);
    expect(fetchMock).toHaveBeenCalledWith("app://localhost/_file/abc");
  });

  it("refuses links outside mail, phone and web before asking the host", async () => {
    const post = installHandler(async () => "null");
    await expect(openLink("file:///etc/passwd")).rejects.toBe("Link not allowed: file:///etc/passwd");
    expect(post).not.toHaveBeenCalled();
    await expect(openLink("https://example.org")).resolves.toBeUndefined();
  });

  it("tells the program of overlapping imports' first start and last end only", async () => {
    const post = installHandler(async () => "null");
    await setImportRunning(true); // a DLX import starts
    await setImportRunning(true); // a media import starts beside it
    await setImportRunning(false); // the DLX import ends: the media import still runs
    await setImportRunning(false);
    expect(post.mock.calls.map(([message]) => JSON.parse(message))).toEqual([
      { kind: "importState", running: true },
      { kind: "importState", running: false },
    ]);
  });
});

describe("bridge under the page-test harness", () => {
  it("posts to the harness and unwraps its answers", async () => {
    const fetchMock = vi.fn(async (_url: string, init?: RequestInit) => {
      const request = JSON.parse(String(init?.body));
      const answer =
        request.command === "get_config" ? { ok: true, value: { backendUrl: null } } : { ok: false, error: "kaputt" };
      return new Response(JSON.stringify(answer));
    });
    vi.stubGlobal("fetch", fetchMock);
    await expect(invoke("get_config")).resolves.toEqual({ backendUrl: null });
    await expect(invoke("other")).rejects.toBe("kaputt");
    expect(fetchMock.mock.calls[0][0]).toBe("/__bridge");
  });
});
