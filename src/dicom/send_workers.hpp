#pragma once

// Spreads the files of one send over several associations to the same node. Each
// association takes the next file not yet taken, so every association's share goes
// out in list order and a slow one holds back no other.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/job.hpp"
#include "common/result.hpp"

namespace dederu::dicom {

// How one file's C-STORE ended.
struct StoreOutcome {
  bool sent = false;
  std::string error;  // the user's line for a file not sent
  // The association broke before the node answered (an abort, a closed or broken
  // connection): the node has not stored the file.
  bool link_lost = false;
};

// One association as seen by the scheduler; used by one thread at a time.
class StoreLink {
 public:
  StoreLink() = default;
  StoreLink(const StoreLink&) = delete;
  StoreLink& operator=(const StoreLink&) = delete;
  virtual ~StoreLink() = default;
  // Sends file `file` (its place among the files to send).
  virtual StoreOutcome store(std::size_t file) = 0;
  virtual void release() = 0;
};

using OpenStoreLink = std::function<Result<std::unique_ptr<StoreLink>>()>;

// Told of each file as it starts and ends, from whichever thread sends it, one call at
// a time.
struct SendWatcher {
  std::function<void(std::size_t file)> started;
  std::function<void(std::size_t file, const StoreOutcome& outcome)> ended;
};

// Sends `files` files over `first` and up to `links` - 1 further associations opened
// by `open_more`, side by side. A further association the node refuses is left out
// and not tried again. An association whose link is lost (aborted, closed or broken
// before the node answered its file) hands that file back, to go out next on another
// association, and takes no more; only the last association left ends its files as
// they come, so every file ends once, as it would over one association. Once `job`
// is cancelled no file starts; the ones on the wire finish and every association is
// released. The outcome of each file in list order; none for a file never started.
std::vector<std::optional<StoreOutcome>> send_over_links(std::size_t files, unsigned links,
                                                         std::unique_ptr<StoreLink> first,
                                                         const OpenStoreLink& open_more,
                                                         const Job* job,
                                                         const SendWatcher& watcher);

}  // namespace dederu::dicom
