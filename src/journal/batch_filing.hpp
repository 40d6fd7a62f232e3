#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "journal/journal.hpp"

namespace dederu::journal {

// One file of a send whose outcome is known: how it ended, the folder it is filed into
// by that outcome (none: it stays where it is), and its send-log entry, made once the
// filing is known (given where the move put the file, none when it was not moved).
struct SettleItem {
  Id file_id = 0;
  State state = State::sent;  // sent or failed
  std::optional<std::string> error;
  std::filesystem::path src;
  std::optional<std::filesystem::path> dest_dir;
  std::function<std::optional<NewLogEntry>(const std::optional<std::string>& filed_to)> log;
};

struct Settled {
  // Where the file lies now as filed; none when it was not moved.
  std::optional<std::string> filed_to;
  // Why the move failed (the file then stays where it is).
  std::optional<std::string> move_error;
};

// Files many sent files at once in three steps, each of which may be cut off and
// repeated: their outcomes with their fingerprints (move_fingerprint) are recorded in one
// transaction, then each is moved as move_recorded moves it (a repeat finds what an
// earlier move filed), then where each went is recorded with its entry in a second
// transaction: a sent file becomes "filed", a failed one stays "failed". A file is
// never moved before its outcome is on disk, so a crash in between at worst repeats
// the move, which then counts as done. A file that is not the one its run listed
// (is_the_listed_file) is neither recorded nor moved; its move_error says why.
Result<std::vector<Settled>> settle_files(Journal& journal, const std::vector<SettleItem>& items);

}  // namespace dederu::journal
