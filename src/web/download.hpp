#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/job.hpp"
#include "common/result.hpp"
#include "web/http_client.hpp"

namespace dederu::web {

struct DownloadOptions {
  // How a wait between two attempts is spent; the default sleeps.
  std::function<void(std::chrono::seconds)> wait;
  // Progress ("download": bytes received of the announced length) and cancel. A
  // cancelled download ends at once, leaves no file and fails with "Abgebrochen".
  Job* job = nullptr;
  // A run taken up again after a kill: a regular file of the user's own that already
  // holds the name is the container the killed run finished before it could record it,
  // and is taken as this download without a request. Without this, a server that packs
  // each container anew would make the download go beside it, and the finished one
  // would lie in the work folder for good.
  bool take_up_finished = false;
};

// Downloads `url` into `output_dir`/`filename` and returns the path actually used as
// text: a name taken by a file of other content makes the container go under a free
// name beside it ("study (2).zip"); one of the same content is replaced. While the
// server answers 503 it waits (the answer's `timeOutInSeconds`, else 30 s, at most
// 300 s) and asks again, ten requests at most. Nothing touches the disk before a 2xx
// answer; the body is streamed in 8 KiB writes into a file only its owner may read
// (in folders created 0700), and a failed download leaves no file behind. The body
// must leave the margin of common/free_space.hpp free on its disk: an announced length
// that does not is refused before the body is read, and a body that grows past it
// stops. Into the work folder ("…/dlx-tmp") it writes only after checking that folder
// again on the descriptor it writes through (files/work_folder.hpp). With
// `take_up_finished`, a regular file of the user's own under the name is returned as it
// is, without a request; anything else under the name (a link, a folder) is left alone
// and the download goes on as without it.
Result<std::string> download_to_file(const std::string& url, const Headers& headers,
                                     const std::string& output_dir, const std::string& filename,
                                     const DownloadOptions& options = {});

// The wait a 503 answer's body asks for.
std::chrono::seconds retry_wait(std::string_view body);

// The same for the body's raw bytes, read as text in the character set its Content-Type
// names (UTF-8 when none), invalid sequences replaced.
std::chrono::seconds not_ready_wait(std::string_view body,
                                    const std::optional<std::string>& content_type);

// Whether `filename` names a file directly inside a folder: not empty, no "/" and no
// NUL, not "." or "..".
bool is_plain_filename(std::string_view filename);

}  // namespace dederu::web
