#include "journal/batch_filing.hpp"

#include <set>

#include "common/file_writer.hpp"
#include "journal/filing.hpp"

namespace dederu::journal {

namespace {

// What the moves need of one file: the journal's record of it and its content now.
struct Prepared {
  Filing recorded;
  std::optional<Fingerprint> now;
  std::optional<std::string> error;  // its content could not be read
  // Not the file its run listed: neither its outcome nor its filing is recorded.
  std::optional<std::string> refused;
};

// Flushes each folder a file was moved into. A folder that cannot be flushed is left as
// safe as its file system makes a rename.
void flush_folders(const std::vector<Settled>& settled) {
  std::set<std::filesystem::path> folders;
  for (const auto& file : settled) {
    if (file.filed_to) folders.insert(std::filesystem::path(*file.filed_to).parent_path());
  }
  for (const auto& folder : folders) {
    if (auto opened = open_folder(folder)) (void)sync_folder(opened->get());
  }
}

}  // namespace

Result<std::vector<Settled>> settle_files(Journal& journal, const std::vector<SettleItem>& items) {
  std::vector<Prepared> prepared(items.size());
  std::vector<FileOutcomeRecord> outcomes;
  outcomes.reserve(items.size());
  // The records of a batch of thousands of files are read under one read lock.
  auto reading = journal.reading();
  if (!reading) return fail(std::move(reading.error()));
  for (std::size_t i = 0; i < items.size(); ++i) {
    const auto& item = items[i];
    auto& file = prepared[i];
    auto listed = is_the_listed_file(journal, item.file_id, item.src);
    if (!listed) return fail(std::move(listed.error()));
    if (!*listed) {
      file.refused = not_listed_text(item.src);
      continue;
    }
    auto recorded = journal.filing({EntryRef::Kind::file, item.file_id});
    if (!recorded) return fail(std::move(recorded.error()));
    file.recorded = std::move(*recorded);
    if (item.dest_dir) {
      auto print = move_fingerprint(item.src, *item.dest_dir);
      if (print) {
        file.now = *print;
      } else {
        file.error = std::move(print.error());
      }
    }
    if (file.now) file.recorded.fingerprint = file.now;
    outcomes.push_back({item.file_id, item.state, item.error, file.now});
  }
  if (auto ended = journal.end_reading(std::move(*reading)); !ended) {
    return fail(std::move(ended.error()));
  }
  if (auto recorded = journal.record_outcomes(outcomes); !recorded) {
    return fail(std::move(recorded.error()));
  }

  std::vector<Settled> settled(items.size());
  files::MoveFolders folders;
  std::vector<FileFilingRecord> filings;
  filings.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    const auto& item = items[i];
    auto& file = prepared[i];
    auto& out = settled[i];
    if (file.refused) {
      out.move_error = std::move(file.refused);
      continue;
    }
    if (item.dest_dir && file.error) {
      out.move_error = std::move(file.error);
    } else if (item.dest_dir) {
      auto placed =
          place_as_recorded(journal, {EntryRef::Kind::file, item.file_id}, file.recorded, file.now,
                            item.src, *item.dest_dir, files::FolderFlush::later, folders);
      if (placed) {
        out.filed_to = std::move(*placed);
      } else {
        out.move_error = std::move(placed.error());
      }
    }
    // A file that was not moved is filed where it lies.
    const std::string lies_at = out.filed_to.value_or(item.src.string());
    filings.push_back(
        {item.file_id,
         {item.state == State::sent ? State::filed : State::failed, item.error, lies_at},
         item.log ? item.log(out.filed_to) : std::nullopt});
  }
  // The renames are on disk before the journal says where the files went: one flush per
  // folder instead of one per file. Cut off before it, a move is repeated and counts as done.
  flush_folders(settled);
  if (auto recorded = journal.record_filings(filings); !recorded) {
    return fail(std::move(recorded.error()));
  }
  return settled;
}

}  // namespace dederu::journal
