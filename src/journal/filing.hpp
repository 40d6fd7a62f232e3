#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "common/result.hpp"
#include "files/housekeeping.hpp"
#include "journal/journal.hpp"

namespace dederu::journal {

// Files a journalled container or file into `dest_dir` as files::move_to_dir does (same
// names, same texts), in steps that may each be cut off and repeated: the fingerprint of
// `src` (move_fingerprint: its identity when the move renames it, else the size and
// SHA-256 of its content, recorded before a copy) is recorded for the entry before the
// move, the path it went to after it. Repeated, a move already done counts as done: when
// the entry's recorded filing lies in `dest_dir` and still is that file, or when `src` is
// gone and that file lies in `dest_dir` under its name or a numbered one, that path is
// returned (and recorded) without moving anything. The entry's state is not changed.
// The refusal of a file that is not the one its run listed.
std::string not_listed_text(const std::filesystem::path& path);

// False when the file at `src` is another image or patient than the one the file entry's
// run listed (compare_with); a file listed without a mark, or gone, counts as the listed
// one. Filed or counted, another file would be taken for the run's.
Result<bool> is_the_listed_file(const Journal& journal, Id file_id,
                                const std::filesystem::path& src);

// A file entry's `src` that is not the file its run listed (another image or patient, as
// compare_with tells) is refused with not_listed_text and left where it lies.
Result<std::string> move_recorded(Journal& journal, const EntryRef& entry,
                                  const std::filesystem::path& src,
                                  const std::filesystem::path& dest_dir);

// The move of move_recorded, for a caller that records the fingerprints of many files
// before their moves and their filings after them, each in one step: `recorded` is what
// the journal holds for the entry (with the fingerprint recorded for this move), `now`
// the move_fingerprint of `src` (none: it is gone). Only a file known by its identity
// that cannot be renamed gets its content's fingerprint recorded here, before its copy.
// `flush` as for files::move_to_dir: later when the caller flushes `dest_dir` once for all.
// `folders` keeps the folders of the caller's moves open from one file to the next.
Result<std::string> place_as_recorded(Journal& journal, const EntryRef& entry,
                                      const Filing& recorded, const std::optional<Fingerprint>& now,
                                      const std::filesystem::path& src,
                                      const std::filesystem::path& dest_dir,
                                      files::FolderFlush flush, files::MoveFolders& folders);

}  // namespace dederu::journal
