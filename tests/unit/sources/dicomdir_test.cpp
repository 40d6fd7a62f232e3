#include "sources/dicomdir.hpp"

#include <gtest/gtest.h>

#include <string>

#include "sources/folder_bounds.hpp"

namespace dederu::sources {
namespace {

// A directory record whose type DCMTK's reader throws on (std::out_of_range from deep
// inside its own checks). The exception used to leave the module, so extraction
// failed with an internal error instead of the DICOMDIR text.
TEST(DicomdirFuzzFindings, record_the_toolkit_throws_on_is_a_read_failure) {
  const std::string path =
      std::string(DEDERU_FUZZ_REGRESSIONS) + "/dicomdir_fuzz/record-type-throws-out-of-range";
  Result<std::vector<std::string>> files;
  ASSERT_NO_THROW(
      files = read_dicomdir_files(path, FolderBounds(std::string(DEDERU_FUZZ_REGRESSIONS))));
  ASSERT_FALSE(files.has_value());
  EXPECT_TRUE(files.error().starts_with("DICOMDIR lesen fehlgeschlagen: ")) << files.error();
}

}  // namespace
}  // namespace dederu::sources
