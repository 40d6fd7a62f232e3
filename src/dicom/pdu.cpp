/*
 * Turns DICOM upper-layer PDUs into bytes and back. On the encoding side, Writer builds a
 * big-endian buffer, and pdu_header and ItemScope leave zero length fields that finish_pdu and
 * close fill in once the body's size is known. On the decoding side, decode checks the header
 * length against the bytes given and then passes a Reader over the body to a decoder for that kind
 * of PDU; next_item splits variable fields into typed items. encode and describe visit the Pdu
 * variant through Overloaded. frame_single_pdv writes the header of a P-DATA-TF holding a single
 * PDV; encode_command_pdu uses it, and so do callers that stream data after that header.
 */
#include "dicom/pdu.hpp"

#include <fmt/format.h>

#include <limits>
#include <string_view>

#include "common/byte_order.hpp"

namespace dederu::dicom {

namespace {

// PDU type codes, written to and read from the first header byte.
enum : std::uint8_t {
  type_associate_rq = 0x01,
  type_associate_ac = 0x02,
  type_associate_rj = 0x03,
  type_p_data_tf = 0x04,
  type_release_rq = 0x05,
  type_release_rp = 0x06,
  type_abort = 0x07,
};

// Item type codes of the variable fields; 0x51, 0x52 and 0x55 occur only nested inside the user
// information item.
enum : std::uint8_t {
  item_application_context = 0x10,
  item_proposed_context = 0x20,
  item_context_answer = 0x21,
  item_abstract_syntax = 0x30,
  item_transfer_syntax = 0x40,
  item_user_information = 0x50,
  item_max_length = 0x51,
  item_implementation_class = 0x52,
  item_implementation_version = 0x55,
};

// Every multi-byte value is written big-endian, the byte order of the upper layer.
class Writer {
 public:
  void u8(std::uint8_t v) { out_.push_back(v); }
  void u16(std::uint16_t v) { append_uint(out_, v, std::endian::big); }
  void u32(std::uint32_t v) { append_uint(out_, v, std::endian::big); }
  void zeros(std::size_t n) { out_.insert(out_.end(), n, 0); }
  void text(std::string_view s) { out_.insert(out_.end(), s.begin(), s.end()); }
  void bytes(ByteView b) { out_.insert(out_.end(), b.begin(), b.end()); }
  // AE titles occupy 16 bytes, padded with spaces.
  void ae(std::string_view s) {
    text(s.substr(0, 16));
    out_.insert(out_.end(), 16 - std::min<std::size_t>(s.size(), 16), ' ');
  }
  std::size_t size() const { return out_.size(); }
  // `at` must point into bytes that have already been written; the patch functions overwrite and
  // never grow the buffer.
  void patch_u16(std::size_t at, std::uint16_t v) { store_uint(&out_[at], v, std::endian::big); }
  void patch_u32(std::size_t at, std::uint32_t v) { store_uint(&out_[at], v, std::endian::big); }
  Bytes take() { return std::move(out_); }

 private:
  Bytes out_;
};

// Items carry a 16-bit length; PDUs a 32-bit one.
class ItemScope {
 public:
  ItemScope(Writer& w, std::uint8_t type) : w_(w) {
    w_.u8(type);
    w_.u8(0);
    at_ = w_.size();
    w_.u16(0);
  }
  bool close() {
    // Example: a text item holding "1.2" gives type, 0, 0x0003, then the three characters.
    const auto length = w_.size() - at_ - 2;
    if (length > std::numeric_limits<std::uint16_t>::max()) return false;
    w_.patch_u16(at_, static_cast<std::uint16_t>(length));
    return true;
  }

