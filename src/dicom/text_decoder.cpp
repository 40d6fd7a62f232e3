#include "dicom/text_decoder.hpp"

// clang-format off
#include <dcmtk/config/osconfig.h>
// clang-format on
#include <dcmtk/dcmdata/dcspchrs.h>
#include <iconv.h>

#include <algorithm>
#include <charconv>
#include <optional>
#include <utility>

#include "common/utf8.hpp"

namespace dederu::dicom {

std::string_view trimmed(std::string_view text) {
  const auto padding = [](char c) { return c == ' ' || c == '\0'; };
  while (!text.empty() && padding(text.front())) text.remove_prefix(1);
  while (!text.empty() && padding(text.back())) text.remove_suffix(1);
  return text;
}

std::optional<std::int64_t> integer_string_value(std::string_view raw) {
  auto text = trimmed(raw);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  std::int64_t number = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return number;
}

namespace {

// Whether the bytes need the character set: anything outside 7-bit ASCII, or the
// escape that starts an ISO 2022 code extension.
bool needs_conversion(std::string_view bytes) {
  return std::any_of(bytes.begin(), bytes.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte >= 0x80 || byte == 0x1B;
  });
}

// Text whose character set is not declared or not known: kept when it already is
// UTF-8, otherwise read as Latin-1, the set files without a declaration mostly use.
std::string undeclared_text(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x80) {
      out.push_back(c);
    } else {
      out.push_back(static_cast<char>(0xC0 | (byte >> 6)));
      out.push_back(static_cast<char>(0x80 | (byte & 0x3F)));
    }
  }
  return out;
}

// Japanese text switches between ASCII and the JIS sets by ISO 2022 escapes, which
// the C library decodes where the toolkit's table lacks the sets. Nothing when a
// byte does not fit.
std::optional<std::string> iso2022_jp_text(std::string_view bytes) {
  iconv_t decoder = ::iconv_open("UTF-8", "ISO-2022-JP-2");
  if (decoder == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::string out(bytes.size() * 3 + 16, '\0');
  auto* in = const_cast<char*>(bytes.data());
  std::size_t in_left = bytes.size();
  char* next = out.data();
  std::size_t out_left = out.size();
  const bool done =
      ::iconv(decoder, &in, &in_left, &next, &out_left) != static_cast<std::size_t>(-1) &&
      ::iconv(decoder, nullptr, nullptr, &next, &out_left) != static_cast<std::size_t>(-1);
  ::iconv_close(decoder);
  if (!done || in_left != 0) return std::nullopt;
  out.resize(out.size() - out_left);
  return out;
}

bool declares_japanese(std::string_view declared) {
  return declared.find("ISO 2022 IR 87") != std::string_view::npos ||
         declared.find("ISO 2022 IR 159") != std::string_view::npos;
}

}  // namespace

TextDecoder::TextDecoder(std::string declared) : declared_(std::move(declared)) {}
TextDecoder::~TextDecoder() = default;

std::string TextDecoder::decode(std::string_view raw, const char* delimiters) {
  if (!needs_conversion(raw)) return std::string(raw);
  if (!selected_) select();
  if (usable_) {
    OFString converted;
    if (converter_->convertString(raw.data(), raw.size(), converted, delimiters).good()) {
      std::string text(converted.c_str(), converted.length());
      return is_valid_utf8(text) ? text : lossy_utf8(text);
    }
  }
  if (japanese_) {
    if (auto text = iso2022_jp_text(raw); text && is_valid_utf8(*text)) return *text;
  }
  return undeclared_text(raw);
}

void TextDecoder::select() {
  selected_ = true;
  japanese_ = declares_japanese(declared_);
  converter_ = std::make_unique<DcmSpecificCharacterSet>();
  usable_ = !trimmed(declared_).empty() &&
            converter_->selectCharacterSet(OFString(declared_.c_str(), declared_.size())).good();
}

}  // namespace dederu::dicom
