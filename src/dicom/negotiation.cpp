/*
 * Builds the A-ASSOCIATE-RQ from the AE titles and the proposed contexts, and turns the peer's
 * answer into the accepted contexts and its PDU limit, or into a failure text. peer_target and
 * check_ae_titles prepare the titles before build_associate_rq is called. evaluate_answer must get
 * the same request that was sent, because it matches the accepted context IDs against it.
 * node_unreachable matches the failure texts word for word, so their wording is part of what
 * callers rely on.
 */
#include "dicom/negotiation.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace dederu::dicom {

namespace {

constexpr std::string_view implementation_class_uid = "2.25.184095721649370238855264413089121735";
constexpr std::string_view implementation_version_name = "DEDERU_010";

Status check_ae_title(std::string_view role, std::string_view title) {
  // The limit counts bytes of the string, not characters.
  if (title.size() > max_ae_title_length) {
    return fail(fmt::format("{} AE title `{}` is longer than {} characters", role, title,
                            max_ae_title_length));
  }
  // Any other title goes to the node as entered: it is the node that knows which
  // titles it accepts.
  return {};
}

}  // namespace

PeerTarget peer_target(std::string_view address, std::string_view called_ae) {
  PeerTarget target{std::string(address), std::string(called_ae)};
  std::string_view ae_in_address;
  // Only the first "@" splits. For "CT@host:104" the address becomes "host:104" and "CT" is kept
  // as a fallback title. Without an "@" the address is used whole.
  if (const auto at = address.find('@'); at != std::string_view::npos) {
    ae_in_address = address.substr(0, at);
    target.network_address = std::string(address.substr(at + 1));
  }
  // A called AE title given explicitly wins over the one in the address. With neither,
  // default_called_ae is asked for.
  if (target.called_ae.empty()) {
    target.called_ae = std::string(ae_in_address.empty() ? default_called_ae : ae_in_address);
  }
  return target;
}

Status check_ae_titles(std::string_view calling_ae, std::string_view called_ae) {
  if (auto ok = check_ae_title("calling", calling_ae); !ok) return ok;
  return check_ae_title("called", called_ae);
}

Result<AssociateRq> build_associate_rq(std::string_view calling_ae, std::string_view called_ae,
                                       const std::vector<ContextProposal>& contexts) {
  // At most 128 contexts keeps every ID among the odd numbers 1 to 255 that fit the 8-bit field;
  // the 128th context gets 255.
  if (contexts.size() > max_presentation_contexts) {
    return fail(fmt::format("too many presentation contexts ({}, at most {})", contexts.size(),
                            max_presentation_contexts));
  }
  AssociateRq rq;
  rq.protocol_version = 1;
  rq.calling_ae = std::string(calling_ae);
  rq.called_ae = std::string(called_ae);
  rq.application_context = std::string(application_context_name);
  std::uint8_t id = 1;
  for (const auto& proposal : contexts) {
    rq.contexts.push_back({id, proposal.abstract_syntax, proposal.transfer_syntaxes});
    // Steps by two so that IDs stay odd: 1, 3, 5. The 8-bit wrap after 255 is never reached by a
    // used ID because of the count check above.
    id = static_cast<std::uint8_t>(id + 2);
  }
  rq.user.max_length = our_max_pdu_length;
  rq.user.implementation_class_uid = std::string(implementation_class_uid);
  rq.user.implementation_version_name = std::string(implementation_version_name);
  return rq;
}

std::string rejection_reason(const AssociateRj& rj) {
  // Formatted up front so that any unlisted reason, or an unlisted source, reads "reserved code
  // N".
  auto reserved = fmt::format("reserved code {}", rj.reason);
  switch (rj.source) {
    case 1:
      switch (rj.reason) {
        case 1:
          return "no reason given";
        case 2:
          return "application context name not supported";
        case 3:
          return "calling AE title not recognized";
        case 7:
          return "called AE title not recognized";
        default:
          return reserved;
      }
    case 2:
      switch (rj.reason) {
        case 1:
          return "no reason given";
        case 2:
          return "protocol version not supported";
        default:
          return reserved;
      }
    case 3:
      switch (rj.reason) {
        case 1:
          return "temporary congestion";
        case 2:
          return "local limit exceeded";
        default:
          return reserved;
      }
    default:
      return reserved;
  }
}

Result<Negotiated> evaluate_answer(const AssociateRq& request, const Pdu& answer) {
  if (const auto* rj = std::get_if<AssociateRj>(&answer)) {
    // node_unreachable compares "association rejected " plus this reason text as a whole, e.g.
    // "association rejected temporary congestion".
    return fail(fmt::format("association rejected {}", rejection_reason(*rj)));
  }
  if (std::holds_alternative<UnknownPdu>(answer)) {
    return fail(fmt::format("unknown response from peer `{}`", describe(answer)));
  }
  const auto* ac = std::get_if<AssociateAc>(&answer);
  if (ac == nullptr)
    return fail(fmt::format("unexpected response from peer `{}`", describe(answer)));
  if (ac->protocol_version != request.protocol_version) {
    return fail(fmt::format("protocol version mismatch: expected {}, got {}",
                            request.protocol_version, ac->protocol_version));
  }
  Negotiated negotiated;
  for (const auto& context : ac->contexts) {
    // Rejected contexts are skipped. Only an answer with no accepted context at all fails, below.
    if (context.result != ContextResult::acceptance) continue;
    const auto proposed = std::find_if(request.contexts.begin(), request.contexts.end(),
                                       [&](const auto& p) { return p.id == context.id; });
    // An answer for a context that was never proposed grants nothing usable.
    if (proposed == request.contexts.end()) continue;
    // The abstract syntax comes from the proposal with the same ID; the transfer syntax comes from
    // the peer's answer.
    negotiated.accepted.push_back({context.id, proposed->abstract_syntax, context.transfer_syntax});
  }
  if (negotiated.accepted.empty()) return fail("no presentation contexts accepted by the server");
  // A peer that states no maximum length is taken to accept our own.
  negotiated.peer_max_length = ac->user.max_length.value_or(our_max_pdu_length);
  return negotiated;
}

}  // namespace dederu::dicom
