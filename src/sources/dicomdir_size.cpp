/*
 * Checks a DICOMDIR's size before it is parsed, without building anything from it. FileBytes reads
 * the open file through one 64 KiB window at chosen offsets, and SizeWalk walks the data set with
 * an explicit stack of frames, skipping each value instead of loading it. The walk first reads the
 * preamble and meta group to learn the data set's syntax. It then alternates between element
 * frames and item frames until the stack empties, counting every element and item, and every
 * directory record, against the bounds from the header. The job is polled for cancellation every
 * few thousand counts.
 */
#include "sources/dicomdir_size.hpp"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dctag.h>
#include <dcmtk/dcmdata/dcvr.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "common/byte_order.hpp"
#include "common/file_reader.hpp"
#include "common/system_error.hpp"
#include "common/utf8.hpp"

namespace dederu::sources {
namespace {

constexpr std::string_view read_failed = "DICOMDIR lesen fehlgeschlagen: ";
// End of a frame that has no length and closes only at its delimiter.
constexpr std::uint64_t unbounded = UINT64_MAX;
constexpr std::size_t preamble_size = 128;
// Transfer syntax values longer than this are skipped unread, so the syntax falls back to the
// default.
constexpr std::size_t max_uid_length = 64;
// How often, in elements walked, the walk looks at the job.
constexpr std::uint64_t cancel_check_interval = 4096;

// Packs the group into the upper 16 bits and the element into the lower, so (0002,0010) becomes
// 0x00020010 and a tag compares as one number.
constexpr std::uint32_t tag_of(std::uint16_t group, std::uint16_t element) {
  return static_cast<std::uint32_t>(group) << 16 | element;
}
constexpr std::uint32_t item_tag = tag_of(0xFFFE, 0xE000);
constexpr std::uint32_t item_delimiter = tag_of(0xFFFE, 0xE00D);
constexpr std::uint32_t sequence_delimiter = tag_of(0xFFFE, 0xE0DD);
constexpr std::uint32_t transfer_syntax_tag = tag_of(0x0002, 0x0010);
constexpr std::uint32_t record_sequence_tag = tag_of(0x0004, 0x1220);
constexpr std::uint32_t pixel_data_tag = tag_of(0x7FE0, 0x0010);
// Length field value for content that runs on to a delimiter instead of a byte count.
constexpr std::uint32_t undefined_length = 0xFFFFFFFF;

std::string tag_text(std::uint32_t tag) {
  // For example, 0x7FE00010 prints as "(7FE0,0010)".
  return fmt::format("({:04X},{:04X})", tag >> 16, tag & 0xFFFF);
}

std::string failure(std::string_view reason) {
  return std::string(read_failed) + std::string(reason);
}

Status malformed(std::string_view reason) {
  return fail(failure(reason));
}

// 100000 as "100.000", as German texts group digits.
std::string grouped(std::uint64_t n) {
  std::string digits = std::to_string(n);
  // For 2000000 (seven digits) a dot goes in at 4 and then at 1, giving "2.000.000"; i then
  // reaches 1 and the loop stops.
  for (std::size_t i = digits.size(); i > 3; i -= 3) digits.insert(i - 3, ".");
  return digits;
}

// The defaults are Explicit VR Little Endian, the meta group's syntax.
struct Syntax {
  bool explicit_vr = true;
  bool big_endian = false;
};

// The file through one window, read at chosen offsets: skipping a large value reads
// nothing of it.
class FileBytes {
 public:
  // The window starts empty, so the first peek always fills it.
  FileBytes(int fd, std::uint64_t size) : fd_(fd), size_(size), window_(64 * 1024) {}

  std::uint64_t offset() const { return offset_; }
  std::uint64_t size() const { return size_; }
  const std::string& error() const { return error_; }

