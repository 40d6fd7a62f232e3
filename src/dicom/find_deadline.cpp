/*
 * Reads how long one C-FIND may take from the environment, falling back to the default, and words
 * the German error a query fails with once that time is up.
 */
#include "dicom/find_deadline.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cstdlib>

namespace dederu::dicom {

std::chrono::seconds find_deadline() {
  constexpr long longest = 24L * 60 * 60;
  const char* set = std::getenv("DEDERU_FIND_DEADLINE_SECONDS");
  if (set == nullptr) return default_find_deadline;
  long seconds = 0;
  const std::string_view text(set);
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  // Text such as "90s", a sign, 0, a value over a day, or a number too large for a long all fall
  // back to the default rather than failing.
  if (error != std::errc{} || end != text.data() + text.size() || seconds < 1 ||
      seconds > longest) {
    return default_find_deadline;
  }
  return std::chrono::seconds(seconds);
}

std::string find_deadline_text(std::string_view node, std::chrono::seconds deadline) {
  return fmt::format("C-FIND bei {} dauerte länger als {} s und wurde abgebrochen", node,
                     deadline.count());
}

}  // namespace dederu::dicom
