#pragma once

#include <fmt/format.h>

#include <array>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/result.hpp"
#include "main/json_decode.hpp"

namespace dederu::commands {

// Where a command runs in the window: on the one serial worker that answers calls
// in arrival order, or on a thread of its own (long downloads).
enum class Runs { serial, own_thread };

// One command: the JSON call's argument object in, the JSON result or the error text out.
struct Command {
  std::function<Result<Json>(const Json& args)> handler;
  Runs runs = Runs::serial;
  // Decodes the arguments exactly as the handler does, without running it, so that
  // what the page may send can be checked (fuzzed) without touching files or the
  // network. Empty for a command added with a raw handler.
  std::function<Status(const Json& args)> decode_args;
};

std::string invalid_args_text(std::string_view key, std::string_view command,
                              std::string_view detail);

namespace detail {

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class F>
struct callable_traits : callable_traits<decltype(&F::operator())> {};
template <class C, class R, class... A>
struct callable_traits<R (C::*)(A...) const> {
  using result = R;
  using args = std::tuple<std::decay_t<A>...>;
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
Result<Json> encode_result(R&& result) {
  if (!result) return fail(std::move(result.error()));
  if constexpr (std::is_void_v<typename std::decay_t<R>::value_type>) {
    return Json(nullptr);
  } else {
    return Json(std::move(*result));
  }
}

}  // namespace detail

class CommandTable {
 public:
  void add(std::string name, Command command) { commands_[std::move(name)] = std::move(command); }

  // Registers a typed handler. `keys` names the handler's parameters in order; each
  // parameter is decoded from the call's object, the first failure ending the call.
  // The handler returns Result<T> where T converts to JSON (void gives null).
  template <class F>
  void add(
      std::string name,
      std::array<std::string_view, std::tuple_size_v<typename detail::callable_traits<F>::args>>
          keys,
      F handler, Runs runs = Runs::serial) {
    using Args = typename detail::callable_traits<F>::args;
    std::string command_name = name;
    auto run = [command_name, keys, handler = std::move(handler)](const Json& args) {
      auto decoded = decode_all<Args>(command_name, keys, args,
                                      std::make_index_sequence<std::tuple_size_v<Args>>{});
      if (!decoded) return Result<Json>(fail(std::move(decoded.error())));
      return detail::encode_result(std::apply(handler, std::move(*decoded)));
    };
    auto decode_only = [command_name, keys](const Json& args) -> Status {
      auto decoded = decode_all<Args>(command_name, keys, args,
                                      std::make_index_sequence<std::tuple_size_v<Args>>{});
      if (!decoded) return fail(std::move(decoded.error()));
      return {};
    };
    add(std::move(name), Command{std::move(run), runs, std::move(decode_only)});
  }

  const Command* find(std::string_view name) const;
  std::vector<std::string> names() const;

  // Decodes, runs and encodes one call on the calling thread.
  Result<Json> call(std::string_view name, const Json& args) const;

 private:
  // Decodes every parameter in key order; the first failure ends the decoding.
  template <class Args, std::size_t N, std::size_t... I>
  static Result<Args> decode_all(const std::string& command,
                                 const std::array<std::string_view, N>& keys, const Json& args,
                                 std::index_sequence<I...>) {
    std::tuple<Result<std::tuple_element_t<I, Args>>...> decoded;
    std::string error;
    const bool ok =
        ((std::get<I>(decoded) =
              detail::decode_argument<std::tuple_element_t<I, Args>>(args, command, keys[I]),
          std::get<I>(decoded) ? true : (error = std::get<I>(decoded).error(), false)) &&
         ...);
    if (!ok) return fail(std::move(error));
    return Args(std::move(*std::get<I>(decoded))...);
  }

  std::map<std::string, Command, std::less<>> commands_;
};

}  // namespace dederu::commands
