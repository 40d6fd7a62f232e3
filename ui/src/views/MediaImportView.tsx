import type { ImportViewProps } from "../types";

export function MediaImportView(_props: ImportViewProps) {
  return (
    <div class="card">
      <h2>CD / USB</h2>
    </div>
  );
}
