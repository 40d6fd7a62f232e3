#pragma once

// What a node answers to a C-FIND, read without trusting it: answers reassembled from
// their PDVs within limits, and identifiers turned into the patients and studies they
// name, in the character set each declares.

#include <cstdint>
#include <deque>
#include <optional>

#include "common/result.hpp"
#include "dicom/data_walk.hpp"
#include "dicom/dimse.hpp"
#include "dicom/find.hpp"
#include "dicom/pdu.hpp"

namespace dederu::dicom {

// An answer's command set and identifier are a few hundred bytes; larger ones are
// refused rather than collected.
inline constexpr std::size_t max_find_command_set = 64 * 1024;
inline constexpr std::size_t max_find_identifier = 1024 * 1024;

struct FindAnswer {
  AnswerFields fields;
  Bytes identifier;  // empty when the command says that no data set follows
};

// Collects PDVs as they come, in any cut into fragments and PDUs, several answers to
// a PDU, and hands out each answer once it is complete.
class FindAnswerAssembler {
 public:
  void add(Pdv pdv) { pdvs_.push_back(std::move(pdv)); }
  // The next complete answer, or nothing while parts of it are still to come. The
  // error describes what broke the rules, without naming the node.
  Result<std::optional<FindAnswer>> next();

 private:
  std::deque<Pdv> pdvs_;
  Bytes command_;
  FindAnswer answer_;
  bool command_done_ = false;
  bool data_done_ = false;
};

// The fields of one identifier, texts trimmed and in UTF-8. Fails when the identifier
// does not walk as a data set of the syntax.
Result<FoundPatient> read_found_patient(ByteView identifier, WalkSyntax syntax);
Result<FoundStudy> read_found_study(ByteView identifier, WalkSyntax syntax);

// Which of the patient's values breaks its VR (an LO or a PN component group longer
// than 64 characters, a CS longer than 16, a control character, a backslash in a
// value of one), or nothing when all keep it.
std::optional<std::string> broken_value(const FoundPatient& patient);

}  // namespace dederu::dicom
