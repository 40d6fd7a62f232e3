// Drives the command table in-process through the calls the page makes for a media
// import of one study, with or without the import journal:
//   journal_import plain|journal PORT HISTORY_DIR FILE...
// Both send the study through one dicom_send (4 associations, nodeWait) as a job whose
// progress names each file that ended; the page files the files in the order they ended.
// plain:   move_to_dir per file
// journal: journal_set_files "sending" for the whole list before the send, then
//          journal_settle_files per batch: the files of the first progress report that
//          named any (the page's first filing call, which waits behind the send), then
//          all others together (they ended while that call waited); journal_open and
//          journal_start_run before, journal_finish_run after
// Prints the wall seconds of the whole import. The journal lives in XDG_DATA_HOME.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "main/commands/commands.hpp"

namespace {

using dederu::commands::Json;

Json call(const dederu::commands::CommandTable& table, const char* name, const Json& args,
          const dederu::commands::ProgressSink& sink = {}) {
  auto answer = table.call(name, args, sink);
  if (!answer) {
    std::fprintf(stderr, "%s: %s\n", name, answer.error().c_str());
    std::exit(1);
  }
  return Json::parse(answer->line);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: journal_import plain|journal PORT HISTORY_DIR FILE...\n");
    return 2;
  }
  const bool journalled = std::string(argv[1]) == "journal";
  const auto port = static_cast<std::uint16_t>(std::stoul(argv[2]));
  const std::string history = argv[3];
  const std::vector<std::string> files(argv + 4, argv + argc);
  const auto table = dederu::commands::build_command_table({});
  const std::string target = "STORESCP@127.0.0.1:" + std::to_string(port);

  const auto start = std::chrono::steady_clock::now();
  Json run;
  std::vector<std::uint64_t> ids;
  if (journalled) {
    call(table, "journal_open", {{"retentionDays", 30U}, {"folders", Json::array({history})}});
    run = call(
        table, "journal_start_run",
        {{"kind", "media"},
         {"mode", "dicom"},
         {"destination", target},
         {"source", {{"folder", "/media/cdrom"}}},
         {"studies", Json::array({{{"key", "1.2.3"}, {"label", "Bench"}, {"files", files}}})}});
    for (const auto& file : run["studies"][0]["files"])
      ids.push_back(file["fileId"].get<std::uint64_t>());
    call(table, "journal_set_files", {{"fileIds", ids}, {"state", "sending"}});
  }
  // The files in the order the progress named them, and where the first report ended.
  std::vector<std::size_t> ended;
  std::size_t first_report = 0;
  const Json request = {{"files", files}, {"aet", "STORESCP"},  {"host", "127.0.0.1"},
                        {"port", port},   {"associations", 4U}, {"nodeWait", true}};
  const auto sent =
      call(table, "dicom_send", {{"request", request}, {"jobId", "bench"}}, [&](const Json& event) {
        if (!event.contains("ended")) return;
        for (const auto& item : event["ended"]) ended.push_back(item["index"].get<std::size_t>());
        if (first_report == 0) first_report = ended.size();
      });
  if (sent["sent"] != files.size() || ended.size() != files.size()) {
    return std::fprintf(stderr, "not stored: %s\n", sent.dump().c_str()), 1;
  }
  if (!journalled) {
    for (const auto index : ended) {
      call(table, "move_to_dir", {{"src", files[index]}, {"destDir", history}});
    }
  } else {
    const auto settle = [&](std::size_t from, std::size_t to) {
      Json batch = Json::array();
      for (std::size_t i = from; i < to; ++i) {
        const auto index = ended[i];
        const Json entry = {{"target", target},        {"sent", 1U},       {"failed", 0U},
                            {"errors", Json::array()}, {"study", "Bench"}, {"fileId", ids[index]},
                            {"resendable", false}};
        batch.push_back({{"fileId", ids[index]},
                         {"state", "sent"},
                         {"error", nullptr},
                         {"src", files[index]},
                         {"destDir", history},
                         {"log", entry}});
      }
      call(table, "journal_settle_files", {{"files", batch}});
    };
    settle(0, first_report);
    settle(first_report, ended.size());
    call(table, "journal_finish_run", {{"runId", run["runId"]}, {"state", "done"}});
  }
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  std::printf("%.3f\n", took.count());
  return 0;
}
