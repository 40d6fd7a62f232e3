#pragma once

// Whether a node that could not be reached is away for now (down, restarting, busy) or
// refuses us: an import waits for the first and tries again later, and counts the
// second as a failure of the study.

#include <string_view>

namespace dederu::dicom {

// For the text an association failed to open with ("Verbindung zu {address}
// fehlgeschlagen: …"): true when no connection came about, the node answered nothing
// before the time-out, closed or aborted the connection instead of answering, or
// rejected the association for a passing reason (congestion, its limit of
// associations). A rejection for good, no accepted context, a TLS or settings problem
// is false.
bool node_unreachable(std::string_view open_failure, std::string_view address);

}  // namespace dederu::dicom
