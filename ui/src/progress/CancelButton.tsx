// The secondary "Abbrechen" under a running import; disabled once the stop is asked for.
export function CancelButton({ stopping, onCancel }: { stopping: boolean; onCancel: () => void }) {
  return (
    <div style={{ marginTop: "12px" }}>
      <button type="button" class="btn btn-secondary" disabled={stopping} onClick={onCancel}>
        Abbrechen
      </button>
    </div>
  );
}
