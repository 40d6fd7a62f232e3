import { describe, expect, it } from "vitest";
import { listWindow, sameWindow } from "./listWindow";

describe("listWindow", () => {
  // count, row height, sight from, sight to, margin, least -> start, end, before, after
  it.each([
    ["a short list is drawn whole wherever it lies", 12, 30, -5000, -4000, 40, 250, 0, 12, 0, 0],
    ["a list of exactly the least is drawn whole", 250, 30, 900, 1200, 40, 250, 0, 250, 0, 0],
    ["an empty list draws nothing", 0, 30, 0, 600, 40, 250, 0, 0, 0, 0],
    ["the top of a long list: the sight and the least", 5000, 30, 0, 240, 40, 250, 0, 250, 0, 4750 * 30],
    ["the middle: the sight and the margin on either side", 5000, 10, 30000, 40000, 40, 250, 2960, 4040, 29600, 9600],
    ["the end: the least, counted back from the last row", 5000, 30, 149800, 150100, 40, 250, 4750, 5000, 142500, 0],
    ["a sight below the list holds on to its last rows", 5000, 30, 200000, 200300, 40, 250, 4750, 5000, 142500, 0],
    ["a sight above the list holds on to its first rows", 5000, 30, -900, -600, 40, 250, 0, 250, 0, 142500],
    ["a sight of a few rows, with a small least", 1000, 20, 2000, 2100, 5, 10, 95, 110, 1900, 17800],
    ["a row height not known yet counts as a pixel", 1000, 0, 0, 100, 0, 10, 0, 100, 0, 900],
  ])("%s", (_, count, height, top, bottom, margin, least, start, end, before, after) => {
    expect(listWindow(count, height, top, bottom, margin, least)).toEqual({ start, end, before, after });
  });

  it("draws at most the sight, the margins and the least, however long the list", () => {
    for (const count of [1_000, 20_000, 1_000_000]) {
      const shown = listWindow(count, 30, count * 15, count * 15 + 600);
      expect(shown.end - shown.start).toBeLessThanOrEqual(250 + 20 + 80);
      // The space stood in for and the drawn rows make up the list's whole height.
      expect(shown.before + (shown.end - shown.start) * 30 + shown.after).toBe(count * 30);
    }
  });

  it("tells windows apart by any of their parts", () => {
    const shown = listWindow(5000, 30, 0, 240);
    expect(sameWindow(shown, { ...shown })).toBe(true);
    expect(sameWindow(shown, { ...shown, after: shown.after + 1 })).toBe(false);
    expect(sameWindow(shown, { ...shown, end: shown.end - 1 })).toBe(false);
  });
});
