import type { ComponentChildren } from "preact";

export type AlertKind = "info" | "success" | "error" | "warning";

export function Alert({ kind = "info", children }: { kind?: AlertKind; children?: ComponentChildren }) {
  return <div class={`alert alert-${kind}`}>{children}</div>;
}