  bool peek(std::uint8_t* out, std::size_t n) {
    // Refuses a request past the file's end without reading. read and skip only advance within
    // size_, so the subtraction cannot wrap.
    if (size_ - offset_ < n) return false;
    // Refills the window from the current offset whenever the requested bytes are not wholly
    // inside it.
    if (offset_ < start_ || offset_ + n > start_ + filled_) {
      const auto got = read_full(fd_, window_, offset_);
      if (!got) {
        error_ = got.error();
        return false;
      }
      start_ = offset_;
      filled_ = *got;
      // A short read leaves error_ empty, so callers report a truncated file rather than a system
      // error.
      if (filled_ < n) return false;
    }
    std::copy_n(window_.data() + (offset_ - start_), n, out);
    return true;
  }
  bool read(std::uint8_t* out, std::size_t n) {
    if (!peek(out, n)) return false;
    offset_ += n;
    return true;
  }
  // Only moves the offset: the next peek refills the window if needed, so a skipped value is never
  // read.
  bool skip(std::uint64_t n) {
    if (size_ - offset_ < n) return false;
    offset_ += n;
    return true;
  }

 private:
  int fd_;
  std::uint64_t size_;
  std::vector<std::uint8_t> window_;
  std::uint64_t start_ = 0;
  std::size_t filled_ = 0;
  std::uint64_t offset_ = 0;
  std::string error_;
};

// Walks the data set with a stack of its open sequences and items instead of
// recursion: how deep the file nests is the sender's choice.
class SizeWalk {
 public:
  SizeWalk(FileBytes& bytes, Job* job) : bytes_(bytes), job_(job) {}

  Status run() {
    auto syntax = read_meta_group();
    if (!syntax) return fail(syntax.error());
    // The root frame ends at the file's size, so the walk stops once every byte has been accounted
    // for.
    stack_.push_back(Frame{.kind = Kind::elements, .end = bytes_.size(), .syntax = *syntax});
    while (!stack_.empty()) {
      // This is a copy, not a reference: element and item push or pop the stack, and a push may
      // move its storage.
      const Frame frame = stack_.back();
      if (frame.end != unbounded && bytes_.offset() >= frame.end) {
        // Overshooting a bounded end means a child's length ran past its parent's length. For
        // example, an item of length 10 holding a value of 20 bytes would do this.
        if (bytes_.offset() > frame.end) return malformed("ein Item reicht über sein Ende hinaus");
        stack_.pop_back();
        continue;
      }
      auto step = frame.kind == Kind::elements ? element(frame) : item(frame);
      if (!step) return step;
    }
    return {};
  }

 private:
  enum class Kind { elements, items };
  struct Frame {
    Kind kind;
    std::uint64_t end;  // unbounded: ends at its delimiter
    Syntax syntax;
    bool records = false;    // the items are directory records
    bool fragments = false;  // encapsulated pixel data: items without elements
  };

  std::string truncated_text() const {
    // A system read error takes precedence over the generic truncation text.
    if (!bytes_.error().empty()) return failure(bytes_.error());
    return failure("die Datei endet mitten in einem Element");
  }
  Status truncated() const { return fail(truncated_text()); }

  template <class T>
  bool read_uint(Syntax syntax, T& out) {
    std::array<std::uint8_t, sizeof(T)> b{};
    if (!bytes_.read(b.data(), b.size())) return false;
    // Every multi-byte number is read in the byte order of the frame's syntax.
    out = load_uint<T>(b.data(), syntax.big_endian ? std::endian::big : std::endian::little);
    return true;
  }
  bool read_u16(Syntax syntax, std::uint16_t& out) { return read_uint(syntax, out); }
  bool read_u32(Syntax syntax, std::uint32_t& out) { return read_uint(syntax, out); }
  bool read_tag(Syntax syntax, std::uint32_t& tag) {
    std::uint16_t group = 0;
    std::uint16_t element = 0;
    if (!read_u16(syntax, group) || !read_u16(syntax, element)) return false;
    tag = tag_of(group, element);
    return true;
  }

  Status count_element() {
    // Items count here too, not only elements.
    if (++elements_ > max_dicomdir_elements) {
      return malformed(fmt::format("mehr als {} Datenelemente", grouped(max_dicomdir_elements)));
    }
    // The job is looked at only on counts 4096, 8192 and so on, keeping the check off the hot
    // path.
    if (elements_ % cancel_check_interval == 0 && cancelled(job_))
      return fail(std::string(cancelled_text));
    return {};
  }

