#pragma once

#include <cstdint>

#include "common/job.hpp"
#include "common/result.hpp"

namespace dederu::sources {

// A DICOMDIR comes from a container or a medium: its size is the sender's to choose.
// The toolkit builds every record and element it reads, at about ten microseconds
// and two hundred bytes each, so a few kilobytes of container can hold a DICOMDIR
// whose reading takes minutes and gigabytes. These bounds leave room for the
// largest honest media (a record per image, a dozen elements per record).
inline constexpr std::uint64_t max_dicomdir_records = 100'000;
inline constexpr std::uint64_t max_dicomdir_elements = 2'000'000;

// Walks the structure of the DICOMDIR open as `fd` without building it, counting its
// directory records and its elements, before the toolkit is given it. Fails with
// "DICOMDIR lesen fehlgeschlagen: mehr als 100.000 Verzeichniseinträge" (or
// "… 2.000.000 Datenelemente") past a bound, with a text naming the fault when the
// structure cannot be walked, and with "Abgebrochen" once the job is cancelled.
Status check_dicomdir_size(int fd, Job* job);

}  // namespace dederu::sources
