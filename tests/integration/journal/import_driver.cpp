// An import driven through the real command table in one process, in the steps the page
// records, and taken up again from the journal after the process was killed:
//   journal_import_driver media PORT HISTORY_DIR WORK_PARENT SOURCE_DIR
//   journal_import_driver dlx PORT HISTORY_DIR WORK_PARENT BASE TOKEN [--ahead] STUDY_ID...
// The first start begins a run; every later start goes on with the journal's unfinished
// run. Before each step it writes "step NAME INDEX" to standard error, so that whoever
// kills it knows which step was in flight; DEDERU_DRIVER_KILL_AT="NAME INDEX" has it
// killed as that step begins. Exits 0 once the run is done.

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "driver_calls.hpp"

namespace crash_driver {

Json call(const CommandTable& table, const char* name, const Json& args) {
  auto answer = table.call(name, args);
  if (!answer) give_up(std::string(name) + ": " + answer.error());
  return Json::parse(answer->line);
}

void step(const char* name, std::size_t index) {
  const std::string said = std::string(name) + " " + std::to_string(index);
  const std::string line = "step " + said + "\n";
  (void)!::write(2, line.data(), line.size());
  // The test may have the driver killed exactly as this step begins, for the one moment a
  // random kill seldom hits.
  static const char* const kill_at = std::getenv("DEDERU_DRIVER_KILL_AT");
  if (kill_at != nullptr && said == kill_at) ::raise(SIGKILL);
}

void give_up(const std::string& why) {
  std::fprintf(stderr, "failed %s\n", why.c_str());
  std::exit(1);
}

void Node::send(const CommandTable& table, const Json& files) const {
  const auto answer = call(table, "dicom_send",
                           {{"request",
                             {{"files", files},
                              {"aet", "STORESCP"},
                              {"host", "127.0.0.1"},
                              {"port", port},
                              {"nodeWait", true}}}});
  if (answer["sent"] != files.size()) give_up("send: " + answer.dump());
}

Json open_journal(const CommandTable& table, const Folders& folders) {
  step("open", 0);
  auto opened =
      call(table, "journal_open",
           {{"retentionDays", 30U}, {"folders", Json::array({folders.history, folders.work()})}});
  return opened["unfinished"];
}

}  // namespace crash_driver

int main(int argc, char** argv) {
  using namespace crash_driver;
  if (argc < 6) return 2;
  const std::string_view kind = argv[1];
  const Node node{static_cast<std::uint16_t>(std::stoul(argv[2]))};
  const Folders folders{argv[3], argv[4]};
  const auto table = dederu::commands::build_command_table({});
  if (kind == "media" && argc == 6) return import_media(table, node, folders, argv[5]);
  if (kind != "dlx" || argc < 8) return 2;
  DlxSource source{argv[5], argv[6], {}, false};
  for (int i = 7; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--ahead") {
      source.fetch_ahead = true;
    } else {
      source.study_ids.emplace_back(argv[i]);
    }
  }
  return import_dlx(table, node, folders, source);
}
