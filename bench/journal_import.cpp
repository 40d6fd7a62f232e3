// Drives the command table in-process through the calls the page makes for a media
// import, one file at a time, with or without the import journal:
//   journal_import plain|journal PORT HISTORY_DIR FILE...
// plain:   dicom_send, move_to_dir
// journal: journal_set_files sending, dicom_send (nodeWait), journal_set_files sent,
//          journal_move_to_dir, journal_set_files filed with its send-log entry
//          (journal_open and journal_start_run once before, journal_finish_run after)
// Prints the wall seconds of the whole import. The journal lives in XDG_DATA_HOME.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "main/commands/commands.hpp"

namespace {

using dederu::commands::Json;

Json call(const dederu::commands::CommandTable& table, const char* name, const Json& args) {
  auto answer = table.call(name, args);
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
  }
  for (std::size_t i = 0; i < files.size(); ++i) {
    Json request = {{"files", Json::array({files[i]})},
                    {"aet", "STORESCP"},
                    {"host", "127.0.0.1"},
                    {"port", port}};
    if (!journalled) {
      const auto sent = call(table, "dicom_send", {{"request", request}});
      if (sent["sent"] != 1)
        return std::fprintf(stderr, "not stored: %s\n", sent.dump().c_str()), 1;
      call(table, "move_to_dir", {{"src", files[i]}, {"destDir", history}});
      continue;
    }
    const Json id = Json::array({ids[i]});
    call(table, "journal_set_files", {{"fileIds", id}, {"state", "sending"}});
    request["nodeWait"] = true;
    const auto sent = call(table, "dicom_send", {{"request", request}});
    if (sent["sent"] != 1) return std::fprintf(stderr, "not stored: %s\n", sent.dump().c_str()), 1;
    call(table, "journal_set_files", {{"fileIds", id}, {"state", "sent"}});
    const auto filed = call(table, "journal_move_to_dir",
                            {{"src", files[i]}, {"destDir", history}, {"fileId", ids[i]}});
    const Json entry = {{"target", target},        {"sent", 1U},         {"failed", 0U},
                        {"errors", Json::array()}, {"filedAs", filed},   {"study", "Bench"},
                        {"fileId", ids[i]},        {"resendable", false}};
    call(table, "journal_set_files",
         {{"fileIds", id}, {"state", "filed"}, {"filedTo", filed}, {"log", entry}});
  }
  if (journalled) call(table, "journal_finish_run", {{"runId", run["runId"]}, {"state", "done"}});
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  std::printf("%.3f\n", took.count());
  return 0;
}
