const KIB = 1024;
const MIB = 1024 * 1024;

// A byte count for people: bytes below 1 KB, kilobytes below 1 MB, megabytes
// above (there is no larger unit), one decimal place.
export function formatSize(bytes: number): string {
  if (bytes < KIB) return `${bytes} B`;
  if (bytes < MIB) return `${(bytes / KIB).toFixed(1)} KB`;
  return `${(bytes / MIB).toFixed(1)} MB`;
}
