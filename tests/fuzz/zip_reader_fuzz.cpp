// Feeds arbitrary bytes to the archive reader: open the central directory, then
// open and read every entry to the end. Any crash, leak, overflow or hang is a bug;
// error results are the expected outcome for most inputs.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "sources/zip/zip_archive.hpp"

namespace zip = dederu::sources::zip;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto archive = zip::Archive::open(zip::memory_source({data, size}));
  if (!archive) return 0;
  std::vector<std::uint8_t> buffer(64 * 1024);
  // Entries may claim huge sizes; a budget keeps each run short without hiding bugs
  // in the first megabytes of any entry.
  std::size_t budget = 32 * 1024 * 1024;
  const std::size_t count = std::min<std::size_t>(archive->entries().size(), 256);
  for (std::size_t i = 0; i < count; ++i) {
    const auto& entry = archive->entries()[i];
    (void)entry.is_folder();
    auto reader = archive->open_entry(i);
    if (!reader) continue;
    for (;;) {
      auto n = reader->read(buffer);
      if (!n || *n == 0) break;
      if (*n > budget) return 0;
      budget -= *n;
    }
  }
  return 0;
}
