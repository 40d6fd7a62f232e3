#pragma once

// Knowing a listed file again: what a run records of each file it lists, and the
// comparison every step that acts on the file later makes first. A medium is known by
// its path alone nowhere else; another disc mounted at the same place names its
// images alike, and only their headers tell them apart.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "journal/records.hpp"

namespace dederu::journal {

// What the file at `path` is now: its header's instance and patient, and its status.
// Fails with the reader's text when it is no readable DICOM file.
Result<FileMark> take_mark(const std::filesystem::path& path);

// The mark of each of `paths`, in their order, read on several threads; none for a file
// that is no readable DICOM file.
std::vector<std::optional<FileMark>> take_marks(const std::vector<std::string>& paths);

enum class Verdict {
  same,        // the recorded image of the recorded patient
  differs,     // another image or another patient: not to be sent, moved or counted
  missing,     // not there or not readable as DICOM
  unrecorded,  // listed without a mark: what it is now cannot be compared
};

std::string_view verdict_name(Verdict verdict);

struct Comparison {
  Verdict verdict = Verdict::missing;
  // What the file's header says now; none when it was not read (unchanged since it was
  // recorded, or missing).
  std::optional<InstanceMark> found;
  // Why it counts as missing.
  std::optional<std::string> error;
};

// Compares the file at `path` with what was recorded of it. While its status is
// unchanged it is the file that was read; else its header is read again and decides.
Comparison compare_with(const std::filesystem::path& path, const std::optional<FileMark>& recorded);

}  // namespace dederu::journal
