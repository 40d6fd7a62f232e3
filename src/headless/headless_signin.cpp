#include "headless/headless_signin.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "common/system_error.hpp"
#include "web/http_client.hpp"
#include "web/url.hpp"

namespace dederu::headless {
namespace {

using Json = nlohmann::ordered_json;

std::string compact(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

enum class Outcome { not_sent, refused, unreadable };

struct Failure {
  Outcome outcome;
  std::string text;
};

// POSTs a JSON body and returns the `token` text of the JSON object answered.
std::expected<std::string, Failure> post_for_token(const std::string& url, const Json& body,
                                                   const std::optional<std::string>& bearer) {
  web::Request request{.method = "POST",
                       .url = url,
                       .headers = {{"Content-Type", "application/json"}},
                       .body = compact(body)};
  if (bearer) request.headers.emplace_back("Authorization", "Bearer " + *bearer);

  // The body is only read for a successful status: a refusal is told by its status alone.
  class Sink final : public web::BufferSink {
   public:
    Sink() : BufferSink(web::body_limit) {}
    Result<bool> on_head(const web::ResponseHead& head) override {
      got_head = true;
      if (head.status < 200 || head.status > 299) return false;
      return BufferSink::on_head(head);
    }
    bool got_head = false;
  } sink;

  auto head = web::send(web::ClientKind::fetch, request, sink);
  if (!head) {
    // Once the head is in, the request was answered: only its body could not be read.
    return std::unexpected(
        Failure{sink.got_head ? Outcome::unreadable : Outcome::not_sent, head.error()});
  }
  if (head->status < 200 || head->status > 299) {
    return std::unexpected(Failure{Outcome::refused, web::status_text(head->status)});
  }
  const Json answer = Json::parse(sink.body(), nullptr, false);
  if (answer.is_discarded()) {
    return std::unexpected(
        Failure{Outcome::unreadable, "error decoding response body: expected a JSON document"});
  }
  if (!answer.is_object()) {
    return std::unexpected(
        Failure{Outcome::unreadable, "error decoding response body: expected a JSON object"});
  }
  const auto token = answer.find("token");
  if (token == answer.end()) {
    return std::unexpected(
        Failure{Outcome::unreadable, "error decoding response body: missing field `token`"});
  }
  if (!token->is_string()) {
    return std::unexpected(
        Failure{Outcome::unreadable,
                "error decoding response body: invalid type for field `token`, expected a string"});
  }
  return token->get<std::string>();
}

// `LoginRequest`, keys in the portal's order.
Json login_request(const SigninArgs& args) {
  Json body = Json::object();
  body["email"] = *args.email;
  body["password"] = *args.password;
  return body;
}

// `TokenRequest`: a token for these studies with their series, asking no verification.
Json token_request(const std::vector<std::string>& study_uids) {
  Json body = Json::object();
  body["type"] = "STUDY";
  body["studyUids"] = study_uids;
  body["verificationType"] = "NONE";
  body["verificationValue"] = nullptr;
  body["includeSeries"] = true;
  return body;
}

// The line each way of failing prints, for one of the two requests.
struct FailureTexts {
  const char* not_sent;
  const char* refused;
  const char* unreadable;
};
constexpr FailureTexts signin_texts{
    "Login request failed: ", "Login failed: ", "Failed to parse login response: "};
constexpr FailureTexts token_texts{
    "Token request failed: ", "Token creation failed: ", "Failed to parse token response: "};

int report(const Failure& failure, const FailureTexts& texts, std::ostream& err) {
  switch (failure.outcome) {
    case Outcome::not_sent:
      err << texts.not_sent;
      break;
    case Outcome::refused:
      err << texts.refused;
      break;
    case Outcome::unreadable:
      err << texts.unreadable;
      break;
  }
  err << failure.text << "\n";
  return 1;
}

}  // namespace

int run_headless_signin(const SigninArgs& args, std::ostream& out, std::ostream& err) {
  if (!args.email || !args.password) {
    err << "Error: --email and --password are required for headless mode.\n";
    return 1;
  }
  if (args.study_uids.empty()) {
    err << "Error: At least one --studyuid is required.\n";
    return 1;
  }
  const std::string base = web::strip_trailing_slashes(args.url);

  auto signin_token = post_for_token(base + "/api/auth/signin", login_request(args), std::nullopt);
  if (!signin_token) return report(signin_token.error(), signin_texts, err);
  auto token =
      post_for_token(base + "/api/tokens/create", token_request(args.study_uids), *signin_token);
  if (!token) return report(token.error(), token_texts, err);
  // The token is the whole result: a caller whose output cannot take it (a full disk
  // behind a redirection) must not see success.
  errno = 0;
  out << *token << "\n";
  out.flush();
  if (!out) {
    const int error = errno;
    err << "Failed to print the token: "
        << (error != 0 ? system_error_text(error) : std::string("write error")) << "\n";
    return 1;
  }
  return 0;
}

}  // namespace dederu::headless
