#include "dicom/data_walk.hpp"

// clang-format off
#include <dcmtk/config/osconfig.h>
// clang-format on
#include <dcmtk/dcmdata/dctag.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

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
constexpr std::uint64_t unbounded = std::numeric_limits<std::uint64_t>::max();

constexpr std::array<std::string_view, 34> standard_vrs{
    "AE", "AS", "AT", "CS", "DA", "DS", "DT", "FD", "FL", "IS", "LO", "LT",
    "OB", "OD", "OF", "OL", "OV", "OW", "PN", "SH", "SL", "SQ", "SS", "ST",
    "SV", "TM", "UC", "UI", "UL", "UN", "UR", "US", "UT", "UV"};

bool is_standard_vr(std::string_view vr) {
  return std::find(standard_vrs.begin(), standard_vrs.end(), vr) != standard_vrs.end();
}

bool upper(char c) {
  return c >= 'A' && c <= 'Z';
}
bool lower(char c) {
  return c >= 'a' && c <= 'z';
}

// Whether an Explicit VR element with this VR has a 32-bit length, as the toolkit reads
// it: a VR of two capitals that no standard knows yet is taken for a future one, which
// will have a long length; any other unknown VR for a damaged one of 16 bits. Two small
// letters are the toolkit's own names, whose lengths it sizes by rules of its own: no
// such element is walked (nothing).
std::optional<bool> length_field_is_long(std::string_view vr) {
  if (is_standard_vr(vr)) return has_long_length(vr);
  if (upper(vr[0]) && upper(vr[1])) return true;
  if (lower(vr[0]) && lower(vr[1])) return std::nullopt;
  return false;
}

std::string tag_text(std::uint32_t tag) {
  return fmt::format("({:04X},{:04X})", tag >> 16, tag & 0xFFFF);
}

std::string parse_error(std::string_view detail) {
  return fmt::format("Could not parse data set: {}", detail);
}

// Whether the toolkit's dictionary knows the tag as a sequence: it parses such an
// element as one even where the encoding carries no VR.
bool dictionary_sequence(std::uint32_t tag) {
  return DcmTag(static_cast<Uint16>(tag >> 16), static_cast<Uint16>(tag & 0xFFFF)).getEVR() ==
         EVR_SQ;
}

bool dictionary_text(std::uint32_t tag) {
  const DcmTag known(static_cast<Uint16>(tag >> 16), static_cast<Uint16>(tag & 0xFFFF));
  return is_text_vr(known.getVR().getVRName());
}

// Checks UTF-8 a byte at a time, as strictly as is_valid_utf8 (no overlongs, no
// surrogates, nothing above U+10FFFF), so that a long value is read in pieces.
class Utf8Check {
 public:
  void feed(std::uint8_t b) {
    if (!ok_) return;
    if (need_ == 0) {
      if (b < 0x80) return;
      if (b >= 0xC2 && b <= 0xDF) {
        expect(1, 0x80, 0xBF);
      } else if (b == 0xE0) {
        expect(2, 0xA0, 0xBF);
      } else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) {
        expect(2, 0x80, 0xBF);
      } else if (b == 0xED) {
        expect(2, 0x80, 0x9F);
      } else if (b == 0xF0) {
        expect(3, 0x90, 0xBF);
      } else if (b >= 0xF1 && b <= 0xF3) {
        expect(3, 0x80, 0xBF);
      } else if (b == 0xF4) {
        expect(3, 0x80, 0x8F);
      } else {
        ok_ = false;
      }
      return;
    }
    if (b < low_ || b > high_) {
      ok_ = false;
      return;
    }
    expect(need_ - 1, 0x80, 0xBF);
  }
  bool valid() const { return ok_ && need_ == 0; }

 private:
  void expect(int need, std::uint8_t low, std::uint8_t high) {
    need_ = need;
    low_ = low;
    high_ = high;
  }

  bool ok_ = true;
  int need_ = 0;
  std::uint8_t low_ = 0x80;
  std::uint8_t high_ = 0xBF;
};

// One open level of the walk: the elements of the data set or of an item, or the
// items of a sequence.
struct Frame {
  bool items = false;
  WalkSyntax syntax;
  std::uint64_t end = unbounded;    // where a defined length ends it
  std::uint64_t bound = unbounded;  // the nearest defined end around it, its own included
  bool fragments = false;           // items are opaque fragments of pixel data
  std::uint32_t owner = 0;          // the sequence's tag, for the texts
};

class DataSetWalker {
 public:
  DataSetWalker(ByteSource& source, const std::set<std::uint32_t>& wanted,
                std::optional<std::uint32_t> stop_before, bool stop_at_or_above = false)
      : source_(source),
        wanted_(wanted),
        stop_before_(stop_before),
        stop_at_or_above_(stop_at_or_above) {}

