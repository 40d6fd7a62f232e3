#pragma once

// How long one C-FIND may take in all, from its request to its last answer: each
// read has its own time-out, but a node that answers a little at a time, or pending
// without end, would hold a search for as long as it liked.

#include <chrono>
#include <string>
#include <string_view>

namespace dederu::dicom {

inline constexpr std::chrono::seconds default_find_deadline{120};

// The default, or the seconds DEDERU_FIND_DEADLINE_SECONDS sets (tests that must not
// wait two minutes for a node that never ends).
std::chrono::seconds find_deadline();

// What a query fails with when its time is up.
std::string find_deadline_text(std::string_view node, std::chrono::seconds deadline);

}  // namespace dederu::dicom
