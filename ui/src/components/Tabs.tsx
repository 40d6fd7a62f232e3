import type { ComponentChildren } from "preact";
import { useRef, useState } from "preact/hooks";

export interface TabItem<T extends string> {
  id: T;
  label: string;
}

interface TabsProps<T extends string> {
  items: readonly TabItem<T>[];
  selected: T;
  onSelect: (id: T) => void;
  // Prefix of the ids that tie each tab to its panel; unique on the page.
  idPrefix: string;
  // The style classes of the row and of one tab (the selected one adds "active").
  listClass: string;
  tabClass: string;
  // The data attribute each tab carries its id in, for the page's tests and scripts.
  dataName: string;
  // What the row chooses between, for assistive technology.
  label: string;
}

export const tabId = (prefix: string, id: string) => `${prefix}-tab-${id}`;
export const panelId = (prefix: string, id: string) => `${prefix}-panel-${id}`;

// A row of tabs that the keyboard can use: Tab reaches one tab only (the selected
// one, or the one the arrows moved to), the arrows, Home and End move between
// them, and Enter or Space opens the focused one. Opening is left to a key press
// because opening a tab rebuilds its view, which an arrow passing over it must not.
export function Tabs<T extends string>(props: TabsProps<T>) {
  const { items, selected, onSelect, idPrefix, listClass, tabClass, dataName, label } = props;
  const [focused, setFocused] = useState<T | null>(null);
  const refs = useRef(new Map<T, HTMLDivElement>());
  const reachable = focused ?? selected;

  const moveTo = (index: number) => {
    const item = items[(index + items.length) % items.length];
    setFocused(item.id);
    refs.current.get(item.id)?.focus();
  };

  const onKeyDown = (event: KeyboardEvent, index: number, id: T) => {
    switch (event.key) {
      case "ArrowRight":
      case "ArrowDown":
        moveTo(index + 1);
        break;
      case "ArrowLeft":
      case "ArrowUp":
        moveTo(index - 1);
        break;
      case "Home":
        moveTo(0);
        break;
      case "End":
        moveTo(items.length - 1);
        break;
      case "Enter":
      case " ":
        onSelect(id);
        break;
      default:
        return;
    }
    event.preventDefault();
  };

  // Leaving the row makes the selected tab the one that Tab reaches again.
  const onFocusOut = (event: FocusEvent) => {
    const list = event.currentTarget as HTMLElement;
    if (!list.contains(event.relatedTarget as Node | null)) setFocused(null);
  };

  return (
    <div class={listClass} role="tablist" aria-label={label} onFocusOut={onFocusOut}>
      {items.map((item, index) => (
        <div
          key={item.id}
          ref={(element) => {
            if (element) refs.current.set(item.id, element);
            else refs.current.delete(item.id);
          }}
          role="tab"
          id={tabId(idPrefix, item.id)}
          aria-selected={item.id === selected}
          aria-controls={panelId(idPrefix, item.id)}
          tabIndex={item.id === reachable ? 0 : -1}
          {...{ [`data-${dataName}`]: item.id }}
          class={item.id === selected ? `${tabClass} active` : tabClass}
          onClick={() => {
            setFocused(item.id);
            onSelect(item.id);
          }}
          onKeyDown={(event) => onKeyDown(event, index, item.id)}
        >
          {item.label}
        </div>
      ))}
    </div>
  );
}

// The panel of one tab, named by it. Every tab has its panel in the document so that
// each tab's aria-controls names an element; only the selected one holds content.
export function TabPanel({
  idPrefix,
  id,
  selected,
  children,
}: {
  idPrefix: string;
  id: string;
  selected: boolean;
  children?: ComponentChildren;
}) {
  return (
    <div
      role="tabpanel"
      id={panelId(idPrefix, id)}
      aria-labelledby={tabId(idPrefix, id)}
      hidden={!selected}
      tabIndex={selected ? 0 : -1}
    >
      {selected && children}
    </div>
  );
}
