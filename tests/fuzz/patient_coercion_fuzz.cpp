// Feeds arbitrary bytes to the rewrite of a data set's patient, as a hostile medium's
// file would reach it after its check: the first byte chooses the encoding, the rest
// is the data set. The rewrite must end with a data set or its text.
#include <cstddef>
#include <cstdint>

#include "dicom/patient_coercion.hpp"

namespace dicom = dederu::dicom;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const dicom::WalkSyntax syntax{(data[0] & 1) == 0, (data[0] & 2) != 0};
  static const dicom::PatientIdentity identity{"P-000318", std::nullopt, "M\xc3\xbcller^Hans",
                                               "19600201", "M"};
  (void)dicom::coerce_patient(dicom::ByteView(data + 1, size - 1), syntax, identity,
                              "20261213150000+0000");
  return 0;
}
