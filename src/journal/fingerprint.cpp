/*
 * Fingerprints files so that a journalled move can later tell whether a path still holds the same
 * file. move_fingerprint chooses the kind. When `src` is a regular file on the device where
 * `dest_dir` would be created, a rename keeps the file, and device, inode and size identify it.
 * Otherwise fingerprint_path and fingerprint_fd record the size and SHA-256 of the content. holds
 * checks one path, and find_filed_copy checks a name and its numbered variants in a folder, both
 * through matches_at.
 */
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

// Content is hashed in pieces of 1 MiB.
constexpr std::size_t read_piece = 1 << 20;
// The numbered names a filing may have taken; the free-name search of filing stops at
// the same number.
constexpr unsigned most_numbered_names = 10000;

struct DigestDeleter {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// Whether `name` in `folder_fd` is the regular file `expected` fingerprints; its size is
// compared before anything is read.
bool matches_at(int folder_fd, const std::string& name, const Fingerprint& expected) {
  struct stat info {};
  // A symbolic link is not followed, so it never matches.
  if (::fstatat(folder_fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if (!S_ISREG(info.st_mode) || static_cast<std::uint64_t>(info.st_size) != expected.size) {
    return false;
  }
  // A fingerprint by identity is decided without reading any content.
  if (expected.identity) {
    return static_cast<std::uint64_t>(info.st_dev) == expected.identity->device &&
           static_cast<std::uint64_t>(info.st_ino) == expected.identity->inode;
  }
  auto file = open_regular_file_at(folder_fd, name);
  if (!file) return false;
  auto print = fingerprint_fd(file->fd.get());
  return print && print->size == expected.size && print->sha256 == expected.sha256;
}

// The device of the folder `folder`, or of the nearest folder above it that exists: the
// one a move creates it in.
std::optional<dev_t> folder_device(fs::path folder) {
  for (;;) {
    struct stat info {};
    // An empty relative path stands for the current folder.
    if (::stat(folder.empty() ? "." : folder.c_str(), &info) == 0) {
      if (!S_ISDIR(info.st_mode)) return std::nullopt;
      return info.st_dev;
    }
    const int error = errno;
    auto parent = folder.parent_path();
    // Each step takes a component off: the walk ends at the root or the empty path.
    if (error != ENOENT || folder.empty() || parent == folder) return std::nullopt;
    folder = std::move(parent);
  }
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
    // A piece shorter than the buffer is taken as the end of the file.
    if (*got < buffer.size()) break;
  }
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context.get(), digest.data(), &length) != 1) {
    return fail("SHA-256 nicht verfügbar");
  }
  // The size is the number of bytes actually hashed, not a size from the file's status.
  print.size = offset;
  print.sha256.assign(reinterpret_cast<const char*>(digest.data()), length);
  return print;
}

Result<std::optional<Fingerprint>> fingerprint_path(const fs::path& path) {
  auto file = open_regular_file(path);
  if (!file) {
    struct stat info {};
    // Only a path that is absent even as a link yields none. Any other open failure, such as a
    // directory or a dangling link, is an error.
    if (::lstat(path.c_str(), &info) != 0 && errno == ENOENT) return std::optional<Fingerprint>{};
    return fail(std::move(file.error()));
  }
  auto print = fingerprint_fd(file->fd.get());
  if (!print) return fail(std::move(print.error()));
  return std::optional<Fingerprint>(std::move(*print));
}

Result<std::optional<Fingerprint>> move_fingerprint(const fs::path& src, const fs::path& dest_dir) {
  struct stat info {};
  // Consider a source on a mounted disc and a destination on another device: the device ids
  // differ, so the content is hashed instead.
  if (::lstat(src.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
    const auto device = folder_device(dest_dir);
    if (device && *device == info.st_dev) {
      return std::optional<Fingerprint>(
          Fingerprint{static_cast<std::uint64_t>(info.st_size),
                      {},
                      FileIdentity{static_cast<std::uint64_t>(info.st_dev),
                                   static_cast<std::uint64_t>(info.st_ino)}});
    }
  }
  return fingerprint_path(src);
}

bool holds(const fs::path& path, const Fingerprint& expected) {
  // A bare file name is looked up in the current folder.
  auto folder = open_folder(path.parent_path().empty() ? fs::path(".") : path.parent_path());
  if (!folder) return false;
  return matches_at(folder->get(), path.filename().string(), expected);
}

std::optional<fs::path> find_filed_copy(const fs::path& folder, const std::string& name,
                                        const Fingerprint& expected) {
  auto folder_fd = open_folder(folder);
  if (!folder_fd) return std::nullopt;
  // Candidate 1 is `name` itself, and candidates 2 to 10000 are its numbered names, tried in order
  // until one matches.
  for (unsigned n = 1; n <= most_numbered_names; ++n) {
    const std::string candidate = n == 1 ? name : numbered_name(name, n);
    if (matches_at(folder_fd->get(), candidate, expected)) return folder / candidate;
  }
  return std::nullopt;
}

}  // namespace dederu::journal
