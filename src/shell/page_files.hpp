#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <utility>

#include "common/file_reader.hpp"
#include "common/result.hpp"

namespace dederu::shell {

// Files the page asked to read, each opened when it asks and kept open under a
// random token until the page fetches its bytes. The page gets the file that was
// checked, whatever is put in its path in between, and the window's main loop,
// which serves the fetch, never waits on what it opens.
class PageFiles {
 public:
  // Tokens the page asked for but never fetched keep their files open; beyond this
  // many the oldest is closed and its token forgotten.
  static constexpr std::size_t max_pending = 16;

  // Opens `path` as the media import names it, without following a link in its last
  // component and without blocking, and only when it is a regular file; gives the
  // token under which its bytes are fetched once. Fails with the system error text.
  Result<std::string> open(const std::string& path);

  // The file opened under `token`, handed over once; nothing for a token that is
  // unknown, already used or forgotten.
  std::optional<RegularFile> take(const std::string& token);

 private:
  std::deque<std::pair<std::string, RegularFile>> pending_;
};

}  // namespace dederu::shell
