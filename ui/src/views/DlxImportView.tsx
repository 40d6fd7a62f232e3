import type { ImportViewProps } from "../types";

export function DlxImportView(_props: ImportViewProps) {
  return (
    <div class="card">
      <h2>DLX-Import</h2>
    </div>
  );
}
