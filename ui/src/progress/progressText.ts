// The texts of the progress cards: what a long job is doing, how far it is, how fast
// it goes and how long it will still take.
import { formatSize } from "../format";

// One reading of a counter (bytes or files) at a time in milliseconds.
export interface Sample {
  at: number;
  done: number;
}

// The rate is taken over the last few seconds, so it follows a transfer that speeds
// up or stalls without jumping with every report.
export const RATE_WINDOW_MS = 5000;

// Keeps the samples a rate needs: the newest, and those within the window before it.
export function addSample(samples: readonly Sample[], sample: Sample): Sample[] {
  const kept = samples.filter((s) => s.at >= sample.at - RATE_WINDOW_MS && s.at <= sample.at && s.done <= sample.done);
  return [...kept, sample];
}

// Units per second over the samples, or null while there is too little to tell.
export function rateOf(samples: readonly Sample[]): number | null {
  if (samples.length < 2) return null;
  const first = samples[0];
  const last = samples[samples.length - 1];
  const seconds = (last.at - first.at) / 1000;
  if (seconds < 0.2) return null;
  return (last.done - first.done) / seconds;
}

// Whole seconds until `total` is reached at `rate`, or null when that cannot be told.
export function secondsLeft(done: number, total: number | null, rate: number | null): number | null {
  if (total === null || rate === null || rate <= 0 || done > total) return null;
  return Math.ceil((total - done) / rate);
}

// "10 s", "3 min 5 s", "1 h 2 min".
export function formatDuration(seconds: number): string {
  const s = Math.max(0, Math.ceil(seconds));
  if (s < 60) return `${s} s`;
  if (s < 3600) {
    const rest = s % 60;
    return rest === 0 ? `${Math.floor(s / 60)} min` : `${Math.floor(s / 60)} min ${rest} s`;
  }
  const minutes = Math.floor((s % 3600) / 60);
  return minutes === 0 ? `${Math.floor(s / 3600)} h` : `${Math.floor(s / 3600)} h ${minutes} min`;
}

// "Herunterladen: 312.0 MB von 1228.8 MB · 85.0 MB/s · noch 10 s"; without the size
// and the time left while the size is unknown, without the rate until one is known.
export function downloadLine(done: number, total: number | null, rate: number | null): string {
  const parts = [
    total === null
      ? `Herunterladen: ${formatSize(done)}`
      : `Herunterladen: ${formatSize(done)} von ${formatSize(total)}`,
  ];
  if (rate !== null) parts.push(`${formatSize(Math.round(rate))}/s`);
  const left = secondsLeft(done, total, rate);
  if (left !== null) parts.push(`noch ${formatDuration(left)}`);
  return parts.join(" · ");
}

export function extractLine(done: number, total: number | null): string {
  return total === null ? `Entpacken: ${done} Dateien` : `Entpacken: ${done} von ${total} Dateien`;
}

export function sendLine(done: number, total: number | null): string {
  return total === null ? `Senden: ${done} Dateien` : `Senden: ${done} von ${total} Dateien`;
}

// The number of files a scan has looked at so far.
export function scanLine(seen: number): string {
  return `${seen} Dateien durchsucht …`;
}

// "Datei 3 von 10: IM000003 · noch 12 s": the file in hand (counted from 1) and the
// time left, from the average time of the files done so far.
export function mediaFileLine(index: number, count: number, name: string, elapsedMs: number): string {
  const line = `Datei ${index + 1} von ${count}: ${name}`;
  if (index === 0 || elapsedMs <= 0) return line;
  const left = (elapsedMs / 1000 / index) * (count - index);
  return `${line} · noch ${formatDuration(left)}`;
}

// What a progress bar shows: value and maximum, or nothing while the total is unknown
// (an indeterminate bar).
export function barOf(done: number, total: number | null): { value: number; max: number } | null {
  if (total === null || total <= 0) return null;
  return { value: Math.min(done, total), max: total };
}
