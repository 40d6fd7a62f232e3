#include "dicom/description_memory.hpp"

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <utility>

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

// What an entry holds, about: its texts, its path twice (the key and the order) and the
// fixed parts of the records around them.
std::size_t bytes_of(const std::string& path, const FileDescription& d) {
  constexpr std::size_t fixed = 1024;
  std::size_t bytes = fixed + 2 * path.size();
  for (const std::string* text :
       {&d.patient_name, &d.patient_id, &d.issuer_of_patient_id, &d.patient_birth_date,
        &d.patient_sex, &d.study_instance_uid, &d.study_date, &d.study_time, &d.study_description,
        &d.accession_number, &d.referring_physician, &d.series_instance_uid, &d.series_description,
        &d.modality, &d.sop_class_uid, &d.sop_instance_uid}) {
    bytes += text->size();
  }
  return bytes;
}

struct Memory {
  std::mutex mutex;
  std::map<StatusKey, FileDescription> by_status;
  // Oldest first, for forgetting, with the bytes of each.
  std::deque<std::pair<StatusKey, std::size_t>> order;
  std::size_t bytes = 0;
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
  const auto bytes = bytes_of(path, description);
  // A header of long texts (each may hold 4 KB) is read again instead.
  if (bytes > max_remembered_entry_bytes) return;
  auto& m = memory();
  auto key = key_of(path, info);
  const std::lock_guard lock(m.mutex);
  if (!m.by_status.emplace(key, description).second) return;
  m.order.emplace_back(std::move(key), bytes);
  m.bytes += bytes;
  while (m.order.size() > max_remembered_descriptions || m.bytes > max_remembered_bytes) {
    m.by_status.erase(m.order.front().first);
    m.bytes -= m.order.front().second;
    m.order.pop_front();
  }
}

}  // namespace dederu::dicom
