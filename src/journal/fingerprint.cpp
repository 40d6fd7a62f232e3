#include "journal/fingerprint.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <memory>
#include <vector>

#include "common/file_reader.hpp"
#include "common/file_writer.hpp"
#include "common/system_error.hpp"

namespace dederu::journal {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t read_piece = 1 << 20;
// The numbered names a filing may have taken; the free-name search of filing stops at
// the same number.
constexpr unsigned most_numbered_names = 10000;

struct DigestDeleter {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

std::optional<Fingerprint> fingerprint_at(int folder_fd, const std::string& name,
                                          std::uint64_t expected_size) {
  struct stat info {};
  if (::fstatat(folder_fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  if (!S_ISREG(info.st_mode) || static_cast<std::uint64_t>(info.st_size) != expected_size) {
    return std::nullopt;
  }
  auto file = open_regular_file_at(folder_fd, name);
  if (!file) return std::nullopt;
  auto print = fingerprint_fd(file->fd.get());
  if (!print) return std::nullopt;
  return *print;
}

}  // namespace

Result<Fingerprint> fingerprint_fd(int fd) {
  const std::unique_ptr<EVP_MD_CTX, DigestDeleter> context(EVP_MD_CTX_new());
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
    return fail("SHA-256 nicht verfügbar");
  }
  std::vector<std::uint8_t> buffer(read_piece);
  Fingerprint print;
  std::uint64_t offset = 0;
  for (;;) {
    auto got = read_full(fd, buffer, offset);
    if (!got) return fail(std::move(got.error()));
    if (*got == 0) break;
    EVP_DigestUpdate(context.get(), buffer.data(), *got);
    offset += *got;
    if (*got < buffer.size()) break;
  }
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context.get(), digest.data(), &length) != 1) {
    return fail("SHA-256 nicht verfügbar");
  }
  print.size = offset;
  print.sha256.assign(reinterpret_cast<const char*>(digest.data()), length);
  return print;
}

Result<std::optional<Fingerprint>> fingerprint_path(const fs::path& path) {
  auto file = open_regular_file(path);
  if (!file) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 && errno == ENOENT) return std::optional<Fingerprint>{};
    return fail(std::move(file.error()));
  }
  auto print = fingerprint_fd(file->fd.get());
  if (!print) return fail(std::move(print.error()));
  return std::optional<Fingerprint>(std::move(*print));
}

bool holds(const fs::path& path, const Fingerprint& expected) {
  auto folder = open_folder(path.parent_path().empty() ? fs::path(".") : path.parent_path());
  if (!folder) return false;
  const auto found = fingerprint_at(folder->get(), path.filename().string(), expected.size);
  return found && *found == expected;
}

std::optional<fs::path> find_filed_copy(const fs::path& folder, const std::string& name,
                                        const Fingerprint& expected) {
  auto folder_fd = open_folder(folder);
  if (!folder_fd) return std::nullopt;
  for (unsigned n = 1; n <= most_numbered_names; ++n) {
    const std::string candidate = n == 1 ? name : numbered_name(name, n);
    const auto found = fingerprint_at(folder_fd->get(), candidate, expected.size);
    if (found && *found == expected) return folder / candidate;
  }
  return std::nullopt;
}

}  // namespace dederu::journal
