#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <optional>

#include "common/file_reader.hpp"
#include "common/file_writer.hpp"
#include "common/folders.hpp"
#include "common/system_error.hpp"
#include "common/utf8.hpp"
#include "files/final_name.hpp"
#include "files/housekeeping.hpp"

namespace dederu::files {
namespace fs = std::filesystem;
namespace {

// `path` cut into its folder and a final name that is valid UTF-8; nothing otherwise.
std::optional<FinalName> usable_name(const fs::path& path) {
  auto split = split_final_name(path);
  if (!split || !is_valid_utf8(split->name)) return std::nullopt;
  return split;
}

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// A source opened for copying, with its status.
struct Source {
  UniqueFd fd;
  struct stat info {};
};

// Opens the file to copy. Only a regular file is copied: a folder, a pipe or a device
// would block the copy or never end it.
Result<Source> open_source(int folder_fd, const std::string& name) {
  Source source{UniqueFd(::openat(folder_fd, name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC))};
  if (!source.fd.valid()) return fail(last_system_error_text());
  if (::fstat(source.fd.get(), &source.info) != 0) return fail(last_system_error_text());
  if (S_ISDIR(source.info.st_mode)) return fail(system_error_text(EISDIR));
  if (!S_ISREG(source.info.st_mode)) return fail(system_error_text(EINVAL));
  return source;
}

Status copy_bytes(int in, int out) {
  for (;;) {
    const ssize_t n = ::sendfile(out, in, nullptr, 1 << 30);
    if (n > 0) continue;
    if (n == 0) return {};
    if (errno == EINTR) continue;
    if (errno != EINVAL && errno != ENOSYS) return fail(last_system_error_text());
    break;  // not supported for this pair of files: read and write
  }
  std::array<std::uint8_t, 1 << 16> buffer{};
  for (;;) {
    const auto n = read_full(in, buffer);
    if (!n) return fail(n.error());
    if (auto written = write_all(out, buffer.data(), *n); !written) return written;
    if (*n < buffer.size()) return {};
  }
}

// Copies `source` into the folder `dest_fd` under `name` through a pending file, so the
// name shows only complete, flushed content and never replaces other content. The copy
// takes the source's permission bits exactly.
Result<fs::path> copy_into(const Source& source, int dest_fd, const fs::path& dest_dir,
                           std::string_view name) {
  auto pending = PendingFile::create_at(dest_fd, dest_dir, source.info.st_mode & 07777, true);
  if (!pending) return fail(pending.error());
  if (auto copied = copy_bytes(source.fd.get(), pending->fd()); !copied) {
    return fail(copied.error());
  }
  return pending->commit(name, Placement::keep_others);
}

// Whether `name` in `folder_fd` is the file `info` describes.
bool names_file(int folder_fd, const std::string& name, const struct stat& info) {
  struct stat current {};
  return ::fstatat(folder_fd, name.c_str(), &current, AT_SYMLINK_NOFOLLOW) == 0 &&
         same_file(current, info);
}

}  // namespace

Result<std::string> copy_file_to_dir(const fs::path& src, const fs::path& dest_dir) {
  const auto from = usable_name(src);
  if (!from) return fail("Invalid filename");
  if (auto created = create_folders(dest_dir); !created) return fail(created.error());
  if (holds_nul(src.native())) return fail(system_error_text(EINVAL));
  const std::string name(from->name);
  auto source = open_source(AT_FDCWD, src.native());
  if (!source) return fail(source.error());
  auto dest_folder = open_folder(dest_dir);
  if (!dest_folder) return fail(dest_folder.error());
  // Copying a file into its own folder: it is already there.
  if (names_file(dest_folder->get(), name, source->info)) return path_text(dest_dir / name);
  auto copied = copy_into(*source, dest_folder->get(), dest_dir, name);
  if (!copied) return fail(copied.error());
  return path_text(*copied);
}

Result<std::string> move_to_dir(const fs::path& src, const fs::path& dest_dir) {
  const auto from = usable_name(src);
  if (!from) return fail("Ungültiger Dateiname");
  if (auto created = create_folders(dest_dir); !created) return fail(created.error());
  if (holds_nul(src.native())) return fail(system_error_text(EINVAL));
  // "IM1/" names a folder: the system refuses it for a file, and so does the move.
  struct stat named {};
  if (from->folder_form && ::stat(src.c_str(), &named) != 0) return fail(last_system_error_text());
  const std::string name(from->name);
  auto src_folder = open_folder(from->folder);
  if (!src_folder) return fail(src_folder.error());
  auto dest_folder = open_folder(dest_dir);
  if (!dest_folder) return fail(dest_folder.error());
  if (auto renamed = rename_into_place(src_folder->get(), name, dest_folder->get(), dest_dir, name,
                                       Placement::keep_others)) {
    return path_text(*renamed);
  }

  // The rename failed, as a rule because the file lies on another file system (a CD,
  // a stick): copy it, and delete the source only once the copy is on disk.
  auto source = open_source(src_folder->get(), name);
  if (!source) return fail(source.error());
  auto copied = copy_into(*source, dest_folder->get(), dest_dir, name);
  if (!copied) return fail(copied.error());
  // Only the file that was copied goes, and not when the copy took its place (a file
  // copied onto itself): that would delete the only copy. A source that cannot be
  // deleted (a write-protected medium) stays.
  if (names_file(src_folder->get(), name, source->info)) {
    ::unlinkat(src_folder->get(), name.c_str(), 0);
  }
  return path_text(*copied);
}

}  // namespace dederu::files
