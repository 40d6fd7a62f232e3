#include "common/file_reader.hpp"

#include <unistd.h>

#include <array>
#include <cerrno>

#include "common/system_error.hpp"

namespace dederu {

Result<std::size_t> read_full(int fd, std::span<std::uint8_t> out,
                              std::optional<std::uint64_t> offset) {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = offset ? ::pread(fd, out.data() + done, out.size() - done,
                                       static_cast<off_t>(*offset + done))
                             : ::read(fd, out.data() + done, out.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(last_system_error_text());
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

Result<std::string> read_to_end(int fd) {
  std::string content;
  std::array<std::uint8_t, 8192> buffer{};
  for (;;) {
    const auto n = read_full(fd, buffer);
    if (!n) return fail(n.error());
    content.append(reinterpret_cast<const char*>(buffer.data()), *n);
    if (*n < buffer.size()) return content;
  }
}

}  // namespace dederu
