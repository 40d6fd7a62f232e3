/*
 * Compresses a byte range in one pass into a raw deflate stream, with no zlib header or checksum.
 */
#include "dicom/deflater.hpp"

#include <zlib.h>

#include <limits>

namespace dederu::dicom {

Result<Bytes> deflate_raw(ByteView bytes) {
  // avail_in is a uInt, so the whole input must fit in one.
  if (bytes.size() > std::numeric_limits<uInt>::max()) return fail("data set too large to deflate");
  z_stream zs{};
  // A negative window size selects raw deflate.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    return fail("could not start deflating");
  }
  // deflateBound sizes the buffer so that a single Z_FINISH call completes the stream.
  Bytes out(deflateBound(&zs, static_cast<uLong>(bytes.size())));
  zs.next_in = const_cast<Bytef*>(bytes.data());
  zs.avail_in = static_cast<uInt>(bytes.size());
  zs.next_out = out.data();
  zs.avail_out = static_cast<uInt>(out.size());
  const int ended = deflate(&zs, Z_FINISH);
  // Trimmed to the bytes actually produced.
  out.resize(zs.total_out);
  deflateEnd(&zs);
  if (ended != Z_STREAM_END) return fail("could not deflate the data set");
  return out;
}

}  // namespace dederu::dicom
