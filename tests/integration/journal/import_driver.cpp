// A media import driven through the real command table in one process, in the steps
// the page records, and taken up again from the journal after the process was killed:
//   journal_import_driver PORT HISTORY_DIR WORK_DIR SOURCE_DIR
// The first start begins a run of the files in SOURCE_DIR (sorted); every later start
// goes on with the journal's unfinished run. Before each step it writes "step NAME
// INDEX" to standard error, so that whoever kills it knows which step was in flight.
// Exits 0 once the run is done.

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "main/commands/commands.hpp"

namespace {

using dederu::commands::Json;

Json call(const dederu::commands::CommandTable& table, const char* name, const Json& args) {
  auto answer = table.call(name, args);
  if (!answer) {
    std::fprintf(stderr, "failed %s: %s\n", name, answer.error().c_str());
    std::exit(1);
  }
  return Json::parse(answer->line);
}

void step(const char* name, std::size_t index) {
  const std::string line = "step " + std::string(name) + " " + std::to_string(index) + "\n";
  (void)!::write(2, line.data(), line.size());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) return 2;
  const auto port = static_cast<std::uint16_t>(std::stoul(argv[1]));
  const std::string history = argv[2];
  const std::string work = argv[3];
  const std::filesystem::path source = argv[4];
  const auto table = dederu::commands::build_command_table({});
  const std::string target = "STORESCP@127.0.0.1:" + std::to_string(port);

  step("open", 0);
  auto opened = call(table, "journal_open",
                     {{"retentionDays", 30U}, {"folders", Json::array({history, work})}});
  Json run = opened["unfinished"];
  if (run.is_null()) {
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(source)) {
      files.push_back(entry.path().string());
    }
    // A run that ended before its program did leaves nothing to import: the medium is empty.
    if (files.empty()) return 0;
    std::sort(files.begin(), files.end());
    step("start", 0);
    run = call(
        table, "journal_start_run",
        {{"kind", "media"},
         {"mode", "dicom"},
         {"destination", target},
         {"source", {{"folder", source.string()}}},
         {"studies", Json::array({{{"key", "1.2.3"}, {"label", "Crash"}, {"files", files}}})}});
  }
  std::size_t index = 0;
  for (const auto& file : run["studies"][0]["files"]) {
    ++index;
    const std::string state = file["state"];
    if (state == "filed") continue;
    const auto id = file["fileId"].get<std::uint64_t>();
    const Json ids = Json::array({id});
    const std::string path = file["path"];
    if (state != "sent") {
      step("record-sending", index);
      call(table, "journal_set_files", {{"fileIds", ids}, {"state", "sending"}});
      step("send", index);
      const auto answer = call(table, "dicom_send",
                               {{"request",
                                 {{"files", Json::array({path})},
                                  {"aet", "STORESCP"},
                                  {"host", "127.0.0.1"},
                                  {"port", port},
                                  {"nodeWait", true}}}});
      if (answer["sent"] != 1) {
        std::fprintf(stderr, "failed send: %s\n", answer.dump().c_str());
        return 1;
      }
      step("record-sent", index);
      call(table, "journal_set_files", {{"fileIds", ids}, {"state", "sent"}});
    }
    step("move", index);
    const auto filed =
        call(table, "journal_move_to_dir", {{"src", path}, {"destDir", history}, {"fileId", id}});
    step("record-filed", index);
    const Json entry = {
        {"target", target}, {"sent", 1U},       {"failed", 0U}, {"errors", Json::array()},
        {"filedAs", filed}, {"study", "Crash"}, {"fileId", id}};
    call(table, "journal_set_files",
         {{"fileIds", ids}, {"state", "filed"}, {"filedTo", filed}, {"log", entry}});
  }
  step("finish", 0);
  call(table, "journal_finish_run", {{"runId", run["runId"]}, {"state", "done"}});
  step("done", 0);
  return 0;
}
