#include "main/command_table.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "main/commands/commands.hpp"

namespace dederu::commands {
namespace {

struct Endpoint {
  std::string host;
  std::uint16_t port = 0;
  std::optional<std::string> label;
};

}  // namespace

template <>
struct JsonDecoder<Endpoint> {
  static Result<Endpoint> decode(const Json& value) {
    RecordReader r(value, "Endpoint");
    Endpoint out;
    r.required("host", out.host);
    r.required("port", out.port);
    r.optional("label", out.label);
    return r.finish(std::move(out));
  }
};

namespace {

// A table with commands shaped like the real ones, whose handlers echo what they got.
CommandTable sample_table() {
  CommandTable table;
  table.add("connect", {"request"}, [](Endpoint e) -> Result<Json> {
    Json out = Json::object();
    out["host"] = e.host;
    out["port"] = e.port;
    out["label"] = e.label ? Json(*e.label) : Json(nullptr);
    return out;
  });
  table.add("cleanup", {"dir", "days"},
            [](std::string dir, std::uint32_t days) -> Result<std::string> {
              return dir + ":" + std::to_string(days);
            });
  table.add("fetch", {"url", "headers"},
            [](std::string url, std::optional<TextPairs> headers) -> Result<Json> {
              Json out = Json::object();
              out["url"] = url;
              out["headerCount"] = headers ? static_cast<int>(headers->size()) : -1;
              return out;
            });
  table.add("fails", {}, []() -> Result<void> { return fail("Zeitberechnung fehlgeschlagen"); });
  return table;
}

struct CallCase {
  const char* name;
  const char* command;
  const char* args;
  bool ok;
  const char* expected;  // the JSON result, or the error text
};

class CommandTableCall : public testing::TestWithParam<CallCase> {};

TEST_P(CommandTableCall, answers_with_result_or_exact_error_text) {
  const auto& c = GetParam();
  const auto table = sample_table();
  const auto result = table.call(c.command, Json::parse(c.args));
  ASSERT_EQ(result.has_value(), c.ok) << (result ? result->dump() : result.error());
  if (c.ok) {
    EXPECT_EQ(result->dump(), c.expected);
  } else {
    EXPECT_EQ(result.error(), c.expected);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CommandTableCall,
    testing::Values(
        CallCase{"unknown_command", "nope", "{}", false, "command nope not found"},
        CallCase{"letter_case_differs", "Cleanup", R"({"dir":"/x","days":1})", false,
                 "command Cleanup not found"},
        CallCase{"missing_required_key", "connect", "{}", false,
                 "invalid args `request` for command `connect`: command connect missing required "
                 "key request"},
        CallCase{"record_null", "connect", R"({"request":null})", false,
                 "invalid args `request` for command `connect`: invalid type: null, expected "
                 "struct Endpoint"},
        CallCase{"record_missing_field", "connect", R"({"request":{"port":104}})", false,
                 "invalid args `request` for command `connect`: missing field `host`"},
        CallCase{"port_above_u16", "connect", R"({"request":{"host":"pacs","port":65536}})", false,
                 "invalid args `request` for command `connect`: invalid value: integer `65536`, "
                 "expected u16"},
        CallCase{"port_as_text", "connect", R"({"request":{"host":"pacs","port":"104"}})", false,
                 "invalid args `request` for command `connect`: invalid type: string \"104\", "
                 "expected u16"},
        CallCase{"days_as_text", "cleanup", R"({"dir":"/x","days":"30"})", false,
                 "invalid args `days` for command `cleanup`: invalid type: string \"30\", expected "
                 "u32"},
        CallCase{"days_negative", "cleanup", R"({"dir":"/x","days":-1})", false,
                 "invalid args `days` for command `cleanup`: invalid value: integer `-1`, expected "
                 "u32"},
        CallCase{"days_fraction", "cleanup", R"({"dir":"/x","days":1.5})", false,
                 "invalid args `days` for command `cleanup`: invalid type: floating point `1.5`, "
                 "expected u32"},
        CallCase{"first_failing_key_wins", "cleanup", R"({"dir":7,"days":"x"})", false,
                 "invalid args `dir` for command `cleanup`: invalid type: integer `7`, expected a "
                 "string"},
        CallCase{"u32_maximum_accepted", "cleanup", R"({"dir":"/x","days":4294967295})", true,
                 R"("/x:4294967295")"},
        CallCase{"extra_keys_ignored", "connect",
                 R"({"request":{"host":"pacs","port":104,"x":1},"other":true})", true,
                 R"({"host":"pacs","port":104,"label":null})"},
        CallCase{"optional_field_null", "connect",
                 R"({"request":{"host":"pacs","port":104,"label":null}})", true,
                 R"({"host":"pacs","port":104,"label":null})"},
        CallCase{"optional_argument_absent", "fetch", R"({"url":"http://a/"})", true,
                 R"({"url":"http://a/","headerCount":-1})"},
        CallCase{"optional_argument_null", "fetch", R"({"url":"http://a/","headers":null})", true,
                 R"({"url":"http://a/","headerCount":-1})"},
        CallCase{"header_value_not_text", "fetch", R"({"url":"http://a/","headers":{"A":1}})",
                 false,
                 "invalid args `headers` for command `fetch`: invalid type: integer `1`, expected "
                 "a string"},
        CallCase{"command_error_passes_through", "fails", "{}", false,
                 "Zeitberechnung fehlgeschlagen"}),
    [](const auto& test_case) { return test_case.param.name; });

TEST(CommandTable, real_table_refuses_bad_arguments_before_running_the_command) {
  const auto table = build_command_table({});
  const auto saved = table.call("save_config", Json::parse(R"({"config":null})"));
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(),
            "invalid args `config` for command `save_config`: invalid type: null, expected struct "
            "DesktopConfig");
  const auto cleaned = table.call("cleanup_old_files", Json::parse(R"({"dir":"/tmp","days":"7"})"));
  ASSERT_FALSE(cleaned);
  EXPECT_EQ(cleaned.error(),
            "invalid args `days` for command `cleanup_old_files`: invalid type: string \"7\", "
            "expected u32");
}

TEST(CommandTable, launch_args_are_null_without_study_uids_and_ordered_with_them) {
  EXPECT_EQ(build_command_table({}).call("get_launch_args", Json::object())->dump(),
            R"({"studyuid":null})");
  LaunchArgs args{.studyuid = std::vector<std::string>{"1.2.B", "1.2.A"}};
  EXPECT_EQ(build_command_table(args).call("get_launch_args", Json::object())->dump(),
            R"({"studyuid":["1.2.B","1.2.A"]})");
}

}  // namespace
}  // namespace dederu::commands
