#include <fcntl.h>
#include <fmt/format.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <optional>
#include <utility>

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

bool same_time(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Whether two looks at a file saw the same file in the same state: a writer, a
// truncation or another file put in its place changes one of these.
bool unchanged(const struct stat& before, const struct stat& now) {
  return same_file(before, now) && before.st_size == now.st_size &&
         same_time(before.st_mtim, now.st_mtim) && same_time(before.st_ctim, now.st_ctim);
}

// Copies to the end of `in` and returns the number of bytes copied.
Result<std::uint64_t> copy_bytes(int in, int out) {
  std::uint64_t copied = 0;
  for (;;) {
    const ssize_t n = ::sendfile(out, in, nullptr, 1 << 30);
    if (n > 0) {
      copied += static_cast<std::uint64_t>(n);
      continue;
    }
    if (n == 0) return copied;
    if (errno == EINTR) continue;
    if (errno != EINVAL && errno != ENOSYS) return fail(last_system_error_text());
    break;  // not supported for this pair of files: read and write
  }
  std::array<std::uint8_t, 1 << 16> buffer{};
  for (;;) {
    const auto n = read_full(in, buffer);
    if (!n) return fail(n.error());
    if (auto written = write_all(out, buffer.data(), *n); !written) return fail(written.error());
    copied += *n;
    if (*n < buffer.size()) return copied;
  }
}

// A copy put into place, and how many bytes it took from its source.
struct Copy {
  fs::path path;
  std::uint64_t bytes = 0;
};

// Copies `source` into the folder `dest_fd` under `name` through a pending file, so the
// name shows only complete, flushed content and never replaces other content. The copy
// takes the source's permission bits exactly, and the time of copying: its days in a
// history or error folder count from its filing.
Result<Copy> copy_into(const RegularFile& source, int dest_fd, const fs::path& dest_dir,
                       std::string_view name) {
  auto pending = PendingFile::create_at(dest_fd, dest_dir, source.info.st_mode & 07777, true);
  if (!pending) return fail(pending.error());
  const auto copied = copy_bytes(source.fd.get(), pending->fd());
  if (!copied) return fail(copied.error());
  auto placed = pending->commit(name, Placement::keep_others);
  if (!placed) return fail(placed.error());
  return Copy{std::move(*placed), *copied};
}

// Whether `name` in `folder_fd` is the file `info` describes.
bool names_file(int folder_fd, const std::string& name, const struct stat& info) {
  struct stat current {};
  return ::fstatat(folder_fd, name.c_str(), &current, AT_SYMLINK_NOFOLLOW) == 0 &&
         same_file(current, info);
}

// Whether the file opened as `source` and still named `name` in `folder_fd` is what
// was copied: as large as the copy, and not written to, truncated or replaced since it
// was opened. Only then may the source go.
bool copied_whole(const RegularFile& source, int folder_fd, const std::string& name,
                  std::uint64_t copied) {
  struct stat now {};
  struct stat named {};
  return std::cmp_equal(source.info.st_size, copied) && ::fstat(source.fd.get(), &now) == 0 &&
         unchanged(source.info, now) &&
         ::fstatat(folder_fd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         unchanged(source.info, named);
}

// The copy fall-back of a move: the source goes only once its copy is on disk and
// proved whole.
Result<std::string> move_by_copy(const fs::path& src, const RegularFile& source, int src_fd,
                                 const std::string& name, int dest_fd, const fs::path& dest_dir) {
  auto copied = copy_into(source, dest_fd, dest_dir, name);
  if (!copied) return fail(copied.error());
  // The copy took the source's own place (one folder reached through two mounts): it
  // is the only copy now.
  struct stat placed {};
  if (::fstatat(dest_fd, copied->path.filename().c_str(), &placed, AT_SYMLINK_NOFOLLOW) == 0 &&
      names_file(src_fd, name, placed)) {
    return path_text(copied->path);
  }
  if (!copied_whole(source, src_fd, name, copied->bytes)) {
    return fail(fmt::format(
        "Datei {} wurde während des Verschiebens verändert: sie bleibt, wo sie ist, und die "
        "Kopie liegt unter {}",
        path_text(src), path_text(copied->path)));
  }
  // A source that cannot be deleted (a write-protected medium) stays.
  ::unlinkat(src_fd, name.c_str(), 0);
  return path_text(copied->path);
}

// What a move has opened: the folders on either side (kept open by the move's
// MoveFolders) and the source, by the name it has in its folder.
struct OpenedMove {
  std::string name;
  int src_folder = -1;
  int dest_folder = -1;
  RegularFile source;
};

Result<OpenedMove> open_move(const fs::path& src, const fs::path& dest_dir, MoveFolders& folders) {
  const auto from = usable_name(src);
  if (!from) return fail("Ungültiger Dateiname");
  auto dest_folder = folders.destination(dest_dir);
  if (!dest_folder) return fail(dest_folder.error());
  if (holds_nul(src.native())) return fail(system_error_text(EINVAL));
  // "IM1/" names a folder: the system refuses it for a file, and so does the move.
  struct stat named {};
  if (from->folder_form && ::stat(src.c_str(), &named) != 0) return fail(last_system_error_text());
  std::string name(from->name);
  auto src_folder = folders.source(from->folder);
  if (!src_folder) return fail(src_folder.error());
  // The path a scan named may have been swapped for a link to another file since.
  auto source = open_regular_file_at(*src_folder, name);
  if (!source) return fail(source.error());
  return OpenedMove{std::move(name), *src_folder, *dest_folder, std::move(*source)};
}

// The rename of a move; nothing when the file cannot be renamed into place.
std::optional<Result<std::string>> rename_opened(const fs::path& src, OpenedMove& move,
                                                 const fs::path& dest_dir, FolderFlush flush) {
  // A filed file's days count from its filing: a rename would keep the time of its
  // last change, which may lie long before. A file whose time cannot be set (another
  // user's, a read-only medium) is copied instead: the copy carries the time of filing.
  auto& source = move.source;
  if (::futimens(source.fd.get(), nullptr) != 0 || ::fstat(source.fd.get(), &source.info) != 0) {
    return std::nullopt;
  }
  const int src_fd = move.src_folder;
  const int dest_fd = move.dest_folder;
  auto renamed = flush == FolderFlush::now
                     ? rename_into_place(src_fd, move.name, dest_fd, dest_dir, move.name,
                                         Placement::keep_others)
                     : rename_into_place_unflushed(src_fd, move.name, dest_fd, dest_dir, move.name,
                                                   Placement::keep_others);
  if (!renamed) return std::nullopt;
  if (!names_file(dest_fd, renamed->filename(), source.info)) {
    return fail(fmt::format(
        "Datei {} wurde während des Verschiebens ausgetauscht: was an ihrer Stelle lag, "
        "liegt jetzt unter {}",
        path_text(src), path_text(*renamed)));
  }
  return path_text(*renamed);
}

// A medium may hold each file in a folder of its own: the folders kept open are bounded,
// and once as many are open, those kept so far are closed for the next ones.
constexpr std::size_t max_kept_folders = 64;

int keep(std::map<fs::path, UniqueFd>& kept, const fs::path& folder, UniqueFd opened) {
  if (kept.size() >= max_kept_folders) kept.clear();
  return kept.emplace(folder, std::move(opened)).first->second.get();
}

}  // namespace

Result<std::string> copy_file_to_dir(const fs::path& src, const fs::path& dest_dir) {
  const auto from = usable_name(src);
  if (!from) return fail("Invalid filename");
  if (auto created = create_folders(dest_dir); !created) return fail(created.error());
  const std::string name(from->name);
  // The path a scan named may have been swapped for a link to another file since.
  auto source = open_regular_file(src);
  if (!source) return fail(source.error());
  auto dest_folder = open_folder(dest_dir);
  if (!dest_folder) return fail(dest_folder.error());
  // Copying a file into its own folder: it is already there.
  if (names_file(dest_folder->get(), name, source->info)) return path_text(dest_dir / name);
  auto copied = copy_into(*source, dest_folder->get(), dest_dir, name);
  if (!copied) return fail(copied.error());
  return path_text(copied->path);
}

Result<int> MoveFolders::destination(const fs::path& dest_dir) {
  if (const auto known = destinations_.find(dest_dir); known != destinations_.end()) {
    return known->second.get();
  }
  if (auto created = create_folders(dest_dir); !created) return fail(created.error());
  auto opened = open_folder(dest_dir);
  if (!opened) return fail(opened.error());
  return keep(destinations_, dest_dir, std::move(*opened));
}

Result<int> MoveFolders::source(const fs::path& folder) {
  if (const auto known = sources_.find(folder); known != sources_.end()) {
    return known->second.get();
  }
  auto opened = open_folder(folder);
  if (!opened) return fail(opened.error());
  return keep(sources_, folder, std::move(*opened));
}

Result<std::string> move_to_dir(const fs::path& src, const fs::path& dest_dir) {
  return move_to_dir(src, dest_dir, FolderFlush::now);
}

Result<std::string> move_to_dir(const fs::path& src, const fs::path& dest_dir, FolderFlush flush) {
  MoveFolders folders;
  return move_to_dir(src, dest_dir, flush, folders);
}

Result<std::string> move_to_dir(const fs::path& src, const fs::path& dest_dir, FolderFlush flush,
                                MoveFolders& folders) {
  auto move = open_move(src, dest_dir, folders);
  if (!move) return fail(move.error());
  if (auto renamed = rename_opened(src, *move, dest_dir, flush)) return std::move(*renamed);
  // The rename failed, as a rule because the file lies on another file system (a CD,
  // a stick): copy it, and delete the source only once the copy is on disk.
  return move_by_copy(src, move->source, move->src_folder, move->name, move->dest_folder, dest_dir);
}

Result<std::optional<std::string>> rename_to_dir(const fs::path& src, const fs::path& dest_dir,
                                                 FolderFlush flush) {
  MoveFolders folders;
  return rename_to_dir(src, dest_dir, flush, folders);
}

Result<std::optional<std::string>> rename_to_dir(const fs::path& src, const fs::path& dest_dir,
                                                 FolderFlush flush, MoveFolders& folders) {
  auto move = open_move(src, dest_dir, folders);
  if (!move) return fail(move.error());
  auto renamed = rename_opened(src, *move, dest_dir, flush);
  if (!renamed) return std::optional<std::string>{};
  if (!*renamed) return fail(std::move(renamed->error()));
  return std::optional<std::string>(std::move(**renamed));
}

}  // namespace dederu::files
