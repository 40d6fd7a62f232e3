// Which rows of a long list are drawn: those in sight and a margin on either side,
// the rest stood in for by empty space of their estimated height, so that the page
// holds a few dozen rows however many files a medium has.

export interface ListWindow {
  // The first drawn row and the one after the last.
  start: number;
  end: number;
  // The space that stands in for the rows above and below the drawn ones, in pixels.
  before: number;
  after: number;
}

// At least this many rows are drawn, so that a list of a few hundred files is drawn
// whole wherever it lies, as it always was.
export const LEAST_ROWS = 250;
// Rows drawn beyond each edge of the sight, so that scrolling and moving the focus from
// box to box find the next row already there.
export const MARGIN_ROWS = 40;

// The rows of a list of `count` rows of about `rowHeight` pixels each, of which the span
// from `seenTop` to `seenBottom` (pixels from the list's top; either may lie outside the
// list) is in sight.
export function listWindow(
  count: number,
  rowHeight: number,
  seenTop: number,
  seenBottom: number,
  margin = MARGIN_ROWS,
  least = LEAST_ROWS,
): ListWindow {
  const height = rowHeight > 0 ? rowHeight : 1;
  const clamp = (row: number) => Math.min(count, Math.max(0, row));
  let start = clamp(Math.floor(seenTop / height) - margin);
  let end = clamp(Math.max(start, Math.ceil(seenBottom / height) + margin));
  if (end - start < least) {
    end = clamp(start + least);
    start = clamp(end - least);
  }
  return { start, end, before: Math.round(start * height), after: Math.round((count - end) * height) };
}

export function sameWindow(a: ListWindow, b: ListWindow): boolean {
  return a.start === b.start && a.end === b.end && a.before === b.before && a.after === b.after;
}
