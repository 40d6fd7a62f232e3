/*
 * Prepares and opens the work folder, named by work_folder_name, beneath a parent. Both routes
 * open the parent first and leave the checks on the folder itself to open_work_folder_at. Only
 * prepare_work_dir creates the parent and asks for a missing work folder to be created.
 */
#include "files/work_folder.hpp"

#include <fmt/format.h>

#include "common/file_writer.hpp"
#include "common/folders.hpp"
#include "common/utf8.hpp"

namespace dederu::files {
namespace {

// Turns "a/b/" into "a/b", so the last component can be compared and its parent found. "a/b" stays
// as it is.
std::filesystem::path without_trailing_separator(const std::filesystem::path& folder) {
  return folder.has_filename() ? folder : folder.parent_path();
}

}  // namespace

Result<std::string> prepare_work_dir(const std::filesystem::path& parent_dir) {
  // An empty parent means the current folder.
  const std::filesystem::path parent = parent_dir.empty() ? "." : parent_dir;
  const std::filesystem::path work = parent / work_folder_name;
  if (auto made = create_folders(parent); !made) {
    return fail(work_folder_unusable(work, made.error()));
  }
  auto parent_fd = open_folder(parent);
  if (!parent_fd) return fail(work_folder_unusable(work, parent_fd.error()));
  auto opened = open_work_folder_at(parent_fd->get(), work, /*create_missing=*/true);
  if (!opened) return fail(std::move(opened.error()));
  return path_text(work);
}

bool is_work_folder(const std::filesystem::path& folder) {
  return without_trailing_separator(folder).filename() == work_folder_name;
}

Result<UniqueFd> open_work_folder(const std::filesystem::path& folder) {
  const auto work = without_trailing_separator(folder);
  // A bare name without a parent is opened from the current folder.
  const std::filesystem::path parent = work.has_parent_path() ? work.parent_path() : ".";
  auto parent_fd = open_folder(parent);
  if (!parent_fd) return fail(work_folder_unusable(work, parent_fd.error()));
  return open_work_folder_at(parent_fd->get(), work);
}

}  // namespace dederu::files
