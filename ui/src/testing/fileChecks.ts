// The journal's answer to journal_check_files when every file is still the one its run
// listed: for page tests whose subject lies elsewhere.
export function sameFiles(args: Record<string, unknown>) {
  return (args.fileIds as number[]).map((fileId) => ({
    fileId,
    path: "",
    verdict: "same",
    recorded: null,
    found: null,
    error: null,
  }));
}
