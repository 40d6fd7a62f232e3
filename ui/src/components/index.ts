export { Spinner } from "./Spinner";
export { Alert, type AlertKind } from "./Alert";
export { Field } from "./Field";
export { formatSize } from "../format";
