/*
 * Checks PDataWriter, which cuts a data set for one presentation context into P-DATA-TF PDUs sized
 * to the peer maximum. Each PDU holds one PDV and goes to a sink callback. Data arrive through
 * write or through reserve and commit, and close sends the last fragment. As the tests show, an
 * empty PDV is sent only when the data set itself is empty.
 */
#include "dicom/pdata_writer.hpp"

#include <gtest/gtest.h>

#include <numeric>

namespace dederu::dicom {
namespace {

// Fields as frame() parses them from one PDU.
struct Fragment {
  std::uint32_t pdu_length;
  std::uint32_t pdv_length;
  std::uint8_t context_id;
  std::uint8_t control;
  Bytes data;
};

std::uint32_t be32(const Bytes& b, std::size_t at) {
  return std::uint32_t{b[at]} << 24 | std::uint32_t{b[at + 1]} << 16 |
         std::uint32_t{b[at + 2]} << 8 | b[at + 3];
}

// Writes `size` bytes in pieces of `piece` and returns every PDU the sink saw.
std::vector<Fragment> frame(std::size_t size, std::uint32_t peer_max, std::size_t piece = 4096) {
  std::vector<Fragment> out;
  // PDU layout: type 0x04, one more byte, the 32-bit big-endian PDU length at 2, the PDV length at
  // 6, the context id at 10, the control byte at 11 and data from 12.
  PDataWriter writer(5, peer_max, [&](ByteView pdu) -> Status {
    Bytes b(pdu.begin(), pdu.end());
    EXPECT_EQ(b[0], 0x04);
    out.push_back({be32(b, 2), be32(b, 6), b[10], b[11], Bytes(b.begin() + 12, b.end())});
    return {};
  });
  Bytes data(size);
  std::iota(data.begin(), data.end(), std::uint8_t{0});
  for (std::size_t at = 0; at < size; at += piece) {
    EXPECT_TRUE(writer.write(ByteView(data).subspan(at, std::min(piece, size - at))));
  }
  EXPECT_TRUE(writer.close());
  Bytes joined;
  for (const auto& f : out) {
    // The PDU length covers the PDV length field plus the PDV, and the PDV length covers context
    // id, control byte and data, so data = PDU length - 6.
    EXPECT_EQ(f.pdu_length, f.pdv_length + 4);
    EXPECT_EQ(f.pdv_length, f.data.size() + 2);
    EXPECT_EQ(f.context_id, 5);
    joined.insert(joined.end(), f.data.begin(), f.data.end());
  }
  EXPECT_EQ(joined, data);
  return out;
}

TEST(PDataWriter, data_set_at_peer_maximum_16384_is_six_full_pdvs_and_a_last_one) {
  // At a maximum of 16384 a PDV carries 16384 - 6 = 16378 bytes, and 100000 = 6 * 16378 + 1732.
  // Control 0x00 marks a data fragment that is not the last, 0x02 the last.
  const auto fragments = frame(100000, 16384);
  ASSERT_EQ(fragments.size(), 7u);
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(fragments[i].data.size(), 16378u);
    EXPECT_EQ(fragments[i].control, 0x00);
  }
  EXPECT_EQ(fragments[6].data.size(), 1732u);
  EXPECT_EQ(fragments[6].control, 0x02);
}

TEST(PDataWriter, exact_multiple_ends_with_a_full_last_pdv_not_an_empty_one) {
  for (std::size_t piece : {std::size_t{1000}, std::size_t{16378}, std::size_t{3 * 16378}}) {
    const auto fragments = frame(3 * 16378, 16384, piece);
    ASSERT_EQ(fragments.size(), 3u) << piece;
    EXPECT_EQ(fragments[2].data.size(), 16378u);
    EXPECT_EQ(fragments[2].control, 0x02);
    EXPECT_EQ(fragments[1].control, 0x00);
  }
}

TEST(PDataWriter, peer_without_limit_gets_the_whole_data_set_in_one_pdv) {
  // A peer maximum of 0 means no limit.
  const auto fragments = frame(100000, 0);
  ASSERT_EQ(fragments.size(), 1u);
  EXPECT_EQ(fragments[0].data.size(), 100000u);
  EXPECT_EQ(fragments[0].control, 0x02);
}

TEST(PDataWriter, empty_data_set_is_one_empty_last_pdv) {
  const auto fragments = frame(0, 16384);
  ASSERT_EQ(fragments.size(), 1u);
  EXPECT_TRUE(fragments[0].data.empty());
  EXPECT_EQ(fragments[0].control, 0x02);
}

TEST(PDataWriter, default_maximum_carries_16372_bytes_per_pdv) {
  // A maximum of 16378 leaves 16372 bytes per PDV: 40000 = 2 * 16372 + 7256, so three PDUs.
  const auto fragments = frame(40000, our_max_pdu_length);
  ASSERT_EQ(fragments.size(), 3u);
  EXPECT_EQ(fragments[0].data.size(), 16372u);
}

TEST(PDataWriter, filling_in_place_frames_like_writing) {
  for (const std::size_t size : {std::size_t{100000}, std::size_t{3 * 16378}, std::size_t{0}}) {
    std::vector<std::pair<std::size_t, std::uint8_t>> pdvs;
    PDataWriter writer(1, 16384, [&](ByteView pdu) -> Status {
      // Records the data size and control byte of each PDU.
      pdvs.emplace_back(pdu.size() - 12, pdu[11]);
      return {};
    });
    for (std::size_t left = size; left > 0;) {
      auto room = writer.reserve(std::min<std::size_t>(7000, left));
      ASSERT_TRUE(room.has_value());
      writer.commit(room->size());
      left -= room->size();
    }
    ASSERT_TRUE(writer.close());
    // Counts the full PDVs before the last one; an exact multiple keeps its final full chunk as
    // the last PDV. Example: 3 * 16378 gives 3 - 1 = 2 full ones plus a 16378-byte last one, and 0
    // gives none plus an empty last one.
    const auto full = size / 16378 - (size % 16378 == 0 && size > 0 ? 1 : 0);
    ASSERT_EQ(pdvs.size(), full + 1) << size;
    for (std::size_t i = 0; i < full; ++i)
      EXPECT_EQ(pdvs[i], std::make_pair(std::size_t{16378}, std::uint8_t{0}));
    EXPECT_EQ(pdvs.back().first, size - full * 16378);
    EXPECT_EQ(pdvs.back().second, 0x02);
  }
}

TEST(PDataWriter, sink_failure_stops_the_write) {
  int calls = 0;
  PDataWriter writer(1, 16384, [&](ByteView) -> Status {
    ++calls;
    return fail("Broken pipe (os error 32)");
  });
  const Bytes data(40000);
  auto written = writer.write(data);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error(), "Broken pipe (os error 32)");
  // 40000 bytes are more than one PDV holds, so the first send fails and write returns its error
  // without a second call.
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace dederu::dicom
