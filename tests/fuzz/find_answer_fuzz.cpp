// Feeds arbitrary bytes to the reading of a node's C-FIND answers, as a hostile PACS
// would send them: the first byte chooses the identifier's encoding, the rest is a
// series of PDVs, each a control byte, a 16-bit little-endian length and its data.
// Reassembly and decoding must end with answers or an error, within their limits.
#include <cstddef>
#include <cstdint>

#include "dicom/find_answers.hpp"

namespace dicom = dederu::dicom;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const dicom::WalkSyntax syntax{(data[0] & 1) == 0, (data[0] & 2) != 0};
  dicom::FindAnswerAssembler assembler;
  std::size_t pos = 1;
  while (pos + 3 <= size) {
    const std::uint8_t control = data[pos];
    const std::size_t length = data[pos + 1] | (std::size_t{data[pos + 2]} << 8);
    pos += 3;
    const std::size_t taken = length < size - pos ? length : size - pos;
    assembler.add(dicom::Pdv{1, control, dicom::Bytes(data + pos, data + pos + taken)});
    pos += taken;
    for (;;) {
      auto answer = assembler.next();
      if (!answer) return 0;
      if (!*answer) break;
      (void)dicom::read_found_patient((*answer)->identifier, syntax);
      (void)dicom::read_found_study((*answer)->identifier, syntax);
    }
  }
  return 0;
}