  // The preamble, "DICM" and the meta group, which is always Explicit VR Little
  // Endian; returns the syntax of the data set after it.
  Result<Syntax> read_meta_group() {
    // The 128-byte preamble followed by the four bytes that must read "DICM".
    std::array<std::uint8_t, preamble_size + 4> head{};
    if (!bytes_.read(head.data(), head.size()) ||
        std::string_view(reinterpret_cast<const char*>(head.data()) + preamble_size, 4) != "DICM") {
      // A read error is reported as such; a short file or a wrong marker means the file is not
      // DICOM.
      if (!bytes_.error().empty()) return fail(truncated_text());
      return fail(failure("keine DICOM-Datei: Präambel oder Kennung \"DICM\" fehlt"));
    }
    const Syntax meta{};
    std::string uid;
    for (;;) {
      std::array<std::uint8_t, 2> group{};
      // The group is peeked without consuming it. The loop ends at end of file or at the first
      // element outside group 0002, which belongs to the data set.
      if (!bytes_.peek(group.data(), group.size())) break;
      if (load_u16(group.data(), std::endian::little) != 0x0002) break;
      std::uint32_t tag = 0;
      std::array<char, 2> vr{};
      std::uint32_t length = 0;
      if (!read_tag(meta, tag) || !read_vr_and_length(meta, vr, length))
        return fail(truncated_text());
      if (auto counted = count_element(); !counted) return fail(counted.error());
      // A meta element of undefined length cannot be skipped by its length, so it ends the check.
      if (length == undefined_length) return fail(undefined_length_text(tag));
      // Only a value that fits the buffer is kept as the UID.
      if (tag == transfer_syntax_tag && length <= max_uid_length) {
        std::array<std::uint8_t, max_uid_length> value{};
        if (!bytes_.read(value.data(), length)) return fail(truncated_text());
        uid.assign(reinterpret_cast<const char*>(value.data()), length);
      } else if (!bytes_.skip(length)) {
        return fail(truncated_text());
      }
    }
    while (!uid.empty() && (uid.back() == '\0' || uid.back() == ' ')) uid.pop_back();
    // A DICOMDIR is written in Explicit VR Little Endian; the other uncompressed
    // syntaxes are read as the toolkit would read them.
    if (uid.empty() || uid == "1.2.840.10008.1.2.1") return Syntax{true, false};
    if (uid == "1.2.840.10008.1.2") return Syntax{false, false};
    if (uid == "1.2.840.10008.1.2.2") return Syntax{true, true};
    // Any other transfer syntax UID is refused.
    return fail(failure(fmt::format("Transfer-Syntax {} ist für einen DICOMDIR nicht vorgesehen",
                                    lossy_utf8(uid))));
  }

  // An explicit VR as the toolkit reads it: one it does not know takes a two- or
  // four-byte length as DcmVR decides, and is read as UN.
  bool read_vr_and_length(Syntax syntax, std::array<char, 2>& vr, std::uint32_t& length) {
    // Implicit VR has no VR bytes, only a 4-byte length; vr keeps its zeros.
    if (!syntax.explicit_vr) return read_u32(syntax, length);
    if (!bytes_.read(reinterpret_cast<std::uint8_t*>(vr.data()), vr.size())) return false;
    const DcmVR read(std::string(vr.data(), vr.size()).c_str());
    if (!read.isStandard()) vr = {'U', 'N'};
    // For example, "US" takes a 2-byte length, while "OB" or "SQ" takes two reserved bytes
    // followed by a 4-byte length.
    if (!read.usesExtendedLengthEncoding()) {
      std::uint16_t short_length = 0;
      if (!read_u16(syntax, short_length)) return false;
      length = short_length;
      return true;
    }
    std::uint16_t reserved = 0;
    return read_u16(syntax, reserved) && read_u32(syntax, length);
  }

  static std::string undefined_length_text(std::uint32_t tag) {
    return failure(fmt::format("Element {} mit undefinierter Länge", tag_text(tag)));
  }

