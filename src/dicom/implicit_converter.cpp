/*
 * Converts an Explicit VR Little Endian data set to Implicit VR Little Endian on demand. read_into
 * hands out converted header bytes from pending_, copies value bytes straight from the source
 * while value_left_ counts down, and otherwise calls step to parse one more header. step works on
 * a stack of frames (the data set, an item, a sequence): element and item each read one header,
 * write its converted header and push or pop frames. Defined-length frames close by comparing
 * position_ with their end, so every byte taken from the source must be counted in position_.
 * ImplicitSource wraps a converter to serve the output as a ByteSource that can peek.
 */
#include "dicom/implicit_converter.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <string>
#include <string_view>

#include "common/byte_order.hpp"
#include "dicom/vr.hpp"

namespace dederu::dicom {

namespace {

constexpr std::uint32_t undefined_length = 0xFFFFFFFF;
constexpr std::uint32_t item_tag = make_tag(0xFFFE, 0xE000);
constexpr std::uint32_t item_delimiter = make_tag(0xFFFE, 0xE00D);
constexpr std::uint32_t sequence_delimiter = make_tag(0xFFFE, 0xE0DD);
// Largest value copy per pass, and the step by which ImplicitSource grows its buffer.
constexpr std::size_t copy_piece = 64 * 1024;

std::string cut_short() {
  return "the file ended before its data set was complete";
}

// As the walk reads an Explicit VR header: a VR of two capitals no standard knows yet
// has a 32-bit length, like the standard ones that have; the walk refused any other
// unknown one of 32 bits before.
bool long_length(std::string_view vr) {
  if (has_long_length(vr)) return true;
  const bool standard =
      std::find(short_length_vrs.begin(), short_length_vrs.end(), vr) != short_length_vrs.end();
  // So an unknown capital pair such as "ZZ" reads 2 reserved bytes and a 32-bit length, while a
  // lowercase or non-letter pair reads a 16-bit length.
  return !standard && vr[0] >= 'A' && vr[0] <= 'Z' && vr[1] >= 'A' && vr[1] <= 'Z';
}

}  // namespace

ImplicitConverter::ImplicitConverter(ByteSource& source) : source_(source) {
  // The bottom frame is the top-level data set: elements in Explicit VR with no defined end, so
  // only the source running out ends it.
  stack_.push_back(Frame{});
}

bool ImplicitConverter::read_u16(std::uint16_t& value) {
  std::array<std::uint8_t, 2> b{};
  if (!source_.read(b.data(), b.size())) return false;
  position_ += b.size();
  value = load_u16(b.data(), std::endian::little);
  return true;
}

bool ImplicitConverter::read_u32(std::uint32_t& value) {
  std::array<std::uint8_t, 4> b{};
  if (!source_.read(b.data(), b.size())) return false;
  position_ += b.size();
  value = load_u32(b.data(), std::endian::little);
  return true;
}

// E.g. tag 0x00100010 with length 6 gives 10 00 10 00 06 00 00 00.
void ImplicitConverter::put_header(std::uint32_t tag, std::uint32_t length) {
  std::array<std::uint8_t, 8> b{};
  store_uint<std::uint16_t>(b.data(), static_cast<std::uint16_t>(tag >> 16), std::endian::little);
  store_uint<std::uint16_t>(b.data() + 2, static_cast<std::uint16_t>(tag), std::endian::little);
  store_uint<std::uint32_t>(b.data() + 4, length, std::endian::little);
  pending_.insert(pending_.end(), b.begin(), b.end());
}

Status ImplicitConverter::step() {
  // A copy, since the pop below would leave a reference dangling before frame.items is read.
  const Frame frame = stack_.back();
  // A defined-length sequence or item went out with undefined length, so reaching its end exactly
  // emits the matching delimiter.
  if (frame.defined && position_ == frame.end) {
    stack_.pop_back();
    put_header(frame.items ? sequence_delimiter : item_delimiter, 0);
    return {};
  }
  if (frame.defined && position_ > frame.end) {
    return fail(std::string("Could not parse data set: a length runs past the item around it"));
  }
  return frame.items ? item(frame) : element(frame);
}

Status ImplicitConverter::element(Frame frame) {
  const bool top = stack_.size() == 1;
  // Only the top level may end with the source; inside an item the same end is a truncated file.
  if (top && source_.at_end()) {
    done_ = true;
    return {};
  }
  std::uint16_t group = 0, number = 0;
  if (!read_u16(group) || !read_u16(number)) return fail(cut_short());
  const std::uint32_t tag = make_tag(group, number);
  // An undefined-length item ends at its delimiter, whose 4-byte length is read and dropped.
  if (!top && !frame.defined && tag == item_delimiter) {
    std::uint32_t ignored = 0;
    if (!read_u32(ignored)) return fail(cut_short());
    stack_.pop_back();
    put_header(item_delimiter, 0);
    return {};
  }
  std::string vr;
  std::uint32_t length = 0;
  if (frame.explicit_vr) {
    std::array<std::uint8_t, 2> vr_bytes{};
    if (!source_.read(vr_bytes.data(), 2)) return fail(cut_short());
    position_ += 2;
    vr.assign(vr_bytes.begin(), vr_bytes.end());
    if (long_length(vr)) {
      std::uint16_t reserved = 0;
      if (!read_u16(reserved) || !read_u32(length)) return fail(cut_short());
    } else {
      std::uint16_t short_length = 0;
      if (!read_u16(short_length)) return fail(cut_short());
      length = short_length;
    }
  } else if (!read_u32(length)) {
    return fail(cut_short());
  }
  if (length == undefined_length) {
    // A sequence of items: the content of a UN is Implicit VR, and so are the items of
    // a sequence inside Implicit VR content.
    put_header(tag, undefined_length);
    // Only Pixel Data in Explicit VR, not UN or SQ, holds fragments that are copied whole rather
    // than parsed as items of elements.
    const bool fragments = frame.explicit_vr && tag == pixel_data_tag && vr != "UN" && vr != "SQ";
    stack_.push_back(Frame{
        .items = true, .explicit_vr = frame.explicit_vr && vr != "UN", .fragments = fragments});
    return {};
  }
  // E.g. an SQ of length 100 whose header ends at position 500 gets a frame ending at 600, where
  // step writes the sequence delimiter.
  if (frame.explicit_vr && vr == "SQ") {
    put_header(tag, undefined_length);
    stack_.push_back(
        Frame{.items = true, .explicit_vr = true, .defined = true, .end = position_ + length});
    return {};
  }
  // Any other element keeps its length; read_into copies its value unparsed.
  put_header(tag, length);
  value_left_ = length;
  return {};
}

Status ImplicitConverter::item(Frame frame) {
  std::uint16_t group = 0, number = 0;
  std::uint32_t length = 0;
  if (!read_u16(group) || !read_u16(number) || !read_u32(length)) return fail(cut_short());
  const std::uint32_t tag = make_tag(group, number);
  if (!frame.defined && tag == sequence_delimiter) {
    stack_.pop_back();
    put_header(sequence_delimiter, 0);
    return {};
  }
  if (tag != item_tag) {
    return fail(
        std::string("Could not parse data set: an element stands among a sequence's items"));
  }
  if (frame.fragments) {
    put_header(item_tag, length);
    value_left_ = length;
    return {};
  }
  // Items always go out with undefined length; a defined one gets an end so that step later closes
  // it with an item delimiter.
  put_header(item_tag, undefined_length);
  Frame inner{.explicit_vr = frame.explicit_vr};
  if (length != undefined_length) {
    inner.defined = true;
    inner.end = position_ + length;
  }
  stack_.push_back(inner);
  return {};
}

// Fills out from pending headers, then from a value being copied, then steps the parser; it
// returns less than out.size() only once done_ is set.
Result<std::size_t> ImplicitConverter::read_into(std::span<std::uint8_t> out) {
  std::size_t filled = 0;
  while (filled < out.size()) {
    if (pending_pos_ < pending_.size()) {
      const auto n = std::min(out.size() - filled, pending_.size() - pending_pos_);
      std::memcpy(out.data() + filled, pending_.data() + pending_pos_, n);
      pending_pos_ += n;
      filled += n;
      continue;
    }
    // Each step adds one 8-byte header, so pending_ never grows beyond that.
    pending_.clear();
    pending_pos_ = 0;
    if (value_left_ > 0) {
      // A value of any size thus goes out in pieces of at most copy_piece.
      const auto n = static_cast<std::size_t>(
          std::min<std::uint64_t>({value_left_, out.size() - filled, copy_piece}));
      if (!source_.read(out.data() + filled, n)) return fail(cut_short());
      position_ += n;
      value_left_ -= n;
      filled += n;
      continue;
    }
    if (done_) break;
    if (auto stepped = step(); !stepped) return fail(std::move(stepped.error()));
  }
  return filled;
}

// Consumes source to its end, counting converted bytes until read_into returns 0.
Result<std::uint64_t> implicit_size(ByteSource& source) {
  ImplicitConverter converter(source);
  std::vector<std::uint8_t> scratch(copy_piece);
  std::uint64_t total = 0;
  for (;;) {
    auto n = converter.read_into(scratch);
    if (!n) return fail(std::move(n.error()));
    if (*n == 0) return total;
    total += *n;
  }
}

bool ImplicitSource::fill(std::size_t n) {
  // Drops what was already handed out, so held_ starts at unread bytes.
  if (held_pos_ > 0) {
    held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(held_pos_));
    held_pos_ = 0;
  }
  while (held_.size() < n) {
    const auto had = held_.size();
    // Grows by at least copy_piece so small peeks do not convert a few bytes at a time.
    held_.resize(std::max(n, had + copy_piece));
    auto got = converter_.read_into(std::span(held_).subspan(had));
    // Cuts off the part the converter did not fill.
    held_.resize(had + (got ? *got : 0));
    if (!got || *got == 0) return false;
  }
  return true;
}

