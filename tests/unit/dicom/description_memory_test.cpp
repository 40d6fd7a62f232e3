#include "dicom/description_memory.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>

namespace dederu::dicom {
namespace {

// The status of a file that is never changed: only its inode tells the entries apart.
struct stat status_of(std::size_t inode) {
  struct stat info {};
  info.st_dev = 2049;
  info.st_ino = static_cast<ino_t>(inode);
  info.st_size = 35000;
  info.st_mtim = {1765000000, 1};
  info.st_ctim = {1765000000, 2};
  return info;
}

FileDescription described(std::size_t text_bytes) {
  FileDescription d;
  d.patient_id = "EXT-4711";
  d.study_description = std::string(text_bytes, 'x');
  return d;
}

// Many headers of one medium remembered in turn: what of them is still known after.
struct Bound {
  const char* name;
  std::size_t files;
  std::size_t text_bytes;  // of each header
  bool first_known;
  bool last_known;
};

const Bound bounds[] = {
    {"a_cd_of_real_headers_is_known_whole", 20000, 0, true, true},
    {"past_the_count_the_oldest_are_forgotten", max_remembered_descriptions + 1, 0, false, true},
    // 5 KB of text each: the bytes end it long before the count.
    {"long_texts_are_bounded_by_their_bytes", max_remembered_bytes / 5000, 5000, false, true},
    // A header of longer texts than an entry may hold is read again each time.
    {"a_header_too_long_to_keep_is_not_kept", 1, max_remembered_entry_bytes, false, false},
};

class DescriptionMemoryBound : public ::testing::TestWithParam<Bound> {};

TEST_P(DescriptionMemoryBound, holds_what_fits_and_forgets_the_oldest) {
  // A folder of this case's own: the memory is shared by the whole process.
  const std::string folder = std::string("/media/") + GetParam().name + "/IM";
  const auto& bound = GetParam();
  for (std::size_t i = 0; i < bound.files; ++i) {
    remember_description(folder + std::to_string(i), status_of(i), described(bound.text_bytes));
  }
  EXPECT_EQ(remembered_description(folder + "0", status_of(0)).has_value(), bound.first_known);
  const auto last = bound.files - 1;
  const auto known = remembered_description(folder + std::to_string(last), status_of(last));
  ASSERT_EQ(known.has_value(), bound.last_known);
  if (known) {
    EXPECT_EQ(known->patient_id, "EXT-4711");
  }
}

INSTANTIATE_TEST_SUITE_P(Dicom, DescriptionMemoryBound, ::testing::ValuesIn(bounds),
                         [](const auto& p) { return std::string(p.param.name); });

// The same status under another path, or the same path with any part of its status
// changed, is not the file that was read.
TEST(DescriptionMemory, only_the_same_path_with_the_same_status_is_known) {
  const std::string path = "/media/cdrom/DICOM/IM000001";
  const auto seen = status_of(7);
  remember_description(path, seen, described(0));
  ASSERT_TRUE(remembered_description(path, seen));
  EXPECT_FALSE(remembered_description(path + "2", seen));
  auto changed = seen;
  changed.st_dev = 2050;
  EXPECT_FALSE(remembered_description(path, changed));
  changed = seen;
  changed.st_ino = 8;
  EXPECT_FALSE(remembered_description(path, changed));
  changed = seen;
  changed.st_size = 35001;
  EXPECT_FALSE(remembered_description(path, changed));
  changed = seen;
  changed.st_mtim.tv_nsec = 3;
  EXPECT_FALSE(remembered_description(path, changed));
  changed = seen;
  changed.st_ctim.tv_nsec = 3;
  EXPECT_FALSE(remembered_description(path, changed));
}

}  // namespace
}  // namespace dederu::dicom
