// Feeds arbitrary bytes as a scanned file to the header's description, as
// describe_dicom_files reads every file of a medium: the walk over the header, then
// the toolkit's file reader up to the pixel data. The file lives in a private
// temporary folder for the whole run.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "dicom/file_description.hpp"

namespace dicom = dederu::dicom;

namespace {

// A private folder for the whole run, removed when the run ends.
struct TempFolder {
  std::string path;
  TempFolder() : path("/tmp/dederu-describe-fuzz-XXXXXX") {
    if (::mkdtemp(path.data()) == nullptr) std::abort();
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  ~TempFolder() { std::filesystem::remove_all(path); }
};

const std::string& file_path() {
  static const TempFolder folder;
  static const std::string path = folder.path + "/IM000001";
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::FILE* file = std::fopen(file_path().c_str(), "wb");
  if (file == nullptr) std::abort();
  const bool written = std::fwrite(data, 1, size, file) == size;
  if (std::fclose(file) != 0 || !written) std::abort();
  auto described = dicom::describe_dicom_file(file_path());
  // Every failure is a text for the user.
  if (!described && described.error().empty()) std::abort();
  return 0;
}
