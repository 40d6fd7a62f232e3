// An address with one trailing "/" taken off, as the portal and DLX addresses are used.
export function withoutOneTrailingSlash(value: string): string {
  return value.endsWith("/") ? value.slice(0, -1) : value;
}
