#include "dicom/pdata_writer.hpp"

#include <algorithm>

namespace dederu::dicom {

PDataWriter::PDataWriter(std::uint8_t context_id, std::uint32_t peer_max_length, Sink sink,
                         std::uint64_t size_hint)
    : context_id_(context_id),
      // The PDV item header (length, context ID, control) takes 6 of the peer's bytes.
      capacity_(peer_max_length == 0 ? 0 : std::max<std::uint64_t>(peer_max_length, 7) - 6),
      sink_(std::move(sink)) {
  const auto wanted =
      capacity_ == 0 ? size_hint : std::min(capacity_, size_hint ? size_hint : capacity_);
  buffer_.reserve(header_size + wanted);
  buffer_.resize(header_size);
}

Status PDataWriter::write(ByteView data) {
  while (!data.empty()) {
    // A full PDV goes out only once more data is known to follow, so that the
    // last fragment is never an empty one after a full one.
    if (capacity_ != 0 && filled() == capacity_) {
      if (auto sent = flush(pdv_data); !sent) return sent;
    }
    const auto room =
        capacity_ == 0 ? data.size() : std::min<std::uint64_t>(capacity_ - filled(), data.size());
    buffer_.insert(buffer_.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(room));
    data = data.subspan(room);
  }
  return {};
}

Result<std::span<std::uint8_t>> PDataWriter::reserve(std::size_t wanted) {
  if (capacity_ != 0 && filled() == capacity_) {
    if (auto sent = flush(pdv_data); !sent) return fail(sent.error());
  }
  const auto room = static_cast<std::size_t>(
      capacity_ == 0 ? wanted : std::min<std::uint64_t>(capacity_ - filled(), wanted));
  const auto at = buffer_.size();
  buffer_.resize(at + room);
  reserved_ = room;
  return std::span<std::uint8_t>(buffer_.data() + at, room);
}

void PDataWriter::commit(std::size_t n) {
  buffer_.resize(buffer_.size() - reserved_ + std::min(n, reserved_));
  reserved_ = 0;
}

Status PDataWriter::close() {
  return flush(pdv_data_last);
}

Status PDataWriter::flush(std::uint8_t control) {
  frame_single_pdv(std::span<std::uint8_t, p_data_header_size>(buffer_.data(), header_size),
                   context_id_, control, static_cast<std::uint32_t>(filled()));
  auto sent = sink_(buffer_);
  buffer_.resize(header_size);
  return sent;
}

}  // namespace dederu::dicom