 private:
  Writer& w_;
  std::size_t at_ = 0;
};

bool text_item(Writer& w, std::uint8_t type, std::string_view value) {
  ItemScope item(w, type);
  w.text(value);
  return item.close();
}

// Sub-items are written in a fixed order: maximum length, implementation class, implementation
// version. An empty string leaves its sub-item out entirely, and so does a max_length that is not
// set.
bool user_information(Writer& w, const UserInformation& user) {
  ItemScope item(w, item_user_information);
  if (user.max_length) {
    // The maximum length sub-item always has a 4-byte body, so it is written directly rather than
    // through ItemScope.
    w.u8(item_max_length);
    w.u8(0);
    w.u16(4);
    w.u32(*user.max_length);
  }
  if (!user.implementation_class_uid.empty() &&
      !text_item(w, item_implementation_class, user.implementation_class_uid)) {
    return false;
  }
  if (!user.implementation_version_name.empty() &&
      !text_item(w, item_implementation_version, user.implementation_version_name)) {
    return false;
  }
  return item.close();
}

std::string too_long(std::string_view what) {
  return fmt::format("failed to send pdu: {} does not fit its length field", what);
}

// The PDU length excludes the header. Bytes 2 to 5 are set big-endian by hand because the buffer
// has already been taken from the Writer. Example: A-RELEASE-RQ has a body of 4 zero bytes, so its
// length is 4.
Result<Bytes> finish_pdu(Writer& w) {
  Bytes out = w.take();
  const auto length = out.size() - pdu_header_size;
  if (length > std::numeric_limits<std::uint32_t>::max()) return fail(too_long("PDU"));
  for (int i = 0; i < 4; ++i) out[2 + i] = static_cast<std::uint8_t>(length >> (24 - 8 * i));
  return out;
}

void pdu_header(Writer& w, std::uint8_t type) {
  w.u8(type);
  w.u8(0);
  w.u32(0);  // patched by finish_pdu
}

// The fixed fields take 68 bytes: version, 2 reserved, called AE, calling AE, 32 reserved.
// decode_association expects exactly this. Note that the called AE comes before the calling AE.
template <class Association>
Result<Bytes> encode_association(const Association& a, std::uint8_t type) {
  Writer w;
  pdu_header(w, type);
  w.u16(a.protocol_version);
  w.zeros(2);
  w.ae(a.called_ae);
  w.ae(a.calling_ae);
  w.zeros(32);
  if (!text_item(w, item_application_context, a.application_context)) {
    return fail(too_long("application context item"));
  }
  for (const auto& context : a.contexts) {
    // A request proposes an abstract syntax and any number of transfer syntaxes. An answer carries
    // a result byte and one transfer syntax.
    if constexpr (std::is_same_v<Association, AssociateRq>) {
      ItemScope item(w, item_proposed_context);
      w.u8(context.id);
      w.zeros(3);
      if (!text_item(w, item_abstract_syntax, context.abstract_syntax)) {
        return fail(too_long("abstract syntax item"));
      }
      for (const auto& ts : context.transfer_syntaxes) {
        if (!text_item(w, item_transfer_syntax, ts)) return fail(too_long("transfer syntax item"));
      }
      if (!item.close()) return fail(too_long("presentation context item"));
    } else {
      ItemScope item(w, item_context_answer);
      w.u8(context.id);
      w.u8(0);
      w.u8(static_cast<std::uint8_t>(context.result));
      w.u8(0);
      if (!text_item(w, item_transfer_syntax, context.transfer_syntax)) {
        return fail(too_long("transfer syntax item"));
      }
      if (!item.close()) return fail(too_long("presentation context item"));
    }
  }
  if (!user_information(w, a.user)) return fail(too_long("user information item"));
  return finish_pdu(w);
}

// The reads do not check bounds themselves; callers check has() or left() first, or read a span
// whose size is fixed.
class Reader {
 public:
  explicit Reader(ByteView bytes) : bytes_(bytes) {}
  std::size_t left() const { return bytes_.size() - pos_; }
  bool has(std::size_t n) const { return left() >= n; }
  std::uint8_t u8() { return bytes_[pos_++]; }
  std::uint16_t u16() {
    const auto v = load_u16(&bytes_[pos_], std::endian::big);
    pos_ += 2;
    return v;
  }
  std::uint32_t u32() {
    const auto v = load_u32(&bytes_[pos_], std::endian::big);
    pos_ += 4;
    return v;
  }
  ByteView take(std::size_t n) {
    auto part = bytes_.subspan(pos_, n);
    pos_ += n;
    return part;
  }
  void skip(std::size_t n) { pos_ += n; }

