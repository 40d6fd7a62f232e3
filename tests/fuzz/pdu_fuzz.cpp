// Feeds arbitrary bytes as what a node answers: one PDU decoded, described for the
// messages, an association answer judged against a proposal like the sender's, and
// the status read from every PDV of a P-DATA-TF. Failures are the expected outcome.
#include <cstddef>
#include <cstdint>
#include <span>
#include <variant>

#include "dicom/dimse.hpp"
#include "dicom/negotiation.hpp"
#include "dicom/pdu.hpp"

namespace dicom = dederu::dicom;

namespace {

const dicom::AssociateRq& proposal() {
  static const dicom::AssociateRq request = [] {
    const std::vector<dicom::ContextProposal> contexts{
        {std::string(dicom::verification_sop_class), {"1.2.840.10008.1.2"}},
        {"1.2.840.10008.5.1.4.1.1.7", {"1.2.840.10008.1.2.1", "1.2.840.10008.1.2"}},
    };
    return *dicom::build_associate_rq("DEDERU", "ANY-SCP", contexts);
  }();
  return request;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const dicom::ByteView bytes(data, size);
  if (size >= dicom::pdu_header_size) {
    (void)dicom::decode_header(bytes.first<dicom::pdu_header_size>());
  }
  auto pdu = dicom::decode(bytes);
  if (!pdu) return 0;
  (void)dicom::describe(*pdu);
  (void)dicom::evaluate_answer(proposal(), *pdu);
  if (const auto* rejection = std::get_if<dicom::AssociateRj>(&*pdu)) {
    (void)dicom::rejection_reason(*rejection);
  }
  if (const auto* pdata = std::get_if<dicom::PDataTf>(&*pdu)) {
    for (const auto& pdv : pdata->pdvs) (void)dicom::read_status(pdv.data);
  }
  // What decodes must encode again: the sender builds its own PDUs with the same code.
  (void)dicom::encode(*pdu);
  return 0;
}
