export { Spinner } from "./Spinner";
export { Alert, type AlertKind } from "./Alert";
export { Field } from "./Field";
export { LiveRegion, useAnnounce } from "./LiveRegion";
export { TabPanel, Tabs, type TabItem } from "./Tabs";
export { WorkButton } from "./WorkButton";
export { formatSize } from "../format";
export { WindowedList } from "./WindowedList";
