/*
 * Checks node_unreachable, which tells from a failure text whether the named node is only away for
 * now or refuses. Connection, transfer, congestion, local-limit and abort failures count as away.
 * The text must start with the exact prefix for that node, and the cause must be a whole known
 * one.
 */
#include "dicom/node_reach.hpp"

#include <gtest/gtest.h>

#include <string>

namespace dederu::dicom {
namespace {

TEST(NodeReach, a_node_away_for_now_is_told_from_one_that_refuses) {
  const std::string prefix = "Verbindung zu pacs:104 fehlgeschlagen: ";
  const struct {
    std::string failure;
    bool away;
  } cases[] = {
      {prefix + "could not connect to server", true},
      {prefix + "Connection closed by peer", true},
      {prefix + "failed to receive pdu: Could not read PDU", true},
      {prefix + "failed to send PDU message on wire", true},
      {prefix + "association rejected temporary congestion", true},
      {prefix + "association rejected local limit exceeded", true},
      {prefix + "unexpected response from peer `A-ABORT (source 2, reason 0)`", true},
      {prefix + "association rejected called AE title not recognized", false},
      {prefix + "association rejected no reason given", false},
      {prefix + "no presentation contexts accepted by the server", false},
      {prefix + "failed to receive pdu: Incoming pdu was too large: length 9, maximum is 8", false},
      {prefix + "could not convert to socket address", false},
      {prefix + "unexpected response from peer `A-RELEASE-RP`", false},
      // Another node's text, or the words without their place.
      {"Verbindung zu other:104 fehlgeschlagen: could not connect to server", false},
      {"could not connect to server", false},
      {"TLS-Verbindung zu pacs:104 fehlgeschlagen: handshake failure", false},
      {prefix + "could not connect to server and more", false},
  };
  // The node argument must match the address in the prefix, so "other:104" and the TLS prefix do
  // not count. Extra words after a cause also give false.
  for (const auto& c : cases) {
    EXPECT_EQ(node_unreachable(c.failure, "pacs:104"), c.away) << c.failure;
  }
}

}  // namespace
}  // namespace dederu::dicom
