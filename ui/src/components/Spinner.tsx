export function Spinner() {
  return <span class="spinner" />;
}
