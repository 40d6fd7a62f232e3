#include "dicom/dataset.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace dederu::dicom {
namespace {

namespace fs = std::filesystem;

void put(Bytes& out, std::initializer_list<int> bytes) {
  for (int b : bytes) out.push_back(static_cast<std::uint8_t>(b));
}

void put_text(Bytes& out, std::string_view text) {
  for (char c : text) out.push_back(static_cast<std::uint8_t>(c));
}

// An Explicit VR Little Endian element with a 2-byte length.
void element(Bytes& out, int group, int elem, std::string_view vr, std::string_view value) {
  put(out, {group & 0xFF, group >> 8, elem & 0xFF, elem >> 8, vr[0], vr[1],
            static_cast<int>(value.size() & 0xFF), static_cast<int>(value.size() >> 8)});
  put_text(out, value);
}

// Modality CT and Patient ID "4711", Explicit VR Little Endian.
Bytes explicit_data_set() {
  Bytes out;
  element(out, 0x0008, 0x0060, "CS", "CT");
  element(out, 0x0010, 0x0020, "LO", "4711");
  return out;
}

Bytes part10(std::string_view syntax, bool preamble, bool with_syntax = true) {
  Bytes meta;
  element(meta, 0x0002, 0x0002, "UI", std::string_view("1.2.840.10008.5.1.4.1.1.2\0", 26));
  element(meta, 0x0002, 0x0003, "UI", "1.2.3.4");
  if (with_syntax) element(meta, 0x0002, 0x0010, "UI", syntax);
  Bytes out(preamble ? 128 : 0, 0);
  put_text(out, "DICM");
  element(out, 0x0002, 0x0000, "UL", std::string_view("\0\0\0\0", 4));
  out.insert(out.end(), meta.begin(), meta.end());
  const auto data = explicit_data_set();
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

class DataSetFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("dederu-dataset-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string write(const std::string& name, const Bytes& bytes) {
    const auto path = (dir_ / name).string();
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    return path;
  }

  static Bytes read_all(DataSetReader& reader) {
    Bytes out;
    std::array<std::uint8_t, 5> piece{};  // small pieces cross every boundary
    while (true) {
      auto got = reader.read_into(piece);
      EXPECT_TRUE(got.has_value());
      if (!got || *got == 0) return out;
      out.insert(out.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(*got));
    }
  }

  fs::path dir_;
};

TEST_F(DataSetFiles, meta_information_is_read_with_or_without_preamble) {
  for (bool preamble : {true, false}) {
    auto info = read_file_info(write("ct.dcm", part10("1.2.840.10008.1.2.1", preamble)));
    ASSERT_TRUE(info.has_value()) << info.error();
    EXPECT_EQ(info->sop_class_uid, "1.2.840.10008.5.1.4.1.1.2");
    EXPECT_EQ(info->sop_instance_uid, "1.2.3.4");
    EXPECT_EQ(info->transfer_syntax_uid, "1.2.840.10008.1.2.1");
  }
}

TEST_F(DataSetFiles, unreadable_files_are_described) {
  const auto missing = (dir_ / "missing.dcm").string();
  struct Case {
    std::string path;
    std::string error;
  };
  auto truncated = part10("1.2.840.10008.1.2.1", true);
  truncated.resize(truncated.size() - 3);
  const Case cases[] = {
      {missing, "Could not open file '" + missing + "'"},
      {dir_.string(), "Could not open file '" + dir_.string() + "'"},
      {write("text.txt", Bytes(300, 'a')), "Could not parse meta group data set"},
      {write("nosyntax.dcm", part10("", true, false)), "Could not parse meta group data set"},
      {write("odd.dcm", part10("1.2.3.4", true)), "Unrecognized transfer syntax `1.2.3.4`"},
      {write("cut.dcm", truncated),
       "Could not parse data set: element (0010,0020) with length 4 runs past the end of the data"},
  };
  for (const auto& c : cases) {
    auto info = read_file_info(c.path);
    ASSERT_FALSE(info.has_value()) << c.path;
    EXPECT_EQ(info.error(), c.error);
  }
}

TEST_F(DataSetFiles, data_set_in_its_own_syntax_is_handed_out_unchanged) {
  const auto path = write("ct.dcm", part10("1.2.840.10008.1.2.1", true));
  auto reader = DataSetReader::open(path, *find_transfer_syntax("1.2.840.10008.1.2.1"));
  ASSERT_TRUE(reader.has_value()) << reader.error();
  EXPECT_EQ(reader->size(), explicit_data_set().size());
  EXPECT_EQ(read_all(*reader), explicit_data_set());
}

TEST_F(DataSetFiles, data_set_in_another_native_syntax_is_reencoded) {
  const auto path = write("ct.dcm", part10("1.2.840.10008.1.2.1", false));
  auto reader = DataSetReader::open(path, *find_transfer_syntax("1.2.840.10008.1.2"));
  ASSERT_TRUE(reader.has_value()) << reader.error();
  Bytes implicit;
  put(implicit, {0x08, 0x00, 0x60, 0x00, 2, 0, 0, 0, 'C', 'T'});
  put(implicit, {0x10, 0x00, 0x20, 0x00, 4, 0, 0, 0, '4', '7', '1', '1'});
  EXPECT_EQ(read_all(*reader), implicit);
}

TEST_F(DataSetFiles, native_data_set_is_never_compressed_for_an_encapsulated_context) {
  const auto path = write("ct.dcm", part10("1.2.840.10008.1.2.1", true));
  auto reader = DataSetReader::open(path, *find_transfer_syntax("1.2.840.10008.1.2.4.50"));
  ASSERT_FALSE(reader.has_value());
  EXPECT_EQ(reader.error(),
            "Unsupported transfer syntax `1.2.840.10008.1.2.4.50` (JPEG Baseline (Process 1))");
}

// A JPEG Baseline file whose stream has a TEM marker where its quantisation table
// began: DCMTK's decoder never returned from it, so its send never ended.
TEST(DataSetFuzzFindings, jpeg_stream_that_stalls_the_decoder_is_refused) {
  const std::string path =
      std::string(DEDERU_FUZZ_REGRESSIONS) + "/part10_fuzz/jpeg-tem-marker-before-frame-header.dcm";
  ASSERT_TRUE(read_file_info(path).has_value());
  auto reader = DataSetReader::open(path, *find_transfer_syntax("1.2.840.10008.1.2.1"));
  ASSERT_FALSE(reader.has_value());
  EXPECT_EQ(reader.error(),
            "Could not decompress pixel data (JPEG Baseline (Process 1)): the JPEG data holds a "
            "TEM marker before its frame header");
  // In its own syntax the node gets it unchanged; the decoder is not involved.
  EXPECT_TRUE(DataSetReader::open(path, *find_transfer_syntax("1.2.840.10008.1.2.4.50")));
}

// 766 bytes of JPEG Baseline whose header claims 64760 x 2056 pixels of 9 samples:
// the decoder allocated over a gigabyte before it looked at the pixels.
TEST(DataSetFuzzFindings, image_claiming_more_than_a_gigabyte_decoded_is_refused) {
  const std::string path =
      std::string(DEDERU_FUZZ_REGRESSIONS) + "/part10_fuzz/jpeg-header-claims-gigabytes.dcm";
  auto reader = DataSetReader::open(path, *find_transfer_syntax("1.2.840.10008.1.2.1"));
  ASSERT_FALSE(reader.has_value());
  EXPECT_EQ(reader.error(),
            "Could not decompress pixel data (JPEG Baseline (Process 1)): the image would take "
            "1198319040 bytes decoded, more than the limit of 1 GiB");
}

// 774 bytes of JPEG Baseline whose Pixel Data has VR UN: read as a sequence, its first
// item of 4 bytes holds an element whose length is the next item's tag, and the
// toolkit's buffer reader asked for 3.7 GB at once when the file was re-encoded.
TEST(DataSetFuzzFindings, element_running_past_its_item_is_refused_before_the_toolkit_reads_it) {
  const std::string path =
      std::string(DEDERU_FUZZ_REGRESSIONS) + "/part10_fuzz/un-pixel-data-item-claims-3-7-gb.dcm";
  auto info = read_file_info(path);
  ASSERT_FALSE(info.has_value());
  EXPECT_EQ(info.error(), "Could not parse data set: truncated element header");
  auto reader = DataSetReader::open(path, *find_transfer_syntax("1.2.840.10008.1.2.1"));
  ASSERT_FALSE(reader.has_value());
  EXPECT_EQ(reader.error(), info.error());
}

// 766 bytes of JPEG Baseline whose header claims 46072 x 2056 pixels of 9 samples,
// under the gigabyte limit: the decoder took 1.9 GB for it. 214 bytes of JPEG data
// cannot hold such an image.
TEST(DataSetFuzzFindings, image_claiming_more_than_its_jpeg_data_can_hold_is_refused) {
  const std::string path = std::string(DEDERU_FUZZ_REGRESSIONS) +
                           "/part10_fuzz/jpeg-header-claims-more-than-its-data.dcm";
  ASSERT_TRUE(read_file_info(path).has_value());
  auto reader = DataSetReader::open(path, *find_transfer_syntax("1.2.840.10008.1.2.1"));
  ASSERT_FALSE(reader.has_value());
  EXPECT_EQ(reader.error(),
            "Could not decompress pixel data (JPEG Baseline (Process 1)): the image would take "
            "852516288 bytes decoded, more than its 214 bytes of JPEG data can hold");
}

}  // namespace
}  // namespace dederu::dicom
