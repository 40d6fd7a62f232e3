#pragma once

#include <expected>
#include <string>

namespace dederu {

// Every fallible operation that crosses a module boundary reports failure as the
// one text the user will read.
template <class T>
using Result = std::expected<T, std::string>;

using Status = Result<void>;

inline std::unexpected<std::string> fail(std::string text) {
  return std::unexpected<std::string>(std::move(text));
}

}  // namespace dederu
