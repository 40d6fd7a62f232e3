#include "journal/file_mark.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <system_error>
#include <thread>

#include "common/file_reader.hpp"
#include "dicom/file_description.hpp"

namespace dederu::journal {

namespace {

// A run's start waits for the marks of all its files; each is a header read, or at least
// the opening of a file whose header a scan read just now. Below this many files, a
// thread costs more than it saves.
constexpr std::size_t min_paths_per_thread = 256;
constexpr std::size_t max_mark_threads = 4;

std::int64_t nanoseconds(const timespec& time) {
  constexpr std::int64_t per_second = 1'000'000'000;
  return static_cast<std::int64_t>(time.tv_sec) * per_second + time.tv_nsec;
}

SeenStatus status_of(const struct stat& info) {
  return SeenStatus{static_cast<std::uint64_t>(info.st_size), nanoseconds(info.st_mtim),
                    nanoseconds(info.st_ctim), static_cast<std::uint64_t>(info.st_dev),
                    static_cast<std::uint64_t>(info.st_ino)};
}

Result<InstanceMark> instance_of(const std::filesystem::path& path, const RegularFile& opened) {
  auto described = dicom::describe_opened_dicom_file(path.string(), opened);
  if (!described) return fail(std::move(described.error()));
  return InstanceMark{
      std::move(described->sop_instance_uid), std::move(described->study_instance_uid),
      std::move(described->patient_id),       std::move(described->issuer_of_patient_id),
      std::move(described->patient_name),     std::move(described->patient_birth_date)};
}

}  // namespace

std::string_view verdict_name(Verdict verdict) {
  switch (verdict) {
    case Verdict::same:
      return "same";
    case Verdict::differs:
      return "differs";
    case Verdict::missing:
      return "missing";
    case Verdict::unrecorded:
      return "unrecorded";
  }
  return "missing";
}

Result<FileMark> take_mark(const std::filesystem::path& path) {
  // The status is taken before the header is read: a file changed in between shows a
  // newer status later, and is read again then.
  auto opened = open_regular_file(path);
  if (!opened) return fail(std::move(opened.error()));
  const auto seen = status_of(opened->info);
  auto instance = instance_of(path, *opened);
  if (!instance) return fail(std::move(instance.error()));
  return FileMark{std::move(*instance), seen};
}

std::vector<std::optional<FileMark>> take_marks(const std::vector<std::string>& paths) {
  std::vector<std::optional<FileMark>> marks(paths.size());
  const auto take_range = [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      if (auto mark = take_mark(paths[i])) marks[i] = std::move(*mark);
    }
  };
  const std::size_t threads =
      paths.size() < min_paths_per_thread
          ? 1
          : std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, max_mark_threads);
  const std::size_t share = (paths.size() + threads - 1) / threads;
  {
    std::vector<std::jthread> others;
    for (std::size_t t = 1; t < threads; ++t) {
      const auto begin = std::min(paths.size(), t * share);
      const auto end = std::min(paths.size(), (t + 1) * share);
      try {
        others.emplace_back(take_range, begin, end);
      } catch (const std::system_error&) {
        // No thread to be had: this one reads those files as well.
        take_range(begin, end);
      }
    }
    take_range(0, std::min(paths.size(), share));
  }
  return marks;
}

Comparison compare_with(const std::filesystem::path& path,
                        const std::optional<FileMark>& recorded) {
  auto opened = open_regular_file(path);
  if (!opened) return {Verdict::missing, std::nullopt, std::move(opened.error())};
  if (recorded && status_of(opened->info) == recorded->seen) {
    return {Verdict::same, std::nullopt, std::nullopt};
  }
  auto instance = instance_of(path, *opened);
  if (!instance) return {Verdict::missing, std::nullopt, std::move(instance.error())};
  if (!recorded) return {Verdict::unrecorded, std::move(*instance), std::nullopt};
  const auto verdict = *instance == recorded->instance ? Verdict::same : Verdict::differs;
  return {verdict, std::move(*instance), std::nullopt};
}

}  // namespace dederu::journal
