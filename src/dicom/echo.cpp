/*
 * Tests a DICOM node with one C-ECHO. It opens an association proposing the Verification class,
 * sends one command PDU, waits for one PDU back, releases the association and then reads the
 * answer's status. Every failure ends as a DicomEchoResult with a German message. The association
 * is aborted when sending or receiving fails, and released once any answer has arrived, before
 * that answer is judged.
 */
#include "dicom/echo.hpp"

#include <fmt/format.h>

#include "dicom/association.hpp"
#include "dicom/dimse.hpp"
#include "dicom/transfer_syntax.hpp"

namespace dederu::dicom {

namespace {

constexpr Timeouts echo_timeouts{std::chrono::seconds(5), std::chrono::seconds(10),
                                 std::chrono::seconds(10)};

DicomEchoResult failed(std::string message) {
  return {false, std::move(message)};
}

}  // namespace

DicomEchoResult dicom_echo(const DicomEchoRequest& request, const Job* job) {
  // Both little-endian syntaxes are offered, explicit first, so a node accepting either one can
  // answer.
  const std::vector<ContextProposal> contexts{
      {std::string(verification_sop_class),
       {std::string(explicit_vr_little_endian), std::string(implicit_vr_little_endian)}}};
  auto association = Association::open(request, contexts, echo_timeouts, job);
  if (!association) return failed(std::move(association.error()));
  const auto& negotiated = association->negotiated();
  // Opening fails when the node accepted no context, so there is a first one here.
  const std::uint8_t context_id = negotiated.accepted.front().id;

  // Message ID 1 is enough, since this association carries only this one request. The PDU is sized
  // to the node's maximum length.
  auto pdu = encode_command_pdu(context_id, c_echo_rq(1), negotiated.peer_max_length);
  if (!pdu) {
    association->abort();
    return failed(fmt::format("C-ECHO-RQ senden fehlgeschlagen: {}", pdu.error()));
  }
  if (auto sent = association->send_pdu(*pdu); !sent) {
    association->abort();
    return failed(fmt::format("C-ECHO-RQ senden fehlgeschlagen: {}", sent.error()));
  }
  auto answer = association->receive_pdu();
  if (!answer) {
    association->abort();
    // After a cancel of job, the receive error is replaced by the cancel text, because the failed
    // wait was the cancel itself.
    if (cancelled(job)) return failed(std::string(cancelled_text));
    return failed(fmt::format("C-ECHO-RSP empfangen fehlgeschlagen: {}", answer.error()));
  }
  // The TLS version is read while the association is still open, before release.
  const auto tls_version = association->tls_version();
  association->release();

  // Any PDU but P-DATA-TF, such as an abort, is unexpected. Only the first PDV is read, as the
  // command set.
  const auto* data = std::get_if<PDataTf>(&*answer);
  if (data == nullptr) return failed("Unerwartete DICOM-Antwort");
  if (data->pdvs.empty()) return failed("Ungültige C-ECHO-Antwort");
  auto status = read_status(data->pdvs.front().data);
  if (!status) return failed("Ungültige C-ECHO-Antwort");
  // A missing Status becomes 0xFFFF, which echo_succeeded rejects, and it is reported as "Status
  // FFFFH".
  const auto value = status->value_or(unknown_status);
  if (echo_succeeded(value)) {
    // Over TLS the user learns which protocol the node agreed to.
    if (tls_version)
      return DicomEchoResult{true, fmt::format("C-ECHO erfolgreich ({})", *tls_version)};
    return DicomEchoResult{true, "C-ECHO erfolgreich"};
  }
  return failed(fmt::format("C-ECHO fehlgeschlagen (Status {}H)", status_hex(value)));
}

}  // namespace dederu::dicom
