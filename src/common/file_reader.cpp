/*
 * Implements the shared read loop and the guarded open. read_full calls read or pread until the
 * span is full or a zero-byte read marks the end, and retries EINTR. read_to_end runs it over an 8
 * KiB buffer until a fill comes up short. open_regular_file_at opens without following a final
 * link and without blocking, checks the type on the open descriptor, then clears O_NONBLOCK.
 */
#include "common/file_reader.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "common/system_error.hpp"

namespace dederu {

Result<std::size_t> read_full(int fd, std::span<std::uint8_t> out,
                              std::optional<std::uint64_t> offset) {
  std::size_t done = 0;
  while (done < out.size()) {
    // With an offset, each retry reads from *offset + done, so the file position never moves;
    // without one, read advances it.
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
    // A short fill can only mean the file ended: a 10000-byte file yields 8192, then 1808, and the
    // loop stops.
    if (*n < buffer.size()) return content;
  }
}

Result<RegularFile> open_regular_file_at(int folder_fd, const std::string& name) {
  if (holds_nul(name)) return fail(system_error_text(EINVAL));
  RegularFile file{UniqueFd(::openat(folder_fd, name.c_str(),
                                     O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC))};
  if (!file.fd.valid()) return fail(last_system_error_text());
  // fstat on the descriptor checks the very file opened, so a swap of the path after the open
  // cannot change the answer.
  if (::fstat(file.fd.get(), &file.info) != 0) return fail(last_system_error_text());
  if (S_ISDIR(file.info.st_mode)) return fail(system_error_text(EISDIR));
  if (!S_ISREG(file.info.st_mode)) return fail(system_error_text(EINVAL));
  // Reads of a regular file never block anyway; clearing the flag keeps callers that
  // hand the descriptor on (sendfile, a toolkit) from meeting EAGAIN semantics.
  const int flags = ::fcntl(file.fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(file.fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return fail(last_system_error_text());
  }
  return file;
}

Result<RegularFile> open_regular_file(const std::filesystem::path& path) {
  return open_regular_file_at(AT_FDCWD, path.string());
}

}  // namespace dederu
