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

}  // namespace
}  // namespace dederu::json
