#pragma once

// What the import journal holds: runs, their studies and files, and the send log.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dederu::journal {

using Id = std::int64_t;

// Where a study or a file stands. Every step of an import is recorded before it starts
// and after it ends, so that a run cut off at any moment goes on from here.
enum class State {
  waiting,
  downloading,
  downloaded,
  extracted,
  sending,
  sent,
  failed,
  node_waiting,
  cancelled,
  discarded,
  filed,
};

enum class RunState { running, done, discarded };

std::string_view state_name(State state);
std::optional<State> parse_state(std::string_view name);
std::string_view run_state_name(RunState state);
std::optional<RunState> parse_run_state(std::string_view name);

// Which image a file holds and whose it is, as its header said when the run listed it.
struct InstanceMark {
  std::string sop_instance_uid;
  std::string study_instance_uid;
  std::string patient_id;
  std::string issuer_of_patient_id;
  std::string patient_name;
  std::string patient_birth_date;

  bool operator==(const InstanceMark&) const = default;
};

// The file's status when the run listed it: while all of it is unchanged, the file is
// the one that was read, and its header need not be read again.
struct SeenStatus {
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
  // Set by the kernel on every change and by no tool at will, unlike the modification
  // time: two discs burnt alike still differ in it.
  std::int64_t ctime_ns = 0;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;

  bool operator==(const SeenStatus&) const = default;
};

// What a run records of a file it lists, to know it again before acting on it.
struct FileMark {
  InstanceMark instance;
  SeenStatus seen;
};

struct FileEntry {
  Id id = 0;
  std::string path;
  State state = State::waiting;
  std::optional<std::string> error;
  std::optional<std::string> filed_to;
  // None: listed without it (by an earlier build, or its header could not be read).
  std::optional<FileMark> mark;
};

struct StudyEntry {
  Id id = 0;
  std::string key;
  std::string label;
  State state = State::waiting;
  std::optional<std::string> error;
  std::optional<std::string> next_try;
  std::optional<std::string> container;
  std::optional<std::string> filed_to;
  std::vector<FileEntry> files;
};

struct Run {
  Id id = 0;
  std::string kind;
  std::string mode;
  std::string destination;
  std::string source;  // as the page described it, kept as given
  std::string started;
  std::optional<std::string> ended;
  RunState state = RunState::running;
  // The account and the computer the run was started on; none for a run of an earlier
  // version, which did not record them.
  std::optional<std::string> user;
  std::optional<std::string> host;
  std::vector<StudyEntry> studies;
};

struct NewStudy {
  std::string key;
  std::string label;
  std::vector<std::string> files;
};

struct NewRun {
  std::string kind;
  std::string mode;
  std::string destination;
  std::string source;
  std::vector<NewStudy> studies;
  // What each listed file is, by path; a file without one is recorded without it.
  std::map<std::string, FileMark> marks{};
  // Who starts it, and where.
  std::string user{};
  std::string host{};
};

// A send-log entry as the page made it, with what it refers to.
struct NewLogEntry {
  std::optional<Id> run_id;
  std::optional<Id> study_id;
  std::optional<Id> file_id;
  std::string payload;  // the page's own record, kept as given
  bool resendable = false;
};

struct LogEntry {
  Id id = 0;
  std::optional<Id> run_id;
  std::optional<Id> study_id;
  std::optional<Id> file_id;
  std::string timestamp;
  std::string payload;
  // Logged as resendable, still failed, and its file still there.
  bool resendable = false;
};

// A change of a study's state. A path not given keeps the one recorded; the error and
// the next try are replaced.
struct StudyChange {
  State state = State::waiting;
  std::optional<std::string> error{};
  std::optional<std::string> next_try{};
  std::optional<std::string> container{};
  std::optional<std::string> filed_to{};
};

struct FileChange {
  State state = State::waiting;
  std::optional<std::string> error{};
  std::optional<std::string> filed_to{};
};

}  // namespace dederu::journal
