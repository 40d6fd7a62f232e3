/*
 * Checks that parse_host_request turns a JSON message into one variant alternative per allowed
 * kind, or into an error text naming the missing or wrongly typed field. It also checks that
 * link_allowed and navigation_allowed pass only the listed schemes and origins, and that
 * is_own_page tells loadable pages apart from the program's own. Each test feeds literal texts and
 * compares the results, with no shared state and no required order.
 */
#include "shell/host_request.hpp"

#include <gtest/gtest.h>

namespace dederu::shell {
namespace {

// std::get throws if the variant holds another alternative, so each check also proves which
// request type the kind maps to.
TEST(HostRequest, reads_each_kind_of_request) {
  auto invoke = parse_host_request(R"({"kind":"invoke","command":"get_config","args":{"a":1}})");
  ASSERT_TRUE(invoke.has_value()) << invoke.error();
  const auto& call = std::get<InvokeRequest>(*invoke);
  EXPECT_EQ(call.command, "get_config");
  EXPECT_EQ(call.args, json::Json::parse(R"({"a":1})"));

  // pickFolder and pickFile both map to PickPathRequest, and only the file flag tells them apart:
  // false here, true for pickFile below.
  auto folder = parse_host_request(R"({"kind":"pickFolder","title":"Ordner wählen"})");
  ASSERT_TRUE(folder.has_value());
  EXPECT_EQ(std::get<PickPathRequest>(*folder).title, "Ordner wählen");
  EXPECT_FALSE(std::get<PickPathRequest>(*folder).file);

  auto key = parse_host_request(R"({"kind":"pickFile","title":"Datei wählen"})");
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(std::get<PickPathRequest>(*key).title, "Datei wählen");
  EXPECT_TRUE(std::get<PickPathRequest>(*key).file);

  auto file = parse_host_request(R"({"kind":"readFile","path":"/tmp/a b.dcm"})");
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(std::get<ReadFileRequest>(*file).path, "/tmp/a b.dcm");

  auto link = parse_host_request(R"({"kind":"openLink","url":"mailto:a@b.c"})");
  ASSERT_TRUE(link.has_value());
  EXPECT_EQ(std::get<OpenLinkRequest>(*link).url, "mailto:a@b.c");

  // The job id is kept as the exact text sent, and a numeric jobId is refused, as the malformed
  // cases show.
  auto cancel = parse_host_request(R"({"kind":"cancelJob","jobId":"dlx-1-3"})");
  ASSERT_TRUE(cancel.has_value());
  EXPECT_EQ(std::get<CancelJobRequest>(*cancel).job_id, "dlx-1-3");

  auto state = parse_host_request(R"({"kind":"importState","running":true})");
  ASSERT_TRUE(state.has_value());
  EXPECT_TRUE(std::get<ImportStateRequest>(*state).running);

  // printPage and savePdf both give PrintPageRequest: printPage leaves pdf false, while savePdf
  // needs a name and sets pdf true.
  auto print = parse_host_request(R"({"kind":"printPage"})");
  ASSERT_TRUE(print.has_value());
  EXPECT_FALSE(std::get<PrintPageRequest>(*print).pdf);

  auto pdf = parse_host_request(R"({"kind":"savePdf","name":"Importprotokoll-3.pdf"})");
  ASSERT_TRUE(pdf.has_value());
  EXPECT_TRUE(std::get<PrintPageRequest>(*pdf).pdf);
  EXPECT_EQ(std::get<PrintPageRequest>(*pdf).name, "Importprotokoll-3.pdf");
}

// A missing args field is not an error, and the call receives an empty JSON object.
TEST(HostRequest, call_without_arguments_gets_an_empty_object) {
  auto invoke = parse_host_request(R"({"kind":"invoke","command":"get_config"})");
  ASSERT_TRUE(invoke.has_value());
  EXPECT_EQ(std::get<InvokeRequest>(*invoke).args, json::Json::object());
}

// Unknown kinds are refused by name, a field of the wrong type counts as missing, and text that
// does not parse gets the same message as a JSON array.
TEST(HostRequest, refuses_other_facilities_and_malformed_requests) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"kind":"writeFile","path":"/tmp/x"})", "host facility writeFile is not allowed"},
      {R"({"kind":"spawn"})", "host facility spawn is not allowed"},
      {R"({"kind":"invoke"})", "the request has no text `command`"},
      {R"({"kind":"invoke","command":7})", "the request has no text `command`"},
      {R"({"kind":"readFile"})", "the request has no text `path`"},
      {R"({"kind":"cancelJob","jobId":3})", "the request has no text `jobId`"},
      {R"({"kind":"importState","running":"yes"})", "the request has no boolean `running`"},
      {R"({"kind":"savePdf"})", "the request has no text `name`"},
      {R"({"command":"get_config"})", "the request has no text `kind`"},
      {R"([1,2])", "the request is not a JSON object"},
      {"not json", "the request is not a JSON object"},
  };
  // Each assertion streams the message, so a failure names the input that caused it.
  for (const auto& [message, error] : cases) {
    auto parsed = parse_host_request(message);
    ASSERT_FALSE(parsed.has_value()) << message;
    EXPECT_EQ(parsed.error(), error) << message;
  }
}

TEST(HostRequest, opens_only_mail_phone_and_web_links) {
  const std::pair<const char*, bool> cases[] = {
      {"mailto:praxis@example.org", true},
      {"tel:0301234567", true},
      {"https://portal.example.org/x", true},
      {"http://localhost:8080/", true},
      {"https://", false},
      {"mailto:", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"ftp://example.org/file", false},
      {" https://example.org", false},
      {"app://localhost/", false},
      // The pattern anchors at the start of the whole text, not of a line.
      {"javascript:alert(1)\nhttps://example.org", false},
      {"https://a\nb", false},
  };
  for (const auto& [url, allowed] : cases) EXPECT_EQ(link_allowed(url), allowed) << url;
}

TEST(HostRequest, only_the_program_origin_and_about_pages_may_load) {
  const std::pair<const char*, bool> cases[] = {
      {"app://localhost/", true},
      {"app://localhost/assets/index.js", true},
      {"about:blank", true},
      {"app://localhost.evil/", false},
      {"app://other/", false},
      {"http://127.0.0.1:8080/", false},
      {"https://portal.example.org/", false},
      {"data:text/html,<p>x</p>", false},
      {"file:///tmp/page.html", false},
  };
  for (const auto& [uri, allowed] : cases) EXPECT_EQ(navigation_allowed(uri), allowed) << uri;
  // about:blank may load but does not count as the program's own page.
  EXPECT_FALSE(is_own_page("about:blank"));
  EXPECT_TRUE(is_own_page("app://localhost/"));
}

}  // namespace
}  // namespace dederu::shell
