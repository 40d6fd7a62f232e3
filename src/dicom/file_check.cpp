/*
 * Checks a Part 10 file before DCMTK parses it. It reads the meta information, looks up the
 * transfer syntax, and walks the whole data set through a source that reads the file directly or
 * inflates it. open_checked_part10 opens by path and keeps the descriptor in its result, while
 * check_part10_file checks an already open descriptor; both run check_open_file. walk_syntax,
 * data_set_source and walk_failure_text are shared with the header description code, so both walk
 * data sets alike.
 */
#include "dicom/file_check.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <utility>

#include "common/file_reader.hpp"
#include "common/system_error.hpp"
#include "dicom/file_window_source.hpp"
#include "dicom/inflating_source.hpp"

namespace dederu::dicom {

namespace {

// Checks the file open as `fd`, of `size` bytes; fills all but the descriptor.
Result<CheckedFile> check_open_file(int fd, std::uint64_t size) {
  CheckedFile file;
  file.size = size;
  FileWindowSource meta(fd, size);
  auto header = read_part10_header(meta);
  if (!header) return fail(header.error());
  file.header = std::move(*header);
  const auto syntax = find_transfer_syntax(file.header.transfer_syntax_uid);
  if (!syntax) {
    return fail(fmt::format("Unrecognized transfer syntax `{}`", file.header.transfer_syntax_uid));
  }
  file.syntax = *syntax;
  auto source = data_set_source(fd, size, file.header, file.syntax);
  // With no tags asked for, the walk reads to the data set's end. Its error goes through
  // walk_failure_text, so a stop at the inflation limit gets its own text.
  if (auto walked = walk_data_set(*source, walk_syntax(file.syntax)); !walked) {
    return fail(walk_failure_text(*source, walked.error()));
  }
  // Only after the full walk does the inflater's position give the inflated size. Otherwise the
  // data set is everything after the meta information; for example, a 1000-byte file with offset
  // 300 gives 700.
  if (const auto* inflating = dynamic_cast<const InflatingSource*>(source.get())) {
    file.data_set_size = inflating->position();
  } else {
    file.data_set_size = size - file.header.data_set_offset;
  }
  return file;
}

}  // namespace

WalkSyntax walk_syntax(const TransferSyntax& syntax) {
  // A deflated data set is Explicit VR Little Endian once inflated.
  if (syntax.deflated) return WalkSyntax{true, false};
  return WalkSyntax{syntax.explicit_vr, syntax.big_endian};
}

std::unique_ptr<ByteSource> data_set_source(int fd, std::uint64_t size, const Part10Header& header,
                                            const TransferSyntax& syntax) {
  // The inflater starts at data_set_offset itself, while the plain source skips the meta bytes.
  if (syntax.deflated) return std::make_unique<InflatingSource>(fd, header.data_set_offset);
  auto source = std::make_unique<FileWindowSource>(fd, size);
  source->skip(header.data_set_offset);
  return source;
}

std::string walk_failure_text(const ByteSource& source, const std::string& error) {
  const auto* inflating = dynamic_cast<const InflatingSource*>(&source);
  if (inflating != nullptr && inflating->over_limit()) return inflated_too_large_text();
  return error;
}

Result<CheckedFile> open_checked_part10(const std::string& path) {
  auto opened = open_regular_file(path);
  if (!opened) return fail(fmt::format("Could not open file '{}'", path));
  auto checked =
      check_open_file(opened->fd.get(), static_cast<std::uint64_t>(opened->info.st_size));
  if (!checked) return fail(checked.error());
  // The descriptor moves into the result only after a passed check; on failure it stays with
  // opened.
  checked->fd = std::move(opened->fd);
  return checked;
}

Status check_part10_file(int fd) {
  struct stat info {};
  // The size is taken from the open descriptor, not from a path, so it belongs to the very file
  // being checked.
  if (::fstat(fd, &info) != 0) return fail(last_system_error_text());
  if (auto checked = check_open_file(fd, static_cast<std::uint64_t>(info.st_size)); !checked) {
    return fail(checked.error());
  }
  return {};
}

}  // namespace dederu::dicom
