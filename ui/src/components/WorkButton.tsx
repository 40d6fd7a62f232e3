import type { ComponentChildren } from "preact";
import { Spinner } from "./Spinner";

interface WorkButtonProps {
  // The work this button started runs: the spinner stands in for the icon.
  working: boolean;
  // The button cannot start anything now (nothing to work on).
  disabled?: boolean;
  icon: ComponentChildren;
  label: string;
  kind?: "primary" | "secondary";
  type?: "button" | "submit";
  onClick?: () => void;
}

// A button that starts work and keeps the keyboard focus while it runs: it is marked
// unavailable (aria-disabled) instead of disabled, since a disabled button drops the
// focus to the page. Clicks during the work are ignored here; a submit button's form
// checks the work itself, as Enter in a field submits too.
export function WorkButton({
  working,
  disabled = false,
  icon,
  label,
  kind = "primary",
  type = "button",
  onClick,
}: WorkButtonProps) {
  return (
    <button
      type={type}
      class={`btn btn-${kind}`}
      disabled={disabled && !working}
      aria-disabled={working ? "true" : undefined}
      onClick={(event) => {
        if (working) {
          if (type === "submit") event.preventDefault();
          return;
        }
        onClick?.();
      }}
    >
      {working ? <Spinner /> : icon}
      {label}
    </button>
  );
}
