#pragma once

// Generic conversion of received JSON values into typed arguments. The texts mirror
// what a strict JSON reader says ("invalid type: string \"30\", expected u32",
// "missing field `url`"), because they reach the page inside argument-error texts.

#include <fmt/format.h>

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.hpp"
#include "json/json_text.hpp"

namespace dederu::json {

using Json = nlohmann::ordered_json;

template <class T>
struct JsonDecoder;  // static Result<T> decode(const Json&)

template <class T>
Result<T> decode_json(const Json& value) {
  return JsonDecoder<T>::decode(value);
}

template <>
struct JsonDecoder<std::string> {
  static Result<std::string> decode(const Json& value) {
    if (!value.is_string()) return fail(invalid_type(value, "a string"));
    return value.get<std::string>();
  }
};

template <>
struct JsonDecoder<bool> {
  static Result<bool> decode(const Json& value) {
    if (!value.is_boolean()) return fail(invalid_type(value, "a boolean"));
    return value.get<bool>();
  }
};

// Unsigned integers with the range check of their width: "u16", "u32".
template <class T>
requires std::is_unsigned_v<T> &&(!std::is_same_v<T, bool>)struct JsonDecoder<T> {
  static constexpr std::string_view name() {
    if constexpr (sizeof(T) == 1) return "u8";
    if constexpr (sizeof(T) == 2) return "u16";
    if constexpr (sizeof(T) == 4) return "u32";
    return "u64";
  }
  static Result<T> decode(const Json& value) {
    if (value.is_number_unsigned()) {
      const auto n = value.get<std::uint64_t>();
      if (n > std::numeric_limits<T>::max()) {
        return fail(fmt::format("invalid value: integer `{}`, expected {}", n, name()));
      }
      return static_cast<T>(n);
    }
    if (value.is_number_integer()) {
      return fail(fmt::format("invalid value: integer `{}`, expected {}", value.get<std::int64_t>(),
                              name()));
    }
    return fail(invalid_type(value, name()));
  }
};

// An optional value: null is "not given".
template <class T>
struct JsonDecoder<std::optional<T>> {
  static Result<std::optional<T>> decode(const Json& value) {
    if (value.is_null()) return std::optional<T>{};
    auto inner = decode_json<T>(value);
    if (!inner) return fail(std::move(inner.error()));
    return std::optional<T>(std::move(*inner));
  }
};

template <class T>
struct JsonDecoder<std::vector<T>> {
  static Result<std::vector<T>> decode(const Json& value) {
    if (!value.is_array()) return fail(invalid_type(value, "a sequence"));
    std::vector<T> out;
    out.reserve(value.size());
    for (const auto& item : value) {
      auto decoded = decode_json<T>(item);
      if (!decoded) return fail(std::move(decoded.error()));
      out.push_back(std::move(*decoded));
    }
    return out;
  }
};

// An object of texts (for example header name to header value), in received order.
using TextPairs = std::vector<std::pair<std::string, std::string>>;

template <>
struct JsonDecoder<TextPairs> {
  static Result<TextPairs> decode(const Json& value) {
    if (!value.is_object()) return fail(invalid_type(value, "a map"));
    TextPairs out;
    for (const auto& [key, item] : value.items()) {
      auto text = decode_json<std::string>(item);
      if (!text) return fail(std::move(text.error()));
      out.emplace_back(key, std::move(*text));
    }
    return out;
  }
};

// Reads the fields of one record. The first problem wins; later reads are skipped.
//
//   RecordReader r(value, "DicomEchoRequest");
//   r.required("aet", out.aet);
//   r.optional("localAet", out.local_aet);
//   return r.finish(std::move(out));
class RecordReader {
 public:
  RecordReader(const Json& value, std::string_view record_name) : value_(value) {
    if (!value.is_object()) error_ = invalid_type(value, fmt::format("struct {}", record_name));
  }

  template <class T>
  void required(std::string_view key, T& out) {
    if (error_) return;
    const auto it = value_.find(key);
    if (it == value_.end()) {
      error_ = fmt::format("missing field `{}`", key);
      error_key_ = key;
      return;
    }
    assign(key, *it, out);
  }

  template <class T>
  void optional(std::string_view key, std::optional<T>& out) {
    if (error_) return;
    const auto it = value_.find(key);
    if (it == value_.end()) {
      out.reset();
      return;
    }
    assign(key, *it, out);
  }

  template <class T>
  Result<T> finish(T record) {
    if (error_) return fail(std::move(*error_));
    return record;
  }

  // The key whose value failed; empty when none did or the record itself is no object.
  const std::string& error_key() const { return error_key_; }

 private:
  template <class T>
  void assign(std::string_view key, const Json& item, T& out) {
    auto decoded = decode_json<T>(item);
    if (decoded) {
      out = std::move(*decoded);
    } else {
      error_ = std::move(decoded.error());
      error_key_ = key;
    }
  }

  const Json& value_;
  std::optional<std::string> error_;
  std::string error_key_;
};

}  // namespace dederu::json