  // Iterative, so that the walk's own stack does not grow with the data's nesting.
  Status walk(WalkSyntax syntax) {
    stack_.push_back(Frame{.syntax = syntax});
    while (!stack_.empty()) {
      const Frame frame = stack_.back();
      if (frame.items) {
        if (auto ok = next_item(frame); !ok) return ok;
      } else if (stack_.size() == 1) {
        if (source_.at_end()) return {};
        if (auto ok = check_order(frame.syntax); !ok) return ok;
        if (stops_here(frame.syntax)) return {};
        if (auto ok = next_element(frame); !ok) return ok;
      } else {
        if (auto ok = next_element(frame); !ok) return ok;
      }
    }
    return {};
  }

  std::map<std::uint32_t, Bytes> take_found() { return std::move(found_); }
  void look_at_texts(HeldTexts* texts) { texts_ = texts; }
  bool order_failed() const { return order_failed_; }

 private:
  // Readers disagree about a data set that names an element twice (the toolkit keeps
  // the first copy, others the last), so a second patient could hide behind the
  // first; such a data set, or one out of order, is not taken at all.
  Status check_order(WalkSyntax syntax) {
    std::array<std::uint8_t, 4> b{};
    if (!source_.peek(b.data(), b.size())) return {};
    const auto order = byte_order(syntax);
    const auto tag = make_tag(load_u16(b.data(), order), load_u16(b.data() + 2, order));
    order_failed_ = last_top_tag_ && tag <= *last_top_tag_;
    if (last_top_tag_ && tag == *last_top_tag_) {
      return fail(fmt::format("Element {} steht doppelt im Datensatz", tag_text(tag)));
    }
    if (last_top_tag_ && tag < *last_top_tag_) {
      return fail(
          fmt::format("Element {} steht hinter {}: die Elemente des Datensatzes sind nicht "
                      "aufsteigend geordnet",
                      tag_text(tag), tag_text(*last_top_tag_)));
    }
    last_top_tag_ = tag;
    return {};
  }

  bool stops_here(WalkSyntax syntax) {
    if (!stop_before_) return false;
    std::array<std::uint8_t, 4> b{};
    if (!source_.peek(b.data(), b.size())) return false;
    const auto order = byte_order(syntax);
    const auto tag = make_tag(load_u16(b.data(), order), load_u16(b.data() + 2, order));
    return stop_at_or_above_ ? tag >= *stop_before_ : tag == *stop_before_;
  }

  // Bytes that may still be read at the current level.
  std::uint64_t room(const Frame& frame) const {
    if (frame.bound == unbounded) return source_.remaining();
    return frame.bound - position_;
  }

  // A length past what is left: past the data's end, or past the source's limit.
  Status past_end(const Frame& frame, std::string_view detail) const {
    if (frame.bound == unbounded) {
      if (auto limit = source_.limit_text()) return fail(*limit);
    }
    return fail(parse_error(detail));
  }

  int sequence_depth() const {
    return static_cast<int>(
        std::count_if(stack_.begin(), stack_.end(), [](const Frame& f) { return f.items; }));
  }

  Status open_sequence(const Frame& parent, WalkSyntax syntax, std::uint64_t length, bool fragments,
                       std::uint32_t owner) {
    if (sequence_depth() >= max_sequence_depth) {
      return fail(fmt::format("Sequenzen tiefer als {} Ebenen verschachtelt", max_sequence_depth));
    }
    Frame frame{.items = true, .syntax = syntax, .fragments = fragments, .owner = owner};
    frame.bound = parent.bound;
    if (length != undefined_length) {
      frame.end = position_ + length;
      frame.bound = frame.end;
    }
    stack_.push_back(frame);
    return {};
  }

  // Whether a value of defined length holds a sequence in the toolkit's reading: an
  // SQ, or, where the VR does not say (implicit VR, UN, a VR no standard knows), a
  // value that starts with an item and belongs to a sequence of the dictionary or to
  // a private element, whose dictionary the walk cannot see.
  bool holds_sequence(std::uint32_t tag, std::string_view vr, WalkSyntax inner,
                      std::uint32_t length, const Frame& frame) {
    if (frame.syntax.explicit_vr && vr == "SQ") return true;
    const bool vr_silent = !frame.syntax.explicit_vr || vr == "UN" || !is_standard_vr(vr);
    if (!vr_silent || length < 8 || tag == pixel_data_tag) return false;
    std::array<std::uint8_t, 4> b{};
    if (!source_.peek(b.data(), b.size())) return false;
    const auto order = byte_order(inner);
    if (make_tag(load_u16(b.data(), order), load_u16(b.data() + 2, order)) != item_tag) {
      return false;
    }
    return (tag >> 16) % 2 == 1 || dictionary_sequence(tag);
  }

