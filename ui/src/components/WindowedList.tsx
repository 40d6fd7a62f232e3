import { Fragment, type ComponentChildren, type JSX } from "preact";
import { useLayoutEffect, useRef, useState } from "preact/hooks";
import { listWindow, sameWindow, type ListWindow } from "./listWindow";

type Props<T> = Omit<JSX.HTMLAttributes<HTMLDivElement>, "ref"> & {
  items: readonly T[];
  keyOf: (item: T, index: number) => string | number;
  row: (item: T, index: number) => ComponentChildren;
  // A row's height until drawn rows can be measured, in pixels.
  rowHeight: number;
};

// The ancestors that scroll or clip an element: what can be seen of it lies within them.
function clipsOf(element: HTMLElement): HTMLElement[] {
  const clips: HTMLElement[] = [];
  for (let at = element.parentElement; at; at = at.parentElement) {
    const { overflowY } = getComputedStyle(at);
    if (overflowY !== "visible" && overflowY !== "") clips.push(at);
  }
  return clips;
}

// The part of the screen that can be seen: the window, narrowed by every clipping ancestor.
function sightWithin(clips: HTMLElement[]): { top: number; bottom: number } {
  let top = 0;
  let bottom = window.innerHeight;
  for (const clip of clips) {
    const box = clip.getBoundingClientRect();
    top = Math.max(top, box.top);
    bottom = Math.min(bottom, box.bottom);
  }
  return { top, bottom };
}

// A list that draws only its rows in sight (and a margin); the rest are empty space of
// the rows' measured height. Rows keep their keys, so a focused box stays focused while
// the list scrolls under it, and moving the focus scrolls the next rows into the drawn part.
export function WindowedList<T>({ items, keyOf, row, rowHeight, ...attributes }: Props<T>) {
  const inner = useRef<HTMLDivElement>(null);
  const height = useRef(rowHeight);
  const [shown, setShown] = useState<ListWindow>(() => listWindow(items.length, rowHeight, 0, 0));
  const current = useRef(shown);
  current.current = shown;
  const count = useRef(items.length);
  count.current = items.length;

  // Found once: a list does not move to another scrolling ancestor.
  const clips = useRef<HTMLElement[] | null>(null);
  const place = useRef(() => {});
  place.current = () => {
    const list = inner.current;
    if (!list) return;
    const drawn = current.current.end - current.current.start;
    const drawnHeight = list.offsetHeight - current.current.before - current.current.after;
    if (drawn > 0 && drawnHeight > 0) height.current = drawnHeight / drawn;
    clips.current ??= clipsOf(list);
    const box = list.getBoundingClientRect();
    const sight = sightWithin(clips.current);
    const next = listWindow(count.current, height.current, sight.top - box.top, sight.bottom - box.top);
    if (!sameWindow(next, current.current)) setShown(next);
  };

  // After a drawing that changed the list's length, and the few that follow it while the
  // rows' height becomes known (rows of uneven height could move the window back and
  // forth; a few steps settle it). A drawing for another reason, a tick, leaves the
  // window as it is and asks nothing of the layout.
  const steps = useRef({ count: -1, taken: 0 });
  useLayoutEffect(() => {
    if (steps.current.count !== items.length) steps.current = { count: items.length, taken: 0 };
    if (steps.current.taken++ < 3) place.current();
  });

  useLayoutEffect(() => {
    let pending = 0;
    const soon = () => {
      if (pending !== 0) return;
      pending = requestAnimationFrame(() => {
        pending = 0;
        steps.current.taken = 0;
        place.current();
      });
    };
    document.addEventListener("scroll", soon, { capture: true, passive: true });
    window.addEventListener("resize", soon);
    return () => {
      document.removeEventListener("scroll", soon, { capture: true });
      window.removeEventListener("resize", soon);
      if (pending !== 0) cancelAnimationFrame(pending);
    };
  }, []);

  const start = Math.min(shown.start, items.length);
  const end = Math.min(shown.end, items.length);
  return (
    <div {...attributes}>
      <div ref={inner} style={{ paddingTop: `${shown.before}px`, paddingBottom: `${shown.after}px` }}>
        {items.slice(start, end).map((item, offset) => (
          <Fragment key={keyOf(item, start + offset)}>{row(item, start + offset)}</Fragment>
        ))}
      </div>
    </div>
  );
}
