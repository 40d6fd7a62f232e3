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
  // Only a fragment that opens a stream is read as one: the decoder refuses any other
  // at once, and the offset table's numbers may hold any two bytes.
  if (fragment.size() < 2 || load_u16(fragment.data(), std::endian::big) != 0xFFD8) return false;
  std::size_t at = 2;
  for (;;) {
    // The decoder looks for each next marker as JPEG allows: bytes up to an 0xFF are
    // passed over as garbage, then any number of 0xFF fill bytes, and 0xFF 0x00 is
    // garbage too.
    while (at < fragment.size() && fragment[at] != 0xFF) ++at;
    while (at + 1 < fragment.size() && fragment[at + 1] == 0xFF) ++at;
    if (at + 4 >= fragment.size()) return false;  // as near its end, the decoder's walk stops
    const std::uint16_t marker = load_u16(&fragment[at], std::endian::big);
    if (is_frame_header(marker)) return false;
    if (marker == 0xFF01) return true;
    const bool standalone = marker == 0xFF00 || marker == 0xFFD8 || marker == 0xFFD9 ||
                            (marker >= 0xFFD0 && marker <= 0xFFD7);  // 0xFF00, SOI, EOI, RSTn
    const bool reserved = fragment[at + 1] > 0x02 && fragment[at + 1] <= 0xBF;
    if (standalone || reserved) {
      at += 2;  // no length follows
    } else if (marker == 0xFFC4 || marker == 0xFFC8 || marker == 0xFFCC ||
               (marker >= 0xFFDA && marker <= 0xFFFE)) {
      // DHT, JPG, DAC, SOS to EXP, APPn, JPGn and COM: skipped by their length.
      at += load_u16(&fragment[at + 2], std::endian::big) + std::size_t{2};
    } else {
      return false;  // 0xFF02: the decoder's walk ends here too
    }
  }
}

}  // namespace dederu::dicom
