import { useEffect, useRef, useState } from "preact/hooks";
import { cancelJob, newJobId, onCancelAll, setImportRunning } from "../bridge";
import { ImportRun } from "./importRun";

// One view's import run: the run that "Abbrechen" (or closing the window, also after
// the tab was left) stops, whether it is stopping, and the program told that an
// import runs for as long as it does.
export function useImportRun(jobPrefix: string) {
  const run = useRef<ImportRun | null>(null);
  const [stopping, setStopping] = useState(false);
  const mounted = useRef(true);
  useEffect(
    () => () => {
      mounted.current = false;
    },
    [],
  );

  // Runs `body` as a new run and ends that run when it settles.
  const runImport = async <T>(body: (current: ImportRun) => Promise<T>): Promise<T> => {
    const current = new ImportRun(newJobId(jobPrefix), cancelJob, (runState) => {
      if (mounted.current) setStopping(runState === "cancelling");
    });
    run.current = current;
    current.start();
    const stopListening = onCancelAll(() => void current.cancel());
    void setImportRunning(true).catch(() => {});
    try {
      return await body(current);
    } finally {
      if (run.current === current) run.current = null;
      stopListening();
      void setImportRunning(false).catch(() => {});
    }
  };

  return {
    // Whether a native call's job belongs to the running import and its progress is the
    // one to show (a download ahead yields to the step in hand).
    owns: (jobId: string) => run.current?.shows(jobId) ?? false,
    stopping,
    cancel: () => void run.current?.cancel(),
    runImport,
  };
}
