import type { ComponentChildren } from "preact";

// A label text and then its control.
export function Field({ label, children }: { label: string; children?: ComponentChildren }) {
  return (
    <div class="field">
      <label>{label}</label>
      {children}
    </div>
  );
}
