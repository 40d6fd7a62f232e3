#pragma once

#include "common/result.hpp"
#include "dicom/pdu.hpp"

namespace dederu::dicom {

// The bytes as one raw deflate stream (no zlib header), as a deflated data set holds
// them.
Result<Bytes> deflate_raw(ByteView bytes);

}  // namespace dederu::dicom
