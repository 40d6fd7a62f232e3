// The DLX import's steps as the page plays them, study by study: recorded as
// downloading, the container downloaded into the work folder, recorded as downloaded;
// unpacked, its files added, recorded as extracted and as sending; the files the node
// has not stored yet sent, the unpacked files removed, recorded as sent; the container
// filed into the history folder and recorded as filed with its send-log entry.
// Taken up again, each study goes on from its own state, as the page's resume does, so
// that two studies in flight at once (one downloading while the one before is sent)
// are each finished.

#include <cstddef>
#include <set>
#include <string>
#include <utility>

#include "driver_calls.hpp"

namespace crash_driver {

namespace {

enum class Next { fetch, send, file, none };

// The page's reading of a study's state after a restart: a step cut off is done again.
Next next_step(const Json& study) {
  const std::string state = study["state"];
  const bool has_container = !study["container"].is_null();
  if (state == "waiting" || state == "downloading" || state == "cancelled") return Next::fetch;
  if (state == "downloaded" || state == "extracted" || state == "sending" ||
      state == "nodeWaiting") {
    return has_container ? Next::send : Next::fetch;
  }
  if (state == "sent") return Next::file;
  if (state == "filed") return Next::none;
  // Nothing in this import may fail: a failed study is a fault of the program.
  give_up("study " + study["key"].get<std::string>() + " is " + state + ": " + study.dump());
}

class DlxImport {
 public:
  // `taken_up`: the run is the journal's unfinished one, as the page's "Fortsetzen".
  DlxImport(const CommandTable& table, const Node& node, const Folders& folders,
            const DlxSource& source, Json run, bool taken_up)
      : table_(table),
        node_(node),
        folders_(folders),
        source_(source),
        run_(std::move(run)),
        taken_up_(taken_up) {}

  int play() {
    step("prepare", 0);
    work_ = call(table_, "prepare_work_dir", {{"parentDir", folders_.work_parent}});
    auto& studies = run_["studies"];
    for (std::size_t i = 0; i < studies.size(); ++i) {
      auto& study = studies[i];
      Next next = next_step(study);
      if (next == Next::fetch) {
        fetch(study, i + 1);
        next = Next::send;
      }
      if (next == Next::send) {
        send(study, i + 1, i + 1 < studies.size() ? &studies[i + 1] : nullptr);
        next = Next::file;
      }
      if (next == Next::file) file(study, i + 1);
    }
    step("finish", 0);
    call(table_, "journal_finish_run", {{"runId", run_["runId"]}, {"state", "done"}});
    step("done", 0);
    return 0;
  }

 private:
  void set_study(const Json& study, Json change) {
    change["studyId"] = study["studyId"];
    call(table_, "journal_set_study", change);
  }

  void fetch(Json& study, std::size_t index) {
    const std::string key = study["key"];
    step("downloading", index);
    set_study(study, {{"state", "downloading"}});
    step("download", index);
    Json request = {{"url", source_.base + "/download/" + key},
                    {"headers", {{"Authorization", "Bearer " + source_.token}}},
                    {"outputDir", work_},
                    {"filename", "dlx-" + key + ".zip"}};
    // A container a killed life finished before it could record it is taken up.
    if (taken_up_) request["takeUpFinished"] = true;
    const Json container = call(table_, "dlx_download_to_file", request);
    step("downloaded", index);
    set_study(study, {{"state", "downloaded"}, {"container", container}});
    study["state"] = "downloaded";
    study["container"] = container;
  }

  void send(Json& study, std::size_t index, Json* following) {
    // A container filed before the restart lies where the journal's move put it.
    const Json container = study["filedTo"].is_null() ? study["container"] : study["filedTo"];
    std::set<std::string> stored;
    for (const auto& file : study["files"]) {
      if (file["state"] == "sent" || file["state"] == "filed") stored.insert(file["path"]);
    }
    const std::string unpacked = work_ + "/" + study["key"].get<std::string>();
    step("extract", index);
    const Json files =
        call(table_, "extract_dicom_zip", {{"zipPath", container}, {"outputDir", unpacked}});
    if (files.empty()) give_up("no DICOM file in " + container.dump());
    step("add-files", index);
    const Json ids =
        call(table_, "journal_add_files", {{"studyId", study["studyId"]}, {"files", files}});
    step("extracted", index);
    set_study(study, {{"state", "extracted"}, {"container", container}});
    step("sending", index);
    set_study(study, {{"state", "sending"}, {"container", container}});
    if (source_.fetch_ahead && following != nullptr && next_step(*following) == Next::fetch) {
      fetch(*following, index + 1);
    }
    Json to_send = Json::array();
    Json sent_ids = Json::array();
    for (std::size_t i = 0; i < files.size(); ++i) {
      if (stored.contains(files[i].get<std::string>())) continue;
      to_send.push_back(files[i]);
      sent_ids.push_back(ids[i]);
    }
    if (!to_send.empty()) {
      step("send", index);
      node_.send(table_, to_send);
    }
    step("remove", index);
    call(table_, "remove_dir_tree", {{"dir", unpacked}});
    step("sent", index);
    if (!sent_ids.empty()) {
      call(table_, "journal_set_files", {{"fileIds", sent_ids}, {"state", "sent"}});
    }
    set_study(study, {{"state", "sent"}});
    study["state"] = "sent";
    study["files"] = Json::array();
    for (const auto& path : files) study["files"].push_back({{"path", path}, {"state", "sent"}});
  }

  void file(const Json& study, std::size_t index) {
    const Json container = study["filedTo"].is_null() ? study["container"] : study["filedTo"];
    step("move", index);
    const Json filed =
        call(table_, "journal_move_to_dir",
             {{"src", container}, {"destDir", folders_.history}, {"studyId", study["studyId"]}});
    step("filed", index);
    const Json entry = {{"target", node_.target()},
                        {"sent", study["files"].size()},
                        {"failed", 0U},
                        {"errors", Json::array()},
                        {"filedAs", filed},
                        {"runId", run_["runId"]},
                        {"studyId", study["studyId"]},
                        {"resendable", false}};
    set_study(study, {{"state", "filed"}, {"filedTo", filed}, {"log", entry}});
  }

  const CommandTable& table_;
  const Node& node_;
  const Folders& folders_;
  const DlxSource& source_;
  Json run_;
  bool taken_up_;
  std::string work_;
};

}  // namespace

int import_dlx(const CommandTable& table, const Node& node, const Folders& folders,
               const DlxSource& source) {
  Json run = open_journal(table, folders);
  const bool taken_up = !run.is_null();
  if (!taken_up) {
    Json listed = Json::array();
    Json studies = Json::array();
    for (const auto& id : source.study_ids) {
      listed.push_back({{"id", id}, {"label", "Studie " + id}});
      studies.push_back({{"key", id}, {"label", "Studie " + id}});
    }
    step("start", 0);
    run = call(
        table, "journal_start_run",
        {{"kind", "dlx"},
         {"mode", "dicom"},
         {"destination", node.target()},
         {"source", {{"base", source.base}, {"accessToken", source.token}, {"studies", listed}}},
         {"studies", studies}});
  }
  if (run["kind"] != "dlx") give_up("the unfinished run is not a DLX run: " + run.dump());
  return DlxImport(table, node, folders, source, std::move(run), taken_up).play();
}

}  // namespace crash_driver
