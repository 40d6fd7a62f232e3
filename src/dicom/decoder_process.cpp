/*
 * Runs DCMTK re-encoding in a separate helper process and talks to it over two pipes, the helper's
 * stdin and stdout. The helper is started on the first reencode(), or on the next one after
 * stop(). start() spawns it and reads the hello that gives its CPU-time and address-space limits.
 * Each reencode() writes a request head and the data set, then reads a nine-byte answer head,
 * checks its bounds and reads the body. All of this runs under one wall-clock deadline. stop()
 * closes both pipes and reaps the helper, killing it if it lingers, so any failure leaves no
 * half-read answer for the next request.
 */
#include "dicom/decoder_process.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <bit>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <string>

#include "common/byte_order.hpp"
#include "common/system_error.hpp"
#include "dicom/decoder_protocol.hpp"

// Passed to posix_spawn, so the helper inherits this program's environment.
extern char** environ;  // NOLINT(readability-redundant-declaration): POSIX, for posix_spawn

namespace dederu::dicom {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view aborted_prefix = "Umschreiben des Datensatzes abgebrochen";

// The helper beside the running program (the build tree), else where an install puts
// it: lib/tarvolin-dederu beside the program's bin folder. Never found through PATH
// or the environment: whoever could set those could name another program.
Result<std::string> helper_path() {
  std::error_code error;
  // On Linux this link resolves to the running executable, so the search is anchored to the binary
  // and not to the working directory.
  const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return fail(fmt::format("Programmpfad nicht lesbar: {}", error.message()));
  const auto folder = self.parent_path();
  const std::array candidates{folder / decoder::helper_name,
                              folder.parent_path() / "lib/tarvolin-dederu" / decoder::helper_name};
  for (const auto& candidate : candidates) {
    // The first executable candidate wins, so a helper in the build tree takes precedence over an
    // installed one.
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return fail(fmt::format("Hilfsprogramm {} nicht gefunden (weder in {} noch in {})",
                          decoder::helper_name, candidates[0].parent_path().string(),
                          candidates[1].parent_path().string()));
}

// closed means end of file or EPIPE, late means the deadline passed, and failed means any other
// system error.
enum class Io { done, closed, late, failed };

// Each turn recomputes the time left, so EINTR or an empty wake-up cannot stretch the deadline.
// With 2.5 s left it polls for 1000, 1000 and then 500 ms. POLLERR and POLLHUP also count as done,
// and the read or write that follows reports them.
Io wait_for(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return Io::late;
    pollfd entry{.fd = fd, .events = events, .revents = 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(std::min<long long>(left, 1000)));
    if (ready < 0 && errno != EINTR) return Io::failed;
    if (ready > 0) return Io::done;
  }
}

// A helper gone while we write must not raise SIGPIPE in the program: the signal is
// held back for this thread while writing, and one raised here is taken back.
class NoSigpipe {
 public:
  // Records whether SIGPIPE was already pending before blocking, so the destructor takes back only
  // a signal raised by this write.
  NoSigpipe() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  NoSigpipe(const NoSigpipe&) = delete;
  NoSigpipe& operator=(const NoSigpipe&) = delete;
  ~NoSigpipe() {
    if (raised_ && !was_pending_) {
      const timespec none{};
      // A zero timeout takes the pending SIGPIPE without waiting, before the old mask is restored
      // and could let it through.
      while (sigtimedwait(&pipe_, nullptr, &none) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  void raised() { raised_ = true; }

 private:
  sigset_t pipe_{};
  sigset_t old_{};
  bool was_pending_ = false;
  bool raised_ = false;
};

// The pipe is non-blocking, so each write is preceded by a poll for room. A partial write advances
// the pointer, and EAGAIN goes back to polling.
Io write_all(int fd, const std::uint8_t* data, std::size_t size, Clock::time_point deadline) {
  NoSigpipe no_sigpipe;
  while (size > 0) {
    if (auto ready = wait_for(fd, POLLOUT, deadline); ready != Io::done) return ready;
    const auto n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      if (errno != EPIPE) return Io::failed;
      no_sigpipe.raised();
      return Io::closed;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return Io::done;
}

// A read of zero bytes before size is reached counts as closed, even partway through a message.
Io read_all(int fd, std::uint8_t* data, std::size_t size, Clock::time_point deadline) {
  while (size > 0) {
    if (auto ready = wait_for(fd, POLLIN, deadline); ready != Io::done) return ready;
    const auto n = ::read(fd, data, size);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return Io::failed;
    }
    if (n == 0) return Io::closed;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return Io::done;
}

// How long a data set may take from request to answer: the CPU time it may spend,
// twice over for a loaded machine, and time to pass the bytes.
Clock::time_point deadline_for(std::uint32_t cpu_seconds) {
  // For 30 CPU seconds this gives 70 s, and for the zero used while waiting for the hello it gives
  // 10 s.
  return Clock::now() + std::chrono::seconds(std::uint64_t{cpu_seconds} * 2 + 10);
}

}  // namespace

// Reaps or kills the helper, so no child outlives this object.
DecoderProcess::~DecoderProcess() {
  stop();
}

Status DecoderProcess::start() {
  auto path = helper_path();
  if (!path) return fail(std::move(path.error()));
  std::array<int, 2> request{};
  std::array<int, 2> answer{};
  if (::pipe2(request.data(), O_CLOEXEC) != 0) return fail(last_system_error_text());
  // The UniqueFds close every end on an early return. When start() returns, the parent's copies of
  // the helper's ends close too, so a helper that dies shows up here as end of file.
  UniqueFd request_read(request[0]), request_write(request[1]);
  if (::pipe2(answer.data(), O_CLOEXEC) != 0) return fail(last_system_error_text());
  UniqueFd answer_read(answer[0]), answer_write(answer[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // dup2 yields descriptors without close-on-exec, so only stdin and stdout reach the helper.
  posix_spawn_file_actions_adddup2(&actions, request_read.get(), STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, answer_write.get(), STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // Closes every descriptor above stderr in the child, including any inherited without O_CLOEXEC.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  std::string argument0(decoder::helper_name);
  std::array<char*, 2> argv{argument0.data(), nullptr};
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, path->c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    return fail(fmt::format("Hilfsprogramm {} lässt sich nicht starten: {}", *path,
                            std::strerror(spawned)));
  }
  pid_ = pid;
  to_helper_ = std::move(request_write);
  from_helper_ = std::move(answer_read);
  ::fcntl(to_helper_.get(), F_SETFL, O_NONBLOCK);
  ::fcntl(from_helper_.get(), F_SETFL, O_NONBLOCK);

  // Twelve bytes: a u32 at offset 0 and a u64 at offset 4, both little endian.
  std::array<std::uint8_t, decoder::hello_size> hello{};
  if (read_all(from_helper_.get(), hello.data(), hello.size(), deadline_for(0)) != Io::done) {
    // The helper's exit status explains why no hello came.
    const int status = stop();
    return fail(fmt::format("Hilfsprogramm {} meldet sich nicht: {}", *path, ended_text(status)));
  }
  cpu_seconds_ = load_u32(hello.data(), std::endian::little);
  address_space_ = load_u64(hello.data() + 4, std::endian::little);
  return {};
}

int DecoderProcess::stop() {
  if (pid_ < 0) return 0;
  // Closing the pipes gives the helper end of file on stdin, so an idle helper can exit by itself.
  to_helper_ = UniqueFd();
  from_helper_ = UniqueFd();
  int status = 0;
  // Gone by itself when the pipe said so; a helper still at work is ended.
  for (int tries = 0; tries < 20; ++tries) {
    // Polls up to 20 times with 5 ms sleeps, about 100 ms in all, before SIGKILL.
    const pid_t ended = ::waitpid(pid_, &status, WNOHANG);
    if (ended == pid_ || (ended < 0 && errno != EINTR)) {
      pid_ = -1;
      return status;
    }
    ::usleep(5000);
  }
  ::kill(pid_, SIGKILL);
  // A blocking wait after the kill reaps the child, so none is left as a zombie.
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  return status;
}

std::string DecoderProcess::ended_text(int status) const {
  // RLIMIT_CPU sends SIGXCPU at the soft limit and SIGKILL at the hard one. A SIGKILL sent by
  // stop() also lands here.
  if (WIFSIGNALED(status) && (WTERMSIG(status) == SIGXCPU || WTERMSIG(status) == SIGKILL)) {
    return fmt::format("{}: mehr als {} s Rechenzeit (Grenze RLIMIT_CPU)", aborted_prefix,
                       cpu_seconds_);
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == decoder::out_of_memory_exit) {
    return memory_text();
  }
  if (WIFSIGNALED(status)) {
    return fmt::format("{}: Hilfsprozess durch Signal {} beendet", aborted_prefix,
                       WTERMSIG(status));
  }
  return fmt::format("{}: Hilfsprozess unerwartet beendet (Status {})", aborted_prefix,
                     WEXITSTATUS(status));
}

std::string DecoderProcess::memory_text() const {
  // Shifting by 20 turns bytes into MiB: 2147483648 gives 2048.
  return fmt::format("{}: mehr als {} MiB Speicher (Grenze RLIMIT_AS)", aborted_prefix,
                     address_space_ >> 20);
}

Result<Bytes> DecoderProcess::reencode(const Bytes& data_set, const TransferSyntax& from,
                                       const TransferSyntax& to, ReencodeTexts texts) {
  if (pid_ < 0) {
    if (auto started = start(); !started) return fail(std::move(started.error()));
  }
  Bytes head;
  // One byte holds each UID length, which is enough because the protocol caps UIDs at 64
  // characters.
  head.push_back(texts == ReencodeTexts::to_utf8 ? 1 : 0);
  for (const auto uid : {from.uid, to.uid}) {
    head.push_back(static_cast<std::uint8_t>(uid.size()));
    head.insert(head.end(), uid.begin(), uid.end());
  }
  // The last eight bytes hold the data set's length, and the bytes themselves follow as a second
  // write.
  head.resize(head.size() + 8);
  store_uint<std::uint64_t>(head.data() + head.size() - 8, data_set.size(), std::endian::little);

  // One deadline spans writing, waiting and reading, so a slow trickle of answers cannot extend
  // the time.
  const auto deadline = deadline_for(cpu_seconds_);
  const auto late = [&] {
    stop();
    return fail(fmt::format("{}: nach {} s kein Ergebnis (Zeitgrenze)", aborted_prefix,
                            std::uint64_t{cpu_seconds_} * 2 + 10));
  };
  const auto gone = [&]() -> Result<Bytes> { return fail(ended_text(stop())); };
  for (const Bytes* part : std::array<const Bytes*, 2>{&head, &data_set}) {
    const auto written = write_all(to_helper_.get(), part->data(), part->size(), deadline);
    if (written == Io::late) return late();
    if (written != Io::done) return gone();
  }

  // One kind byte followed by a u64 body length.
  std::array<std::uint8_t, 9> answer_head{};
  auto got = read_all(from_helper_.get(), answer_head.data(), answer_head.size(), deadline);
  if (got == Io::late) return late();
  if (got != Io::done) return gone();
  const auto kind = static_cast<decoder::AnswerKind>(answer_head[0]);
  const auto size = load_u64(answer_head.data() + 1, std::endian::little);
  // Whatever the helper says is bounded here: a data set grows by its decoded pixels
  // at most, and a text is a line.
  const std::uint64_t most = kind == decoder::AnswerKind::encoded
                                 ? max_decoded_pixel_bytes + 2 * data_set.size() + (1u << 20)
                                 : decoder::max_error_text;
  // The raw byte is checked, so no unknown kind reaches the switch. A 10 MiB data set may come
  // back as at most max_decoded_pixel_bytes plus 21 MiB. On a bad head the helper is stopped,
  // since the stream's position can no longer be trusted.
  if (answer_head[0] > 2 || size > most) {
    stop();
    return fail(fmt::format("{}: unzulässige Antwort des Hilfsprozesses", aborted_prefix));
  }
  // Allocated only after the size passed the bound.
  Bytes body(static_cast<std::size_t>(size));
  got = read_all(from_helper_.get(), body.data(), body.size(), deadline);
  if (got == Io::late) return late();
  if (got != Io::done) return gone();
  switch (kind) {
    case decoder::AnswerKind::encoded:
      return body;
    case decoder::AnswerKind::out_of_memory:
      // The helper's heap may be left in any state: the next data set gets a new one.
      stop();
      return fail(memory_text());
    case decoder::AnswerKind::failed:
      break;
  }
  // For failed, the body is the helper's error text.
  return fail(std::string(body.begin(), body.end()));
}

}  // namespace dederu::dicom
