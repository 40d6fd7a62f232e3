/*
 * Tests list_resend_candidates, which lists the files under a folder that can be sent again.
 * Containers are recognised by their first four bytes whatever their name, and DICOM files by the
 * marker after the 128-byte preamble. Empty, short or other files, and links out of the folder,
 * are not offered, and a missing folder is an error naming it.
 */
#include "sources/error_folder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace dederu::sources {
namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;
using testing_support::write_file;

// 128 zero bytes, the "DICM" marker and 12 more zero bytes: the smallest content offered as a
// DICOM file here.
const std::string dicom = std::string(128, '\0') + "DICM" + std::string(12, '\0');

TEST(ErrorFolder, offers_containers_by_their_header_and_dicom_files_by_their_content) {
  const TempDir root;
  // name, content, what it is offered as ("" for not at all)
  const std::vector<std::pair<std::string, std::string>> files = {
      {"dlx-1.2.3.zip", std::string("PK\x03\x04", 4) + "rest"},
      {"CD1/DICOM/IM000001", dicom},
      {"container-without-extension", std::string("PK\x03\x04", 4)},
      {"empty.zip", ""},
      {"spanned.zip", std::string("PK\x07\x08", 4)},
      {"notiz.txt", "kein DICOM"},
      {"short", "PK"},
  };
  for (const auto& [name, content] : files) write_file(root / name, content);
  // A link named like a container but leading out of the folder is not offered.
  fs::create_symlink("/etc/hostname", root / "outside.zip");

  const auto found = list_resend_candidates(root.path().string());
  ASSERT_TRUE(found) << found.error();
  std::vector<std::pair<std::string, bool>> offered;
  for (const auto& candidate : *found) offered.emplace_back(candidate.path, candidate.container);
  // Sorted because the walk order is not part of the result.
  std::sort(offered.begin(), offered.end());
  EXPECT_EQ(offered, (std::vector<std::pair<std::string, bool>>{
                         {(root / "CD1/DICOM/IM000001").string(), false},
                         {(root / "container-without-extension").string(), true},
                         {(root / "dlx-1.2.3.zip").string(), true},
                     }));
}

TEST(ErrorFolder, a_folder_that_is_not_there_fails_with_its_name) {
  const auto found = list_resend_candidates("/nonexistent/fehler");
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error(), "Path does not exist: /nonexistent/fehler");
}

}  // namespace
}  // namespace dederu::sources
