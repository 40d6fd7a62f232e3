// Hostile Part 10 files through both readers of a scanned file: the header's
// description and the sender's check and data set. Each of them took the program down
// in the toolkit's parser (its stack, or its memory) before the walk went first.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "dicom/dataset.hpp"
#include "dicom/file_description.hpp"
#include "support/temp_dir.hpp"

namespace dederu::dicom {
namespace {

class HostileFiles : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = std::make_unique<testing_support::TempDir>();
    const std::string command =
        std::string("/usr/bin/python3 ") + DEDERU_HOSTILE_FIXTURES + " " + folder_->path().string();
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
  }
  static void TearDownTestSuite() { folder_.reset(); }

  static std::string file(const std::string& name) { return (*folder_ / name).string(); }

  static Bytes read_all(DataSetReader& reader) {
    Bytes out;
    std::array<std::uint8_t, 4096> piece{};
    while (true) {
      auto got = reader.read_into(piece);
      EXPECT_TRUE(got.has_value());
      if (!got || *got == 0) return out;
      out.insert(out.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(*got));
    }
  }

  static std::unique_ptr<testing_support::TempDir> folder_;
};

std::unique_ptr<testing_support::TempDir> HostileFiles::folder_;

TEST_F(HostileFiles, each_is_refused_with_the_limit_it_passes) {
  const std::string too_deep = "Sequenzen tiefer als 64 Ebenen verschachtelt";
  const std::string too_large = "Datensatz entpackt größer als 256 MiB";
  struct Case {
    std::string name;
    std::string error;
    std::string header_error;  // when the header's own limit comes first
  };
  const Case cases[] = {
      {"deep_undefined.dcm", too_deep, too_deep},
      {"deep_defined.dcm", too_deep, too_deep},
      {"deep_deflated.dcm", too_deep, too_deep},
      {"deflated_bomb.dcm", too_large, too_large},
      {"deflated_bomb_pieces.dcm", too_large, "länger als 8192 KB vor den Bilddaten"},
  };
  for (const auto& c : cases) {
    const auto path = file(c.name);
    auto described = describe_dicom_file(path);
    ASSERT_FALSE(described.has_value()) << c.name;
    EXPECT_EQ(described.error(), "Kein lesbarer DICOM-Kopf: " + c.header_error) << c.name;
    auto info = read_file_info(path);
    ASSERT_FALSE(info.has_value()) << c.name;
    EXPECT_EQ(info.error(), c.error) << c.name;
    // The sender opens and checks the file again: it may have changed since its check.
    for (const auto* syntax : {"1.2.840.10008.1.2", "1.2.840.10008.1.2.1"}) {
      auto reader = DataSetReader::open(path, *find_transfer_syntax(syntax));
      ASSERT_FALSE(reader.has_value()) << c.name << " as " << syntax;
      EXPECT_EQ(reader.error(), c.error) << c.name << " as " << syntax;
    }
  }
}

TEST_F(HostileFiles, nesting_up_to_the_limit_is_read_and_sent) {
  for (const auto* name : {"deep_64.dcm", "deflated_64.dcm"}) {
    auto described = describe_dicom_file(file(name));
    ASSERT_TRUE(described.has_value()) << name << ": " << described.error();
    EXPECT_EQ(described->patient_name, "Tief^Verschachtelt");
    ASSERT_TRUE(read_file_info(file(name)).has_value()) << name;
    for (const auto* syntax : {"1.2.840.10008.1.2", "1.2.840.10008.1.2.1"}) {
      auto reader = DataSetReader::open(file(name), *find_transfer_syntax(syntax));
      ASSERT_TRUE(reader.has_value()) << name << " as " << syntax << ": " << reader.error();
      EXPECT_EQ(read_all(*reader).size(), reader->size());
    }
  }
}

// Inflated, a deflated data set is Explicit VR Little Endian: handed out as it inflates,
// byte for byte, with its size known before the first byte.
TEST_F(HostileFiles, deflated_data_set_is_inflated_on_the_way_for_explicit_vr) {
  std::ifstream in(file("deflated_64.inflated"), std::ios::binary);
  const Bytes inflated{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  auto reader =
      DataSetReader::open(file("deflated_64.dcm"), *find_transfer_syntax("1.2.840.10008.1.2.1"));
  ASSERT_TRUE(reader.has_value()) << reader.error();
  EXPECT_EQ(reader->size(), inflated.size());
  EXPECT_EQ(read_all(*reader), inflated);
}

}  // namespace
}  // namespace dederu::dicom
