#include "main/commands/commands.hpp"
#include "sources/extract.hpp"
#include "sources/media_scan.hpp"

namespace dederu::commands {

void register_sources_commands(CommandTable& table) {
  table.add("scan_media_for_dicom", {"path"}, [](std::string path, Job* job) -> Result<Json> {
    auto found = sources::scan_media_for_dicom(path, job);
    if (!found) return fail(std::move(found.error()));
    // A medium can hold tens of thousands of images: the records go in at their
    // final size, without per-key lookups or regrowing vectors.
    Json list = Json::array();
    auto& records = list.get_ref<Json::array_t&>();
    records.reserve(found->size());
    for (auto& info : *found) {
      Json& record = records.emplace_back(Json::value_t::object);
      auto& fields = record.get_ref<Json::object_t&>();
      fields.reserve(3);
      fields.emplace_back("path", std::move(info.path));
      fields.emplace_back("name", std::move(info.name));
      fields.emplace_back("size", info.size);
    }
    return list;
  });
  table.add("extract_dicom_zip", {"zipPath", "outputDir"},
            [](std::string zip_path, std::string output_dir, Job* job) {
              return sources::extract_dicom_zip(zip_path, output_dir, job);
            });
}

}  // namespace dederu::commands
