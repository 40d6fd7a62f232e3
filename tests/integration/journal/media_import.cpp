// The media import's steps as the page plays them for one study: its files recorded as
// sending, sent in one association, and filed in batches as the node's answers are in,
// each batch through the journal's settling (outcomes recorded, files moved into the
// history folder, where each went recorded with its send-log entry). Taken up again, a
// file sent but not filed yet is only filed; every other file not filed is sent again.

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "driver_calls.hpp"

namespace crash_driver {

namespace {

// Files filed per settling: the page files a send's answers as they come in, many at once.
constexpr std::size_t settle_batch = 4;

Json start_run(const CommandTable& table, const Node& node, const std::string& source) {
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(source)) {
    files.push_back(entry.path().string());
  }
  // A run that ended before its program did leaves nothing to import: the medium is empty.
  if (files.empty()) return nullptr;
  std::sort(files.begin(), files.end());
  step("start", 0);
  return call(
      table, "journal_start_run",
      {{"kind", "media"},
       {"mode", "dicom"},
       {"destination", node.target()},
       {"source", {{"folder", source}}},
       {"studies", Json::array({{{"key", "1.2.3"}, {"label", "Crash"}, {"files", files}}})}});
}

// Files the stored files in batches, checking that each went into the history folder.
void settle(const CommandTable& table, const Node& node, const Folders& folders, const Json& run,
            const Json& study, const std::vector<Json>& files) {
  for (std::size_t first = 0; first < files.size(); first += settle_batch) {
    Json batch = Json::array();
    for (std::size_t i = first; i < std::min(first + settle_batch, files.size()); ++i) {
      const auto& file = files[i];
      const Json entry = {{"target", node.target()},
                          {"sent", 1U},
                          {"failed", 0U},
                          {"errors", Json::array()},
                          {"study", study["label"]},
                          {"runId", run["runId"]},
                          {"studyId", study["studyId"]},
                          {"fileId", file["fileId"]},
                          {"resendable", false}};
      batch.push_back({{"fileId", file["fileId"]},
                       {"state", "sent"},
                       {"src", file["path"]},
                       {"destDir", folders.history},
                       {"log", entry}});
    }
    step("settle", first / settle_batch + 1);
    const Json settled = call(table, "journal_settle_files", {{"files", batch}});
    for (const auto& one : settled) {
      if (one["filedTo"].is_null() || !one["error"].is_null()) give_up("settle: " + one.dump());
    }
  }
}

}  // namespace

int import_media(const CommandTable& table, const Node& node, const Folders& folders,
                 const std::string& source) {
  Json run = open_journal(table, folders);
  if (run.is_null()) run = start_run(table, node, source);
  if (run.is_null()) return 0;
  if (run["kind"] != "media") give_up("the unfinished run is not a media run: " + run.dump());
  const Json& study = run["studies"][0];
  std::vector<Json> sent_before;
  std::vector<Json> to_send;
  for (const auto& file : study["files"]) {
    const std::string state = file["state"];
    if (state == "sent") {
      sent_before.push_back(file);
    } else if (state != "filed") {
      to_send.push_back(file);
    }
  }
  settle(table, node, folders, run, study, sent_before);
  if (!to_send.empty()) {
    Json ids = Json::array();
    Json paths = Json::array();
    for (const auto& file : to_send) {
      ids.push_back(file["fileId"]);
      paths.push_back(file["path"]);
    }
    step("sending", 0);
    call(table, "journal_set_files", {{"fileIds", ids}, {"state", "sending"}});
    step("send", 0);
    node.send(table, paths);
    settle(table, node, folders, run, study, to_send);
  }
  step("finish", 0);
  call(table, "journal_finish_run", {{"runId", run["runId"]}, {"state", "done"}});
  step("done", 0);
  return 0;
}

}  // namespace crash_driver
