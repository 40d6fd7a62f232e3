const KIB = 1024;
const MIB = 1024 * 1024;

// A byte count for people: bytes below 1 KB, kilobytes below 1 MB, megabytes
// above (there is no larger unit), one decimal place.
export function formatSize(bytes: number): string {
  if (bytes < KIB) return `${bytes} B`;
  if (bytes < MIB) return `${(bytes / KIB).toFixed(1)} KB`;
  return `${(bytes / MIB).toFixed(1)} MB`;
}

// A DICOM date ("20240105") as people in Germany write it ("05.01.2024"); anything else as it is.
export function formatDicomDate(date: string): string {
  const match = /^(\d{4})(\d{2})(\d{2})$/.exec(date);
  return match ? `${match[3]}.${match[2]}.${match[1]}` : date;
}
