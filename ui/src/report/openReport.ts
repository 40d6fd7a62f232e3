// Opening a run's report from anywhere in the page (the send log, an import's summary):
// the page's root listens and shows it above the tabs, which keep their state.
const OPEN_REPORT = "dederu-open-report";

export function openReport(runId: number): void {
  window.dispatchEvent(new CustomEvent<number>(OPEN_REPORT, { detail: runId }));
}

export function onOpenReport(listener: (runId: number) => void): () => void {
  const handler = (event: Event) => listener((event as CustomEvent<number>).detail);
  window.addEventListener(OPEN_REPORT, handler);
  return () => window.removeEventListener(OPEN_REPORT, handler);
}
