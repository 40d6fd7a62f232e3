/*
 * Checks plan_contexts, which proposes one presentation context per SOP class among the files, in
 * order of first appearance.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "dicom/store.hpp"

namespace dederu::dicom {
namespace {

FileInfo file(std::string sop_class, std::string syntax) {
  return {"/f", std::move(sop_class), "1.2.3", std::move(syntax)};
}

TEST(StorePlan, one_context_per_sop_class_with_the_first_file_syntax_then_little_endian) {
  const auto contexts = plan_contexts({
      file("1.2.840.10008.5.1.4.1.1.2", "1.2.840.10008.1.2.1"),
      file("1.2.840.10008.5.1.4.1.1.2", "1.2.840.10008.1.2.4.50"),
      file("1.2.840.10008.5.1.4.1.1.4", "1.2.840.10008.1.2.4.50"),
  });
  // Two files of one class and one of another give two contexts; each lists its first file's
  // syntax, then ...1.2.1 and ...1.2, and the repeat in the first context is not dropped.
  ASSERT_EQ(contexts.size(), 2u);
  EXPECT_EQ(contexts[0].abstract_syntax, "1.2.840.10008.5.1.4.1.1.2");
  EXPECT_EQ(contexts[0].transfer_syntaxes,
            (std::vector<std::string>{"1.2.840.10008.1.2.1", "1.2.840.10008.1.2.1",
                                      "1.2.840.10008.1.2"}));
  EXPECT_EQ(contexts[1].transfer_syntaxes,
            (std::vector<std::string>{"1.2.840.10008.1.2.4.50", "1.2.840.10008.1.2.1",
                                      "1.2.840.10008.1.2"}));
}

TEST(StorePlan, space_padded_syntax_is_proposed_as_its_plain_uid) {
  const auto contexts = plan_contexts({file("1.2.840.10008.5.1.4.1.1.2", "1.2.840.10008.1.2 ")});
  // The trailing space is trimmed before the syntax is proposed.
  ASSERT_EQ(contexts.size(), 1u);
  EXPECT_EQ(contexts[0].transfer_syntaxes[0], "1.2.840.10008.1.2");
}

TEST(StorePlan, sop_classes_beyond_128_are_not_proposed) {
  std::vector<FileInfo> files;
  for (int i = 0; i < 130; ++i)
    files.push_back(file(fmt::format("1.2.3.{}", i), "1.2.840.10008.1.2"));
  const auto contexts = plan_contexts(files);
  // Of 130 classes only the first 128 get contexts, so the last one proposed has index 127.
  ASSERT_EQ(contexts.size(), 128u);
  EXPECT_EQ(contexts.back().abstract_syntax, "1.2.3.127");
}

}  // namespace
}  // namespace dederu::dicom
