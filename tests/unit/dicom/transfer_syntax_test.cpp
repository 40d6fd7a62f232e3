/*
 * Checks lookups in the transfer syntax registry and the properties each entry reports.
 */
#include "dicom/transfer_syntax.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace dederu::dicom {
namespace {

TEST(TransferSyntax, lookup_ignores_trailing_spaces_and_nuls) {
  // The length 20 keeps the trailing NUL, which a plain literal would end before.
  for (const std::string& uid :
       {std::string("1.2.840.10008.1.2.1"), std::string("1.2.840.10008.1.2.1\0", 20),
        std::string("1.2.840.10008.1.2.1  ")}) {
    const auto found = find_transfer_syntax(uid);
    ASSERT_TRUE(found.has_value()) << uid;
    EXPECT_EQ(found->uid, "1.2.840.10008.1.2.1");
    EXPECT_TRUE(found->explicit_vr);
  }
}

TEST(TransferSyntax, unknown_or_prefixed_uids_are_not_found) {
  // Lookup is exact once the end is trimmed: a UID that is only a prefix of known ones is not
  // found, and neither is one with a leading space.
  EXPECT_FALSE(find_transfer_syntax("1.2.840.10008.1.2.4"));
  EXPECT_FALSE(find_transfer_syntax(" 1.2.840.10008.1.2"));
  EXPECT_FALSE(find_transfer_syntax(""));
}

TEST(TransferSyntax, properties_describe_each_family) {
  struct Case {
    const char* uid;
    bool explicit_vr, big_endian, encapsulated, deflated;
  };
  // Each row gives the four flags in struct order; here only ...1.2 is implicit VR, only ...1.2.2
  // is big-endian, only ...1.2.1.99 is deflated, and the rest are encapsulated.
  const Case cases[] = {
      {"1.2.840.10008.1.2", false, false, false, false},
      {"1.2.840.10008.1.2.1", true, false, false, false},
      {"1.2.840.10008.1.2.2", true, true, false, false},
      {"1.2.840.10008.1.2.1.99", true, false, false, true},
      {"1.2.840.10008.1.2.4.50", true, false, true, false},
      {"1.2.840.10008.1.2.4.80", true, false, true, false},
      {"1.2.840.10008.1.2.4.201", true, false, true, false},
      {"1.2.840.10008.1.2.4.112", true, false, true, false},
      {"1.2.840.10008.1.2.5", true, false, true, false},
      {"1.2.840.10008.1.2.4.107", true, false, true, false},
      {"1.2.840.10008.1.2.7.1", true, false, true, false},
      {"1.2.840.10008.1.2.8.1", true, false, true, false},
  };
  for (const auto& c : cases) {
    const auto ts = find_transfer_syntax(c.uid);
    ASSERT_TRUE(ts.has_value()) << c.uid;
    EXPECT_EQ(ts->explicit_vr, c.explicit_vr) << c.uid;
    EXPECT_EQ(ts->big_endian, c.big_endian) << c.uid;
    EXPECT_EQ(ts->encapsulated, c.encapsulated) << c.uid;
    EXPECT_EQ(ts->deflated, c.deflated) << c.uid;
  }
}

TEST(TransferSyntax, registry_has_no_duplicate_uids) {
  std::set<std::string_view> seen;
  // insert reports false for a UID already seen, and the message names the duplicate.
  for (const auto& ts : transfer_syntaxes()) EXPECT_TRUE(seen.insert(ts.uid).second) << ts.uid;
}

}  // namespace
}  // namespace dederu::dicom
