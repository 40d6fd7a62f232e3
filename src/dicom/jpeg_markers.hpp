#pragma once

// A look at the markers of a JPEG stream before DCMTK's decoder gets it.

#include "dicom/pdu.hpp"

namespace dederu::dicom {

// Whether DCMTK's JPEG decoder (3.6.7) could get stuck on this fragment: before
// decoding it walks the markers from the start to the frame header to learn the bit
// depth, and a TEM marker (FF01) on that walk stops it forever. Follows the same
// walk; a stream it leaves early for any other reason is left to the decoder.
bool stalls_jpeg_decoder(ByteView fragment);

}  // namespace dederu::dicom
