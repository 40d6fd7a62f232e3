// Feeds arbitrary bytes as a file to the sender's check, which reads every file of a
// send before the association opens: the meta information and the walk over the data
// set, inflated first when deflated. The file lives in a private temporary folder for
// the whole run.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "dicom/dataset.hpp"

namespace dicom = dederu::dicom;

namespace {

// A private folder for the whole run, removed when the run ends.
struct TempFolder {
  std::string path;
  TempFolder() : path("/tmp/dederu-send-check-fuzz-XXXXXX") {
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::FILE* file = std::fopen(file_path().c_str(), "wb");
  if (file == nullptr) std::abort();
  const bool written = std::fwrite(data, 1, size, file) == size;
  if (std::fclose(file) != 0 || !written) std::abort();
  auto info = dicom::read_file_info(file_path());
  if (!info && info.error().empty()) std::abort();
  return 0;
}
