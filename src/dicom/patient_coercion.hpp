#pragma once

// A data set sent under the practice's own patient: the patient module's elements are
// replaced and their old values kept inside the data set (Original Attributes and
// Other Patient IDs Sequences), while every other element, the UIDs and the pixel data
// go out exactly as they were. Only the leading elements of the encoded stream are
// rewritten; the rest is handed on untouched.

#include <cstdint>
#include <optional>
#include <string>

#include "common/result.hpp"
#include "dicom/data_walk.hpp"
#include "dicom/pdu.hpp"

namespace dederu::dicom {

// The identity to send under; a value that is not set keeps the file's, except the
// issuer, which goes with the file's ID and is dropped when the ID changes. An issuer
// that is set but empty is a patient without one: the file's is dropped.
struct PatientIdentity {
  std::string patient_id;
  std::optional<std::string> issuer;
  std::optional<std::string> name;
  std::optional<std::string> birth_date;
  std::optional<std::string> sex;
};

// The longest run of leading elements rewritten in one data set. Real ones hold a few
// kilobytes before the patient's original values would go; a file with more is refused.
inline constexpr std::uint64_t max_coerced_head = 8 * 1024 * 1024;

// Checks the values as DICOM allows them (IDs and issuers as LO, names as PN, dates
// YYYYMMDD, sex M, F or O); the text names the value and the rule.
Status check_patient_identity(const PatientIdentity& identity);

// The time stamp written as the modification time of one send, "YYYYMMDDHHMMSS+0000".
std::string modification_time_now();

struct CoercedHead {
  Bytes bytes;  // replaces the stream's first `replaced` bytes
  std::uint64_t replaced = 0;
};

// Whether the identity's texts fit no character set that the data set's own texts
// (`held`, from walk_texts) can be declared in, so that every text of the data set
// must be written anew in UTF-8 before the identity is applied: a name beyond Latin-1
// on a Latin-1 data set, or undeclared texts that mix UTF-8 and Latin-1.
bool texts_need_utf8(const HeldTexts& held, const PatientIdentity& identity);

// Reads the leading elements of an encoded data set from `source` (which is then left
// where they end) and gives them back with the identity applied; `held` describes the
// texts of the whole data set. A data set whose patient already is that identity keeps
// its bytes. The error is a text for the user.
Result<CoercedHead> coerce_patient(ByteSource& source, WalkSyntax syntax,
                                   const PatientIdentity& identity, std::string_view modified_at,
                                   const HeldTexts& held);

// The same over a data set held in memory: the whole stream rewritten.
Result<Bytes> coerce_patient(ByteView data_set, WalkSyntax syntax, const PatientIdentity& identity,
                             std::string_view modified_at);

}  // namespace dederu::dicom
