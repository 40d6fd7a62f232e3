// Feeds arbitrary bytes as a scanned file to the header's description, as
// describe_dicom_files reads every file of a medium: the walk over the header, then
// the toolkit's file reader up to the pixel data. The file lives in a private
// temporary folder for the whole run.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "dicom/file_description.hpp"
#include "input_file.hpp"

namespace dicom = dederu::dicom;

namespace {

const dederu::fuzz::InputFile& input() {
  static const dederu::fuzz::InputFile file("IM000001");
  return file;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  input().write(data, size);
  auto described = dicom::describe_dicom_file(input().path());
  // Every failure is a text for the user.
  if (!described && described.error().empty()) std::abort();
  return 0;
}
