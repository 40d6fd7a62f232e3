#include "journal/file_mark.hpp"

#include <sys/stat.h>

#include "common/file_reader.hpp"
#include "dicom/file_description.hpp"

namespace dederu::journal {

namespace {

std::int64_t nanoseconds(const timespec& time) {
  constexpr std::int64_t per_second = 1'000'000'000;
  return static_cast<std::int64_t>(time.tv_sec) * per_second + time.tv_nsec;
}

SeenStatus status_of(const struct stat& info) {
  return SeenStatus{static_cast<std::uint64_t>(info.st_size), nanoseconds(info.st_mtim),
                    nanoseconds(info.st_ctim), static_cast<std::uint64_t>(info.st_dev),
                    static_cast<std::uint64_t>(info.st_ino)};
}

Result<InstanceMark> instance_of(const std::filesystem::path& path) {
  auto described = dicom::describe_dicom_file(path.string());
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
  auto instance = instance_of(path);
  if (!instance) return fail(std::move(instance.error()));
  return FileMark{std::move(*instance), seen};
}

Comparison compare_with(const std::filesystem::path& path,
                        const std::optional<FileMark>& recorded) {
  auto opened = open_regular_file(path);
  if (!opened) return {Verdict::missing, std::nullopt, std::move(opened.error())};
  if (recorded && status_of(opened->info) == recorded->seen) {
    return {Verdict::same, std::nullopt, std::nullopt};
  }
  auto instance = instance_of(path);
  if (!instance) return {Verdict::missing, std::nullopt, std::move(instance.error())};
  if (!recorded) return {Verdict::unrecorded, std::move(*instance), std::nullopt};
  const auto verdict = *instance == recorded->instance ? Verdict::same : Verdict::differs;
  return {verdict, std::move(*instance), std::nullopt};
}

}  // namespace dederu::journal