  Status element(const Frame& frame) {
    std::uint32_t tag = 0;
    if (!read_tag(frame.syntax, tag)) return truncated();
    // An item delimiter closes only an undefined-length item; its 4-byte length field is read and
    // dropped.
    if (tag == item_delimiter && frame.end == unbounded) {
      std::uint32_t ignored = 0;
      if (!read_u32(frame.syntax, ignored)) return truncated();
      stack_.pop_back();
      return {};
    }
    // Any other delimiter-group tag among elements is out of place.
    if (tag >> 16 == 0xFFFE)
      return malformed(fmt::format("Begrenzer {} an falscher Stelle", tag_text(tag)));
    std::array<char, 2> vr{};
    std::uint32_t length = 0;
    if (!read_vr_and_length(frame.syntax, vr, length)) return truncated();
    if (auto counted = count_element(); !counted) return counted;
    const std::string_view vr_text(vr.data(), vr.size());

    const bool undefined = length == undefined_length;
    // As the toolkit reads them: in Implicit VR the dictionary tells a sequence, and an
    // undefined length makes one of anything but pixel data, whose items are fragments.
    const bool sequence =
        (undefined && tag != pixel_data_tag) ||
        (frame.syntax.explicit_vr
             ? vr_text == "SQ"
             : DcmTag(static_cast<Uint16>(tag >> 16), static_cast<Uint16>(tag & 0xFFFF)).getEVR() ==
                   EVR_SQ);
    // An undefined-length pixel data element opens a frame of fragments, not of items with
    // elements.
    const bool fragments = undefined && !sequence;
    if (sequence || fragments) {
      // A defined-length sequence ends at its value's last byte; one claiming bytes past the
      // file's end fails at once.
      const std::uint64_t end = undefined ? unbounded : bytes_.offset() + std::uint64_t{length};
      if (end != unbounded && end > bytes_.size()) return truncated();
      stack_.push_back(Frame{.kind = Kind::items,
                             .end = end,
                             // Undefined-length UN content is Implicit VR Little Endian.
                             .syntax = vr_text == "UN" ? Syntax{false, false} : frame.syntax,
                             .records = stack_.size() == 1 && tag == record_sequence_tag,
                             .fragments = fragments});
      return {};
    }
    // A plain value is skipped unread, however large it is.
    if (!bytes_.skip(length)) return truncated();
    return {};
  }

  Status item(const Frame& frame) {
    std::uint32_t tag = 0;
    std::uint32_t length = 0;
    // Items carry no VR: a tag and a 4-byte length in every syntax.
    if (!read_tag(frame.syntax, tag) || !read_u32(frame.syntax, length)) return truncated();
    // A sequence delimiter closes only an undefined-length sequence.
    if (tag == sequence_delimiter && frame.end == unbounded) {
      stack_.pop_back();
      return {};
    }
    if (tag != item_tag) return malformed(fmt::format("{} an Stelle eines Items", tag_text(tag)));
    if (auto counted = count_element(); !counted) return counted;
    // Records are counted only among the record sequence's own items.
    if (frame.records && ++records_ > max_dicomdir_records) {
      return malformed(
          fmt::format("mehr als {} Verzeichniseinträge", grouped(max_dicomdir_records)));
    }
    if (frame.fragments) {
      // A fragment must have a byte length, since it has no delimiter to end at.
      if (length == undefined_length) return fail(undefined_length_text(tag));
      if (!bytes_.skip(length)) return truncated();
      return {};
    }
    const std::uint64_t end =
        length == undefined_length ? unbounded : bytes_.offset() + std::uint64_t{length};
    if (end != unbounded && end > bytes_.size()) return truncated();
    // An item becomes an elements frame in the sequence's syntax, bounded by its length or by its
    // delimiter.
    stack_.push_back(Frame{.kind = Kind::elements, .end = end, .syntax = frame.syntax});
    return {};
  }

  FileBytes& bytes_;
  Job* job_;
  // The root elements frame sits at the bottom; the walk ends when it is popped.
  std::vector<Frame> stack_;
  std::uint64_t elements_ = 0;
  std::uint64_t records_ = 0;
};

}  // namespace

Status check_dicomdir_size(int fd, Job* job) {
  struct stat info {};
  // The size is taken once here; the walk never reads beyond it.
  if (::fstat(fd, &info) != 0) return malformed(last_system_error_text());
  FileBytes bytes(fd, static_cast<std::uint64_t>(info.st_size));
  return SizeWalk(bytes, job).run();
}

}  // namespace dederu::sources
