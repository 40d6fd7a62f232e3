import type { ComponentChildren } from "preact";
import { useId, useLayoutEffect, useRef } from "preact/hooks";

// A label text and then its control. The label names the first control in the
// field, however deep it sits, so a click on the label focuses the control and
// assistive technology reads the label with it.
export function Field({ label, children }: { label: string; children?: ComponentChildren }) {
  const ownId = useId();
  const box = useRef<HTMLDivElement>(null);
  const caption = useRef<HTMLLabelElement>(null);
  useLayoutEffect(() => {
    const control = box.current?.querySelector<HTMLElement>("input, select, textarea");
    if (!control || !caption.current) return;
    if (control.id === "") control.id = ownId;
    caption.current.htmlFor = control.id;
  });
  return (
    <div class="field" ref={box}>
      <label ref={caption}>{label}</label>
      {children}
    </div>
  );
}
