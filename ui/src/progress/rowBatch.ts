// The rows of an import's files as they come, shown in batches: a send of thousands of
// files answers file by file, and drawing the card anew for each answer would cost a
// drawing per file. Rows are gathered and the card is told at most once per interval.

// A file's row by its path, in the order the files first came; a later row of the same
// file (its final row after the row of its answer) takes its place.
export class RowBook<R extends { path: string }> {
  private readonly rows = new Map<string, R>();

  put(row: R) {
    this.rows.set(row.path, row);
  }

  clear() {
    this.rows.clear();
  }

  get size(): number {
    return this.rows.size;
  }

  list(): R[] {
    return [...this.rows.values()];
  }
}

export interface Batcher {
  // Asks for a flush; the asks before it comes are answered by one.
  poke: () => void;
  // Flushes now what is waiting, if anything.
  flush: () => void;
  // Drops a flush on its way, for a card that is gone.
  cancel: () => void;
}

// Calls `flush` once for all pokes within `wait` of the first one.
export function batcher(
  flush: () => void,
  wait = 100,
  later: (run: () => void, ms: number) => unknown = setTimeout,
  drop: (handle: unknown) => void = (handle) => clearTimeout(handle as ReturnType<typeof setTimeout>),
): Batcher {
  let handle: unknown = null;
  const run = () => {
    handle = null;
    flush();
  };
  return {
    poke: () => {
      if (handle === null) handle = later(run, wait);
    },
    flush: () => {
      if (handle === null) return;
      drop(handle);
      run();
    },
    cancel: () => {
      if (handle !== null) drop(handle);
      handle = null;
    },
  };
}
