// tarvolin-invoke COMMAND [ARGS_JSON]: runs one command of the command table exactly
// as the page would call it and prints one line of JSON:
//   {"ok":true,"value":RESULT} or {"ok":false,"error":"TEXT"}
// ARGS_JSON "-" reads the argument object from standard input.
//
// A call that names a job (a text under "jobId") reports its progress on standard
// error, one line "progress {EVENT}" per event. When DEDERU_CANCEL_FD names an open
// descriptor, any byte read from it (or its end) cancels the job; the page-test
// harness passes a pipe there.

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "json/json_dump.hpp"
#include "main/commands/commands.hpp"

namespace {

int usage(const std::string& problem) {
  std::cerr << "tarvolin-invoke: " << problem << "\nUsage: tarvolin-invoke COMMAND [ARGS_JSON|-]\n";
  return 2;
}

// Cancels the call's job once a byte arrives on the descriptor that DEDERU_CANCEL_FD
// names, also when the call has not reached its job yet. The descriptor's end (the
// harness gone) cancels too: no one is left to take the answer.
// The watcher shares the table, so a byte that arrives while main returns still finds it.
void watch_cancel_descriptor(const std::shared_ptr<const dederu::commands::CommandTable>& table,
                             std::string job_id) {
  const char* named = std::getenv("DEDERU_CANCEL_FD");
  if (named == nullptr) return;
  int fd = -1;
  const auto [end, problem] = std::from_chars(named, named + std::strlen(named), fd);
  if (problem != std::errc() || *end != '\0' || fd < 0) return;
  // A cancel written before the call began is taken before it runs.
  pollfd ready{.fd = fd, .events = POLLIN, .revents = 0};
  if (::poll(&ready, 1, 0) == 1 && (ready.revents & POLLIN) != 0) {
    table->cancel_job(job_id);
    return;
  }
  std::thread([table, fd, job_id = std::move(job_id)] {
    char byte = 0;
    ssize_t n = 0;
    do {
      n = ::read(fd, &byte, 1);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return;  // not a descriptor we can read: no cancel channel
    table->cancel_job(job_id);
  }).detach();
}

bool write_out(std::string_view text) {
  return std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
}

void print_progress(const dederu::commands::Json& event) {
  std::string line =
      "progress " + event.dump(-1, ' ', true, dederu::commands::Json::error_handler_t::replace);
  line += '\n';
  (void)std::fwrite(line.data(), 1, line.size(), stderr);
  (void)std::fflush(stderr);
}

}  // namespace

int main(int argc, char** argv) {
  using dederu::json::Json;
  if (argc < 2 || argc > 3) return usage("expected a command and at most one argument object");
  const std::string command = argv[1];
  std::string text = argc == 3 ? argv[2] : "{}";
  if (text == "-") text.assign(std::istreambuf_iterator<char>(std::cin), {});

  Json args = Json::parse(text, nullptr, false);
  if (args.is_discarded() || !args.is_object()) {
    return usage("ARGS_JSON must be a JSON object");
  }
  // A reader of the progress lines that goes away must not end the call half-way.
  std::signal(SIGPIPE, SIG_IGN);
  const auto table = std::make_shared<const dederu::commands::CommandTable>(
      dederu::commands::build_command_table({}));
  // This process ends with its one call; the run it starts stays with its caller.
  dederu::commands::journal_runs_held_by_caller();
  if (const auto job = args.find(dederu::commands::job_id_key);
      job != args.end() && job->is_string()) {
    watch_cancel_descriptor(table, job->get<std::string>());
  }
  auto result = table->call(command, args, &print_progress);

  // The value arrives as its own line of JSON and is printed in place, between the
  // envelope's head and tail; invalid UTF-8 in an error text is replaced, so the line
  // is always printed.
  std::string head;
  std::string error;
  if (result) {
    head = R"({"ok":true,"value":)";
  } else {
    head = R"({"ok":false,"error":)";
    dederu::json::append_json_string(error, result.error());
  }
  const std::string& value = result ? result->line : error;
  if (!write_out(head) || !write_out(value) || !write_out("}\n") || std::fflush(stdout) != 0) {
    return 1;
  }
#if !defined(__SANITIZE_ADDRESS__)
  // A large result (a scan of a whole medium) takes as long to free as to print;
  // the process ends here anyway, so leave that to the operating system. Sanitizer
  // builds take the normal path so that leak checking still sees everything.
  std::_Exit(0);
#endif
  return 0;
}
