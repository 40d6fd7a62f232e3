#include "dicom/node_reach.hpp"

#include <fmt/format.h>

#include <array>

namespace dederu::dicom {

namespace {

// What follows "Verbindung zu {address} fehlgeschlagen: " when the node is away: the
// connection layer's and the negotiation's own texts, matched whole.
constexpr std::array<std::string_view, 6> away = {
    "could not connect to server",
    "failed to send PDU message on wire",
    "Connection closed by peer",
    "failed to receive pdu: Could not read PDU",
    "association rejected temporary congestion",
    "association rejected local limit exceeded",
};

constexpr std::string_view abort_answer = "unexpected response from peer `A-ABORT";

}  // namespace

bool node_unreachable(std::string_view open_failure, std::string_view address) {
  const auto prefix = fmt::format("Verbindung zu {} fehlgeschlagen: ", address);
  if (!open_failure.starts_with(prefix)) return false;
  const auto detail = open_failure.substr(prefix.size());
  for (const auto text : away) {
    if (detail == text) return true;
  }
  return detail.starts_with(abort_answer);
}

}  // namespace dederu::dicom
