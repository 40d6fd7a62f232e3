// The media import's steps as the page plays them: each file recorded as sending, sent
// in its own association, recorded as sent, filed into the history folder and recorded
// as filed with its send-log entry.

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "driver_calls.hpp"

namespace crash_driver {

int import_media(const CommandTable& table, const Node& node, const Folders& folders,
                 const std::string& source) {
  Json run = open_journal(table, folders);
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
         {"destination", node.target()},
         {"source", {{"folder", source}}},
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
      step("sending", index);
      call(table, "journal_set_files", {{"fileIds", ids}, {"state", "sending"}});
      step("send", index);
      node.send(table, Json::array({path}));
      step("sent", index);
      call(table, "journal_set_files", {{"fileIds", ids}, {"state", "sent"}});
    }
    step("move", index);
    const auto filed = call(table, "journal_move_to_dir",
                            {{"src", path}, {"destDir", folders.history}, {"fileId", id}});
    step("filed", index);
    const Json entry = {
        {"target", node.target()}, {"sent", 1U},       {"failed", 0U}, {"errors", Json::array()},
        {"filedAs", filed},        {"study", "Crash"}, {"fileId", id}};
    call(table, "journal_set_files",
         {{"fileIds", ids}, {"state", "filed"}, {"filedTo", filed}, {"log", entry}});
  }
  step("finish", 0);
  call(table, "journal_finish_run", {{"runId", run["runId"]}, {"state", "done"}});
  step("done", 0);
  return 0;
}

}  // namespace crash_driver
