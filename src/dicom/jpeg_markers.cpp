#include "dicom/jpeg_markers.hpp"

#include "common/byte_order.hpp"

namespace dederu::dicom {

namespace {

bool is_frame_header(std::uint16_t marker) {
  // SOF0 to SOF15 without DHT (C4), JPG (C8) and DAC (CC).
  return marker >= 0xFFC0 && marker <= 0xFFCF && marker != 0xFFC4 && marker != 0xFFC8 &&
         marker != 0xFFCC;
}

}  // namespace

bool stalls_jpeg_decoder(ByteView fragment) {
  std::size_t at = 0;
  while (at + 4 < fragment.size()) {
    const std::uint16_t marker = load_u16(&fragment[at], std::endian::big);
    if (is_frame_header(marker)) return false;
    if (marker == 0xFF01) return true;
    const bool standalone = marker == 0xFFD8 || marker == 0xFFD9 ||
                            (marker >= 0xFFD0 && marker <= 0xFFD7);  // SOI, EOI and RSTn
    const bool reserved =
        fragment[at] == 0xFF && fragment[at + 1] > 0x02 && fragment[at + 1] <= 0xBF;
    if (standalone || reserved) {
      at += 2;  // no length follows
    } else if (marker == 0xFFC4 || marker == 0xFFC8 || marker == 0xFFCC ||
               (marker >= 0xFFDA && marker <= 0xFFFE)) {
      // DHT, JPG, DAC, SOS to EXP, APPn, JPGn and COM: skipped by their length.
      at += load_u16(&fragment[at + 2], std::endian::big) + std::size_t{2};
    } else {
      return false;  // not a marker: the decoder's walk ends here too
    }
  }
  return false;
}

}  // namespace dederu::dicom
