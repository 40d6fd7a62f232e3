#include "json/json_dump.hpp"

#include <gtest/gtest.h>

#include <string>

namespace dederu::json {
namespace {

// Whatever the value holds, the fast writer's line is the library's line.
TEST(DumpLine, writes_exactly_what_the_library_writes) {
  const char* const texts[] = {
      R"(null)",
      R"({"ok":true,"value":[{"path":"/media/cdrom/DICOM/IM000001","name":"IM000001","size":526}]})",
      R"({"a":"quote \" and backslash \\ and slash /","b":"tab\tnewline\ncontrol\u0001 del\u007f"})",
      R"({"name":"Müller^Jürgen","jp":"山田^太郎","emoji":"🩻"})",
      R"([1,-2,3.5,1e300,0,18446744073709551615,-9223372036854775808,true,false,null,[],{}])",
      R"({"nested":{"list":[{"k":[[]]}]},"empty":"","":"empty key"})",
  };
  for (const char* text : texts) {
    const auto value = Json::parse(text);
    EXPECT_EQ(dump_line(value), value.dump(-1, ' ', false, Json::error_handler_t::replace)) << text;
  }
}

TEST(DumpLine, replaces_invalid_utf8_as_the_library_does) {
  Json value = Json::object();
  value["path"] = std::string("/media/IM\xFF\xFE") + "1";
  value["\xC3"] = "half a character";
  EXPECT_EQ(dump_line(value), value.dump(-1, ' ', false, Json::error_handler_t::replace));
}

// Every byte below 0x80 in one text, and beside multi-byte characters.
TEST(DumpLine, escapes_control_bytes_as_the_library_does_and_counts_them) {
  std::string every;
  for (int b = 0; b < 0x80; ++b) every.push_back(static_cast<char>(b));
  const std::string texts[] = {every, "Müller\x01\"山田\\\x1F🩻", std::string(3, '\0'),
                               "\x7F"};
  for (const auto& text : texts) {
    const Json value = text;
    const auto library = value.dump(-1, ' ', false, Json::error_handler_t::replace);
    EXPECT_EQ(dump_line(value), library);
    EXPECT_EQ(json_string_size(text), library.size() - 2);
  }
}

// Six bytes of text for one byte of body: the size the cap of an answer must see.
TEST(JsonStringSize, counts_six_bytes_per_control_byte_and_bounds_invalid_utf8) {
  EXPECT_EQ(json_string_size(std::string(1000, '\x01')), 6000U);
  EXPECT_EQ(json_string_size("plain"), 5U);
  EXPECT_EQ(json_string_size(""), 0U);
  const std::string invalid = "a\xFF\xFE\xC3";
  const Json value = invalid;
  EXPECT_GE(json_string_size(invalid),
            value.dump(-1, ' ', false, Json::error_handler_t::replace).size() - 2);
}

}  // namespace
}  // namespace dederu::json
