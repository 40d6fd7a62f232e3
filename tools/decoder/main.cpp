// tarvolin-dederu-decode: the decoder helper process. Reads data sets from standard
// input and answers each encoded anew by DCMTK (see dicom/decoder_protocol.hpp), under
// a CPU-time limit per data set (RLIMIT_CPU) and an address-space limit (RLIMIT_AS),
// so that a decoder that spins or allocates without bound on hostile bytes ends here
// and not in the program that started it.

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "common/byte_order.hpp"
#include "dicom/decoder_protocol.hpp"
#include "dicom/reencode.hpp"
#include "dicom/transfer_syntax.hpp"

namespace {

using namespace dederu;
using dicom::decoder::AnswerKind;

// Decoding the largest image allowed (1 GiB) takes some ten seconds; a data set may
// take six times that before the helper is ended.
constexpr std::uint32_t cpu_seconds_per_data_set = 60;
// The largest image decoded, the data set it came in and the copy written out, with
// room for the toolkit's own.
constexpr std::uint64_t address_space = std::uint64_t{4} << 30;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool sanitized = true;  // AddressSanitizer reserves terabytes of shadow
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif
#else
constexpr bool sanitized = false;
#endif

// Tests only lower the limit (a stricter helper is no risk) and simulate a decoder
// that spins, sleeps or allocates on the data sets that hold a marker text; the marker
// is theirs, so no file from outside sets any off.
std::uint32_t cpu_limit() {
  const char* lowered = std::getenv("DEDERU_TEST_DECODER_CPU_SECONDS");
  std::uint32_t seconds = cpu_seconds_per_data_set;
  if (lowered != nullptr) {
    std::uint32_t value = 0;
    const std::string_view text(lowered);
    if (std::from_chars(text.data(), text.data() + text.size(), value).ec == std::errc{} &&
        value > 0) {
      seconds = std::min(seconds, value);
    }
  }
  return seconds;
}

bool holds_marker(const std::vector<std::uint8_t>& bytes, const char* variable) {
  const char* marker = std::getenv(variable);
  if (marker == nullptr || std::string_view(marker).size() < 8) return false;
  const std::string_view wanted(marker);
  return std::search(bytes.begin(), bytes.end(), wanted.begin(), wanted.end()) != bytes.end();
}

void simulate_faults(const std::vector<std::uint8_t>& bytes) {
  if (holds_marker(bytes, "DEDERU_TEST_DECODER_SPIN")) {
    volatile std::uint64_t turns = 0;
    for (;;) turns = turns + 1;
  }
  if (holds_marker(bytes, "DEDERU_TEST_DECODER_SLEEP")) {
    for (;;) ::pause();  // no CPU time spent: only the program's deadline ends it
  }
  if (holds_marker(bytes, "DEDERU_TEST_DECODER_GREED")) {
    // Untouched, so that the address space runs out and not the machine's memory.
    std::vector<std::unique_ptr<std::uint8_t[]>> held;
    for (;;) held.emplace_back(new std::uint8_t[std::size_t{64} << 20]);
  }
}

bool read_all(std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const auto n = ::read(STDIN_FILENO, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool write_all(const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const auto n = ::write(STDOUT_FILENO, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool answer(AnswerKind kind, const std::vector<std::uint8_t>& body) {
  std::array<std::uint8_t, 9> head{};
  head[0] = static_cast<std::uint8_t>(kind);
  store_uint<std::uint64_t>(head.data() + 1, body.size(), std::endian::little);
  return write_all(head.data(), head.size()) && write_all(body.data(), body.size());
}

bool answer_text(const std::string& text) {
  const auto cut = text.substr(0, dicom::decoder::max_error_text);
  return answer(AnswerKind::failed, std::vector<std::uint8_t>(cut.begin(), cut.end()));
}

std::string read_uid() {
  std::uint8_t length = 0;
  if (!read_all(&length, 1) || length > dicom::decoder::max_uid_length) return {};
  std::string uid(length, '\0');
  if (!read_all(reinterpret_cast<std::uint8_t*>(uid.data()), uid.size())) return {};
  return uid;
}

// From now on this data set may spend `seconds` of CPU time: the limit counts the
// process's whole life, so it moves on with every data set.
void allow_cpu(std::uint32_t seconds) {
  rusage used{};
  getrusage(RUSAGE_SELF, &used);
  const auto spent = static_cast<rlim_t>(used.ru_utime.tv_sec + used.ru_stime.tv_sec + 1);
  rlimit limit{};
  getrlimit(RLIMIT_CPU, &limit);
  limit.rlim_cur = spent + seconds;
  if (limit.rlim_max != RLIM_INFINITY) limit.rlim_cur = std::min(limit.rlim_cur, limit.rlim_max);
  setrlimit(RLIMIT_CPU, &limit);
}

}  // namespace

int main() {
  const std::uint32_t seconds = cpu_limit();
  std::uint64_t space = 0;
  if constexpr (!sanitized) {
    const rlimit limit{.rlim_cur = address_space, .rlim_max = address_space};
    if (setrlimit(RLIMIT_AS, &limit) != 0) return 2;
    space = address_space;
  }
  std::array<std::uint8_t, dicom::decoder::hello_size> hello{};
  store_uint<std::uint32_t>(hello.data(), seconds, std::endian::little);
  store_uint<std::uint64_t>(hello.data() + 4, space, std::endian::little);
  if (!write_all(hello.data(), hello.size())) return 1;

  for (;;) {
    std::uint8_t texts = 0;
    if (!read_all(&texts, 1)) return 0;  // the program closed the pipe: done
    const auto from = dicom::find_transfer_syntax(read_uid());
    const auto to = dicom::find_transfer_syntax(read_uid());
    std::array<std::uint8_t, 8> size_field{};
    if (!read_all(size_field.data(), size_field.size())) return 1;
    const auto size = load_u64(size_field.data(), std::endian::little);
    try {
      std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
      if (!read_all(bytes.data(), bytes.size())) return 1;
      if (!from || !to) {
        if (!answer_text("Unsupported transfer syntax")) return 1;
        continue;
      }
      allow_cpu(seconds);
      simulate_faults(bytes);
      auto encoded = dicom::reencode_data_set(
          std::move(bytes), *from, *to,
          texts == 1 ? dicom::ReencodeTexts::to_utf8 : dicom::ReencodeTexts::as_they_are);
      const bool told =
          encoded ? answer(AnswerKind::encoded, *encoded) : answer_text(encoded.error());
      if (!told) return 1;
    } catch (const std::bad_alloc&) {
      // The heap may be in any state: say so, and end.
      answer(AnswerKind::out_of_memory, {});
      return dicom::decoder::out_of_memory_exit;
    }
  }
}
