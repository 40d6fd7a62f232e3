#include "json/json_dump.hpp"

#include <array>
#include <charconv>
#include <cstdint>

#include "common/utf8.hpp"

namespace dederu::json {
namespace {

// Without an early exit, so that the compiler checks many bytes per step: the texts
// are mostly long paths that pass.
bool copied_as_is(std::string_view text) {
  bool plain = true;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    plain &= byte >= 0x20 && byte < 0x7F && c != '"' && c != '\\';
  }
  return plain;
}

// Integers are plain decimal digits in the library's writer too.
template <class T>
void append_integer(std::string& out, T number) {
  std::array<char, 24> digits{};
  const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), number).ptr;
  out.append(digits.data(), end);
}

void append(std::string& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::string:
      append_json_string(out, value.get_ref<const std::string&>());
      return;
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& item : value) {
        if (!first) out += ',';
        first = false;
        append(out, item);
      }
      out += ']';
      return;
    }
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, item] : value.items()) {
        if (!first) out += ',';
        first = false;
        append_json_string(out, key);
        out += ':';
        append(out, item);
      }
      out += '}';
      return;
    }
    case Json::value_t::number_unsigned:
      append_integer(out, value.get<std::uint64_t>());
      return;
    case Json::value_t::number_integer:
      append_integer(out, value.get<std::int64_t>());
      return;
    case Json::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      return;
    case Json::value_t::null:
      out += "null";
      return;
    default:
      out += value.dump(-1, ' ', false, Json::error_handler_t::replace);
      return;
  }
}

// The escape the library writes for a byte below 0x20 or a quote or backslash, and
// nothing for a byte it copies (valid UTF-8 otherwise goes through unchanged).
std::string_view escape_of(unsigned char byte, std::array<char, 6>& buffer) {
  switch (byte) {
    case '"':
      return "\\\"";
    case '\\':
      return "\\\\";
    case '\b':
      return "\\b";
    case '\t':
      return "\\t";
    case '\n':
      return "\\n";
    case '\f':
      return "\\f";
    case '\r':
      return "\\r";
    default:
      break;
  }
  if (byte >= 0x20) return {};
  constexpr std::string_view hex = "0123456789abcdef";
  buffer = {'\\', 'u', '0', '0', hex[byte >> 4], hex[byte & 0x0F]};
  return {buffer.data(), buffer.size()};
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  if (copied_as_is(text)) {
    out.reserve(out.size() + text.size() + 2);
    out.push_back('"');
    out.append(text);
    out.push_back('"');
  } else if (is_valid_utf8(text)) {
    // Written here rather than through a copy of the text in a library value: a page's
    // answer can be tens of megabytes of text.
    out.reserve(out.size() + json_string_size(text) + 2);
    out.push_back('"');
    std::array<char, 6> buffer{};
    std::size_t plain_from = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
      const auto escape = escape_of(static_cast<unsigned char>(text[i]), buffer);
      if (escape.empty()) continue;
      out.append(text.substr(plain_from, i - plain_from));
      out.append(escape);
      plain_from = i + 1;
    }
    out.append(text.substr(plain_from));
    out.push_back('"');
  } else {
    out += Json(text).dump(-1, ' ', false, Json::error_handler_t::replace);
  }
}

std::uint64_t json_string_size(std::string_view text) {
  const bool valid = is_valid_utf8(text);
  std::array<char, 6> buffer{};
  std::uint64_t size = 0;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // An invalid sequence becomes U+FFFD, three bytes, at most one per byte.
    if (!valid && byte >= 0x80) {
      size += 3;
      continue;
    }
    const auto escape = escape_of(byte, buffer);
    size += escape.empty() ? 1 : escape.size();
  }
  return size;
}

void append_json_integer(std::string& out, std::uint64_t number) {
  append_integer(out, number);
}

JsonText to_json_text(const Json& value) {
  return JsonText{dump_line(value)};
}

std::string dump_line(const Json& value) {
  std::string out;
  append(out, value);
  return out;
}

}  // namespace dederu::json
