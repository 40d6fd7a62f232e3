#pragma once

// What is asked for in an A-ASSOCIATE-RQ and what the answer grants, as pure
// functions over values; association.hpp does the talking.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "dicom/pdu.hpp"

namespace dederu::dicom {

inline constexpr std::string_view application_context_name = "1.2.840.10008.3.1.1.1";
inline constexpr std::string_view default_calling_ae = "DEDERU";
inline constexpr std::string_view default_called_ae = "ANY-SCP";
inline constexpr std::size_t max_ae_title_length = 16;
// Presentation context IDs are the odd numbers 1 to 255.
inline constexpr std::size_t max_presentation_contexts = 128;

struct ContextProposal {
  std::string abstract_syntax;
  std::vector<std::string> transfer_syntaxes;
};

// Where to connect and whom to ask for: an address "host:port" may carry the called
// AE title before an "@", used when no called AE title is given.
struct PeerTarget {
  std::string network_address;
  std::string called_ae;
};
PeerTarget peer_target(std::string_view address, std::string_view called_ae);

// AE titles are at most 16 characters. Refused rather than cut, so that the node never
// sees a title the user did not enter; a blank calling title goes out as entered and
// the node decides whether it accepts it.
Status check_ae_titles(std::string_view calling_ae, std::string_view called_ae);

// Contexts are numbered 1, 3, 5 and so on in the order given.
Result<AssociateRq> build_associate_rq(std::string_view calling_ae, std::string_view called_ae,
                                       const std::vector<ContextProposal>& contexts);

struct AcceptedContext {
  std::uint8_t id = 0;
  std::string abstract_syntax;
  std::string transfer_syntax;
};

struct Negotiated {
  // In the order of the A-ASSOCIATE-AC.
  std::vector<AcceptedContext> accepted;
  // 0 means no limit.
  std::uint32_t peer_max_length = our_max_pdu_length;
};

// The outcome of the peer's answer to `request`, or the failure description.
Result<Negotiated> evaluate_answer(const AssociateRq& request, const Pdu& answer);

// The reason of an A-ASSOCIATE-RJ in words, e.g. "calling AE title not recognized".
std::string rejection_reason(const AssociateRj& rejection);

}  // namespace dederu::dicom
