import { waitingLine, type NodeWait } from "./nodeWait";

// The line under a running import while the node cannot be reached.
export function WaitingLine({ wait }: { wait: NodeWait }) {
  return (
    <p class="muted" style={{ marginTop: "8px" }} data-node-wait>
      {waitingLine(wait.nextTry, wait.reason)}
    </p>
  );
}
