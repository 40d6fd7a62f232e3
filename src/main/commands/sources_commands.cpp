#include "main/commands/commands.hpp"
#include "sources/error_folder.hpp"
#include "sources/extract.hpp"
#include "sources/media_scan.hpp"

namespace dederu::commands {
namespace {

// A medium can hold tens of thousands of images: each file is written into the
// answer's line as the walk meets it, {"path":…,"name":…,"size":…}, with no record
// kept in between.
Result<JsonText> scan_answer(const std::string& path, Job* job) {
  JsonText answer;
  std::string& out = answer.line;
  out += '[';
  auto written =
      sources::visit_media_dicom_files(path, job, [&out](const sources::FoundDicomFile& file) {
        if (out.size() > 1) out += ',';
        out += R"({"path":)";
        json::append_json_string(out, file.path);
        out += R"(,"name":)";
        json::append_json_string(out, file.name);
        out += R"(,"size":)";
        json::append_json_integer(out, file.size);
        out += '}';
      });
  if (!written) return fail(std::move(written.error()));
  out += ']';
  return answer;
}

// What the error folder holds that can be sent again, for failures filed before the
// journal recorded them.
Result<Json> error_dir_answer(const std::string& dir) {
  auto found = sources::list_resend_candidates(dir);
  if (!found) return fail(std::move(found.error()));
  Json out = Json::array();
  for (auto& candidate : *found) {
    Json item = Json::object();
    item["path"] = std::move(candidate.path);
    item["kind"] = candidate.container ? "zip" : "dicom";
    out.push_back(std::move(item));
  }
  return out;
}

}  // namespace

void register_sources_commands(CommandTable& table) {
  table.add("scan_media_for_dicom", {"path"},
            [](std::string path, Job* job) { return scan_answer(path, job); });
  table.add("list_error_dir", {"dir"}, [](std::string dir) { return error_dir_answer(dir); });
  table.add("extract_dicom_zip", {"zipPath", "outputDir"},
            [](std::string zip_path, std::string output_dir, Job* job) {
              return sources::extract_dicom_zip(zip_path, output_dir, job);
            });
}

}  // namespace dederu::commands
