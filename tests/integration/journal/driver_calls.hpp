#pragma once

// What the crash test's driver shares between its media and DLX imports: calls of the
// real command table, and the step lines that tell the test which step was in flight.

#include <cstdint>
#include <string>
#include <vector>

#include "main/commands/commands.hpp"

namespace crash_driver {

using dederu::commands::CommandTable;
using dederu::commands::Json;

// Calls a command and gives its answer; a failure ends the process with status 1 and
// the text on standard error, since no step of the crash test may fail.
Json call(const CommandTable& table, const char* name, const Json& args);

// Writes "step NAME INDEX" to standard error before the step begins, unbuffered, so that
// a kill right after it still leaves the line.
void step(const char* name, std::size_t index);

// Ends the process with status 1 and a line naming what went wrong.
[[noreturn]] void give_up(const std::string& why);

struct Node {
  std::uint16_t port = 0;
  // As the page names the node in the run and its send-log entries.
  std::string target() const { return "STORESCP@127.0.0.1:" + std::to_string(port); }
  // Sends the files in one association and ends the process unless each was stored.
  void send(const CommandTable& table, const Json& files) const;
};

struct Folders {
  std::string history;
  // The folder the work folder ("dlx-tmp") is made in.
  std::string work_parent;
  std::string work() const { return work_parent + "/dlx-tmp"; }
};

// Opens the journal as the page does at start, tidying the folders a killed run wrote
// into, and gives its unfinished run (null when there is none).
Json open_journal(const CommandTable& table, const Folders& folders);

// The media import of the files in `source`, started when the journal has no run.
int import_media(const CommandTable& table, const Node& node, const Folders& folders,
                 const std::string& source);

struct DlxSource {
  std::string base;
  std::string token;
  std::vector<std::string> study_ids;
  // Downloads the next study's container while the current one is being sent, so that
  // two studies are in flight at once, as the page does while the node is away.
  bool fetch_ahead = false;
};

// The DLX import of the studies, started when the journal has no run.
int import_dlx(const CommandTable& table, const Node& node, const Folders& folders,
               const DlxSource& source);

}  // namespace crash_driver
