import type { ComponentChildren } from "preact";
import { createContext } from "preact";
import { useContext, useEffect, useMemo, useRef } from "preact/hooks";

// The shortest time between two announcements. A progress line changes many times a
// second; a screen reader that read each change would never finish a sentence.
export const ANNOUNCE_INTERVAL_MS = 2000;

// An empty text withdraws the channel's waiting message.
type Announce = (text: string, channel?: string) => void;

const AnnounceContext = createContext<Announce>(() => {});

interface Queued {
  text: string;
  channel?: string;
}

// Messages waiting for their turn, oldest first; `speak` gets each in turn, and the
// empty text when the region is to be emptied. A message of a channel replaces the
// one of that channel still waiting and goes to the back, so a progress line is read
// as it stands when its turn comes, after what happened before it, and never as a
// backlog of stale counts; a channel that falls silent withdraws its waiting line, so
// that no count is read after its work has ended.
export class AnnounceQueue {
  private waiting: Queued[] = [];
  // The region holds the last message; it is emptied one interval after it, so that
  // reading the page later does not meet a stale count at its end.
  private showing = false;
  private lastAt = Number.NEGATIVE_INFINITY;
  private timer: ReturnType<typeof setTimeout> | undefined;

  constructor(
    private readonly speak: (text: string) => void,
    private readonly interval = ANNOUNCE_INTERVAL_MS,
    private readonly now: () => number = () => Date.now(),
  ) {}

  add(text: string, channel?: string) {
    if (channel !== undefined) this.withdraw(channel);
    this.waiting.push({ text, channel });
    this.schedule();
  }

  withdraw(channel: string) {
    this.waiting = this.waiting.filter((queued) => queued.channel !== channel);
  }

  stop() {
    clearTimeout(this.timer);
    this.timer = undefined;
    this.waiting = [];
    this.showing = false;
  }

  private schedule() {
    if (this.timer !== undefined || (this.waiting.length === 0 && !this.showing)) return;
    const wait = Math.max(0, this.lastAt + this.interval - this.now());
    this.timer = setTimeout(() => {
      this.timer = undefined;
      const next = this.waiting.shift();
      if (next) {
        this.lastAt = this.now();
        this.showing = true;
        this.speak(next.text);
      } else {
        this.showing = false;
        this.speak("");
      }
      this.schedule();
    }, wait);
  }
}

// One polite live region for the whole page, outside the views, so that it is in the
// document before anything is announced (a region inserted with its text is often
// not read) and survives a change of tab.
export function LiveRegion({ children }: { children?: ComponentChildren }) {
  const region = useRef<HTMLDivElement>(null);
  const queue = useMemo(
    () =>
      new AnnounceQueue((text) => {
        const element = region.current;
        if (!element) return;
        if (text === "") {
          element.textContent = "";
          return;
        }
        // The same text twice is a change too: the region is emptied first so that
        // the second "Einstellungen gespeichert" is read as well.
        element.textContent = "";
        requestAnimationFrame(() => {
          element.textContent = text;
        });
      }),
    [],
  );
  useEffect(() => () => queue.stop(), [queue]);
  const announce = useMemo<Announce>(
    () => (text, channel) => {
      if (text !== "") queue.add(text, channel);
      else if (channel !== undefined) queue.withdraw(channel);
    },
    [queue],
  );
  return (
    <AnnounceContext.Provider value={announce}>
      {children}
      <div ref={region} class="visually-hidden" role="status" aria-live="polite" aria-atomic="true" />
    </AnnounceContext.Provider>
  );
}

// Has the page's live region read `text` whenever it changes to a non-empty value.
// Texts of one channel (a progress line, say) replace each other while they wait, and
// one that is no longer shown is not read.
export function useAnnounce(text: string | null | undefined, channel?: string) {
  const announce = useContext(AnnounceContext);
  useEffect(() => {
    if (text) announce(text, channel);
    else if (channel !== undefined) announce("", channel);
  }, [text, channel, announce]);
}
