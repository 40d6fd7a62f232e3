import { useAnnounce } from "../components/LiveRegion";
import type { ShownProgress } from "./useJobProgress";

// A progress bar with the line under it. Without a known total the bar runs
// without a value (indeterminate), which assistive technology reads as busy.
export function ProgressBar({ progress, label }: { progress: ShownProgress; label: string }) {
  useAnnounce(progress.line, "progress");
  return (
    <div style={{ marginTop: "12px" }}>
      {progress.bar ? (
        <progress aria-label={label} value={progress.bar.value} max={progress.bar.max} style={{ width: "100%" }} />
      ) : (
        <progress aria-label={label} style={{ width: "100%" }} />
      )}
      <div class="muted" data-progress-line>
        {progress.line}
      </div>
    </div>
  );
}
