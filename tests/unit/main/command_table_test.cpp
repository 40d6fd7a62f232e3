/*
 * Checks the command table that maps a command name and a JSON argument object to a typed handler.
 * add() takes a name, one key per handler parameter, and the handler. call() decodes each key with
 * its parameter's decoder and stops at the first key that fails, with an error naming both key and
 * command. Otherwise it runs the handler and returns the result as one JSON line. find() exposes
 * each command's decode_args, so arguments can be checked without running the handler. The
 * remaining tests pin the real table: its exact names, which commands run on the pool or on a
 * thread of their own, and the keys each command needs.
 */
#include "main/command_table.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "main/commands/commands.hpp"
#include "sources/media_scan.hpp"
#include "support/temp_dir.hpp"

namespace dederu::commands {
namespace {

// A record local to the test, with a required host, a u16 port and an optional label, so decoding
// a record inside a command argument can be exercised.
struct Endpoint {
  std::string host;
  std::uint16_t port = 0;
  std::optional<std::string> label;
};

}  // namespace
}  // namespace dederu::commands

namespace dederu::json {

// Specializing JsonDecoder lets the table decode Endpoint arguments. RecordReader collects missing
// or ill-typed fields, and finish() yields either the value or the first error. An object without
// host thus gives the missing-field text the call cases expect.
template <>
struct JsonDecoder<commands::Endpoint> {
  static Result<commands::Endpoint> decode(const Json& value) {
    RecordReader r(value, "Endpoint");
    commands::Endpoint out;
    r.required("host", out.host);
    r.required("port", out.port);
    r.optional("label", out.label);
    return r.finish(std::move(out));
  }
};

}  // namespace dederu::json

