#include "journal/filing.hpp"

#include <fmt/format.h>

#include "files/housekeeping.hpp"
#include "journal/file_mark.hpp"

namespace dederu::journal {

namespace fs = std::filesystem;

namespace {

fs::path folder_of(const fs::path& path) {
  auto folder = path.parent_path().lexically_normal();
  if (folder.has_relative_path() && !folder.has_filename()) folder = folder.parent_path();
  return folder;
}

fs::path normal_folder(const fs::path& folder) {
  auto normal = folder.lexically_normal();
  if (normal.has_relative_path() && !normal.has_filename()) normal = normal.parent_path();
  return normal;
}

// The entry's recorded filing when it lies in `dest_dir` and still holds the recorded
// bytes: the move was done before.
std::optional<std::string> filed_before(const Filing& recorded, const fs::path& dest_dir) {
  if (recorded.filed_to && recorded.fingerprint &&
      folder_of(*recorded.filed_to) == normal_folder(dest_dir) &&
      holds(*recorded.filed_to, *recorded.fingerprint)) {
    return recorded.filed_to;
  }
  return std::nullopt;
}

// `src` is gone: moved already by a run cut off before it could record where to.
Result<std::string> find_moved(const Filing& recorded, const fs::path& src,
                               const fs::path& dest_dir) {
  if (!recorded.fingerprint) {
    // Never seen here: the move's own text says what is wrong.
    return files::move_to_dir(src, dest_dir);
  }
  if (auto found = find_filed_copy(dest_dir, src.filename().string(), *recorded.fingerprint)) {
    return found->string();
  }
  return fail(fmt::format("Datei {} fehlt, und in {} liegt keine Datei mit ihrem Inhalt",
                          src.string(), dest_dir.string()));
}

// Moves `src`, whose fingerprint `print` the journal holds, into `dest_dir`. A fingerprint
// by identity holds only while the move renames the file: one that cannot be renamed
// gets the fingerprint of its content recorded before it is copied, so a repeat after a
// cut-off copy still knows it.
Result<std::string> move_fingerprinted(Journal& journal, const EntryRef& entry,
                                       const Fingerprint& print, const fs::path& src,
                                       const fs::path& dest_dir, files::FolderFlush flush,
                                       files::MoveFolders& folders) {
  if (!print.identity) return files::move_to_dir(src, dest_dir, flush, folders);
  auto renamed = files::rename_to_dir(src, dest_dir, flush, folders);
  if (!renamed) return fail(std::move(renamed.error()));
  if (*renamed) return std::move(**renamed);
  auto content = fingerprint_path(src);
  if (!content) return fail(std::move(content.error()));
  if (*content) {
    if (auto noted = journal.record_fingerprint(entry, **content); !noted) {
      return fail(std::move(noted.error()));
    }
  }
  // Gone meanwhile: the move's own text says so.
  return files::move_to_dir(src, dest_dir, flush, folders);
}

}  // namespace

Result<bool> is_the_listed_file(const Journal& journal, Id file_id, const fs::path& src) {
  auto listed = journal.recorded_file(file_id);
  if (!listed) return fail(std::move(listed.error()));
  // Nothing to compare with: read, it could not be told apart anyway.
  if (!listed->file.mark) return true;
  return compare_with(src, listed->file.mark).verdict != Verdict::differs;
}

std::string not_listed_text(const fs::path& path) {
  return fmt::format("{} gehört nicht zu diesem Import (anderes Bild oder anderer Patient)",
                     path.string());
}

Result<std::string> place_as_recorded(Journal& journal, const EntryRef& entry,
                                      const Filing& recorded, const std::optional<Fingerprint>& now,
                                      const fs::path& src, const fs::path& dest_dir,
                                      files::FolderFlush flush, files::MoveFolders& folders) {
  if (auto before = filed_before(recorded, dest_dir)) return *before;
  if (!now) return find_moved(recorded, src, dest_dir);
  return move_fingerprinted(journal, entry, *now, src, dest_dir, flush, folders);
}

Result<std::string> move_recorded(Journal& journal, const EntryRef& entry, const fs::path& src,
                                  const fs::path& dest_dir) {
  auto recorded = journal.filing(entry);
  if (!recorded) return fail(std::move(recorded.error()));
  if (auto before = filed_before(*recorded, dest_dir)) return *before;
  if (entry.kind == EntryRef::Kind::file) {
    auto listed = is_the_listed_file(journal, entry.id, src);
    if (!listed) return fail(std::move(listed.error()));
    if (!*listed) return fail(not_listed_text(src));
  }
  auto print = move_fingerprint(src, dest_dir);
  if (!print) return fail(std::move(print.error()));
  if (!*print) {
    auto found = find_moved(*recorded, src, dest_dir);
    if (!found || !recorded->fingerprint) return found;
    if (auto noted = journal.record_filed_to(entry, *found); !noted) {
      return fail(std::move(noted.error()));
    }
    return found;
  }
  if (auto noted = journal.record_fingerprint(entry, **print); !noted) {
    return fail(std::move(noted.error()));
  }
  files::MoveFolders folders;
  auto moved =
      move_fingerprinted(journal, entry, **print, src, dest_dir, files::FolderFlush::now, folders);
  if (!moved) return moved;
  if (auto noted = journal.record_filed_to(entry, *moved); !noted) {
    return fail(std::move(noted.error()));
  }
  return moved;
}

}  // namespace dederu::journal
