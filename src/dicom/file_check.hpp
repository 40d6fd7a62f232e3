#pragma once

// The gate in front of the toolkit for a Part 10 file: its meta information is read
// and its data set walked (inflated first when deflated) before any parser of the
// toolkit sees a byte of it, so that nesting and lengths that would take the program
// down are refused with a text instead.

#include <cstdint>
#include <memory>
#include <string>

#include "common/file_writer.hpp"
#include "common/result.hpp"
#include "dicom/data_walk.hpp"
#include "dicom/part10_header.hpp"
#include "dicom/transfer_syntax.hpp"

namespace dederu::dicom {

struct CheckedFile {
  UniqueFd fd;
  std::uint64_t size = 0;
  Part10Header header;
  TransferSyntax syntax;
  // The data set's bytes in its own syntax; inflated for a deflated one.
  std::uint64_t data_set_size = 0;
};

// Opens a path that a scan or a list named earlier as open_regular_file does (no
// link in its last component, no blocking, a regular file only) and checks it. A
// file that cannot be opened fails with "Could not open file '<path>'"; every other
// error is the description alone, without the path.
Result<CheckedFile> open_checked_part10(const std::string& path);

// The same check for a Part 10 file open as `fd` that the toolkit is about to load
// (a DICOMDIR, through its descriptor); the error is the description alone.
Status check_part10_file(int fd);

// How the walk reads a data set of the syntax: a deflated one once inflated.
WalkSyntax walk_syntax(const TransferSyntax& syntax);

// The data set of a file open as `fd`, read as the walk reads it: straight from the
// file, or inflated.
std::unique_ptr<ByteSource> data_set_source(int fd, std::uint64_t size, const Part10Header& header,
                                            const TransferSyntax& syntax);

// The text for a walk over `source` that failed with `error`: the inflated size's
// limit where that stopped it.
std::string walk_failure_text(const ByteSource& source, const std::string& error);

}  // namespace dederu::dicom