  Status next_element(const Frame& frame) {
    const bool nested = stack_.size() > 1;
    if (frame.end != unbounded && position_ == frame.end) {
      stack_.pop_back();
      return {};
    }
    std::uint32_t tag = 0;
    if (!read_tag(frame, tag)) return fail(parse_error("truncated element header"));
    if (nested && frame.end == unbounded && tag == item_delimiter) {
      std::uint32_t ignored = 0;
      if (!read_u32(frame, ignored)) return fail(parse_error("truncated item delimiter"));
      stack_.pop_back();
      return {};
    }
    if (tag >> 16 == 0xFFFE) {
      return fail(
          parse_error(fmt::format("unexpected delimiter {} among elements", tag_text(tag))));
    }
    std::string vr;
    std::uint32_t length = 0;
    if (frame.syntax.explicit_vr) {
      std::array<std::uint8_t, 2> vr_bytes{};
      if (!read_bytes(frame, vr_bytes.data(), 2)) {
        return fail(parse_error("truncated element header"));
      }
      vr.assign(vr_bytes.begin(), vr_bytes.end());
      const auto long_length = length_field_is_long(vr);
      if (!long_length) {
        return fail(
            parse_error(fmt::format("element {} has the reserved VR '{}'", tag_text(tag), vr)));
      }
      if (*long_length) {
        std::uint16_t reserved = 0;
        if (!read_u16(frame, reserved) || !read_u32(frame, length)) {
          return fail(parse_error("truncated element header"));
        }
      } else {
        std::uint16_t short_length = 0;
        if (!read_u16(frame, short_length)) return fail(parse_error("truncated element header"));
        length = short_length;
      }
    } else if (!read_u32(frame, length)) {
      return fail(parse_error("truncated element header"));
    }

    // Undefined-length UN content is always Implicit VR Little Endian.
    const WalkSyntax inner = vr == "UN" ? WalkSyntax{false, false} : frame.syntax;
    if (length == undefined_length) {
      if (frame.syntax.explicit_vr && vr != "SQ" && vr != "UN" && vr != "OB" && vr != "OW") {
        return fail(parse_error(
            fmt::format("element {} with VR {} has undefined length", tag_text(tag), vr)));
      }
      // Only Pixel Data holds fragments; the toolkit reads any other OB or OW of
      // undefined length, and UN, as a sequence of items.
      const bool fragments = tag == pixel_data_tag && vr != "UN" && vr != "SQ";
      return open_sequence(frame, inner, undefined_length, fragments, tag);
    }
    if (room(frame) < length) {
      return past_end(frame, fmt::format("element {} with length {} runs past the end of {}",
                                         tag_text(tag), length, nested ? "its item" : "the data"));
    }
    if (holds_sequence(tag, vr, inner, length, frame)) {
      return open_sequence(frame, inner, length, false, tag);
    }
    if (!nested && wanted_.contains(tag)) {
      Bytes value(length);
      if (!read_bytes(frame, value.data(), length)) return fail(parse_error("read error"));
      found_[tag] = std::move(value);
    } else if (texts_ != nullptr &&
               (frame.syntax.explicit_vr && vr != "UN" ? is_text_vr(vr) : dictionary_text(tag))) {
      return look_at_text(frame, length);
    } else if (!skip_bytes(length)) {
      return fail(parse_error(fmt::format("element {} with length {} runs past the end of the data",
                                          tag_text(tag), length)));
    }
    return {};
  }

