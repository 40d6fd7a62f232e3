#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <functional>

namespace dederu::sources {

// A file or folder as the file system identifies it, whatever path or link leads to it.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;

  static FileIdentity of(const struct stat& info) { return {info.st_dev, info.st_ino}; }
  bool operator==(const FileIdentity&) const = default;
};

struct FileIdentityHash {
  std::size_t operator()(const FileIdentity& id) const {
    return std::hash<ino_t>()(id.inode) ^ (std::hash<dev_t>()(id.device) << 1);
  }
};

}  // namespace dederu::sources
