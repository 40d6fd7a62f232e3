/*
 * Checks the association negotiation helpers. build_associate_rq numbers the proposed presentation
 * contexts and fills in defaults. evaluate_answer matches the reply PDU to the request and gives
 * the accepted contexts and the peer maximum, or an error text. rejection_reason names
 * A-ASSOCIATE-RJ codes by their source. peer_target and check_ae_titles resolve and check AE
 * titles.
 */
#include "dicom/negotiation.hpp"

#include <gtest/gtest.h>

namespace dederu::dicom {
namespace {

// The two-proposal request every evaluation test uses; ids come out as 1 and 3 in proposal order.
AssociateRq request() {
  auto rq = build_associate_rq("DEDERU", "PACS",
                               {{"1.2.840.10008.5.1.4.1.1.2", {"1.2.840.10008.1.2.1"}},
                                {"1.2.840.10008.5.1.4.1.1.4", {"1.2.840.10008.1.2"}}});
  EXPECT_TRUE(rq.has_value());
  return *rq;
}

// Context 3 is accepted and context 1 refused, listed in reverse id order, so evaluation has to
// look ids up rather than pair them by position.
AssociateAc answer(std::optional<std::uint32_t> max_length) {
  AssociateAc ac;
  ac.contexts = {{3, ContextResult::acceptance, "1.2.840.10008.1.2"},
                 {1, ContextResult::transfer_syntaxes_not_supported, "1.2.840.10008.1.2.1"}};
  ac.user.max_length = max_length;
  return ac;
}

TEST(Negotiation, contexts_are_numbered_with_odd_ids_in_order) {
  const auto rq = request();
  ASSERT_EQ(rq.contexts.size(), 2u);
  EXPECT_EQ(rq.contexts[0].id, 1);
  EXPECT_EQ(rq.contexts[1].id, 3);
  EXPECT_EQ(rq.application_context, "1.2.840.10008.3.1.1.1");
  // 16378 is the maximum PDU length the request advertises by default.
  EXPECT_EQ(rq.user.max_length, 16378u);
}

// Ids are odd and fit in one byte: 128 contexts use 1 to 255, and a 129th would need 257, so
// building fails.
TEST(Negotiation, more_than_128_contexts_cannot_be_numbered) {
  std::vector<ContextProposal> many(129, {"1.2.3", {"1.2.840.10008.1.2"}});
  EXPECT_FALSE(build_associate_rq("A", "B", many).has_value());
  many.pop_back();
  auto rq = build_associate_rq("A", "B", many);
  ASSERT_TRUE(rq.has_value());
  EXPECT_EQ(rq->contexts.back().id, 255);
}

TEST(Negotiation, accepted_contexts_keep_the_answer_order_and_proposed_abstract_syntax) {
  // The AC does not carry the abstract syntax, so the accepted context 3 takes it from the
  // request's second proposal.
  auto negotiated = evaluate_answer(request(), answer(16384));
  ASSERT_TRUE(negotiated.has_value()) << negotiated.error();
  ASSERT_EQ(negotiated->accepted.size(), 1u);
  EXPECT_EQ(negotiated->accepted[0].id, 3);
  EXPECT_EQ(negotiated->accepted[0].abstract_syntax, "1.2.840.10008.5.1.4.1.1.4");
  EXPECT_EQ(negotiated->peer_max_length, 16384u);
}

// An absent maximum falls back to 16378, while an explicit 0 stays 0 and means no limit.
TEST(Negotiation, peer_maximum_is_16378_when_missing_and_zero_when_unlimited) {
  EXPECT_EQ(evaluate_answer(request(), answer(std::nullopt))->peer_max_length, 16378u);
  EXPECT_EQ(evaluate_answer(request(), answer(0))->peer_max_length, 0u);
}

// Each non-accepting reply becomes a text: no accepted context, a wrong protocol version, or an
// A-ASSOCIATE-RJ, A-ABORT or unknown PDU with its fields.
TEST(Negotiation, failed_answers_give_their_description) {
  AssociateAc none;
  none.contexts = {{1, ContextResult::abstract_syntax_not_supported, ""}};
  AssociateAc version_two = answer(16384);
  version_two.protocol_version = 2;
  struct Case {
    Pdu answer;
    const char* description;
  };
  const Case cases[] = {
      {none, "no presentation contexts accepted by the server"},
      {version_two, "protocol version mismatch: expected 1, got 2"},
      {AssociateRj{1, 1, 3}, "association rejected calling AE title not recognized"},
      {Abort{2, 0}, "unexpected response from peer `A-ABORT (source 2, reason 0)`"},
      {UnknownPdu{0x0A, {}}, "unknown response from peer `PDU type 0x0A (0 bytes)`"},
  };
  for (const auto& c : cases) {
    auto negotiated = evaluate_answer(request(), c.answer);
    ASSERT_FALSE(negotiated.has_value());
    EXPECT_EQ(negotiated.error(), c.description);
  }
}

// One reason code means different things per source: 2 is the application context for source 1,
// the protocol version for source 2 and the local limit for source 3. Unnamed codes become
// reserved with their number.
TEST(Negotiation, rejection_reasons_are_named_by_source) {
  struct Case {
    std::uint8_t source, reason;
    const char* text;
  };
  const Case cases[] = {
      {1, 1, "no reason given"},
      {1, 2, "application context name not supported"},
      {1, 3, "calling AE title not recognized"},
      {1, 7, "called AE title not recognized"},
      {1, 4, "reserved code 4"},
      {2, 1, "no reason given"},
      {2, 2, "protocol version not supported"},
      {3, 1, "temporary congestion"},
      {3, 2, "local limit exceeded"},
      {3, 7, "reserved code 7"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rejection_reason(AssociateRj{1, c.source, c.reason}), c.text);
  }
}

// The called title comes from the aet argument, else the part before '@', else ANY-SCP. An empty
// part before '@' counts as absent.
TEST(Negotiation, called_title_comes_from_the_request_then_the_address_then_the_default) {
  struct Case {
    const char* address;
    const char* aet;
    const char* network;
    const char* called;
  };
  const Case cases[] = {
      {"10.1.1.5:104", "", "10.1.1.5:104", "ANY-SCP"},
      {"PACS1@10.1.1.5:104", "", "10.1.1.5:104", "PACS1"},
      {"PACS1@10.1.1.5:104", "STORE_SCP", "10.1.1.5:104", "STORE_SCP"},
      {"@10.1.1.5:104", "", "10.1.1.5:104", "ANY-SCP"},
  };
  for (const auto& c : cases) {
    const auto target = peer_target(c.address, c.aet);
    EXPECT_EQ(target.network_address, c.network);
    EXPECT_EQ(target.called_ae, c.called);
  }
}

// Titles of up to 16 characters pass, an empty calling title among them, and the error says which
// title is too long.
TEST(Negotiation, ae_titles_are_checked_rather_than_cut) {
  EXPECT_TRUE(check_ae_titles("DEDERU", "ANY-SCP"));
  EXPECT_TRUE(check_ae_titles("SIXTEEN_CHARS_OK", "SIXTEEN_CHARS_OK"));
  EXPECT_TRUE(check_ae_titles("", "PACS"));
  EXPECT_EQ(check_ae_titles("SEVENTEEN_CHARS_X", "PACS").error(),
            "calling AE title `SEVENTEEN_CHARS_X` is longer than 16 characters");
  EXPECT_EQ(check_ae_titles("DEDERU", "SEVENTEEN_CHARS_X").error(),
            "called AE title `SEVENTEEN_CHARS_X` is longer than 16 characters");
  // Only length is refused: any other title is the node's to judge.
  for (const char* title : {"A\\B", "praxis m\xC3\xBCller", "TAB\tAE"}) {
    EXPECT_TRUE(check_ae_titles(title, title)) << title;
  }
}

}  // namespace
}  // namespace dederu::dicom
