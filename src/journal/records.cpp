/*
 * Turns the journal's states into the names stored for them and back. One table per enum serves
 * both directions, so a name written is always the name read back.
 */
#include "journal/records.hpp"

#include <array>
#include <utility>

namespace dederu::journal {

namespace {

// A State without a row here would be written as "waiting", and its own name would never parse.
constexpr std::array<std::pair<State, std::string_view>, 11> state_names = {{
    {State::waiting, "waiting"},
    {State::downloading, "downloading"},
    {State::downloaded, "downloaded"},
    {State::extracted, "extracted"},
    {State::sending, "sending"},
    {State::sent, "sent"},
    {State::failed, "failed"},
    {State::node_waiting, "nodeWaiting"},
    {State::cancelled, "cancelled"},
    {State::discarded, "discarded"},
    {State::filed, "filed"},
}};

constexpr std::array<std::pair<RunState, std::string_view>, 3> run_state_names = {{
    {RunState::running, "running"},
    {RunState::done, "done"},
    {RunState::discarded, "discarded"},
}};

}  // namespace

std::string_view state_name(State state) {
  for (const auto& [value, name] : state_names) {
    if (value == state) return name;
  }
  // Only reached for a value that has no row in the table.
  return "waiting";
}

std::optional<State> parse_state(std::string_view name) {
  for (const auto& [value, known] : state_names) {
    if (known == name) return value;
  }
  // A name is matched exactly, case included. An unknown name gives none rather than a default,
  // unlike state_name.
  return std::nullopt;
}

std::string_view run_state_name(RunState state) {
  for (const auto& [value, name] : run_state_names) {
    if (value == state) return name;
  }
  return "running";
}

std::optional<RunState> parse_run_state(std::string_view name) {
  for (const auto& [value, known] : run_state_names) {
    if (known == name) return value;
  }
  return std::nullopt;
}

}  // namespace dederu::journal
