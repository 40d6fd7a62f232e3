#include "web/download.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "common/file_writer.hpp"
#include "common/folders.hpp"
#include "common/free_space.hpp"
#include "common/utf8.hpp"
#include "web/charset.hpp"
#include "web/disk_room.hpp"
#include "web/fetch.hpp"
#include "web/url.hpp"

namespace dederu::web {
namespace {

namespace fs = std::filesystem;

constexpr long not_ready_status = 503;
constexpr int most_requests = 10;
constexpr std::chrono::seconds default_wait{30};
constexpr std::uint64_t longest_wait_seconds = 300;
constexpr std::size_t chunk_size = 8 * 1024;
// A 503 answer only carries a small JSON object; more than this is not read.
constexpr std::size_t not_ready_body_limit = 64 * 1024;

// Containers hold patient data: only their owner may read them.
constexpr mode_t container_mode = 0600;
constexpr mode_t folder_mode = 0700;

std::string write_failure(const std::string& system_text) {
  return "error decoding response body: " + system_text;
}

// Writes a 2xx body through a PendingFile in the output folder, so a failed download
// leaves no partial file behind and an existing file whole. A 503 answer's (small)
// body is kept for the wait it names.
class FileSink final : public BodySink {
 public:
  explicit FileSink(fs::path dir, Job* job = nullptr) : dir_(std::move(dir)), job_(job) {}

  long status() const { return status_; }
  const std::string& not_ready_body() const { return not_ready_body_; }
  const std::optional<std::string>& not_ready_type() const { return not_ready_type_; }

  Result<bool> on_head(const ResponseHead& head) override {
    status_ = head.status;
    if (status_ == not_ready_status) {
      not_ready_type_ = head.content_type;
      return true;
    }
    if (status_ < 200 || status_ > 299) return false;
    expected_ = head.content_length;

    auto folder = open_folder_for_writing();
    if (!folder) return fail(std::move(folder.error()));
    folder_ = std::move(*folder);
    // What the server announces is known before a byte is written: a length the disk
    // cannot take beside the margin is refused at once.
    room_.emplace([this] { return free_bytes(folder_.get()); });
    if (auto fits = room_->admit(head.content_length); !fits) return fail(std::move(fits.error()));
    auto file = PendingFile::create_at(folder_.get(), dir_, container_mode, /*exact_mode=*/true);
    if (!file) return fail(std::move(file.error()));
    file_.emplace(std::move(*file));
    return true;
  }

  Status on_data(std::string_view bytes) override {
    if (status_ == not_ready_status) {
      const std::size_t room =
          not_ready_body_limit - std::min(not_ready_body_limit, not_ready_body_.size());
      not_ready_body_.append(bytes.substr(0, room));
      return {};
    }
    if (dederu::cancelled(job_)) return fail(std::string(cancelled_text));
    received_ += bytes.size();
    report(job_, {.phase = "download", .done = received_, .total = expected_, .name = {}});
    while (!bytes.empty()) {
      // Whole chunks go straight from libcurl's buffer; only a remainder is gathered.
      if (used_ == 0 && bytes.size() >= chunk_size) {
        if (auto written = write(bytes.data(), chunk_size); !written) return written;
        bytes.remove_prefix(chunk_size);
        continue;
      }
      const std::size_t take = std::min(chunk_size - used_, bytes.size());
      std::copy_n(bytes.data(), take, chunk_.data() + used_);
      used_ += take;
      bytes.remove_prefix(take);
      if (used_ == chunk_size) {
        if (auto written = write(chunk_.data(), std::exchange(used_, 0)); !written) return written;
      }
    }
    return {};
  }

  Status on_end() override {
    if (!file_) return {};
    if (auto written = write(chunk_.data(), std::exchange(used_, 0)); !written) return written;
    report(job_, {.phase = "download", .done = received_, .total = expected_, .name = {}}, true);
    return {};
  }

  bool cancelled() const override { return dederu::cancelled(job_); }

  // Puts the finished file under `filename`, or beside a file of other content that
  // holds the name; returns the path used.
  Result<fs::path> commit(const std::string& filename) {
    auto placed = file_->commit(filename, Placement::keep_others);
    if (!placed) return fail(write_failure(placed.error()));
    return placed;
  }

 private:
  // The work folder, for a container in it or in a folder below it, is checked again on
  // the descriptor the file is made through: it may have been swapped for a link or
  // another user's folder since it was prepared.
  Result<UniqueFd> open_folder_for_writing() const {
    // An empty folder names the working folder, which exists.
    if (dir_.empty()) return open_folder(dir_);
    return open_folder_to_write(dir_, folder_mode);
  }

