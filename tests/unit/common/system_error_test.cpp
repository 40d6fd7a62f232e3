/*
 * Tests system_error_text, which gives the system's description followed by "(os error N)", from
 * an errno number or from a std::error_code.
 */
#include "common/system_error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace dederu {
namespace {

TEST(SystemErrorText, names_description_and_number) {
  EXPECT_EQ(system_error_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(system_error_text(std::make_error_code(std::errc::permission_denied)),
            "Permission denied (os error 13)");
}

}  // namespace
}  // namespace dederu
