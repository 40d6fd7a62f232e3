// A rejected call or request as text: native commands reject with their bare text,
// everything else with an Error.
export function failureText(error: unknown): string {
  if (typeof error === "string") return error;
  if (error instanceof Error) return error.message;
  return String(error);
}
