#pragma once

// A data set encoded anew by DCMTK: in another transfer syntax (pixel data decompressed
// on the way), or with its texts in UTF-8. DCMTK's decoders may spin or allocate
// without bound on hostile bytes, so this runs only in the decoder helper process
// (tools/decoder), under its limits; the program asks for it through DecoderProcess.

#include <new>

#include "common/result.hpp"
#include "dicom/pdu.hpp"
#include "dicom/transfer_syntax.hpp"

namespace dederu::dicom {

// What a re-encode does besides the transfer syntax.
enum class ReencodeTexts { as_they_are, to_utf8 };

// The most bytes a decoded image may take; a file whose header claims more fails
// before DCMTK allocates it.
inline constexpr std::uint64_t max_decoded_pixel_bytes = std::uint64_t{1} << 30;

// `bytes` is the data set as the file holds it in `from` (walked here again before
// DCMTK sees it). Fails with the description of what stood in the way; throws
// std::bad_alloc when memory ran out.
Result<Bytes> reencode_data_set(Bytes bytes, const TransferSyntax& from, const TransferSyntax& to,
                                ReencodeTexts texts);

}  // namespace dederu::dicom
