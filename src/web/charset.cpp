/*
 * Turns text bytes into UTF-8 according to a Content-Type charset label. charset_parameter
 * extracts the label, find_encoding maps it to one of five decoder kinds, and decode_text lets a
 * byte order mark override that choice before dispatching. UTF-8 and unknown labels go through
 * lossy_utf8, while UTF-16, windows-1252 and iconv-backed charsets have their own decoders.
 * Malformed input yields U+FFFD rather than an error.
 */
#include "web/charset.hpp"

#include <iconv.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <utility>

#include "common/ascii.hpp"
#include "common/utf8.hpp"

namespace dederu::web {
namespace {

// U+FFFD in UTF-8, emitted for each undecodable unit or byte.
constexpr std::string_view replacement = "\xEF\xBF\xBD";

// Strips HTTP whitespace from both ends; the result views the same storage.
std::string_view trim(std::string_view text) {
  const auto is_space = [](char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f';
  };
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

std::string decode_utf16(std::string_view bytes, bool big_endian) {
  std::string out;
  out.reserve(bytes.size());
  const auto unit_at = [&](std::size_t i) -> std::uint32_t {
    const auto a = static_cast<unsigned char>(bytes[i]);
    const auto b = static_cast<unsigned char>(bytes[i + 1]);
    return big_endian ? (std::uint32_t{a} << 8 | b) : (std::uint32_t{b} << 8 | a);
  };
  std::size_t i = 0;
  while (i + 2 <= bytes.size()) {
    const std::uint32_t unit = unit_at(i);
    i += 2;
    // A high surrogate followed by a low one forms a single code point, e.g. D83D DE00 gives
    // 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. Otherwise only the high unit is replaced, and the
    // next unit is decoded on its own.
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      if (i + 2 <= bytes.size()) {
        const std::uint32_t low = unit_at(i);
        if (low >= 0xDC00 && low <= 0xDFFF) {
          i += 2;
          append_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
          continue;
        }
      }
      out += replacement;
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      // A low surrogate with no high one before it.
      out += replacement;
    } else {
      append_utf8(out, unit);
    }
  }
  if (i < bytes.size()) out += replacement;  // a lone trailing byte
  return out;
}

// windows-1252 as browsers decode it: the five unassigned bytes map to C1 controls.
std::string decode_windows_1252(std::string_view bytes) {
  // UTF-8 code points for bytes 0x80 through 0x9F, indexed by byte minus 0x80; every other byte is
  // its own code point.
  static constexpr std::array<std::uint16_t, 32> high = {
      0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
      0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
      0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    append_utf8(out, b >= 0x80 && b < 0xA0 ? high[b - 0x80] : b);
  }
  return out;
}

// Any other character set through iconv; each byte iconv refuses becomes U+FFFD.
std::string decode_with_iconv(std::string_view bytes, const char* iconv_name) {
  // An iconv that does not know the name falls back to lossy UTF-8 rather than failing.
  iconv_t cd = iconv_open("UTF-8", iconv_name);
  if (cd == reinterpret_cast<iconv_t>(-1)) return lossy_utf8(bytes);
  std::string out;
  std::array<char, 16384> buffer;
  char* in = const_cast<char*>(bytes.data());
  std::size_t in_left = bytes.size();
  while (in_left > 0) {
    char* dst = buffer.data();
    std::size_t dst_left = buffer.size();
    // iconv advances `in` and shrinks in_left itself, so each pass resumes where the last one
    // stopped; whatever it wrote is kept before errno is examined.
    const std::size_t rc = iconv(cd, &in, &in_left, &dst, &dst_left);
    out.append(buffer.data(), buffer.size() - dst_left);
    // Success means all remaining input was converted, which ends the loop.
    if (rc != static_cast<std::size_t>(-1)) continue;
    // E2BIG only means the buffer filled; the next pass drains more output into the emptied
    // buffer.
    if (errno == E2BIG) continue;
    out += replacement;
    if (errno == EINVAL) break;  // an incomplete sequence at the end
    // For an invalid sequence, the offending byte is skipped and the conversion state is reset, so
    // decoding continues after it.
    ++in;
    --in_left;
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
  }
  char* dst = buffer.data();
  std::size_t dst_left = buffer.size();
  iconv(cd, nullptr, nullptr, &dst, &dst_left);  // flush a stateful encoding's shift state
  out.append(buffer.data(), buffer.size() - dst_left);
  iconv_close(cd);
  return out;
}

// Decoder families; iconv entries carry the iconv name in Encoding.
enum class Kind { utf8, utf16le, utf16be, windows1252, iconv };

struct Encoding {
  Kind kind;
  const char* iconv_name = nullptr;
};

// Labels as browsers know them, mapped to the decoder that serves them.
Encoding find_encoding(std::string_view label) {
  struct Entry {
    std::string_view label;
    Encoding encoding;
  };
  static constexpr Entry table[] = {
      {"utf-8", {Kind::utf8}},
      {"utf8", {Kind::utf8}},
      {"unicode-1-1-utf-8", {Kind::utf8}},
      {"unicode11utf8", {Kind::utf8}},
      {"unicode20utf8", {Kind::utf8}},
      {"x-unicode20utf8", {Kind::utf8}},
      {"utf-16", {Kind::utf16le}},
      {"utf-16le", {Kind::utf16le}},
      {"unicode", {Kind::utf16le}},
      {"ucs-2", {Kind::utf16le}},
      {"csunicode", {Kind::utf16le}},
      {"iso-10646-ucs-2", {Kind::utf16le}},
      {"unicodefeff", {Kind::utf16le}},
      {"utf-16be", {Kind::utf16be}},
      {"unicodefffe", {Kind::utf16be}},
      {"windows-1252", {Kind::windows1252}},
      {"iso-8859-1", {Kind::windows1252}},
      {"iso8859-1", {Kind::windows1252}},
      {"iso88591", {Kind::windows1252}},
      {"iso_8859-1", {Kind::windows1252}},
      {"iso_8859-1:1987", {Kind::windows1252}},
      {"iso-ir-100", {Kind::windows1252}},
      {"latin1", {Kind::windows1252}},
      {"l1", {Kind::windows1252}},
      {"l9", {Kind::iconv, "ISO-8859-15"}},
      {"cp1252", {Kind::windows1252}},
      {"cp819", {Kind::windows1252}},
      {"ibm819", {Kind::windows1252}},
      {"csisolatin1", {Kind::windows1252}},
      {"x-cp1252", {Kind::windows1252}},
      {"us-ascii", {Kind::windows1252}},
      {"ascii", {Kind::windows1252}},
      {"ansi_x3.4-1968", {Kind::windows1252}},
      {"iso-8859-15", {Kind::iconv, "ISO-8859-15"}},
      {"iso8859-15", {Kind::iconv, "ISO-8859-15"}},
      {"iso885915", {Kind::iconv, "ISO-8859-15"}},
      {"iso_8859-15", {Kind::iconv, "ISO-8859-15"}},
      {"latin-9", {Kind::iconv, "ISO-8859-15"}},
      {"csisolatin9", {Kind::iconv, "ISO-8859-15"}},
      {"iso-8859-2", {Kind::iconv, "ISO-8859-2"}},
      {"iso8859-2", {Kind::iconv, "ISO-8859-2"}},
      {"latin2", {Kind::iconv, "ISO-8859-2"}},
      {"iso-8859-3", {Kind::iconv, "ISO-8859-3"}},
      {"iso-8859-4", {Kind::iconv, "ISO-8859-4"}},
      {"iso-8859-5", {Kind::iconv, "ISO-8859-5"}},
      {"iso-8859-6", {Kind::iconv, "ISO-8859-6"}},
      {"iso-8859-7", {Kind::iconv, "ISO-8859-7"}},
      {"iso-8859-8", {Kind::iconv, "ISO-8859-8"}},
      {"iso-8859-10", {Kind::iconv, "ISO-8859-10"}},
      {"iso-8859-13", {Kind::iconv, "ISO-8859-13"}},
      {"iso-8859-14", {Kind::iconv, "ISO-8859-14"}},
      {"iso-8859-16", {Kind::iconv, "ISO-8859-16"}},
      {"windows-1250", {Kind::iconv, "CP1250"}},
      {"cp1250", {Kind::iconv, "CP1250"}},
      {"windows-1251", {Kind::iconv, "CP1251"}},
      {"cp1251", {Kind::iconv, "CP1251"}},
      {"windows-1253", {Kind::iconv, "CP1253"}},
      {"windows-1254", {Kind::iconv, "CP1254"}},
      {"iso-8859-9", {Kind::iconv, "CP1254"}},
      {"latin5", {Kind::iconv, "CP1254"}},
      {"windows-1255", {Kind::iconv, "CP1255"}},
      {"windows-1256", {Kind::iconv, "CP1256"}},
      {"windows-1257", {Kind::iconv, "CP1257"}},
      {"windows-1258", {Kind::iconv, "CP1258"}},
      {"koi8-r", {Kind::iconv, "KOI8-R"}},
      {"koi8-u", {Kind::iconv, "KOI8-U"}},
      {"ibm866", {Kind::iconv, "IBM866"}},
      {"cp866", {Kind::iconv, "IBM866"}},
      {"macintosh", {Kind::iconv, "MACINTOSH"}},
      {"mac", {Kind::iconv, "MACINTOSH"}},
      {"windows-874", {Kind::iconv, "CP874"}},
      {"gbk", {Kind::iconv, "GB18030"}},
      {"gb2312", {Kind::iconv, "GB18030"}},
      {"gb18030", {Kind::iconv, "GB18030"}},
      {"big5", {Kind::iconv, "BIG5-HKSCS"}},
      {"big5-hkscs", {Kind::iconv, "BIG5-HKSCS"}},
      {"euc-jp", {Kind::iconv, "EUC-JP"}},
      {"iso-2022-jp", {Kind::iconv, "ISO-2022-JP"}},
      {"shift_jis", {Kind::iconv, "CP932"}},
      {"shift-jis", {Kind::iconv, "CP932"}},
      {"sjis", {Kind::iconv, "CP932"}},
      {"windows-31j", {Kind::iconv, "CP932"}},
      {"euc-kr", {Kind::iconv, "CP949"}},
      {"ks_c_5601-1987", {Kind::iconv, "CP949"}},
  };
  // Labels are compared after trimming and ASCII lowercasing, so " Latin1 " matches latin1. The
  // table is searched in order, and any unknown label falls back to UTF-8.
  const std::string key = lower_ascii(trim(label));
  for (const auto& entry : table) {
    if (entry.label == key) return entry.encoding;
  }
  return {Kind::utf8};
}

}  // namespace

// Scans each ';'-separated parameter after the media type for a case-insensitive charset name. It
// returns the value with surrounding whitespace and one pair of enclosing double quotes removed;
// text/html; Charset = "ISO-8859-2" gives ISO-8859-2. An empty string means no charset parameter
// was found.
std::string charset_parameter(std::string_view content_type) {
  std::size_t pos = content_type.find(';');
  while (pos != std::string_view::npos) {
    std::string_view rest = content_type.substr(pos + 1);
    const std::size_t next = rest.find(';');
    std::string_view param = trim(rest.substr(0, next));
    // pos moves to the next ';' measured in the whole string, or to npos after the last parameter,
    // which ends the loop once this one is checked.
    pos = next == std::string_view::npos ? next : pos + 1 + next;
    const std::size_t eq = param.find('=');
    // Parameters without '=' are skipped, not treated as errors.
    if (eq == std::string_view::npos) continue;
    if (lower_ascii(trim(param.substr(0, eq))) != "charset") continue;
    std::string_view value = trim(param.substr(eq + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    return std::string(value);
  }
  return {};
}

std::string decode_text(std::string_view bytes, std::string_view charset_label) {
  Encoding encoding = find_encoding(charset_label);
  // A UTF-8 or UTF-16 byte order mark overrides the label and is stripped before decoding.
  if (bytes.starts_with("\xEF\xBB\xBF")) {
    encoding = {Kind::utf8};
    bytes.remove_prefix(3);
  } else if (bytes.starts_with("\xFF\xFE")) {
    encoding = {Kind::utf16le};
    bytes.remove_prefix(2);
  } else if (bytes.starts_with("\xFE\xFF")) {
    encoding = {Kind::utf16be};
    bytes.remove_prefix(2);
  }
  switch (encoding.kind) {
    case Kind::utf8:
      return lossy_utf8(bytes);
    case Kind::utf16le:
      return decode_utf16(bytes, false);
    case Kind::utf16be:
      return decode_utf16(bytes, true);
    case Kind::windows1252:
      return decode_windows_1252(bytes);
    case Kind::iconv:
      return decode_with_iconv(bytes, encoding.iconv_name);
  }
  // Reached only for a Kind value outside the cases above.
  return lossy_utf8(bytes);
}

}  // namespace dederu::web