 private:
  ByteView bytes_;
  std::size_t pos_ = 0;
};

std::string as_text(ByteView b) {
  return std::string(b.begin(), b.end());
}

// AE titles and UIDs as received, without the padding around them.
std::string trimmed_text(ByteView b) {
  std::string s = as_text(b);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.pop_back();
  const auto first = s.find_first_not_of(' ');
  return first == std::string::npos ? std::string() : s.substr(first);
}

// One item of a variable field: type, reserved byte, 16-bit length, body.
struct RawItem {
  std::uint8_t type;
  ByteView body;
};

// `where` names the enclosing field in error texts. Because the item length is checked against
// what is left, an item body never reaches past the body it sits in.
Result<RawItem> next_item(Reader& r, std::string_view where) {
  if (!r.has(4)) return fail(fmt::format("Truncated item header in {}", where));
  const auto type = r.u8();
  r.skip(1);
  const auto length = r.u16();
  if (!r.has(length)) {
    return fail(
        fmt::format("Invalid item length {} for item type 0x{:02X} in {}", length, type, where));
  }
  return RawItem{type, r.take(length)};
}

// Sub-items this code does not read are skipped without error. If a sub-item appears more than
// once, the last one wins.
Result<UserInformation> decode_user_information(ByteView body) {
  UserInformation user;
  Reader r(body);
  while (r.left() > 0) {
    auto item = next_item(r, "user information item");
    if (!item) return fail(item.error());
    switch (item->type) {
      case item_max_length:
        // Any length other than exactly 4 is refused, so the u32 read below stays inside the item.
        if (item->body.size() != 4) {
          return fail(fmt::format("Invalid maximum length item length {}", item->body.size()));
        }
        user.max_length = Reader(item->body).u32();
        break;
      case item_implementation_class:
        user.implementation_class_uid = trimmed_text(item->body);
        break;
      case item_implementation_version:
        user.implementation_version_name = trimmed_text(item->body);
        break;
      default:
        break;  // negotiation this program does not take part in
    }
  }
  return user;
}

// The first 4 bytes are the context ID and 3 reserved bytes. Item types other than abstract and
// transfer syntax are ignored, and a missing abstract syntax is left empty.
Result<ProposedContext> decode_proposed_context(ByteView body) {
  Reader r(body);
  if (!r.has(4)) return fail("Truncated presentation context item");
  ProposedContext context;
  context.id = r.u8();
  r.skip(3);
  while (r.left() > 0) {
    auto item = next_item(r, "presentation context item");
    if (!item) return fail(item.error());
    if (item->type == item_abstract_syntax) {
      context.abstract_syntax = trimmed_text(item->body);
    } else if (item->type == item_transfer_syntax) {
      context.transfer_syntaxes.push_back(trimmed_text(item->body));
    }
  }
  return context;
}

// Layout: ID, reserved, result, reserved. If several transfer syntax items are present, the last
// one is kept.
Result<ContextAnswer> decode_context_answer(ByteView body) {
  Reader r(body);
  if (!r.has(4)) return fail("Truncated presentation context item");
  ContextAnswer context;
  context.id = r.u8();
  r.skip(1);
  context.result = static_cast<ContextResult>(r.u8());
  r.skip(1);
  while (r.left() > 0) {
    auto item = next_item(r, "presentation context item");
    if (!item) return fail(item.error());
    if (item->type == item_transfer_syntax) context.transfer_syntax = trimmed_text(item->body);
  }
  return context;
}

// Any unknown item type fails the whole PDU, unlike in user information, where unknown sub-items
// are skipped. An item of the other direction is skipped: answers inside a request, proposals
// inside an accept.
template <class Association>
Result<Pdu> decode_association(Reader& r, std::string_view name) {
  if (!r.has(68)) return fail(fmt::format("Truncated fixed fields of {}", name));
  Association a;
  a.protocol_version = r.u16();
  r.skip(2);
  a.called_ae = trimmed_text(r.take(16));
  a.calling_ae = trimmed_text(r.take(16));
  r.skip(32);
  while (r.left() > 0) {
    auto item = next_item(r, name);
    if (!item) return fail(item.error());
    switch (item->type) {
      case item_application_context:
        a.application_context = trimmed_text(item->body);
        break;
      case item_proposed_context:
        if constexpr (std::is_same_v<Association, AssociateRq>) {
          auto context = decode_proposed_context(item->body);
          if (!context) return fail(context.error());
          a.contexts.push_back(std::move(*context));
        }
        break;
      case item_context_answer:
        if constexpr (std::is_same_v<Association, AssociateAc>) {
          auto context = decode_context_answer(item->body);
          if (!context) return fail(context.error());
          a.contexts.push_back(std::move(*context));
        }
        break;
      case item_user_information: {
        auto user = decode_user_information(item->body);
        if (!user) return fail(user.error());
        a.user = std::move(*user);
        break;
      }
      default:
        return fail(fmt::format("Unknown item type 0x{:02X} in {}", item->type, name));
    }
  }
  return a;
}

// Each PDV has a 4-byte length that covers its context ID, its control byte and its data. A length
// below 2 cannot hold those two bytes. Example: a length of 6 leaves 4 data bytes. An empty body
// yields a P-DATA-TF with no PDVs.
Result<Pdu> decode_p_data(Reader& r) {
  PDataTf p;
  while (r.left() > 0) {
    if (!r.has(4)) return fail("Truncated PDV item length in P-DATA-TF");
    const auto length = r.u32();
    if (length < 2 || !r.has(length)) {
      return fail(fmt::format("Invalid PDV item length {} in P-DATA-TF", length));
    }
    Pdv pdv;
    pdv.context_id = r.u8();
    pdv.control = r.u8();
    auto data = r.take(length - 2);
    pdv.data.assign(data.begin(), data.end());
    p.pdvs.push_back(std::move(pdv));
  }
  return p;
}

// Merges the lambdas into one callable for std::visit; the deduction guide below lets the braces
// name the lambdas without spelling out their types.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

Result<Bytes> encode(const Pdu& pdu) {
  return std::visit(
      Overloaded{
          [](const AssociateRq& rq) { return encode_association(rq, type_associate_rq); },
          [](const AssociateAc& ac) { return encode_association(ac, type_associate_ac); },
          [](const AssociateRj& rj) -> Result<Bytes> {
            Writer w;
            pdu_header(w, type_associate_rj);
            // Body of an A-ASSOCIATE-RJ: a reserved byte, then result, source and reason.
            w.u8(0);
            w.u8(rj.result);
            w.u8(rj.source);
            w.u8(rj.reason);
            return finish_pdu(w);
          },
          [](const PDataTf& p) -> Result<Bytes> {
            Writer w;
            pdu_header(w, type_p_data_tf);
            for (const auto& pdv : p.pdvs) {
              // Ensures the 2 bytes added for context ID and control cannot overflow the 32-bit
              // PDV length.
              if (pdv.data.size() > std::numeric_limits<std::uint32_t>::max() - 2) {
                return fail(too_long("PDV item"));
              }
              w.u32(static_cast<std::uint32_t>(pdv.data.size() + 2));
              w.u8(pdv.context_id);
              w.u8(pdv.control);
              w.bytes(pdv.data);
            }
            return finish_pdu(w);
          },
          [](const ReleaseRq&) -> Result<Bytes> {
            Writer w;
            pdu_header(w, type_release_rq);
            w.zeros(4);
            return finish_pdu(w);
          },
          [](const ReleaseRp&) -> Result<Bytes> {
            Writer w;
            pdu_header(w, type_release_rp);
            w.zeros(4);
            return finish_pdu(w);
          },
          [](const Abort& a) -> Result<Bytes> {
            Writer w;
            pdu_header(w, type_abort);
            // Body of an A-ABORT: two reserved bytes, then source and reason.
            w.zeros(2);
            w.u8(a.source);
            w.u8(a.reason);
            return finish_pdu(w);
          },
          [](const UnknownPdu& u) -> Result<Bytes> {
            // An unknown PDU is written back with the type and body it was decoded with.
            Writer w;
            pdu_header(w, u.type);
            w.bytes(u.body);
            return finish_pdu(w);
          },
      },
      pdu);
}

PduHeader decode_header(std::span<const std::uint8_t, pdu_header_size> header) {
  Reader r(header);
  PduHeader h;
  h.type = r.u8();
  r.skip(1);
  h.length = r.u32();
  return h;
}

// `bytes` must be exactly one whole PDU: the body after the header must match the header's length.
// Any shorter or longer buffer is refused.
Result<Pdu> decode(ByteView bytes) {
  if (bytes.size() < pdu_header_size) return fail("Truncated PDU header");
  const auto header = decode_header(bytes.first<pdu_header_size>());
  if (header.length != bytes.size() - pdu_header_size) {
    return fail(fmt::format("Invalid PDU length {} for {} bytes of body", header.length,
                            bytes.size() - pdu_header_size));
  }
  Reader r(bytes.subspan(pdu_header_size));
  // A-ASSOCIATE-RJ, the release PDUs and A-ABORT all have 4-byte bodies; this check also keeps
  // their fixed reads within bounds.
  auto fixed_four = [&](std::string_view name) -> Status {
    if (header.length != 4)
      return fail(fmt::format("Invalid PDU length {} for {}", header.length, name));
    return {};
  };
  switch (header.type) {
    case type_associate_rq:
      return decode_association<AssociateRq>(r, "A-ASSOCIATE-RQ");
    case type_associate_ac:
      return decode_association<AssociateAc>(r, "A-ASSOCIATE-AC");
    case type_associate_rj: {
      if (auto ok = fixed_four("A-ASSOCIATE-RJ"); !ok) return fail(ok.error());
      r.skip(1);
      AssociateRj rj;
      rj.result = r.u8();
      rj.source = r.u8();
      rj.reason = r.u8();
      return rj;
    }
    case type_p_data_tf:
      return decode_p_data(r);
    case type_release_rq:
      if (auto ok = fixed_four("A-RELEASE-RQ"); !ok) return fail(ok.error());
      return ReleaseRq{};
    case type_release_rp:
      if (auto ok = fixed_four("A-RELEASE-RP"); !ok) return fail(ok.error());
      return ReleaseRp{};
    case type_abort: {
      if (auto ok = fixed_four("A-ABORT"); !ok) return fail(ok.error());
      r.skip(2);
      Abort a;
      a.source = r.u8();
      a.reason = r.u8();
      return a;
    }
    // A PDU of an unknown type is kept with its raw body rather than refused, so the caller
    // decides what to do with it.
    default: {
      auto body = r.take(r.left());
      return UnknownPdu{header.type, Bytes(body.begin(), body.end())};
    }
  }
}

// Builds a one-line text naming the kind of PDU and its main fields; it needs no valid encoding.
std::string describe(const Pdu& pdu) {
  return std::visit(
      Overloaded{
          [](const AssociateRq& rq) {
            return fmt::format("A-ASSOCIATE-RQ (calling {}, called {}, {} presentation contexts)",
                               rq.calling_ae, rq.called_ae, rq.contexts.size());
          },
          [](const AssociateAc& ac) {
            return fmt::format("A-ASSOCIATE-AC (calling {}, called {}, {} presentation contexts)",
                               ac.calling_ae, ac.called_ae, ac.contexts.size());
          },
          [](const AssociateRj& rj) {
            return fmt::format("A-ASSOCIATE-RJ (result {}, source {}, reason {})", rj.result,
                               rj.source, rj.reason);
          },
          [](const PDataTf& p) { return fmt::format("P-DATA-TF ({} PDVs)", p.pdvs.size()); },
          [](const ReleaseRq&) { return std::string("A-RELEASE-RQ"); },
          [](const ReleaseRp&) { return std::string("A-RELEASE-RP"); },
          [](const Abort& a) {
            return fmt::format("A-ABORT (source {}, reason {})", a.source, a.reason);
          },
          [](const UnknownPdu& u) {
            return fmt::format("PDU type 0x{:02X} ({} bytes)", u.type, u.body.size());
          },
      },
      pdu);
}

Result<Bytes> encode_command_pdu(std::uint8_t context_id, ByteView command_set,
                                 std::uint32_t peer_max_length) {
  // This is the value of the PDU length field: the 4-byte PDV length, context ID, control and the
  // command set. Example: a 100-byte command set gives 106. A peer maximum of 100 would refuse it,
  // and the message adds the header size. A peer maximum of 0 sets no limit.
  const std::uint64_t length_field = 4 + 2 + static_cast<std::uint64_t>(command_set.size());
  if (peer_max_length != 0 && length_field > peer_max_length) {
    return fail(
        fmt::format("PDU is too large ({} bytes) to be sent to the remote application entity",
                    length_field + pdu_header_size));
  }
  if (length_field > std::numeric_limits<std::uint32_t>::max()) return fail(too_long("PDU"));
  // The PDU carries a single PDV flagged pdv_command_last, so the whole command set must fit
  // within one PDU.
  Bytes pdu(p_data_header_size);
  frame_single_pdv(std::span<std::uint8_t, p_data_header_size>(pdu.data(), p_data_header_size),
                   context_id, pdv_command_last, static_cast<std::uint32_t>(command_set.size()));
  pdu.insert(pdu.end(), command_set.begin(), command_set.end());
  return pdu;
}

// The PDU length is the PDV length plus its own 4-byte length field. Example: 1000 data bytes give
// a PDV length of 1002 in bytes 6 to 9 and a PDU length of 1006 in bytes 2 to 5. The data itself
// is not touched and follows this header.
void frame_single_pdv(std::span<std::uint8_t, p_data_header_size> header, std::uint8_t context_id,
                      std::uint8_t control, std::uint32_t data_length) {
  const std::uint32_t pdv_length = data_length + 2;
  header[0] = type_p_data_tf;
  header[1] = 0;
  store_uint(&header[2], pdv_length + 4, std::endian::big);
  store_uint(&header[6], pdv_length, std::endian::big);
  header[10] = context_id;
  header[11] = control;
}

}  // namespace dederu::dicom