namespace dederu::commands {

namespace {

// A key list must name every parameter of its handler: one name short or one too many
// does not compile.
static_assert(std::is_constructible_v<Keys<2>, const char*, const char*>);
// Keys<N> accepts exactly N const char* names, so a key list of the wrong length fails at compile
// time.
static_assert(!std::is_constructible_v<Keys<2>, const char*>);
static_assert(!std::is_constructible_v<Keys<2>, const char*, const char*, const char*>);
// A name that is not a string is refused as well.
static_assert(!std::is_constructible_v<Keys<1>, int>);

// A table with commands shaped like the real ones, whose handlers echo what they got.
CommandTable sample_table() {
  CommandTable table;
  // Each handler echoes what it received, so the returned line shows what was decoded. A null
  // label in the output stands for an absent label.
  table.add("connect", {"request"}, [](Endpoint e) -> Result<Json> {
    Json out = Json::object();
    out["host"] = e.host;
    out["port"] = e.port;
    out["label"] = e.label ? Json(*e.label) : Json(nullptr);
    return out;
  });
  // A string result is written as a JSON string. For example, dir /x and days 4294967295 give the
  // line "/x:4294967295".
  table.add("cleanup", {"dir", "days"},
            [](std::string dir, std::uint32_t days) -> Result<std::string> {
              return dir + ":" + std::to_string(days);
            });
  // headerCount -1 marks headers that were absent or null, both of which an optional parameter
  // accepts.
  table.add("fetch", {"url", "headers"},
            [](std::string url, std::optional<TextPairs> headers) -> Result<Json> {
              Json out = Json::object();
              out["url"] = url;
              out["headerCount"] = headers ? static_cast<int>(headers->size()) : -1;
              return out;
            });
  // A handler's own failure text comes back from call() unchanged, without the invalid-args
  // prefix.
  table.add("fails", {}, []() -> Result<void> { return fail("Zeitberechnung fehlgeschlagen"); });
  return table;
}

// expected holds the JSON line on success or the complete error text on failure.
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
  // If the outcome differs from the case, the message shows whichever of line or error exists.
  ASSERT_EQ(result.has_value(), c.ok) << (result ? result->line : result.error());
  if (c.ok) {
    EXPECT_EQ(result->line, c.expected);
  } else {
    EXPECT_EQ(result.error(), c.expected);
  }
}

// Names match case-sensitively. Numbers are checked against the parameter's type and range: 65536
// exceeds u16, -1 is below u32, and every float, even 30.0, is refused for an integer. Keys are
// decoded in the key list's order, so dir fails before days. Unknown keys at either level are
// ignored.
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
        CallCase{"days_whole_float", "cleanup", R"({"dir":"/x","days":30.0})", false,
                 "invalid args `days` for command `cleanup`: invalid type: floating point `30.0`, "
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

// Decoding alone (what the fuzz target checks) must refuse exactly what a call
// refuses for its arguments, with the same text, and accept everything else.
TEST_P(CommandTableCall, decoding_alone_refuses_what_the_call_refuses_for_its_arguments) {
  const auto& c = GetParam();
  const auto table = sample_table();
  const Command* command = table.find(c.command);
  if (command == nullptr) return;  // nothing to decode for an unknown name
  ASSERT_TRUE(command->decode_args);
  const auto decoded = command->decode_args(Json::parse(c.args));
  // Only errors starting with "invalid args" come from decoding. For the fails command,
  // decode_args must accept the arguments even though call() fails.
  if (std::string_view(c.expected).starts_with("invalid args")) {
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error(), c.expected);
  } else {
    EXPECT_TRUE(decoded) << decoded.error();
  }
}

TEST(CommandTable, decoding_alone_never_runs_the_handler) {
  int runs = 0;
  CommandTable table;
  // The handler adds n to runs, so runs stays 0 until call() runs it once, after which it equals
  // 5.
  table.add("count", {"n"}, [&runs](std::uint32_t n) -> Result<void> {
    runs += static_cast<int>(n);
    return {};
  });
  const Command* command = table.find("count");
  ASSERT_NE(command, nullptr);
  EXPECT_TRUE(command->decode_args(Json::parse(R"({"n":5})")));
  // A string given for a u32 is refused by decoding alone.
  EXPECT_FALSE(command->decode_args(Json::parse(R"({"n":"5"})")));
  EXPECT_EQ(runs, 0);
  EXPECT_TRUE(table.call("count", Json::parse(R"({"n":5})")));
  EXPECT_EQ(runs, 5);
}

TEST(CommandTable, real_table_names_every_command_and_each_decodes_alone) {
  // An empty LaunchArgs is enough to build the full table.
  const auto table = build_command_table({});
  // One name a line, so that a command added is a line added.
  // clang-format off
  const std::vector<std::string> expected{"cleanup_old_files",
                                          "copy_file_to_dir",
                                          "describe_dicom_files",
                                          "dicom_echo",
                                          "dicom_find_patients",
                                          "dicom_find_study",
                                          "dicom_forward",
                                          "dicom_send",
                                          "dicom_verify_study",
                                          "dlx_download_to_file",
                                          "dlx_fetch",
                                          "dlx_fetch_binary",
                                          "extract_dicom_zip",
                                          "get_config",
                                          "get_home_dir",
                                          "get_launch_args",
                                          "journal_add_files",
                                          "journal_begin_check",
                                          "journal_check_files",
                                          "journal_claim_run",
                                          "journal_end_check",
                                          "journal_finish_run",
                                          "journal_known_paths",
                                          "journal_log",
                                          "journal_missing_files",
                                          "journal_move_to_dir",
                                          "journal_open",
                                          "journal_pending_checks",
                                          "journal_report",
                                          "journal_run",
                                          "journal_send_log",
                                          "journal_set_files",
                                          "journal_set_run_source",
                                          "journal_set_study",
                                          "journal_settle_files",
                                          "journal_start_run",
                                          "list_error_dir",
                                          "move_to_dir",
                                          "prepare_work_dir",
                                          "remove_dir_tree",
                                          "save_config",
                                          "scan_media_for_dicom",
                                          "tls_key_readable_by_others"};
  // clang-format on
  EXPECT_EQ(table.names(), expected);
  // Every listed name resolves to a command that carries a decode_args, so each command's
  // arguments can be checked without running it.
  for (const auto& name : table.names()) {
    const Command* command = table.find(name);
    ASSERT_NE(command, nullptr) << name;
    EXPECT_TRUE(command->decode_args) << name;
  }
}

TEST(CommandTable, real_table_refuses_bad_arguments_before_running_the_command) {
  const auto table = build_command_table({});
  // A null config is refused during decoding, before save_config runs.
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

TEST(CommandTable, real_table_holds_every_command_by_its_exact_name) {
  const auto table = build_command_table({});
  for (const char* name :
       {"get_config", "save_config", "get_launch_args", "dlx_fetch", "dlx_fetch_binary",
        "dicom_echo", "dicom_send", "dicom_forward", "extract_dicom_zip", "scan_media_for_dicom",
        "copy_file_to_dir", "move_to_dir", "cleanup_old_files", "prepare_work_dir",
        "remove_dir_tree", "get_home_dir", "describe_dicom_files", "dicom_find_patients",
        "dicom_find_study"}) {
    const Command* command = table.find(name);
    ASSERT_NE(command, nullptr) << name;
    // These commands run on the shared pool, while the download and the study verification each
    // get a thread of their own.
    EXPECT_EQ(command->runs, Runs::pool) << name;
  }
  const Command* download = table.find("dlx_download_to_file");
  ASSERT_NE(download, nullptr);
  EXPECT_EQ(download->runs, Runs::own_thread);
  const Command* verify = table.find("dicom_verify_study");
  ASSERT_NE(verify, nullptr);
  EXPECT_EQ(verify->runs, Runs::own_thread);
  // find matches exactly: a different letter case or a trailing space finds nothing.
  EXPECT_EQ(table.find("Get_Config"), nullptr);
  EXPECT_EQ(table.find("get_config "), nullptr);
}

struct ArgumentKeyCase {
  const char* command;
  const char* args;  // every key present but the one whose absence is reported
  const char* missing;
};

// Each command names its arguments by these keys: one left out is reported by name.
class RealTableArgumentKeys : public testing::TestWithParam<ArgumentKeyCase> {};

TEST_P(RealTableArgumentKeys, a_missing_key_is_named_in_the_argument_error) {
  const auto& c = GetParam();
  // Each case leaves exactly one required key out, and decoding reports that key before anything
  // runs.
  const auto result = build_command_table({}).call(c.command, Json::parse(c.args));
  ASSERT_FALSE(result);
  // {0} is the missing key and {1} the command, each used twice in the text.
  EXPECT_EQ(result.error(), fmt::format("invalid args `{0}` for command `{1}`: command {1} missing "
                                        "required key {0}",
                                        c.missing, c.command));
}

// For dlx_download_to_file, headers may be null or absent, and each row leaves out only outputDir
// or only filename. Because decoding fails first, the URL is never used.
INSTANTIATE_TEST_SUITE_P(
    Cases, RealTableArgumentKeys,
    testing::Values(
        ArgumentKeyCase{"save_config", "{}", "config"},
        ArgumentKeyCase{"dlx_fetch", "{}", "request"},
        ArgumentKeyCase{"dlx_fetch_binary", "{}", "request"},
        ArgumentKeyCase{"dlx_download_to_file",
                        R"({"url":"http://127.0.0.1:9/","headers":null,"filename":"a.zip"})",
                        "outputDir"},
        ArgumentKeyCase{"dlx_download_to_file", R"({"url":"http://127.0.0.1:9/","outputDir":"/x"})",
                        "filename"},
        ArgumentKeyCase{"dicom_echo", "{}", "request"},
        ArgumentKeyCase{"dicom_send", "{}", "request"},
        ArgumentKeyCase{"dicom_forward", "{}", "request"},
        ArgumentKeyCase{"extract_dicom_zip", R"({"zipPath":"/x.zip"})", "outputDir"},
        ArgumentKeyCase{"scan_media_for_dicom", "{}", "path"},
        ArgumentKeyCase{"copy_file_to_dir", R"({"src":"/x"})", "destDir"},
        ArgumentKeyCase{"move_to_dir", R"({"destDir":"/x"})", "src"},
        ArgumentKeyCase{"cleanup_old_files", R"({"dir":"/x"})", "days"},
        ArgumentKeyCase{"prepare_work_dir", R"({"dir":"/x"})", "parentDir"},
        ArgumentKeyCase{"remove_dir_tree", R"({"parentDir":"/x"})", "dir"},
        ArgumentKeyCase{"describe_dicom_files", "{}", "paths"},
        ArgumentKeyCase{"dicom_find_patients", "{}", "request"},
        ArgumentKeyCase{"dicom_find_study", "{}", "request"},
        ArgumentKeyCase{"dicom_verify_study", "{}", "request"}),
    [](const auto& test_case) {
      // Test names join command and key, which keeps the two dlx_download_to_file rows distinct.
      return std::string(test_case.param.command) + "_" + test_case.param.missing;
    });

TEST(CommandTable, home_folder_is_the_environment_s_home_else_the_user_database_s) {
  const auto table = build_command_table({});
  {
    // While HOME is set, the answer is that value as a JSON string.
    testing_support::ScopedEnv home{"HOME", "/srv/praxis"};
    EXPECT_EQ(table.call("get_home_dir", Json::object())->line, R"("/srv/praxis")");
  }
  // An empty HOME is not used; the answer is still a non-empty JSON string naming some other
  // folder.
  testing_support::ScopedEnv home{"HOME", ""};
  const auto fallback = table.call("get_home_dir", Json::object());
  ASSERT_TRUE(fallback) << fallback.error();
  const Json home_dir = Json::parse(fallback->line);
  EXPECT_TRUE(home_dir.is_string());
  EXPECT_NE(home_dir.get<std::string>(), "");
}

TEST(CommandTable, launch_args_are_null_without_study_uids_and_ordered_with_them) {
  EXPECT_EQ(build_command_table({}).call("get_launch_args", Json::object())->line,
            R"({"studyuid":null})");
  // Study UIDs come back in the given order, not sorted: B before A.
  LaunchArgs args{.studyuid = std::vector<std::string>{"1.2.B", "1.2.A"}};
  EXPECT_EQ(build_command_table(args).call("get_launch_args", Json::object())->line,
            R"({"studyuid":["1.2.B","1.2.A"]})");
}

// The scan's answer is written straight from its records; it must be the line the
// JSON library would write for the same list, whatever the names hold.
TEST(CommandTable, scan_answer_is_the_line_the_library_writes_for_the_list) {
  testing_support::TempDir medium;
  // The names contain quotes, a backslash, control characters, non-ASCII text and invalid UTF-8.
  // Each of these needs escaping or replacement in JSON.
  const std::string names[] = {
      "IM000001",           "quote\"and\\backslash",        "tab\tnew\nline",
      "Müller^Jürgen 山田", std::string("bad\xFF\xFEutf8"), "\x01\x7F"};
  // Each file is shaped like a part-10 file, with 128 zero bytes followed by DICM and then the
  // file's name as its body, so the scan takes it for DICOM.
  std::string part10(128, '\0');
  part10 += "DICM";
  for (const auto& name : names) std::ofstream(medium / name, std::ios::binary) << part10 << name;

  const auto answer =
      build_command_table({}).call("scan_media_for_dicom", Json{{"path", medium.path().string()}});
  ASSERT_TRUE(answer) << answer.error();
  const auto files = sources::scan_media_for_dicom(medium.path().string());
  ASSERT_TRUE(files);
  ASSERT_EQ(files->size(), std::size(names));
  Json expected = Json::array();
  for (const auto& file : *files) {
    expected.push_back(Json{{"path", file.path}, {"name", file.name}, {"size", file.size}});
  }
  // The library writes compact output with no indentation. With ensure_ascii off it escapes only
  // what JSON requires, and it replaces invalid UTF-8. The scan's hand-written line must match
  // this byte for byte.
  EXPECT_EQ(answer->line, expected.dump(-1, ' ', false, Json::error_handler_t::replace));
  for (const auto& record : Json::parse(answer->line)) {
    if (record["name"] == "IM000001") {
      // IM000001 holds 128 preamble bytes, 4 bytes of DICM and its own 8-byte name, so its size is
      // 140.
      EXPECT_EQ(record["size"], 132 + 8);
    }
  }
}

}  // namespace
}  // namespace dederu::commands
