import { outcomesOf, pathsWith, sendAll, type SendAnswer } from "./tracker";

describe("each file's outcome of a send", () => {
  const files = ["/x/1", "/x/2", "/x/3"];
  it.each<[string, SendAnswer, string[]]>([
    [
      "as the program lists them",
      { sent: 1, failed: 0, errors: [], outcomes: ["sent", "unsent", "unsent"] },
      ["sent", "unsent", "unsent"],
    ],
    ["all stored", { sent: 3, failed: 0, errors: [] }, ["sent", "sent", "sent"]],
    [
      "one refused, named by its error line",
      { sent: 2, failed: 1, errors: ["/x/2: C-STORE fehlgeschlagen (Status A700H)"] },
      ["sent", "failed", "sent"],
    ],
    ["stopped after the first", { sent: 1, failed: 0, errors: [] }, ["sent", "unsent", "unsent"]],
    [
      "an unreadable file first, then stopped",
      { sent: 1, failed: 1, errors: ["/x/3: nicht lesbar"] },
      ["sent", "unsent", "failed"],
    ],
  ])("%s", (_, answer, expected) => {
    expect(outcomesOf(files, answer)).toEqual(expected);
  });

  it("adds up the tries and sends again only what no try stored or saw refused", async () => {
    const sent: string[][] = [];
    const answers: SendAnswer[] = [
      { sent: 1, failed: 1, errors: ["/x/2: refused"], outcomes: ["sent", "failed", "unsent"], nodeDown: "weg" },
      { sent: 1, failed: 0, errors: [], outcomes: ["sent"] },
    ];
    const total = await sendAll(
      files,
      async (remaining) => {
        sent.push(remaining);
        return answers.shift()!;
      },
      { stopped: () => false, onWait: () => {}, sleep: async () => {} },
    );
    expect(sent).toEqual([files, ["/x/3"]]);
    expect(total && [total.sent, total.failed, total.errors]).toEqual([2, 1, ["/x/2: refused"]]);
    expect(total && pathsWith(total, "sent")).toEqual(["/x/1", "/x/3"]);
  });
});
