// Feeds arbitrary bytes as a Part 10 file, read as the sender reads it: the meta
// information and the structural walk, then, for a file that passes, its data set
// handed out in a transfer syntax the node might accept (streamed unchanged, or
// decoded and re-encoded through DCMTK in the decoder helper, one for the whole run as
// for a send, started anew after an input that ended it). The file lives in a private temporary
// folder for the whole run.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "dicom/dataset.hpp"
#include "dicom/transfer_syntax.hpp"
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
  static dicom::DecoderProcess decoder;
  auto reader = dicom::DataSetReader::open(input().path(), *syntax, nullptr, &decoder);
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
