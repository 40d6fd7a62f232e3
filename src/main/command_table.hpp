#pragma once

#include <fmt/format.h>

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/job.hpp"
#include "common/result.hpp"
#include "json/json_decode.hpp"
#include "json/json_dump.hpp"
#include "main/job_registry.hpp"

namespace dederu::commands {

using json::decode_json;
using json::Json;
using json::JsonDecoder;
using json::JsonText;
using json::RecordReader;
using json::TextPairs;

// Where a command runs in the window: on the bounded pool that runs calls side by
// side, or on a thread of its own (long downloads, which the pool's bound must not
// count).
enum class Runs { pool, own_thread };

// One command: the JSON call's argument object in, the result as one line of JSON or
// the error text out. A long command also gets the call's job (null when the call
// names none).
struct Command {
  std::function<Result<JsonText>(const Json& args, Job* job)> handler;
  Runs runs = Runs::pool;
  // Decodes the arguments exactly as the handler does, without running it, so that
  // what the page may send can be checked (fuzzed) without touching files or the
  // network.
  std::function<Status(const Json& args)> decode_args;
};

// Where the progress of a call that names a job goes: one event object
// {jobId, phase, done, total, name} per report the job passes on.
using ProgressSink = std::function<void(const Json& event)>;

// The argument key under which the page names a call's job. Like every key a
// command does not ask for, it is ignored by the argument decoding.
inline constexpr std::string_view job_id_key = "jobId";

std::string invalid_args_text(std::string_view key, std::string_view command,
                              std::string_view detail);

namespace detail {

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class Tuple, class Indices>
struct first_of;
template <class Tuple, std::size_t... I>
struct first_of<Tuple, std::index_sequence<I...>> {
  using type = std::tuple<std::tuple_element_t<I, Tuple>...>;
};

template <class... A>
constexpr bool last_is_job() {
  if constexpr (sizeof...(A) == 0) {
    return false;
  } else {
    return std::is_same_v<std::tuple_element_t<sizeof...(A) - 1, std::tuple<A...>>, Job*>;
  }
}

template <class F>
struct callable_traits : callable_traits<decltype(&F::operator())> {};
template <class C, class R, class... A>
struct callable_traits<R (C::*)(A...) const> {
  using result = R;
  // A handler whose last parameter is a Job* takes the call's job there; the
  // parameters before it are the decoded arguments.
  static constexpr bool takes_job = last_is_job<std::decay_t<A>...>();
  static constexpr std::size_t decoded_count = sizeof...(A) - (takes_job ? 1 : 0);
  using args = typename first_of<std::tuple<std::decay_t<A>...>,
                                 std::make_index_sequence<decoded_count>>::type;
};

// Converts the argument under `key`: an absent required key, a wrong type or a value
// out of range gives the argument-error text; an absent or null optional key is
// "not given".
template <class T>
Result<T> decode_argument(const Json& args, std::string_view command, std::string_view key) {
  const auto it = args.is_object() ? args.find(key) : args.end();
  if (it == args.end()) {
    if constexpr (is_optional<T>::value) {
      return T{};
    } else {
      return fail(invalid_args_text(
          key, command, fmt::format("command {} missing required key {}", command, key)));
    }
  }
  auto decoded = decode_json<T>(*it);
  if (!decoded) return fail(invalid_args_text(key, command, decoded.error()));
  return decoded;
}

template <class R>
Result<JsonText> encode_result(R&& result) {
  using Value = typename std::decay_t<R>::value_type;
  if (!result) return fail(std::move(result.error()));
  if constexpr (std::is_void_v<Value>) {
    return JsonText{"null"};
  } else if constexpr (std::is_same_v<Value, JsonText>) {
    return std::move(*result);
  } else {
    return json::to_json_text(Json(std::move(*result)));
  }
}

}  // namespace detail

// The key names of a handler's N parameters, in order. Built only from exactly N names,
// so a list that is one short or one long is a compile error, not a failure at run time.
template <std::size_t N>
struct Keys {
  template <class... Names>
  requires(sizeof...(Names) == N &&
           (std::is_convertible_v<Names, std::string_view> && ...)) constexpr Keys(Names... given)
      : names{std::string_view(given)...} {}  // NOLINT: implicit
  std::array<std::string_view, N> names;
};

class CommandTable {
 public:
  void add(std::string name, Command command) { commands_[std::move(name)] = std::move(command); }

