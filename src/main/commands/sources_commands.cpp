#include "main/commands/commands.hpp"
#include "sources/extract.hpp"
#include "sources/media_scan.hpp"

namespace dederu::commands {

void register_sources_commands(CommandTable& table) {
  table.add("scan_media_for_dicom", {"path"}, [](std::string path) -> Result<Json> {
    auto found = sources::scan_media_for_dicom(path);
    if (!found) return fail(std::move(found.error()));
    Json list = Json::array();
    for (auto& info : *found) {
      Json record = Json::object();
      record["path"] = std::move(info.path);
      record["name"] = std::move(info.name);
      record["size"] = info.size;
      list.push_back(std::move(record));
    }
    return list;
  });
  table.add("extract_dicom_zip", {"zipPath", "outputDir"},
            [](std::string zip_path, std::string output_dir) {
              return sources::extract_dicom_zip(zip_path, output_dir);
            });
}

}  // namespace dederu::commands
