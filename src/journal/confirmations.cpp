// The journal's record of checks at the PACS that wait for their answer.

#include <fmt/format.h>
#include <sqlite3.h>

#include "journal/journal.hpp"

namespace dederu::journal {

namespace {

// Every error text of the journal's confirmation records carries the same prefix.
std::string failure(std::string_view detail) {
  return fmt::format("Importjournal: {}", detail);
}

// A page that keeps asking without ever ending its checks does not grow the file
// without bound: the oldest beyond this are dropped when a new one begins.
constexpr std::int64_t max_pending = 10000;

}  // namespace

// Inserts a new pending check and then drops the oldest ones. When `run_id` is absent, the
// COALESCE takes the run of the study `study_id`. If both are absent, or the study is unknown, the
// run stays NULL.
Result<Id> Journal::begin_confirmation(std::optional<Id> run_id, std::optional<Id> study_id,
                                       std::string_view request) {
  auto insert =
      Statement::prepare(db_,
                         "INSERT INTO confirmations(run_id, study_id, asked_at, request) VALUES("
                         "COALESCE(?1, (SELECT run_id FROM studies WHERE id = ?2)), ?2, ?3, ?4)");
  if (!insert) return fail(failure(insert.error()));
  insert->bind(1, run_id);
  insert->bind(2, study_id);
  insert->bind(3, std::string_view(now()));
  insert->bind(4, request);
  if (auto ran = insert->run(); !ran) {
    // Only the primary result code is compared, so every kind of constraint failure is reported as
    // naming a run or study that does not exist.
    if ((sqlite3_errcode(db_.get()) & 0xff) == SQLITE_CONSTRAINT) {
      return fail(failure("die Prüfung nennt einen Lauf oder eine Studie, die es nicht gibt"));
    }
    return fail(failure(ran.error()));
  }
  const auto id = db_.last_insert_id();
  auto trim = Statement::prepare(db_, "DELETE FROM confirmations WHERE id <= ?1");
  if (!trim) return fail(failure(trim.error()));
  // Ids are unique and no larger than the new one, so at most `max_pending` rows remain. For
  // example, new id 10005 deletes ids up to 5 and keeps 6 to 10005.
  trim->bind(1, id - max_pending);
  if (auto ran = trim->run(); !ran) return fail(failure(ran.error()));
  return id;
}

// An id that was already ended or trimmed away deletes no row and still succeeds.
Status Journal::end_confirmation(Id id) {
  auto remove = Statement::prepare(db_, "DELETE FROM confirmations WHERE id = ?1");
  if (!remove) return fail(failure(remove.error()));
  remove->bind(1, id);
  if (auto ran = remove->run(); !ran) return fail(failure(ran.error()));
  return {};
}

Result<std::vector<PendingConfirmation>> Journal::pending_confirmations() const {
  // Ordering by id lists the checks oldest first. The run and study columns may be NULL and come
  // back as none.
  auto statement = Statement::prepare(
      db_, "SELECT id, run_id, study_id, request FROM confirmations ORDER BY id");
  if (!statement) return fail(failure(statement.error()));
  std::vector<PendingConfirmation> out;
  for (;;) {
    auto row = statement->step();
    if (!row) return fail(failure(row.error()));
    if (!*row) break;
    out.push_back({.id = statement->integer(0),
                   .run_id = statement->optional_integer(1),
                   .study_id = statement->optional_integer(2),
                   .request = statement->text(3)});
  }
  return out;
}

}  // namespace dederu::journal
