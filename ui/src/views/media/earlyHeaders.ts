// The headers of a new scan's first files, asked for as soon as the scan answers: the
// program reads them while the page draws the new file list, and the study card takes
// these answers instead of asking again. Only the latest scan's are kept.
import { invoke } from "../../bridge";
import { DESCRIBE_BATCH, DESCRIBES_IN_FLIGHT, type DescribedFile } from "./studies";

let early = new Map<string, Promise<DescribedFile[]>>();

const keyOf = (batch: string[]) => batch.join("\0");

function describe(batch: string[]): Promise<DescribedFile[]> {
  return invoke<DescribedFile[]>("describe_dicom_files", { paths: batch });
}

// Asks for the headers of the first batches of `paths`, in the batches the study card
// reads them in; those of an earlier scan not taken by then are dropped.
export function readHeadersEarly(paths: string[]) {
  early = new Map();
  // The study card asks for this many at once: the first of them are the ones it waits for.
  for (let index = 0; index < DESCRIBES_IN_FLIGHT; index++) {
    const batch = paths.slice(index * DESCRIBE_BATCH, (index + 1) * DESCRIBE_BATCH);
    if (batch.length === 0) break;
    const answer = describe(batch);
    // Its failure is the taker's to report; one never taken must not be reported either.
    answer.catch(() => undefined);
    early.set(keyOf(batch), answer);
  }
}

// The headers of `batch`: the answer asked for early when it is this very batch, each
// taken once; else asked for now.
export function describeFiles(batch: string[]): Promise<DescribedFile[]> {
  const key = keyOf(batch);
  const asked = early.get(key);
  if (!asked) return describe(batch);
  early.delete(key);
  return asked;
}
