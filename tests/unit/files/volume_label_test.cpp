/*
 * Checks that volume_label_in maps a folder to the label of the device whose mount holds it, using
 * a hand-built mountinfo text and a temporary by-label folder of symlinks. The devices are plain
 * files, and each label is the name of a link pointing at one of them. The link name carries \x20
 * and \x2f escapes, and the expected "PRAXIS CD/1" shows they come back as a space and a slash.
 */
#include "files/volume_label.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "support/temp_dir.hpp"

namespace dederu::files {
namespace {

TEST(VolumeLabel, names_the_label_of_the_device_a_folder_is_mounted_from) {
  testing_support::TempDir dir;
  const auto disc = dir.path() / "sr0";
  const auto stick = dir.path() / "sdb1";
  const auto by_label = dir.path() / "by-label";
  std::filesystem::create_directories(by_label);
  std::ofstream(disc).put('x');
  std::ofstream(stick).put('x');
  std::filesystem::create_symlink(disc, by_label / R"(PRAXIS\x20CD\x2f1)");
  std::filesystem::create_symlink(stick, by_label / "STICK");
  const auto media = dir.path() / "media";
  std::filesystem::create_directories(media / "cdrom" / "DICOM");
  std::filesystem::create_directories(media / "usb stick");
  const auto root = media.string();
  // The usb mount point is written with \040 for its space, as mountinfo escapes it, so "usb
  // stick" only matches if that is decoded; the trailing "broken line" must be skipped rather than
  // end the lookup.
  const std::string mountinfo =
      "22 1 0:21 / / rw,relatime shared:1 - ext4 /dev/root rw\n"
      "30 22 0:30 / " +
      root +
      " rw - tmpfs tmpfs rw\n"
      "31 30 11:0 / " +
      root + "/cdrom ro,relatime shared:7 - iso9660 " + disc.string() +
      " ro\n"
      "32 30 8:17 / " +
      root + "/usb\\040stick rw - vfat " + stick.string() +
      " rw\n"
      "broken line\n";

  // The nested DICOM folder must find the deepest mount above it (/cdrom), not the tmpfs at media
  // or the root mount.
  const struct {
    std::filesystem::path folder;
    std::optional<std::string> label;
  } cases[] = {
      {media / "cdrom", "PRAXIS CD/1"},
      {media / "cdrom" / "DICOM", "PRAXIS CD/1"},
      {media / "usb stick", "STICK"},
      // A folder on a file system of no device, and one on a device without a label.
      {media, std::nullopt},
      {dir.path() / "elsewhere", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(volume_label_in(c.folder, mountinfo, by_label), c.label) << c.folder;
  }
  // Without a by-label folder to look in, even a labelled device yields no label.
  EXPECT_EQ(volume_label_in(media / "cdrom", mountinfo, dir.path() / "none"), std::nullopt);
}

}  // namespace
}  // namespace dederu::files
