// Feeds arbitrary bytes to the structural walk of a data set as it comes from a
// file or a container: the first byte chooses the encoding, the rest is the data set.
// The walk must end with a result or an error, never read past its source.
#include <cstddef>
#include <cstdint>
#include <set>

#include "dicom/data_walk.hpp"

namespace dicom = dederu::dicom;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const dicom::WalkSyntax syntax{(data[0] & 1) == 0, (data[0] & 2) != 0};
  // A few top-level values the sender picks out, Pixel Data among them.
  static const std::set<std::uint32_t> wanted{
      dicom::make_tag(0x0008, 0x0016), dicom::make_tag(0x0008, 0x0018),
      dicom::make_tag(0x0020, 0x000D), dicom::make_tag(0x7FE0, 0x0010)};
  dicom::SpanSource source(dicom::ByteView(data + 1, size - 1));
  (void)dicom::walk_data_set(source, syntax, wanted);
  return 0;
}
