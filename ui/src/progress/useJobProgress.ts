// The progress of the native call in flight, as the progress card shows it.
import { useEffect, useRef, useState } from "preact/hooks";
import { onProgress, type ProgressReport } from "../bridge";
import { addSample, barOf, downloadLine, extractLine, rateOf, scanLine, sendLine, type Sample } from "./progressText";

export interface ShownProgress {
  bar: { value: number; max: number } | null;
  line: string;
}

export function describe(report: ProgressReport, samples: readonly Sample[]): ShownProgress {
  switch (report.phase) {
    case "download":
      return { bar: barOf(report.done, report.total), line: downloadLine(report.done, report.total, rateOf(samples)) };
    case "extract":
      return { bar: barOf(report.done, report.total), line: extractLine(report.done, report.total) };
    case "send":
      return { bar: barOf(report.done, report.total), line: sendLine(report.done, report.total) };
    case "scan":
      return { bar: null, line: scanLine(report.done) };
  }
}

// Follows the reports of the jobs `owns` accepts; null until the first arrives and
// after `reset` changes.
export function useJobProgress(owns: (jobId: string) => boolean, reset: unknown): ShownProgress | null {
  const [shown, setShown] = useState<ShownProgress | null>(null);
  const samples = useRef<Sample[]>([]);
  const lastJob = useRef("");
  const ownsRef = useRef(owns);
  ownsRef.current = owns;

  useEffect(() => {
    setShown(null);
    samples.current = [];
    lastJob.current = "";
  }, [reset]);

  useEffect(
    () =>
      onProgress((report) => {
        if (!ownsRef.current(report.jobId)) return;
        if (report.jobId !== lastJob.current) {
          lastJob.current = report.jobId;
          samples.current = [];
        }
        samples.current = addSample(samples.current, { at: Date.now(), done: report.done });
        setShown(describe(report, samples.current));
      }),
    [],
  );
  return shown;
}
