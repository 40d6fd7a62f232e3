#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "common/result.hpp"

// The one place that writes a file into place. Studies are often a practice's only
// copy: a file appears under its name only once its content is complete and on disk,
// and a name that holds other content is never replaced.
namespace dederu {

// Owns one file descriptor and closes it.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release();
  // Closes the descriptor and reports close's own failure (a late write error on
  // some file systems).
  Status close();

 private:
  int fd_ = -1;
};

// The system reads a path only up to a NUL byte, so a path holding one would name
// another file than the one given.
inline bool holds_nul(std::string_view text) {
  return text.find('\0') != std::string_view::npos;
}

// Writes every byte, going on after short writes and interrupted calls.
Status write_all(int fd, const void* data, std::size_t size);
inline Status write_all(int fd, std::span<const std::uint8_t> bytes) {
  return write_all(fd, bytes.data(), bytes.size());
}

// Opens a folder for the *at calls. With `follow_link` false a symbolic link in the
// folder's place is refused (ELOOP/ENOTDIR): for folders below one the program owns.
Result<UniqueFd> open_folder(const std::filesystem::path& folder, bool follow_link = true);
Result<UniqueFd> open_folder_at(int parent_fd, const std::string& name);
// Whether `name` in the folder is itself a symbolic link (not followed): why a folder
// opened without following links was refused.
bool is_link_at(int folder_fd, const std::string& name);

// Flushes a folder's entries, so a rename in it survives a power cut.
Status sync_folder(int folder_fd);

// How a finished file takes its name in its folder.
enum class Placement {
  // The name is the program's own (the settings file): an existing file is replaced.
  replace,
  // A name taken by a file of other content (or by anything that is not a regular
  // file) makes the file go under a free name beside it, "IM000001 (2)",
  // "study (2).zip", as a file manager names copies. A file of the same content is
  // replaced by the new one. After "(10000)" the search gives up: "Kein freier Name
  // für "{name}" in {folder}: dort liegen schon 10000 Dateien dieses Namens".
  keep_others,
};

// Files of one name put one after another into one folder (a container that repeats
// a name thousands of times). Without it, each search for a free name starts at the
// name itself and tries every number taken before: quadratic in the files of the name.
// With it, a search tries the name itself, then goes on from the highest number the
// series took so far, so a series costs time in proportion to its files. A file of the
// same content as the one under the name itself or under that number still replaces
// it; an equal file under an earlier number is not looked for.
struct NameSeries {
  unsigned last = 1;  // the highest number a file of the series took; 1: the name itself
};

// The name a file manager gives the `n`-th file of one name: the number goes before
// the extension ("study.zip" → "study (2).zip"); a leading dot is no extension.
std::string numbered_name(std::string_view name, unsigned n);

// Renames `from_name` in the folder `from_fd` to `name` in the folder `to_fd` (whose
// path is `to_folder`, for the result) by the placement's rule and flushes the
// folders. Returns the path used. Fails with EXDEV across file systems, untouched.
// With `series`, a free name is looked for as that series says.
Result<std::filesystem::path> rename_into_place(int from_fd, const std::string& from_name,
                                                int to_fd, const std::filesystem::path& to_folder,
                                                std::string_view name, Placement placement,
                                                NameSeries* series = nullptr);
// The same without flushing the folder: for a caller that puts many files into one
// folder and flushes it once (sync_folder) before it relies on any of the names.
Result<std::filesystem::path> rename_into_place_unflushed(int from_fd, const std::string& from_name,
                                                          int to_fd,
                                                          const std::filesystem::path& to_folder,
                                                          std::string_view name,
                                                          Placement placement);

// A file being written into place: a hidden temporary file in the target folder,
// filled through fd() or write(), then commit(): flushed to disk, renamed into place
// by the placement's rule, the folder flushed. Dropped without a commit, the
// temporary file is removed, so a failed or abandoned write leaves nothing behind.
class PendingFile {
 public:
  // `mode` is the new file's permission bits (before the file-creation mask unless
  // `exact_mode`, then exactly these bits).
  static Result<PendingFile> create(const std::filesystem::path& folder, mode_t mode,
                                    bool exact_mode = false);
  // In a folder already open; the descriptor is duplicated, the caller keeps its own.
  static Result<PendingFile> create_at(int folder_fd, const std::filesystem::path& folder,
                                       mode_t mode, bool exact_mode = false);

  PendingFile(PendingFile&& other) noexcept;
  PendingFile& operator=(PendingFile&&) = delete;
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;
  ~PendingFile();

  int fd() const { return file_.get(); }
  Status write(const void* data, std::size_t size) { return write_all(file_.get(), data, size); }

  // Puts the content under `name`; returns the path used. `series` as for
  // rename_into_place.
  Result<std::filesystem::path> commit(std::string_view name, Placement placement,
                                       NameSeries* series = nullptr);
  // The three steps of commit, for a caller that orders the placing of many files
  // itself and flushes them side by side: flush() puts the content on disk, place()
  // puts it under its name (flushing first when not done yet), sync_placed() flushes
  // the folder so that the name survives a power cut. A failed step discards the file.
  Status flush();
  Result<std::filesystem::path> place(std::string_view name, Placement placement,
                                      NameSeries* series = nullptr);
  Status sync_placed();
  // Removes the temporary file now (on a full disk, gives the space back at once).
  void discard();

 private:
  PendingFile(UniqueFd folder, std::filesystem::path folder_path, std::string temp_name,
              UniqueFd file)
      : folder_(std::move(folder)),
        folder_path_(std::move(folder_path)),
        temp_name_(std::move(temp_name)),
        file_(std::move(file)) {}

  UniqueFd folder_;
  std::filesystem::path folder_path_;
  std::string temp_name_;
  UniqueFd file_;
};

// Writes `bytes` as the file `name` in `folder` through a PendingFile (`mode` and
// `exact_mode` as for PendingFile::create).
Result<std::filesystem::path> write_file(const std::filesystem::path& folder, std::string_view name,
                                         std::span<const std::uint8_t> bytes, mode_t mode,
                                         Placement placement, bool exact_mode = false);

}  // namespace dederu
