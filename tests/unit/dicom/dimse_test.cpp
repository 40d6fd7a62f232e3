/*
 * Tests the DIMSE command helpers against command data sets built here in implicit little-endian
 * form. It checks reading the status and the answered message ID, and deciding which answers to
 * pass over once a request's wait was given up. It also checks judging C-STORE and C-ECHO success
 * from a status and printing a status as hex. GivenUpRequests keeps state between match calls, so
 * the order of its cases matters.
 */
#include "dicom/dimse.hpp"

#include <gtest/gtest.h>

namespace dederu::dicom {
namespace {

// Builds one group-0000 element: element number and a four-byte length, both little endian, then
// the value. For example, element(0x0900, {0x07, 0xB0}) gives 00 00 00 09 02 00 00 00 07 B0.
Bytes element(std::uint16_t elem, Bytes value) {
  const auto length = static_cast<std::uint32_t>(value.size());
  Bytes out = {0x00,
               0x00,
               static_cast<std::uint8_t>(elem),
               static_cast<std::uint8_t>(elem >> 8),
               static_cast<std::uint8_t>(length),
               static_cast<std::uint8_t>(length >> 8),
               static_cast<std::uint8_t>(length >> 16),
               static_cast<std::uint8_t>(length >> 24)};
  for (auto b : value) out.push_back(b);
  return out;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) {
    for (auto b : p) out.push_back(b);
  }
  return out;
}

TEST(Status, status_is_read_from_the_answer_data_set) {
  const auto answer = concat({element(0x0100, {0x01, 0x80}), element(0x0900, {0x07, 0xB0})});
  auto status = read_status(answer);
  ASSERT_TRUE(status.has_value());
  // The value bytes 07 B0 are read low byte first, so the status is 0xB007; the element before it
  // is passed over.
  EXPECT_EQ(status->value(), 0xB007);
}

TEST(Status, missing_or_unusable_status_is_empty_and_broken_data_fails) {
  // These data sets walk fine but have no status, or a status value that is not two bytes, so
  // read_status succeeds with an empty optional.
  EXPECT_FALSE(read_status(element(0x0100, {0x01, 0x80}))->has_value());
  EXPECT_FALSE(read_status(element(0x0900, {}))->has_value());
  EXPECT_FALSE(read_status(element(0x0900, {0x01}))->has_value());
  EXPECT_FALSE(read_status(Bytes{})->has_value());
  // Three bytes are too short for an element header, and the last case declares 16 value bytes
  // with none following, so both fail outright instead of being empty.
  EXPECT_FALSE(read_status(Bytes{0x00, 0x00, 0x00}).has_value());
  EXPECT_FALSE(read_status(Bytes{0x00, 0x00, 0x00, 0x09, 0x10, 0x00, 0x00, 0x00}).has_value());
}

TEST(Answer, status_and_the_message_answered_are_read_together) {
  const auto answer = concat({element(0x0100, {0x01, 0x80}), element(0x0120, {0x02, 0x01}),
                              element(0x0900, {0x01, 0xA7})});
  const auto fields = read_answer(answer);
  ASSERT_TRUE(fields.has_value());
  // Element 0x0900 goes to status and 0x0120 to responded_to, both low byte first: 01 A7 gives
  // 0xA701 and 02 01 gives 0x0102.
  EXPECT_EQ(fields->status, 0xA701);
  EXPECT_EQ(fields->responded_to, 0x0102);
  const auto without = read_answer(element(0x0900, {0x00, 0x00}));
  ASSERT_TRUE(without.has_value());
  // An answer without 0x0120, or with a one-byte value there, is still read but has no
  // responded_to.
  EXPECT_FALSE(without->responded_to.has_value());
  EXPECT_FALSE(read_answer(element(0x0120, {0x01}))->responded_to.has_value());
}

TEST(Answer, only_answers_to_requests_given_up_on_are_passed_over) {
  using Match = GivenUpRequests::Match;
  // Request 1 is given up, then request 2 is sent and is the one now awaited.
  GivenUpRequests given_up;
  given_up.sent(1);
  given_up.give_up(1);  // its wait timed out
  given_up.sent(2);
  struct Case {
    std::optional<std::uint16_t> responded_to;
    Match expected;
  };
  // The cases run in order against the same object: the first late answer to 1 is taken, so a
  // second answer naming 1 is foreign.
  const Case cases[] = {
      {1, Match::late},            // the late answer to the first request
      {1, Match::foreign},         // a node answers each request once
      {7, Match::foreign},         // never sent
      {2, Match::own},             //
      {std::nullopt, Match::own},  // says not which request it answers
  };
  for (const auto& c : cases) {
    // The first argument is the message ID now awaited; value_or(0) only labels a failure.
    EXPECT_EQ(given_up.match(2, c.responded_to), c.expected) << c.responded_to.value_or(0);
  }
}

TEST(Answer, a_message_id_that_wrapped_round_belongs_to_the_new_request) {
  GivenUpRequests given_up;
  // After 5 is given up and then sent again, an answer naming 5 belongs to the new request:
  // foreign while 6 is awaited, own while 5 is.
  given_up.give_up(5);
  given_up.sent(5);
  EXPECT_EQ(given_up.match(6, 5), GivenUpRequests::Match::foreign);
  EXPECT_EQ(given_up.match(5, 5), GivenUpRequests::Match::own);
}

TEST(Status, store_counts_warning_status_as_sent) {
  struct Case {
    std::uint16_t status;
    bool store, echo;
  };
  // Store accepts 0x0000 and the warnings 0xB000 to 0xBFFF tried here; echo accepts only 0x0000.
  // Pending 0xFF00 and 0xFF01 count as neither.
  const Case cases[] = {{0x0000, true, true},   {0xB000, true, false},  {0xB007, true, false},
                        {0xBFFF, true, false},  {0xA700, false, false}, {0x0107, false, false},
                        {0x0116, false, false}, {0xFF00, false, false}, {0xFF01, false, false},
                        {0xFFFF, false, false}, {0xC000, false, false}, {0x0110, false, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(store_succeeded(c.status), c.store) << c.status;
    EXPECT_EQ(echo_succeeded(c.status), c.echo) << c.status;
  }
}

TEST(Status, status_reads_as_four_upper_case_hex_digits) {
  // Zero is padded to four digits and letters come out upper case.
  EXPECT_EQ(status_hex(0x0110), "0110");
  EXPECT_EQ(status_hex(0xA700), "A700");
  EXPECT_EQ(status_hex(0xffff), "FFFF");
  EXPECT_EQ(status_hex(0), "0000");
}

}  // namespace
}  // namespace dederu::dicom
