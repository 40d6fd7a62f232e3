#include "common/system_error.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

namespace dederu {

std::string system_error_text(int error_number) {
  // strerror_r's GNU variant may return a static string instead of filling the buffer.
  char buffer[256];
  const char* text = strerror_r(error_number, buffer, sizeof buffer);
  return fmt::format("{} (os error {})", text, error_number);
}

std::string system_error_text(const std::error_code& error) {
  if (error.category() == std::system_category() || error.category() == std::generic_category()) {
    return system_error_text(error.value());
  }
  return error.message();
}

std::string last_system_error_text() {
  return system_error_text(errno);
}

}  // namespace dederu
