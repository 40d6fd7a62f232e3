#pragma once

// Texts of a data set turned into UTF-8 by the data set's Specific Character Set, as
// a user reads them: from a file's header or from a node's answers alike.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

class DcmSpecificCharacterSet;

namespace dederu::dicom {

// The text without the spaces and NULs that pad DICOM values.
std::string_view trimmed(std::string_view text);

// An Integer String value holding one number, or nothing.
std::optional<std::int64_t> integer_string_value(std::string_view raw);

class TextDecoder {
 public:
  // `declared`: the value of Specific Character Set (0008,0005), as encoded.
  explicit TextDecoder(std::string declared);
  ~TextDecoder();
  TextDecoder(const TextDecoder&) = delete;
  TextDecoder& operator=(const TextDecoder&) = delete;

  // Undeclared or unknown sets: UTF-8 kept, anything else read as Latin-1. Person
  // names switch sets at their delimiters "\\^=" as well.
  std::string decode(std::string_view raw, const char* delimiters);

 private:
  // The converter is only set up when a value needs it.
  void select();

  std::string declared_;
  std::unique_ptr<DcmSpecificCharacterSet> converter_;
  bool selected_ = false;
  bool usable_ = false;
  bool japanese_ = false;
};

}  // namespace dederu::dicom
