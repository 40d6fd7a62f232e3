import type { SettingsViewProps } from "../types";

export function SettingsView(_props: SettingsViewProps) {
  return (
    <div class="card">
      <h2>Einstellungen</h2>
    </div>
  );
}
