#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/file_writer.hpp"
#include "common/result.hpp"

namespace dederu::sources {

// The folder an extraction writes into. The folder itself is taken as the caller
// names it; below it, every folder is reached from its parent's descriptor and never
// through a symbolic link, so nothing that lies in the folder, planted by another
// local user or left by an earlier run, can steer an entry out of it. Folders the
// extraction creates are private to the user (0700): they hold patient data.
class OutputFolder {
 public:
  // Creates `path` with its missing parents and opens it (open_folder_to_write: below
  // the work folder, that folder is checked again on the descriptor the entries are
  // written through). Fails with the text of the step that failed.
  static Result<OutputFolder> open(const std::string& path);

  int fd() const { return fd_.get(); }
  const std::string& path() const { return path_; }

  // The folder `components` below this one, each created when missing. A symbolic
  // link in the way fails with a text naming `entry_name` and the link; anything
  // else in the way with the system error text.
  Result<UniqueFd> subfolder(std::span<const std::string> components,
                             std::string_view entry_name) const;

  // Removes the folders that open() created, deepest first, while they are empty:
  // a refused container leaves nothing behind.
  void remove_created();

 private:
  OutputFolder(UniqueFd fd, std::string path, std::vector<std::filesystem::path> created)
      : fd_(std::move(fd)), path_(std::move(path)), created_(std::move(created)) {}

  UniqueFd fd_;
  std::string path_;
  std::vector<std::filesystem::path> created_;  // parents before children
};

}  // namespace dederu::sources