  Status look_at_text(const Frame& frame, std::uint32_t length) {
    std::array<std::uint8_t, 16 * 1024> piece{};
    Utf8Check utf8;
    bool beyond_ascii = false;
    for (std::uint64_t left = length; left > 0;) {
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, piece.size()));
      if (!read_bytes(frame, piece.data(), n)) return fail(parse_error("read error"));
      for (std::size_t i = 0; i < n; ++i) {
        beyond_ascii = beyond_ascii || piece[i] >= 0x80;
        utf8.feed(piece[i]);
      }
      left -= n;
    }
    if (beyond_ascii) {
      texts_->beyond_ascii = true;
      if (utf8.valid()) {
        texts_->some_utf8 = true;
      } else {
        texts_->all_utf8 = false;
      }
    }
    return {};
  }

  Status next_item(const Frame& frame) {
    if (frame.end != unbounded && position_ == frame.end) {
      stack_.pop_back();
      return {};
    }
    std::uint32_t tag = 0;
    std::uint32_t length = 0;
    if (!read_tag(frame, tag) || !read_u32(frame, length)) {
      return fail(parse_error(fmt::format("sequence {} is not terminated", tag_text(frame.owner))));
    }
    if (tag == sequence_delimiter && frame.end == unbounded) {
      stack_.pop_back();
      return {};
    }
    if (tag != item_tag) {
      return fail(parse_error(fmt::format("unexpected element {} inside sequence {}", tag_text(tag),
                                          tag_text(frame.owner))));
    }
    if (length == undefined_length) {
      if (frame.fragments) {
        return fail(
            parse_error(fmt::format("fragment of {} has undefined length", tag_text(frame.owner))));
      }
      stack_.push_back(Frame{.syntax = frame.syntax, .bound = frame.bound});
      return {};
    }
    if (room(frame) < length || (frame.fragments && !skip_bytes(length))) {
      return past_end(frame, fmt::format("item of {} with length {} runs past the end of the data",
                                         tag_text(frame.owner), length));
    }
    if (!frame.fragments) {
      const std::uint64_t end = position_ + length;
      stack_.push_back(Frame{.syntax = frame.syntax, .end = end, .bound = end});
    }
    return {};
  }

  // Every read goes through these, which keep the position and the enclosing bound.
  bool read_bytes(const Frame& frame, std::uint8_t* out, std::size_t n) {
    if (room(frame) < n || !source_.read(out, n)) return false;
    position_ += n;
    return true;
  }
  bool skip_bytes(std::uint64_t n) {
    if (!source_.skip(n)) return false;
    position_ += n;
    return true;
  }
  bool read_u16(const Frame& frame, std::uint16_t& out) {
    std::array<std::uint8_t, 2> b{};
    if (!read_bytes(frame, b.data(), 2)) return false;
    out = load_u16(b.data(), byte_order(frame.syntax));
    return true;
  }
  bool read_u32(const Frame& frame, std::uint32_t& out) {
    std::array<std::uint8_t, 4> b{};
    if (!read_bytes(frame, b.data(), 4)) return false;
    out = load_u32(b.data(), byte_order(frame.syntax));
    return true;
  }
  bool read_tag(const Frame& frame, std::uint32_t& tag) {
    std::uint16_t group = 0;
    std::uint16_t element = 0;
    if (!read_u16(frame, group) || !read_u16(frame, element)) return false;
    tag = make_tag(group, element);
    return true;
  }

  ByteSource& source_;
  const std::set<std::uint32_t>& wanted_;
  std::optional<std::uint32_t> stop_before_;
  bool stop_at_or_above_;
  std::vector<Frame> stack_;
  std::optional<std::uint32_t> last_top_tag_;
  std::uint64_t position_ = 0;
  std::map<std::uint32_t, Bytes> found_;
  HeldTexts* texts_ = nullptr;
  bool order_failed_ = false;
};

}  // namespace

Result<std::map<std::uint32_t, Bytes>> walk_data_set(ByteSource& source, WalkSyntax syntax,
                                                     const std::set<std::uint32_t>& wanted,
                                                     std::optional<std::uint32_t> stop_before) {
  DataSetWalker walker(source, wanted, stop_before);
  if (auto ok = walker.walk(syntax); !ok) return fail(ok.error());
  return walker.take_found();
}

Result<HeldTexts> walk_texts(ByteSource& source, WalkSyntax syntax) {
  constexpr std::uint32_t specific_character_set = make_tag(0x0008, 0x0005);
  const std::set<std::uint32_t> wanted{specific_character_set};
  HeldTexts texts;
  DataSetWalker walker(source, wanted, std::nullopt);
  walker.look_at_texts(&texts);
  if (auto ok = walker.walk(syntax); !ok) return fail(ok.error());
  auto found = walker.take_found();
  if (const auto it = found.find(specific_character_set); it != found.end()) {
    texts.declared.assign(it->second.begin(), it->second.end());
  }
  return texts;
}

Status walk_order(ByteSource& source, WalkSyntax syntax) {
  const std::set<std::uint32_t> nothing;
  DataSetWalker walker(source, nothing, std::nullopt);
  auto walked = walker.walk(syntax);
  if (!walked && walker.order_failed()) return walked;
  return {};
}

Status walk_elements_below(ByteSource& source, WalkSyntax syntax, std::uint32_t limit) {
  const std::set<std::uint32_t> nothing;
  DataSetWalker walker(source, nothing, limit, true);
  return walker.walk(syntax);
}

}  // namespace dederu::dicom
