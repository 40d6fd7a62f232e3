#include "sources/media_scan.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string_view>
#include <utility>

#include "common/ascii.hpp"
#include "common/file_writer.hpp"
#include "common/utf8.hpp"
#include "dicom/part10_header.hpp"
#include "sources/tree_walk.hpp"

namespace dederu::sources {
namespace {

// Files with these extensions are never DICOM on the media we read; skipping them
// saves opening every JPEG or report that comes on the disc.
bool has_skipped_extension(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  const std::string_view ext = name.substr(dot + 1);
  if (ext.size() < 3 || ext.size() > 4) return false;
  for (const std::string_view skipped : {"jpg", "jpeg", "png", "xml", "txt", "pdf", "zip"}) {
    if (equal_ignoring_ascii_case(ext, skipped)) return true;
  }
  return false;
}

// Whether the file carries the Part 10 "DICM" prefix after its 128-byte preamble;
// then passes it on, its size read from the descriptor already open.
// Unlike the send, only after the preamble: it is what picks DICOM out of a medium's files.
class DicomCollector {
 public:
  DicomCollector(const DicomFileVisitor& visit, Job* job) : visit_(visit), job_(job) {}

  std::uint64_t files_seen() const { return seen_; }
  // Set when a file could not be opened because nothing more can be opened.
  const Status& failure() const { return failure_; }

  // True ends the walk: the job was cancelled, or no file can be opened any more.
  bool operator()(const FileRef& file) {
    if (job_ != nullptr) {
      if (job_->cancelled()) return true;
      job_->report({.phase = "scan", .done = ++seen_, .total = std::nullopt, .name = {}});
    }
    if (has_skipped_extension(file.name)) return false;
    const UniqueFd fd = open(file);
    if (!fd.valid()) {
      const int error_number = errno;
      if (!out_of_resources(error_number)) return false;
      failure_ = fail(not_searched_text(file.path(), error_number));
      return true;
    }
    std::array<char, dicom::part10_prefix.size()> magic{};
    if (::pread(fd.get(), magic.data(), magic.size(), dicom::part10_preamble_size) !=
            static_cast<ssize_t>(magic.size()) ||
        !dicom::is_part10_prefix(magic.data())) {
      return false;
    }
    // The end of a regular file is its size; seeking there costs less than a full
    // status query, which counts on a medium of many thousand images.
    const off_t end = ::lseek(fd.get(), 0, SEEK_END);
    file.path_into(path_);
    if (!is_valid_utf8(path_)) path_ = lossy_utf8(path_);
    const std::string_view name = file.name;
    visit_(FoundDicomFile{.path = path_,
                          .name = is_valid_utf8(name) ? name : std::string_view(),
                          .size = end >= 0 ? static_cast<std::uint64_t>(end) : 0,
                          .fd = fd.get()});
    return false;
  }

 private:
  // Looking at a medium leaves its files' access times as they were, and saves the
  // kernel updating them on every read. Only the files' owner may ask for that: on the
  // first refusal the scan goes on without asking.
  UniqueFd open(const FileRef& file) {
    if (keep_access_times_) {
      UniqueFd fd = file.open_for_reading(O_NOATIME);
      if (fd.valid() || errno != EPERM) return fd;
      keep_access_times_ = false;
    }
    return file.open_for_reading(0);
  }

  const DicomFileVisitor& visit_;
  Job* job_ = nullptr;
  std::uint64_t seen_ = 0;
  std::string path_;
  bool keep_access_times_ = true;
  Status failure_;
};

// Keeps each file the walk passes on as a record of its own.
DicomFileVisitor append_to(std::vector<DicomFileInfo>& list) {
  return [&list](const FoundDicomFile& file) {
    list.push_back(DicomFileInfo{
        .path = std::string(file.path), .name = std::string(file.name), .size = file.size});
  };
}

bool is_dicomdir_name(std::string_view name) {
  return equal_ignoring_ascii_case(name, "DICOMDIR");
}

}  // namespace

Status visit_media_dicom_files(const std::string& path, Job* job, const DicomFileVisitor& visit) {
  struct stat info {};
  if (path.find('\0') != std::string::npos || ::stat(path.c_str(), &info) != 0)
    return fail("Path does not exist: " + path);
  DicomCollector collect(visit, job);
  if (auto walked = walk_tree(path, std::ref(collect)); !walked) return walked;
  if (!collect.failure()) return collect.failure();
  if (cancelled(job)) return fail(std::string(cancelled_text));
  report(job,
         {.phase = "scan", .done = collect.files_seen(), .total = collect.files_seen(), .name = {}},
         true);
  return {};
}

Result<std::vector<DicomFileInfo>> scan_media_for_dicom(const std::string& path, Job* job) {
  std::vector<DicomFileInfo> list;
  auto done = visit_media_dicom_files(path, job, append_to(list));
  if (!done) return fail(std::move(done.error()));
  return list;
}

Result<FolderContents> list_folder_contents(const std::string& folder) {
  FolderContents contents;
  const DicomFileVisitor keep = [&contents](const FoundDicomFile& file) {
    struct stat info {};
    if (::fstat(file.fd, &info) != 0) return;
    contents.dicom_files.push_back(
        ScannedFile{.path = std::string(file.path), .identity = FileIdentity::of(info)});
  };
  DicomCollector collect(keep, nullptr);
  // A DICOMDIR indexes the other files and is no image a node would store. One
  // that is a symbolic link was not written by an extraction and is not read.
  auto sort = [&contents, &collect](const FileRef& file) {
    if (!is_dicomdir_name(file.name)) return collect(file);
    if (file.located_fd < 0) contents.dicomdirs.push_back(file.path());
    return false;
  };
  if (auto walked = walk_tree(folder, sort); !walked) return fail(walked.error());
  if (!collect.failure()) return fail(collect.failure().error());
  return contents;
}

}  // namespace dederu::sources