bool ImplicitSource::read(std::uint8_t* out, std::size_t n) {
  if (!peek(out, n)) return false;
  held_pos_ += n;
  position_ += n;
  return true;
}

// held_pos_ and position_ stay put, so the next read returns the same bytes.
bool ImplicitSource::peek(std::uint8_t* out, std::size_t n) {
  if (held_.size() - held_pos_ < n && !fill(n)) return false;
  std::memcpy(out, held_.data() + held_pos_, n);
  return true;
}

// Skipped bytes must still be converted, so they are read and dropped in 4 KiB pieces.
bool ImplicitSource::skip(std::uint64_t n) {
  std::array<std::uint8_t, 4096> scratch{};
  while (n > 0) {
    const auto step = static_cast<std::size_t>(std::min<std::uint64_t>(n, scratch.size()));
    if (!read(scratch.data(), step)) return false;
    n -= step;
  }
  return true;
}

// Serves only held bytes while any remain, even if out has room for more, then reads straight from
// the converter.
Result<std::size_t> ImplicitSource::read_into(std::span<std::uint8_t> out) {
  if (held_pos_ < held_.size()) {
    const auto n = std::min(out.size(), held_.size() - held_pos_);
    std::memcpy(out.data(), held_.data() + held_pos_, n);
    held_pos_ += n;
    position_ += n;
    return n;
  }
  auto got = converter_.read_into(out);
  if (got) position_ += *got;
  return got;
}

}  // namespace dederu::dicom
