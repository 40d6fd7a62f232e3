import { fireEvent, render, waitFor } from "@testing-library/preact";
import { afterEach, describe, expect, it, vi } from "vitest";
import { WindowedList } from "./WindowedList";

const ROW = 30;
const names = (count: number) => Array.from({ length: count }, (_, i) => `IM${String(i).padStart(6, "0")}`);

function List({ items }: { items: string[] }) {
  return (
    <WindowedList
      class="file-list"
      items={items}
      rowHeight={ROW}
      keyOf={(name) => name}
      row={(name, index) => (
        <div class="file-item" data-index={index}>
          <input type="checkbox" aria-label={name} />
        </div>
      )}
    />
  );
}

const drawn = (container: Element) =>
  [...container.querySelectorAll<HTMLElement>(".file-item")].map((row) => Number(row.dataset.index));
const spacer = (container: Element) => container.querySelector<HTMLElement>(".file-list > div") as HTMLElement;

afterEach(() => vi.restoreAllMocks());

describe("WindowedList", () => {
  it.each([
    ["a short list is drawn whole", 12, 12],
    ["a list of a few hundred files is drawn whole", 250, 250],
    ["a CD of thousands of files draws only its first rows", 5000, 250],
    ["twenty thousand files draw no more", 20000, 250],
  ])("%s", (_, count, rows) => {
    const { container } = render(<List items={names(count)} />);
    expect(drawn(container)).toEqual(Array.from({ length: rows }, (_, i) => i));
    // The rows not drawn are stood in for by space of their height, so the scroll bar tells the length.
    expect(spacer(container).style.paddingBottom).toBe(`${(count - rows) * ROW}px`);
  });

  it("draws the rows a scroll brings into sight and keeps the focused box in place", async () => {
    const items = names(5000);
    const { container } = render(<List items={items} />);
    // The list scrolled 3,000 rows down: its top lies that far above the window's.
    const list = spacer(container);
    const scrollTo = async (row: number) => {
      vi.spyOn(list, "getBoundingClientRect").mockReturnValue({ top: -row * ROW } as DOMRect);
      fireEvent.scroll(document);
      await waitFor(() => expect(drawn(container)[0]).toBe(Math.max(0, row - 40)));
    };
    await scrollTo(3000);
    const shown = drawn(container);
    expect(shown).toContain(3000 + Math.ceil(window.innerHeight / ROW));
    expect(shown.length).toBeLessThanOrEqual(250 + 80 + Math.ceil(window.innerHeight / ROW));
    expect(list.style.paddingTop).toBe(`${shown[0] * ROW}px`);
    expect(list.style.paddingBottom).toBe(`${(5000 - 1 - shown[shown.length - 1]) * ROW}px`);
    // The box in hand stays the same element, focused, while the list moves on under it.
    const box = container.querySelector<HTMLInputElement>(`input[aria-label="${items[3001]}"]`) as HTMLInputElement;
    box.focus();
    await scrollTo(3010);
    expect(document.activeElement).toBe(box);
    expect(box.isConnected).toBe(true);
    await scrollTo(0);
    expect(drawn(container).slice(0, 3)).toEqual([0, 1, 2]);
  });

  it("draws the rows of a list that grows, as an import's rows do", () => {
    const { container, rerender } = render(<List items={names(3)} />);
    expect(drawn(container)).toEqual([0, 1, 2]);
    rerender(<List items={names(7)} />);
    expect(drawn(container)).toEqual([0, 1, 2, 3, 4, 5, 6]);
  });
});
