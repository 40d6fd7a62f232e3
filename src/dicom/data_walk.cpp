#include "dicom/data_walk.hpp"

#include <fmt/format.h>

#include <array>
#include <cstring>
#include <string_view>

#include "common/byte_order.hpp"
#include "dicom/vr.hpp"

namespace dederu::dicom {

bool SpanSource::read(std::uint8_t* out, std::size_t n) {
  if (!peek(out, n)) return false;
  pos_ += n;
  return true;
}

bool SpanSource::peek(std::uint8_t* out, std::size_t n) {
  if (remaining() < n) return false;
  if (n != 0) std::memcpy(out, bytes_.data() + pos_, n);
  return true;
}

bool SpanSource::skip(std::uint64_t n) {
  if (remaining() < n) return false;
  pos_ += static_cast<std::size_t>(n);
  return true;
}

namespace {

constexpr std::uint32_t undefined_length = 0xFFFFFFFF;
constexpr std::uint32_t item_tag = make_tag(0xFFFE, 0xE000);
constexpr std::uint32_t item_delimiter = make_tag(0xFFFE, 0xE00D);
constexpr std::uint32_t sequence_delimiter = make_tag(0xFFFE, 0xE0DD);
constexpr std::uint32_t pixel_data = make_tag(0x7FE0, 0x0010);
constexpr int max_depth = 64;

std::string tag_text(std::uint32_t tag) {
  return fmt::format("({:04X},{:04X})", tag >> 16, tag & 0xFFFF);
}

std::string parse_error(std::string_view detail) {
  return fmt::format("Could not parse data set: {}", detail);
}

class DataSetWalker {
 public:
  DataSetWalker(ByteSource& source, const std::set<std::uint32_t>& wanted)
      : source_(source), wanted_(wanted) {}

  // Elements until the end of the data (top level) or an item delimiter (nested).
  Status elements(WalkSyntax syntax, int depth) {
    const bool nested = depth > 0;
    while (true) {
      if (!nested && source_.remaining() == 0) return {};
      std::uint32_t tag = 0;
      if (!read_tag(syntax, tag)) return fail(parse_error("truncated element header"));
      if (nested && tag == item_delimiter) {
        std::uint32_t ignored = 0;
        if (!read_u32(syntax, ignored)) return fail(parse_error("truncated item delimiter"));
        return {};
      }
      if (tag >> 16 == 0xFFFE) {
        return fail(
            parse_error(fmt::format("unexpected delimiter {} among elements", tag_text(tag))));
      }
      std::string vr;
      std::uint32_t length = 0;
      if (syntax.explicit_vr) {
        std::array<std::uint8_t, 2> vr_bytes{};
        if (!source_.read(vr_bytes.data(), 2)) return fail(parse_error("truncated element header"));
        vr.assign(vr_bytes.begin(), vr_bytes.end());
        if (has_long_length(vr)) {
          std::uint16_t reserved = 0;
          if (!read_u16(syntax, reserved) || !read_u32(syntax, length)) {
            return fail(parse_error("truncated element header"));
          }
        } else {
          std::uint16_t short_length = 0;
          if (!read_u16(syntax, short_length)) return fail(parse_error("truncated element header"));
          length = short_length;
        }
      } else if (!read_u32(syntax, length)) {
        return fail(parse_error("truncated element header"));
      }

      if (length == undefined_length) {
        if (syntax.explicit_vr && vr != "SQ" && vr != "UN" && vr != "OB" && vr != "OW") {
          return fail(parse_error(
              fmt::format("element {} with VR {} has undefined length", tag_text(tag), vr)));
        }
        if (depth >= max_depth) return fail(parse_error("sequences nested too deeply"));
        const bool fragments = tag == pixel_data || vr == "OB" || vr == "OW";
        // Undefined-length UN content is always Implicit VR Little Endian.
        const WalkSyntax inner = vr == "UN" ? WalkSyntax{false, false} : syntax;
        if (auto ok = sequence(inner, depth + 1, fragments, tag); !ok) return ok;
        continue;
      }
      if (source_.remaining() < length) {
        return fail(parse_error(fmt::format(
            "element {} with length {} runs past the end of the data", tag_text(tag), length)));
      }
      if (!nested && wanted_.contains(tag)) {
        Bytes value(length);
        if (!source_.read(value.data(), length)) return fail(parse_error("read error"));
        found_[tag] = std::move(value);
      } else if (!source_.skip(length)) {
        return fail(parse_error("read error"));
      }
    }
  }

  std::map<std::uint32_t, Bytes> take_found() { return std::move(found_); }

 private:
  Status sequence(WalkSyntax syntax, int depth, bool fragments, std::uint32_t owner) {
    while (true) {
      std::uint32_t tag = 0;
      std::uint32_t length = 0;
      if (!read_tag(syntax, tag) || !read_u32(syntax, length)) {
        return fail(parse_error(fmt::format("sequence {} is not terminated", tag_text(owner))));
      }
      if (tag == sequence_delimiter) return {};
      if (tag != item_tag) {
        return fail(parse_error(fmt::format("unexpected element {} inside sequence {}",
                                            tag_text(tag), tag_text(owner))));
      }
      if (length == undefined_length) {
        if (fragments) {
          return fail(
              parse_error(fmt::format("fragment of {} has undefined length", tag_text(owner))));
        }
        if (auto ok = elements(syntax, depth); !ok) return ok;
      } else if (!source_.skip(length)) {
        return fail(parse_error(fmt::format(
            "item of {} with length {} runs past the end of the data", tag_text(owner), length)));
      }
    }
  }

  bool read_u16(WalkSyntax syntax, std::uint16_t& out) {
    std::array<std::uint8_t, 2> b{};
    if (!source_.read(b.data(), 2)) return false;
    out = load_u16(b.data(), byte_order(syntax));
    return true;
  }
  bool read_u32(WalkSyntax syntax, std::uint32_t& out) {
    std::array<std::uint8_t, 4> b{};
    if (!source_.read(b.data(), 4)) return false;
    out = load_u32(b.data(), byte_order(syntax));
    return true;
  }
  bool read_tag(WalkSyntax syntax, std::uint32_t& tag) {
    std::uint16_t group = 0;
    std::uint16_t element = 0;
    if (!read_u16(syntax, group) || !read_u16(syntax, element)) return false;
    tag = make_tag(group, element);
    return true;
  }

  ByteSource& source_;
  const std::set<std::uint32_t>& wanted_;
  std::map<std::uint32_t, Bytes> found_;
};

}  // namespace

Result<std::map<std::uint32_t, Bytes>> walk_data_set(ByteSource& source, WalkSyntax syntax,
                                                     const std::set<std::uint32_t>& wanted) {
  DataSetWalker walker(source, wanted);
  if (auto ok = walker.elements(syntax, 0); !ok) return fail(ok.error());
  return walker.take_found();
}

}  // namespace dederu::dicom
