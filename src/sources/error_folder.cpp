/*
 * Lists what in an error folder can be sent again. First come the DICOM files that the media scan
 * finds. Then a walk over the whole tree adds every file whose first four bytes match a ZIP local
 * header, with DICOM files kept ahead of containers in one list.
 */
#include "sources/error_folder.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string_view>

#include "common/file_writer.hpp"
#include "common/utf8.hpp"
#include "sources/media_scan.hpp"
#include "sources/tree_walk.hpp"

namespace dederu::sources {
namespace {

// The first four bytes a ZIP local file header begins with.
constexpr std::array<char, 4> zip_local_header{'P', 'K', '\x03', '\x04'};

// A path that is not valid UTF-8 is turned into lossy UTF-8 for display.
std::string readable_path(std::string path) {
  return is_valid_utf8(path) ? path : lossy_utf8(path);
}

}  // namespace

Result<std::vector<ResendCandidate>> list_resend_candidates(const std::string& folder) {
  std::vector<ResendCandidate> found;
  auto dicom = visit_media_dicom_files(folder, nullptr, [&found](const FoundDicomFile& file) {
    found.push_back(ResendCandidate{.path = std::string(file.path), .container = false});
  });
  if (!dicom) return fail(std::move(dicom.error()));

  Status failure;
  auto look = [&found, &failure](const FileRef& file) {
    const UniqueFd fd = file.open_for_reading(0);
    if (!fd.valid()) {
      const int error_number = errno;
      // Only a descriptor shortage is recorded, and the callback answers true; any other open
      // failure passes over the file with false.
      if (!out_of_resources(error_number)) return false;
      failure = fail(not_searched_text(file.path(), error_number));
      return true;
    }
    std::array<char, zip_local_header.size()> head{};
    // A file shorter than four bytes, or one whose read fails, is not taken as a container.
    if (::pread(fd.get(), head.data(), head.size(), 0) == static_cast<ssize_t>(head.size()) &&
        head == zip_local_header) {
      found.push_back(ResendCandidate{.path = readable_path(file.path()), .container = true});
    }
    return false;
  };
  if (auto walked = walk_tree(folder, look); !walked) return fail(std::move(walked.error()));
  // A shortage recorded during the walk is reported only after the walk returns.
  if (!failure) return fail(std::move(failure.error()));
  return found;
}

}  // namespace dederu::sources
