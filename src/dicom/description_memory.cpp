#include "dicom/description_memory.hpp"

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <tuple>

namespace dederu::dicom {

namespace {

// The path, device, inode, size, modification and change time in nanoseconds.
using StatusKey = std::tuple<std::string, std::uint64_t, std::uint64_t, std::uint64_t, std::int64_t,
                             std::int64_t>;

std::int64_t nanoseconds(const timespec& time) {
  constexpr std::int64_t per_second = 1'000'000'000;
  return static_cast<std::int64_t>(time.tv_sec) * per_second + time.tv_nsec;
}

StatusKey key_of(const std::string& path, const struct stat& info) {
  return {path,
          static_cast<std::uint64_t>(info.st_dev),
          static_cast<std::uint64_t>(info.st_ino),
          static_cast<std::uint64_t>(info.st_size),
          nanoseconds(info.st_mtim),
          nanoseconds(info.st_ctim)};
}

struct Memory {
  std::mutex mutex;
  std::map<StatusKey, FileDescription> by_status;
  // Oldest first, for forgetting.
  std::deque<StatusKey> order;
};

Memory& memory() {
  static Memory shared;
  return shared;
}

}  // namespace

std::optional<FileDescription> remembered_description(const std::string& path,
                                                      const struct stat& info) {
  auto& m = memory();
  const std::lock_guard lock(m.mutex);
  const auto found = m.by_status.find(key_of(path, info));
  if (found == m.by_status.end()) return std::nullopt;
  return found->second;
}

void remember_description(const std::string& path, const struct stat& info,
                          const FileDescription& description) {
  auto& m = memory();
  const auto key = key_of(path, info);
  const std::lock_guard lock(m.mutex);
  if (!m.by_status.insert_or_assign(key, description).second) return;
  m.order.push_back(key);
  while (m.order.size() > max_remembered_descriptions) {
    m.by_status.erase(m.order.front());
    m.order.pop_front();
  }
}

}  // namespace dederu::dicom