  // Registers a typed handler. `keys` names the handler's parameters in order; each
  // parameter is decoded from the call's object, the first failure ending the call.
  // The handler returns Result<T> where T converts to JSON (void gives null), or is
  // the JsonText it has written itself.
  // A handler may end with a `Job*` parameter, which is not decoded but receives
  // the call's job (null when the call names none).
  template <class F>
  void add(std::string name, Keys<detail::callable_traits<F>::decoded_count> parameter_keys,
           F handler, Runs runs = Runs::pool) {
    using Args = typename detail::callable_traits<F>::args;
    std::string command_name = name;
    auto run = [command_name, keys = parameter_keys.names, handler = std::move(handler)](
                   const Json& args, [[maybe_unused]] Job* job) -> Result<JsonText> {
      auto decoded = decode_all<Args>(command_name, keys, args,
                                      std::make_index_sequence<std::tuple_size_v<Args>>{});
      if (!decoded) return fail(std::move(decoded.error()));
      if constexpr (detail::callable_traits<F>::takes_job) {
        return detail::encode_result(
            std::apply(handler, std::tuple_cat(std::move(*decoded), std::make_tuple(job))));
      } else {
        return detail::encode_result(std::apply(handler, std::move(*decoded)));
      }
    };
    auto decode_only = [command_name, keys = parameter_keys.names](const Json& args) -> Status {
      auto decoded = decode_all<Args>(command_name, keys, args,
                                      std::make_index_sequence<std::tuple_size_v<Args>>{});
      if (!decoded) return fail(std::move(decoded.error()));
      return {};
    };
    add(std::move(name), Command{std::move(run), runs, std::move(decode_only)});
  }

  const Command* find(std::string_view name) const;
  std::vector<std::string> names() const;

  // Decodes, runs and encodes one call on the calling thread. When `args` names a job
  // (a text under "jobId"), the call runs as that job for its duration: cancel_job
  // reaches it, and its progress goes to `on_progress`.
  Result<JsonText> call(std::string_view name, const Json& args,
                        const ProgressSink& on_progress = {}) const;

  // Cancels the named job: at once when it runs, else as soon as a call of that name
  // starts. Safe from any thread.
  void cancel_job(std::string_view job_id) const { jobs_->cancel(job_id); }
  void cancel_all_jobs() const { jobs_->cancel_all(); }
  bool jobs_running() const { return jobs_->any_running(); }

 private:
  // Decodes every parameter in key order; the first failure ends the decoding.
  template <class Args, std::size_t N, std::size_t... I>
  static Result<Args> decode_all(const std::string& command,
                                 const std::array<std::string_view, N>& keys, const Json& args,
                                 std::index_sequence<I...>) {
    std::tuple<Result<std::tuple_element_t<I, Args>>...> decoded;
    std::string error;
    // Decode in key order and stop at the first failure.
    const bool ok =
        ((std::get<I>(decoded) =
              detail::decode_argument<std::tuple_element_t<I, Args>>(args, command, keys[I]),
          std::get<I>(decoded) ? true : (error = std::get<I>(decoded).error(), false)) &&
         ...);
    if (!ok) return fail(std::move(error));
    return Args(std::move(*std::get<I>(decoded))...);
  }

  std::map<std::string, Command, std::less<>> commands_;
  std::unique_ptr<JobRegistry> jobs_ = std::make_unique<JobRegistry>();
};

}  // namespace dederu::commands
