#pragma once

#include <cstdint>
#include <functional>

#include "common/result.hpp"
#include "dicom/pdu.hpp"

namespace dederu::dicom {

// Cuts a data set into P-DATA-TF PDUs of one PDV each, no larger than the peer's
// maximum length (0: no limit). Every PDV but the last is full and flagged 0x00; the
// last, sent by close(), is flagged 0x02 even when it is full or empty. The sink gets
// each whole PDU, to write with one call; it fails with the system error text.
class PDataWriter {
 public:
  using Sink = std::function<Status(ByteView pdu)>;

  // `size_hint` (the data set's length, when known) keeps the buffer no larger than
  // needed when the peer allows large PDUs.
  PDataWriter(std::uint8_t context_id, std::uint32_t peer_max_length, Sink sink,
              std::uint64_t size_hint = 0);

  Status write(ByteView data);
  // Room for the next bytes, to be filled in place and then committed; a full PDV is
  // sent first, so ask only while more bytes follow. Saves a copy when the bytes come
  // straight from a file.
  Result<std::span<std::uint8_t>> reserve(std::size_t wanted);
  void commit(std::size_t n);
  // Sends the last fragment.
  Status close();

 private:
  Status flush(std::uint8_t control);
  std::size_t filled() const { return buffer_.size() - header_size; }

  static constexpr std::size_t header_size = p_data_header_size;

  std::uint8_t context_id_;
  std::uint64_t capacity_;  // data bytes per PDV; 0 means no limit
  Sink sink_;
  Bytes buffer_;
  std::size_t reserved_ = 0;
};

}  // namespace dederu::dicom
