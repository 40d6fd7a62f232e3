import { fireEvent, render, screen } from "@testing-library/preact";
import { useState } from "preact/hooks";
import { TabPanel, Tabs } from "./Tabs";

const ITEMS = [
  { id: "a", label: "Erster" },
  { id: "b", label: "Zweiter" },
  { id: "c", label: "Dritter" },
] as const;
type Id = (typeof ITEMS)[number]["id"];

function Row() {
  const [selected, setSelected] = useState<Id>("a");
  return (
    <div>
      <Tabs
        items={ITEMS}
        selected={selected}
        onSelect={setSelected}
        idPrefix="t"
        listClass="tabs"
        tabClass="tab"
        dataName="tab"
        label="Bereiche"
      />
      {ITEMS.map((item) => (
        <TabPanel key={item.id} idPrefix="t" id={item.id} selected={item.id === selected}>
          {`Inhalt ${item.label}`}
        </TabPanel>
      ))}
    </div>
  );
}

const tab = (name: string) => screen.getByRole("tab", { name });
const reachable = () => screen.getAllByRole("tab").filter((element) => element.tabIndex === 0);

describe("tab row", () => {
  it("lets Tab reach only one tab and ties each tab to a named panel", () => {
    render(<Row />);
    expect(reachable()).toEqual([tab("Erster")]);
    for (const item of ITEMS) {
      const element = tab(item.label);
      const panel = document.getElementById(element.getAttribute("aria-controls") ?? "");
      expect(panel?.getAttribute("role")).toBe("tabpanel");
      expect(panel?.getAttribute("aria-labelledby")).toBe(element.id);
    }
    expect(screen.getByRole("tabpanel", { name: "Erster" }).textContent).toBe("Inhalt Erster");
  });

  // Each row: keys pressed on the first tab, the tab that has the focus afterwards, the selected one.
  const cases: [string, string[], string, string][] = [
    ["right arrow moves on", ["ArrowRight"], "Zweiter", "Erster"],
    ["left arrow wraps to the end", ["ArrowLeft"], "Dritter", "Erster"],
    ["right arrow wraps to the start", ["End", "ArrowRight"], "Erster", "Erster"],
    ["End and Home", ["End", "Home"], "Erster", "Erster"],
    ["Enter opens the focused tab", ["ArrowRight", "Enter"], "Zweiter", "Zweiter"],
    ["Space opens the focused tab", ["End", " "], "Dritter", "Dritter"],
    ["other keys do nothing", ["a", "Tab"], "Erster", "Erster"],
  ];
  it.each(cases)("%s", (_name, keys, focused, selected) => {
    render(<Row />);
    tab("Erster").focus();
    for (const key of keys) fireEvent.keyDown(document.activeElement as Element, { key });
    expect(document.activeElement).toBe(tab(focused));
    expect(reachable()).toEqual([tab(focused)]);
    expect(screen.getAllByRole("tab", { selected: true })).toEqual([tab(selected)]);
    expect(screen.getByRole("tabpanel").textContent).toBe(`Inhalt ${selected}`);
  });

  it("makes the selected tab the one Tab reaches after the focus left the row", () => {
    render(
      <div>
        <Row />
        <button type="button">danach</button>
      </div>,
    );
    tab("Erster").focus();
    fireEvent.keyDown(tab("Erster"), { key: "ArrowRight" });
    expect(reachable()).toEqual([tab("Zweiter")]);
    const after = screen.getByRole("button", { name: "danach" });
    fireEvent.focusOut(tab("Zweiter"), { relatedTarget: after });
    expect(reachable()).toEqual([tab("Erster")]);
  });
});
