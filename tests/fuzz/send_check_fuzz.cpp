// Feeds arbitrary bytes as a file to the sender's check, which reads every file of a
// send before the association opens: the meta information and the walk over the data
// set, inflated first when deflated. The file lives in a private temporary folder for
// the whole run.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "dicom/dataset.hpp"
#include "input_file.hpp"

namespace dicom = dederu::dicom;

namespace {

const dederu::fuzz::InputFile& input() {
  static const dederu::fuzz::InputFile file("image.dcm");
  return file;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  input().write(data, size);
  auto info = dicom::read_file_info(input().path());
  if (!info && info.error().empty()) std::abort();
  return 0;
}
