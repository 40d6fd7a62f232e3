import type { ComponentChildren } from "preact";
import { useLayoutEffect, useRef, useState } from "preact/hooks";
import { useAnnounce } from "./LiveRegion";

export type AlertKind = "info" | "success" | "error" | "warning";

// An error is an alert, read at once; the other kinds are read by the page's polite
// live region when they appear or change, after what is being read.
export function Alert({
  kind = "info",
  id,
  children,
}: {
  kind?: AlertKind;
  id?: string;
  children?: ComponentChildren;
}) {
  const box = useRef<HTMLDivElement>(null);
  const [text, setText] = useState("");
  useLayoutEffect(() => {
    if (kind !== "error") setText(box.current?.textContent ?? "");
  });
  useAnnounce(text);
  return (
    <div ref={box} id={id} class={`alert alert-${kind}`} role={kind === "error" ? "alert" : undefined}>
      {children}
    </div>
  );
}
