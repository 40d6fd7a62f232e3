// Feeds arbitrary bytes as a Part 10 file, read as the sender reads it: the meta
// information and the structural walk, then, for a file that passes, its data set
// handed out in a transfer syntax the node might accept (streamed unchanged, or
// decoded and re-encoded through DCMTK). The file lives in a private temporary
// folder for the whole run.
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "dicom/dataset.hpp"
#include "dicom/transfer_syntax.hpp"

namespace dicom = dederu::dicom;

namespace {

// A private folder for the whole run, removed when the run ends.
struct TempFolder {
  std::string path;
  TempFolder() : path("/tmp/dederu-part10-fuzz-XXXXXX") {
    if (::mkdtemp(path.data()) == nullptr) std::abort();
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  ~TempFolder() { std::filesystem::remove_all(path); }
};

const std::string& file_path() {
  static const TempFolder folder;
  static const std::string path = folder.path + "/image.dcm";
  return path;
}

bool write_input(const std::uint8_t* data, std::size_t size) {
  std::FILE* file = std::fopen(file_path().c_str(), "wb");
  if (file == nullptr) return false;
  const bool ok = std::fwrite(data, 1, size, file) == size;
  return std::fclose(file) == 0 && ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (!write_input(data, size)) std::abort();
  auto info = dicom::read_file_info(file_path());
  if (!info) return 0;
  // The node's choice comes from the last byte, so that the file's own syntax, its
  // plain relatives and the deflated one are all tried.
  static const std::array<std::string_view, 4> accepted{
      dicom::explicit_vr_little_endian, dicom::implicit_vr_little_endian,
      dicom::deflated_explicit_vr_little_endian, ""};
  const std::string_view choice = size > 0 ? accepted[data[size - 1] % accepted.size()] : "";
  const auto syntax =
      dicom::find_transfer_syntax(choice.empty() ? info->transfer_syntax_uid : std::string(choice));
  if (!syntax) return 0;
  auto reader = dicom::DataSetReader::open(file_path(), *syntax);
  if (!reader) return 0;
  std::vector<std::uint8_t> chunk(16 * 1024);
  std::uint64_t total = 0;
  for (;;) {
    auto n = reader->read_into(chunk);
    if (!n) return 0;
    if (*n == 0) break;
    total += *n;
  }
  // The sender announces this size before the first byte goes out.
  if (total != reader->size()) std::abort();
  return 0;
}
