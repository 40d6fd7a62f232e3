/*
 * Checks DIMSE command sets and PDU encoding and decoding byte by byte. It covers the C-ECHO and
 * C-STORE request command sets, wrapping a command set in a P-DATA-TF PDU under a peer's size
 * limit, association PDU round trips, fixed PDU layouts, decoding of several PDVs, and the error
 * texts for malformed input. Expected bytes are written out in full as little-endian elements, so
 * any layout change shows up as a byte mismatch.
 */
#include "dicom/pdu.hpp"

#include <gtest/gtest.h>

#include "dicom/dimse.hpp"

namespace dederu::dicom {
namespace {

// The C-ECHO-RQ command set: group length 56, Affected SOP Class UID (18 bytes with
// its NUL pad), Command Field 0x0030, Message ID 1, Command Data Set Type 0x0101.
const Bytes echo_command_set = {
    0x00, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x38, 0x00, 0x00, 0x00,  // (0000,0000) 56
    0x00, 0x00, 0x02, 0x00, 0x12, 0x00, 0x00, 0x00,                          // (0000,0002) len 18
    '1',  '.',  '2',  '.',  '8',  '4',  '0',  '.',  '1',  '0',  '0',  '0',
    '8',  '.',  '1',  '.',  '1',  0x00,                          //
    0x00, 0x00, 0x00, 0x01, 0x02, 0x00, 0x00, 0x00, 0x30, 0x00,  // (0000,0100)
    0x00, 0x00, 0x10, 0x01, 0x02, 0x00, 0x00, 0x00, 0x01, 0x00,  // (0000,0110)
    0x00, 0x00, 0x00, 0x08, 0x02, 0x00, 0x00, 0x00, 0x01, 0x01,  // (0000,0800)
};

// 68 = the 12-byte group length element + 26 for the class UID element (8-byte header + 18-byte
// value) + three 10-byte US elements.
TEST(CommandSet, echo_request_is_the_fixed_68_bytes) {
  EXPECT_EQ(c_echo_rq(1), echo_command_set);
  EXPECT_EQ(echo_command_set.size(), 68u);
}

TEST(CommandSet, echo_request_pdu_is_80_bytes_with_command_header) {
  // 80 = 6-byte PDU header + 4-byte PDV item length + context ID + message control header + 68
  // command bytes, so the header shows PDU length 74 and item length 70; control byte 0x03 marks
  // the fragment as a command and as the last one.
  auto pdu = encode_command_pdu(1, echo_command_set, 16384);
  ASSERT_TRUE(pdu.has_value()) << pdu.error();
  ASSERT_EQ(pdu->size(), 80u);
  const Bytes header = {0x04, 0x00, 0x00, 0x00, 0x00, 74, 0x00, 0x00, 0x00, 70, 0x01, 0x03};
  EXPECT_EQ(Bytes(pdu->begin(), pdu->begin() + 12), header);
  EXPECT_EQ(Bytes(pdu->begin() + 12, pdu->end()), echo_command_set);
}

TEST(CommandSet, odd_sop_class_uid_is_padded_with_nul_and_counted_in_group_length) {
  // The class UID has 25 characters, so it is padded to 26; its value starts at offset 20, after
  // the 8-byte element header.
  const auto command = c_store_rq("1.2.840.10008.5.1.4.1.1.2", 7, "1.2.3.4");
  // (0000,0002) follows the 12-byte group length element.
  EXPECT_EQ(command[16], 26);
  // The last character sits at 20 + 24 and the NUL pad at 20 + 25.
  EXPECT_EQ(command[20 + 24], '2');
  EXPECT_EQ(command[20 + 25], 0x00);
  // 8+26 (class) + 10 + 10 + 10 + 10 (US elements) + 8+8 ("1.2.3.4" padded to 8)
  const std::uint32_t group_length = command[8] | command[9] << 8;
  EXPECT_EQ(group_length, 34u + 40u + 16u);
  // With group length 90, the whole command set is 12 + 90 = 102 bytes.
  EXPECT_EQ(command.size(), 12u + group_length);
  // Message ID 7 at (0000,0110), Priority MEDIUM, data set follows: each a US element
  // of length 2 after the class's 34 bytes and the Command Field's 10.
  const auto us_element = [&](std::size_t at) {
    return Bytes(command.begin() + static_cast<std::ptrdiff_t>(at),
                 command.begin() + static_cast<std::ptrdiff_t>(at + 10));
  };
  // Offsets: 12 + 34 = 46 for Command Field 0x0001, then 56 for Message ID, 66 for Priority
  // (0000,0700) as 0, and 76 for Data Set Type 0x0000, unlike the echo's 0x0101; the instance UID
  // element fills 86 to 102.
  EXPECT_EQ(us_element(46), (Bytes{0x00, 0x00, 0x00, 0x01, 0x02, 0, 0, 0, 0x01, 0x00}));
  EXPECT_EQ(us_element(56), (Bytes{0x00, 0x00, 0x10, 0x01, 0x02, 0, 0, 0, 0x07, 0x00}));
  EXPECT_EQ(us_element(66), (Bytes{0x00, 0x00, 0x00, 0x07, 0x02, 0, 0, 0, 0x00, 0x00}));
  EXPECT_EQ(us_element(76), (Bytes{0x00, 0x00, 0x00, 0x08, 0x02, 0, 0, 0, 0x00, 0x00}));
  // A command set carries no Status element.
  auto status = read_status(command);
  ASSERT_TRUE(status.has_value());
  EXPECT_FALSE(status->has_value());
}

TEST(CommandSet, command_larger_than_peer_maximum_is_refused_with_its_size) {
  // The limit is checked against the 74-byte PDU length, not the full 80 bytes the message names:
  // 73 is refused, 74 passes, and 0 means no limit.
  auto pdu = encode_command_pdu(1, echo_command_set, 73);
  ASSERT_FALSE(pdu.has_value());
  EXPECT_EQ(pdu.error(), "PDU is too large (80 bytes) to be sent to the remote application entity");
  EXPECT_TRUE(encode_command_pdu(1, echo_command_set, 74).has_value());
  EXPECT_TRUE(encode_command_pdu(1, echo_command_set, 0).has_value());
}

TEST(Pdu, association_request_round_trips) {
  AssociateRq rq;
  rq.called_ae = "PACS";
  rq.calling_ae = "DEDERU";
  rq.application_context = "1.2.840.10008.3.1.1.1";
  rq.contexts = {{1, "1.2.840.10008.1.1", {"1.2.840.10008.1.2.1", "1.2.840.10008.1.2"}}};
  rq.user.max_length = 16378;
  rq.user.implementation_class_uid = "1.2.3";
  auto bytes = encode(rq);
  ASSERT_TRUE(bytes.has_value());
  // Byte 0 is the PDU type; the called AE title starts at 10, after the 6-byte header, the 2-byte
  // protocol version and 2 reserved bytes.
  EXPECT_EQ((*bytes)[0], 0x01);
  // AE titles are space-padded to 16 bytes.
  EXPECT_EQ(std::string(bytes->begin() + 10, bytes->begin() + 26), "PACS            ");
  auto decoded = decode(*bytes);
  ASSERT_TRUE(decoded.has_value()) << decoded.error();
  const auto& back = std::get<AssociateRq>(*decoded);
  // Decoding trims the space padding again.
  EXPECT_EQ(back.called_ae, "PACS");
  EXPECT_EQ(back.calling_ae, "DEDERU");
  ASSERT_EQ(back.contexts.size(), 1u);
  EXPECT_EQ(back.contexts[0].transfer_syntaxes, rq.contexts[0].transfer_syntaxes);
  EXPECT_EQ(back.user.max_length, 16378u);
}

TEST(Pdu, fixed_size_pdus_encode_as_the_standard_lays_them_out) {
  // Each fixed PDU has PDU length 4; A-ABORT puts source and reason in its last two bytes, and
  // A-ASSOCIATE-RJ puts result, source and reason in its last three.
  EXPECT_EQ(*encode(ReleaseRq{}), (Bytes{0x05, 0, 0, 0, 0, 4, 0, 0, 0, 0}));
  EXPECT_EQ(*encode(ReleaseRp{}), (Bytes{0x06, 0, 0, 0, 0, 4, 0, 0, 0, 0}));
  EXPECT_EQ(*encode(Abort{2, 6}), (Bytes{0x07, 0, 0, 0, 0, 4, 0, 0, 2, 6}));
  EXPECT_EQ(*encode(AssociateRj{1, 1, 3}), (Bytes{0x03, 0, 0, 0, 0, 4, 0, 1, 1, 3}));
}

TEST(Pdu, p_data_with_several_pdvs_decodes_each) {
  // PDU length 13 = an item of length 3 (context 1, control 3, one data byte), taking 7 bytes, +
  // an item of length 2 (context 3, control 0x02, no data), taking 6.
  const Bytes bytes = {0x04, 0, 0, 0, 0, 13, 0, 0, 0, 3, 1, 3, 0xAA, 0, 0, 0, 2, 3, 0x02};
  auto decoded = decode(bytes);
  ASSERT_TRUE(decoded.has_value()) << decoded.error();
  const auto& p = std::get<PDataTf>(*decoded);
  ASSERT_EQ(p.pdvs.size(), 2u);
  EXPECT_EQ(p.pdvs[0].data, Bytes{0xAA});
  EXPECT_EQ(p.pdvs[1].context_id, 3);
  EXPECT_TRUE(p.pdvs[1].data.empty());
}

TEST(Pdu, broken_pdus_are_refused_naming_what_broke) {
  struct Case {
    Bytes bytes;
    const char* error;
  };
  // Each case breaks one length: 3 bytes cannot hold a 4-byte item length, item length 9 exceeds
  // the 2 bytes after it, A-ABORT must be 4 long, and an A-ASSOCIATE-AC of length 1 lacks its
  // fixed fields.
  const Case cases[] = {
      {{0x04, 0, 0, 0, 0, 3, 0, 0, 0}, "Truncated PDV item length in P-DATA-TF"},
      {{0x04, 0, 0, 0, 0, 6, 0, 0, 0, 9, 1, 3}, "Invalid PDV item length 9 in P-DATA-TF"},
      {{0x07, 0, 0, 0, 0, 2, 0, 0}, "Invalid PDU length 2 for A-ABORT"},
      {{0x02, 0, 0, 0, 0, 1, 0}, "Truncated fixed fields of A-ASSOCIATE-AC"},
  };
  for (const auto& c : cases) {
    auto decoded = decode(c.bytes);
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error(), c.error);
  }
}

TEST(Pdu, unknown_pdu_type_is_kept_and_described) {
  // Type 0x09 decodes instead of failing, and describe reports its type in hex and its length
  // field.
  auto decoded = decode(Bytes{0x09, 0, 0, 0, 0, 2, 1, 2});
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(describe(*decoded), "PDU type 0x09 (2 bytes)");
  EXPECT_EQ(describe(Abort{2, 0}), "A-ABORT (source 2, reason 0)");
}

}  // namespace
}  // namespace dederu::dicom
