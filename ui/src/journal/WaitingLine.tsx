import { useAnnounce } from "../components/LiveRegion";
import { waitingLine, type NodeWait } from "./nodeWait";

// The line under a running import while the node cannot be reached.
export function WaitingLine({ wait }: { wait: NodeWait }) {
  const line = waitingLine(wait.nextTry, wait.reason);
  useAnnounce(line, "wait");
  return (
    <p class="muted" style={{ marginTop: "8px" }} data-node-wait>
      {line}
    </p>
  );
}
