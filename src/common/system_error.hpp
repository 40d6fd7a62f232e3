#pragma once

#include <string>
#include <system_error>

namespace dederu {

// The operating system's description of an error number, in the form
// "No such file or directory (os error 2)".
std::string system_error_text(int error_number);
std::string system_error_text(const std::error_code& error);

// The text for the current value of errno.
std::string last_system_error_text();

}  // namespace dederu
