#pragma once

// Upper-layer PDUs as plain values. Encoding and decoding work on byte buffers only;
// the socket lives in association.hpp.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "common/result.hpp"

namespace dederu::dicom {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// The largest PDU (length field) this program announces and accepts.
inline constexpr std::uint32_t our_max_pdu_length = 16378;
inline constexpr std::size_t pdu_header_size = 6;

struct UserInformation {
  // Maximum length item; absent when the peer sent none.
  std::optional<std::uint32_t> max_length;
  std::string implementation_class_uid;
  std::string implementation_version_name;
};

struct ProposedContext {
  std::uint8_t id = 0;
  std::string abstract_syntax;
  std::vector<std::string> transfer_syntaxes;
};

struct AssociateRq {
  std::uint16_t protocol_version = 1;
  std::string called_ae;
  std::string calling_ae;
  std::string application_context;
  std::vector<ProposedContext> contexts;
  UserInformation user;
};

// Result/reason values of a presentation context item in the A-ASSOCIATE-AC.
enum class ContextResult : std::uint8_t {
  acceptance = 0,
  user_rejection = 1,
  no_reason = 2,
  abstract_syntax_not_supported = 3,
  transfer_syntaxes_not_supported = 4,
};

struct ContextAnswer {
  std::uint8_t id = 0;
  ContextResult result = ContextResult::acceptance;
  std::string transfer_syntax;
};

struct AssociateAc {
  std::uint16_t protocol_version = 1;
  std::string called_ae;
  std::string calling_ae;
  std::string application_context;
  std::vector<ContextAnswer> contexts;
  UserInformation user;
};

struct AssociateRj {
  std::uint8_t result = 1;  // 1 permanent, 2 transient
  std::uint8_t source = 1;  // 1 service user, 2 ACSE provider, 3 presentation provider
  std::uint8_t reason = 1;
};

struct Pdv {
  std::uint8_t context_id = 0;
  // Bit 0: command (1) or data (0); bit 1: last fragment.
  std::uint8_t control = 0;
  Bytes data;
};

struct PDataTf {
  std::vector<Pdv> pdvs;
};

struct ReleaseRq {};
struct ReleaseRp {};

struct Abort {
  std::uint8_t source = 0;
  std::uint8_t reason = 0;
};

// A PDU of a type this program does not know; kept so it can be named in messages.
struct UnknownPdu {
  std::uint8_t type = 0;
  Bytes body;
};

using Pdu = std::variant<AssociateRq, AssociateAc, AssociateRj, PDataTf, ReleaseRq, ReleaseRp,
                         Abort, UnknownPdu>;

// The whole PDU, header included. Fails only when a value does not fit its length field.
Result<Bytes> encode(const Pdu& pdu);

// The PDU type and length field of a 6-byte header.
struct PduHeader {
  std::uint8_t type = 0;
  std::uint32_t length = 0;
};
PduHeader decode_header(std::span<const std::uint8_t, pdu_header_size> header);

// Decodes one whole PDU (header included); the error names the field that broke.
Result<Pdu> decode(ByteView bytes);

// A one-line rendering for messages, e.g. "A-ABORT (source 2, reason 0)".
std::string describe(const Pdu& pdu);

// Message control headers of a PDV: bit 0 command (1) or data (0), bit 1 last fragment.
inline constexpr std::uint8_t pdv_data = 0x00;
inline constexpr std::uint8_t pdv_data_last = 0x02;
inline constexpr std::uint8_t pdv_command_last = 0x03;

// The 12 bytes before the data of a P-DATA-TF holding one PDV: PDU type and length,
// PDV item length, presentation context ID and message control header. The one place
// that frames a PDV; `data_length` must leave room for the 6 header bytes counted in
// the lengths.
inline constexpr std::size_t p_data_header_size = 12;
void frame_single_pdv(std::span<std::uint8_t, p_data_header_size> header, std::uint8_t context_id,
                      std::uint8_t control, std::uint32_t data_length);

// One P-DATA-TF with one command PDV (control header 0x03). Refused when its length
// field would exceed the peer's maximum length (0 means no limit).
Result<Bytes> encode_command_pdu(std::uint8_t context_id, ByteView command_set,
                                 std::uint32_t peer_max_length);

}  // namespace dederu::dicom
