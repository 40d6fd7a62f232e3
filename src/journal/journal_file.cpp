/*
 * Guards the folder and files of the import journal before SQLite opens them, and moves a journal
 * aside. open_journal_folder makes the folder, refuses one owned by another user and sets its bits
 * to 0700. check_journal_files then looks at the main file, "-wal" and "-shm" without following
 * links, and prepare_journal_file creates or opens the main file and checks it again through its
 * descriptor. Each trouble carries a flag that is set for a wrong kind, owner or link count and
 * clear for a passing failure such as a full disk. set_journal_aside renames all present files
 * under one free name.
 */
#include "journal/journal_file.hpp"

#include <fcntl.h>
#include <fmt/chrono.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <optional>
#include <string_view>

#include "common/folders.hpp"
#include "common/system_error.hpp"

namespace dederu::journal {

namespace fs = std::filesystem;

namespace {

constexpr mode_t folder_mode = 0700;
constexpr mode_t file_mode = 0600;
// SQLite keeps committed steps in the "-wal" file until they reach the journal, and its
// lock index in "-shm": both belong to the journal wherever it goes.
constexpr std::array<std::string_view, 3> suffixes = {"", "-wal", "-shm"};
// Names tried for a journal set aside before giving up.
constexpr unsigned most_aside_names = 1000;

std::string file_name(std::string_view suffix) {
  return std::string(journal_file_name) + std::string(suffix);
}

// AT_SYMLINK_NOFOLLOW makes a symbolic link count as present, even one that points nowhere.
bool exists_at(int folder_fd, const std::string& name) {
  struct stat info {};
  return ::fstatat(folder_fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0;
}

}  // namespace

Result<UniqueFd> open_journal_folder(const fs::path& folder) {
  if (auto made = create_folders(folder, folder_mode); !made) return fail(std::move(made.error()));
  auto fd = open_folder(folder, /*follow_link=*/false);
  if (!fd) return fail(std::move(fd.error()));
  struct stat info {};
  if (::fstat(fd->get(), &info) != 0) return fail(last_system_error_text());
  // Compared with the effective user id, the one whose files the process creates.
  if (info.st_uid != ::geteuid()) {
    return fail(fmt::format("der Ordner {} gehört einem anderen Benutzer", folder.string()));
  }
  // Masking with 07777 takes in the setuid, setgid and sticky bits too, so a folder at 02700 is
  // also reset to 0700.
  if ((info.st_mode & 07777) != folder_mode && ::fchmod(fd->get(), folder_mode) != 0) {
    return fail(last_system_error_text());
  }
  return fd;
}

// Any errno not listed gives an empty string, and moment_text then falls back to the system's own
// text.
std::string moment_reason(int error_number) {
  switch (error_number) {
    case ENOSPC:
      return "kein Platz mehr auf dem Datenträger";
    case EDQUOT:
      return "das Speicherkontingent ist erschöpft";
    case EMFILE:
    case ENFILE:
      return "zu viele offene Dateien";
    case EACCES:
    case EPERM:
      return "keine Berechtigung";
    case EROFS:
      return "der Datenträger ist schreibgeschützt";
    default:
      return {};
  }
}

namespace {

// The current errno's trouble with `name`, in words where it is the moment's.
std::string moment_text(const std::string& name) {
  // errno is copied first, before calls that could overwrite it.
  const int error_number = errno;
  const auto reason = moment_reason(error_number);
  return reason.empty() ? fmt::format("{}: {}", name, system_error_text(error_number))
                        : fmt::format("{}: {}", name, reason);
}

std::unexpected<FileTrouble> trouble(std::string text, bool damaged) {
  return std::unexpected<FileTrouble>(FileTrouble{std::move(text), damaged});
}

}  // namespace

// A missing name (ENOENT) is skipped; any other stat failure is returned with the damage flag
// clear. The checks run in order: link, regular file, owner, link count, then mode bits.
FileStatus check_journal_files(int folder_fd) {
  for (const auto suffix : suffixes) {
    const auto name = file_name(suffix);
    struct stat info {};
    if (::fstatat(folder_fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return trouble(moment_text(name), false);
    }
    if (S_ISLNK(info.st_mode))
      return trouble(fmt::format("{} ist eine symbolische Verknüpfung", name), true);
    if (!S_ISREG(info.st_mode))
      return trouble(fmt::format("{} ist keine normale Datei", name), true);
    if (info.st_uid != ::geteuid()) {
      return trouble(fmt::format("{} gehört einem anderen Benutzer", name), true);
    }
    // A second name elsewhere would let whoever made it read along.
    if (info.st_nlink != 1) return trouble(fmt::format("{} hat mehr als einen Namen", name), true);
    // The user's own file, checked just now in the user's own folder: its bits are the
    // program's to set.
    if ((info.st_mode & 07777) != file_mode &&
        ::fchmodat(folder_fd, name.c_str(), file_mode, 0) != 0) {
      return trouble(moment_text(name), false);
    }
  }
  return {};
}

FileStatus prepare_journal_file(int folder_fd) {
  // O_NOFOLLOW fails on a symbolic link, and O_NONBLOCK keeps the open of a FIFO or device from
  // waiting; the fstat below then rejects anything not regular.
  const UniqueFd fd(::openat(folder_fd, journal_file_name,
                             O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, file_mode));
  if (!fd.valid()) {
    // These errors mean the name is a link, a folder or a special file, so the flag is set.
    const bool not_regular = errno == ELOOP || errno == EISDIR || errno == ENXIO;
    return trouble(moment_text(journal_file_name), not_regular);
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return trouble(last_system_error_text(), false);
  // Checked through the descriptor, so the file judged is the one just opened.
  if (!S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) {
    return trouble(fmt::format("{} ist keine eigene normale Datei", journal_file_name), true);
  }
  if ((info.st_mode & 07777) != file_mode && ::fchmod(fd.get(), file_mode) != 0) {
    return trouble(last_system_error_text(), false);
  }
  return {};
}

// True when any of the three names exists, in any form.
bool journal_files_exist(int folder_fd) {
  for (const auto suffix : suffixes) {
    if (exists_at(folder_fd, file_name(suffix))) return true;
  }
  return false;
}

Result<fs::path> set_journal_aside(int folder_fd, const fs::path& folder,
                                   std::chrono::system_clock::time_point now) {
  // Whole seconds in UTC; the stamp has no colons.
  const auto stamp =
      fmt::format("{:%Y-%m-%dT%H%M%SZ}", std::chrono::time_point_cast<std::chrono::seconds>(now));
  const std::string base = fmt::format("imports.damaged-{}.sqlite", stamp);
  // The first try uses the bare name, later ones numbered_name(base, n), up to 1000 tries.
  for (unsigned n = 1; n <= most_aside_names; ++n) {
    const std::string aside = n == 1 ? base : numbered_name(base, n);
    // A name is free only when none of its three suffixed forms exists, so the set stays together
    // under one name.
    bool free = true;
    for (const auto suffix : suffixes)
      free = free && !exists_at(folder_fd, aside + std::string(suffix));
    if (!free) continue;
    std::optional<fs::path> first;
    for (const auto suffix : suffixes) {
      const auto from = file_name(suffix);
      const auto to = aside + std::string(suffix);
      // RENAME_NOREPLACE makes a name taken since the check fail instead of being overwritten; a
      // file that is not there (ENOENT) is skipped.
      if (::renameat2(folder_fd, from.c_str(), folder_fd, to.c_str(), RENAME_NOREPLACE) != 0) {
        if (errno == ENOENT) continue;
        return fail(
            fmt::format("{} lässt sich nicht beiseitelegen: {}", from, last_system_error_text()));
      }
      // Names the first file moved, the main file when it was present.
      if (!first) first = folder / to;
    }
    // The folder is synced so the renames reach the disk before the path is returned.
    if (auto synced = sync_folder(folder_fd); !synced) return fail(std::move(synced.error()));
    // Fails only when none of the three files was there to move.
    if (!first) return fail(fmt::format("{} ist nicht da", journal_file_name));
    return *first;
  }
  return fail(
      fmt::format("Kein freier Name für das beiseitegelegte Importjournal in {}", folder.string()));
}

}  // namespace dederu::journal