  Status write(const char* data, std::size_t size) {
    if (auto fits = room_->take(size); !fits) return fits;
    if (auto written = file_->write(data, size); !written) {
      return fail(write_failure(written.error()));
    }
    return {};
  }

  fs::path dir_;
  long status_ = 0;
  std::string not_ready_body_;
  std::optional<std::string> not_ready_type_;
  UniqueFd folder_;
  std::optional<DiskRoom> room_;
  std::optional<PendingFile> file_;
  std::array<char, chunk_size> chunk_{};
  std::size_t used_ = 0;
  Job* job_ = nullptr;
  std::uint64_t received_ = 0;
  std::optional<std::uint64_t> expected_;
};

// Whether `dir`/`filename` is a regular file of the user's own, looked at through the
// folder's descriptor (the work folder checked again) without following a link.
bool finished_file_at(const fs::path& dir, const std::string& filename) {
  auto folder = dir.empty() ? open_folder(dir) : open_folder_to_change(dir);
  if (!folder) return false;
  struct stat info {};
  if (::fstatat(folder->get(), filename.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return false;
  return S_ISREG(info.st_mode) && info.st_uid == ::geteuid();
}

// Sleeps for `wait`, waking early when the job is cancelled.
void cancellable_sleep(std::chrono::seconds wait, const Job* job) {
  const auto until = std::chrono::steady_clock::now() + wait;
  while (!cancelled(job)) {
    const auto left = until - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return;
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(100)));
  }
}

}  // namespace

std::chrono::seconds retry_wait(std::string_view body) {
  const auto json = nlohmann::json::parse(body, nullptr, false);
  if (json.is_discarded() || !json.is_object()) return default_wait;
  const auto it = json.find("timeOutInSeconds");
  if (it == json.end() || !it->is_number_unsigned()) return default_wait;
  return std::chrono::seconds(
      std::min<std::uint64_t>(it->get<std::uint64_t>(), longest_wait_seconds));
}

std::chrono::seconds not_ready_wait(std::string_view body,
                                    const std::optional<std::string>& content_type) {
  // The body is read as text first, like any other answer: a message in the server's own
  // character set, or a stray invalid byte, must not hide the wait it names.
  return retry_wait(decode_text(body, charset_parameter(content_type_value(content_type))));
}

bool is_plain_filename(std::string_view filename) {
  return !filename.empty() && filename != "." && filename != ".." &&
         filename.find('/') == std::string_view::npos &&
         filename.find('\0') == std::string_view::npos;
}

Result<std::string> download_to_file(const std::string& url, const Headers& headers,
                                     const std::string& output_dir, const std::string& filename,
                                     const DownloadOptions& options) {
  if (!is_plain_filename(filename)) {
    return fail(
        fmt::format("Invalid filename: \"{}\" is not a plain file name", lossy_utf8(filename)));
  }
  const fs::path dir(output_dir);
  if (options.take_up_finished && finished_file_at(dir, filename)) {
    return path_text(dir / filename);
  }

  for (int attempt = 1;; ++attempt) {
    if (cancelled(options.job)) return fail(std::string(cancelled_text));
    FileSink sink(dir, options.job);
    const Request request{.method = "GET", .url = url, .headers = headers, .body = std::nullopt};
    auto head = send(ClientKind::download, request, sink);
    // However the exchange broke off, a cancelled download says so, and its
    // temporary file went with the sink.
    if (!head && cancelled(options.job)) return fail(std::string(cancelled_text));
    // A 503 whose body broke off counts as one with an empty body.
    const bool not_ready = sink.status() == not_ready_status;
    if (!head && !not_ready) return fail(std::move(head.error()));

    const long status = sink.status();
    if (status >= 200 && status <= 299) {
      auto placed = sink.commit(filename);
      if (!placed) return fail(std::move(placed.error()));
      return path_text(*placed);
    }
    if (not_ready && attempt < most_requests) {
      const auto wait = head ? not_ready_wait(sink.not_ready_body(), sink.not_ready_type())
                             : retry_wait(std::string_view());
      if (options.wait) {
        options.wait(wait);
      } else if (wait.count() > 0) {
        cancellable_sleep(wait, options.job);
      }
      continue;
    }
    if (status == 401) return fail("HTTP 401: Anmeldung beim Quellportal abgelaufen oder ungültig");
    return fail(fmt::format("HTTP {}", status));
  }
}

}  // namespace dederu::web
