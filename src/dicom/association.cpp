#include "dicom/association.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>

#include "common/system_error.hpp"
#include "dicom/dimse.hpp"
#include "dicom/transfer_syntax.hpp"

namespace dederu::dicom {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t read_chunk = 64 * 1024;

// The PDU types a DICOM node may answer an A-ASSOCIATE-RQ with.
constexpr std::uint8_t associate_ac_type = 0x02;
constexpr std::uint8_t associate_rj_type = 0x03;
constexpr std::uint8_t abort_type = 0x07;

// TLS alert and handshake records; no PDU type has these numbers.
bool is_tls_record_type(std::uint8_t first) {
  return first == 0x15 || first == 0x16;
}

std::string receive_failure(std::string_view detail) {
  return fmt::format("failed to receive pdu: {}", detail);
}

// The texts a user reads when a node cannot be reached, in one place for every
// service.
std::string connect_failed_text(std::string_view address, std::string_view description) {
  return fmt::format("Verbindung zu {} fehlgeschlagen: {}", address, description);
}
std::string tls_failed_text(std::string_view address, std::string_view reason) {
  return fmt::format("TLS-Verbindung zu {} fehlgeschlagen: {}", address, reason);
}
std::string untrusted_text(std::string_view address, std::string_view reason) {
  return fmt::format("Zertifikat von {} nicht vertrauenswürdig: {}", address, reason);
}
std::string answers_without_tls_text(std::string_view address) {
  return fmt::format("{} antwortet ohne TLS", address);
}
std::string expects_tls_text(std::string_view address) {
  return fmt::format("{} erwartet eine TLS-Verbindung", address);
}

// The host of "host:port" as given, brackets of an IPv6 address included.
std::string_view host_of(std::string_view network_address) {
  return network_address.substr(0, network_address.rfind(':'));
}

// Both kinds of node answer the wrong protocol with a bare reset, which names no
// cause. These two ask the node once in the other protocol, carrying no patient data.

// An A-ASSOCIATE-RQ on plain TCP; should the node accept, the association is aborted.
// Anyone on the path can cut a handshake and provoke it, so it carries nothing of the
// call: placeholder AE titles and the Verification context alone, which any DICOM node
// answers. It waits in short slices, so that a cancel of the call ends it at once.
bool answers_plain_dicom(std::string_view network_address, Timeouts timeouts, const Job* job) {
  constexpr auto slice = std::chrono::milliseconds(200);
  const std::vector<ContextProposal> verification{
      {std::string(verification_sop_class), {std::string(implicit_vr_little_endian)}}};
  auto request = build_associate_rq("ANY-SCU", "ANY-SCP", verification);
  if (!request) return false;
  auto request_bytes = encode(*request);
  if (!request_bytes || cancelled(job)) return false;
  auto connection = Connection::open(network_address, timeouts, job);
  if (!connection || !connection->write_all(*request_bytes)) return false;
  std::uint8_t type = 0;
  const auto deadline = Clock::now() + timeouts.read;
  long got = -1;
  while (!cancelled(job) && Clock::now() < deadline) {
    got = connection->read_some(&type, 1, std::min(deadline, Clock::now() + slice));
    if (got >= 0 || connection->read_error() != EAGAIN) break;
  }
  if (got != 1) return false;
  if (type == associate_ac_type) {
    if (auto abort = encode(Abort{0, 0})) (void)connection->write_all(*abort);
  }
  return type == associate_ac_type || type == associate_rj_type || type == abort_type;
}

// A ClientHello, answered by a TLS node with a TLS record of any kind.
bool answers_tls(std::string_view network_address, Timeouts timeouts, const Job* job) {
  auto context = TlsContext::probe();
  if (!context) return false;
  auto connection = Connection::open(network_address, timeouts, job);
  if (!connection) return false;
  (void)connection->start_tls(*context, host_of(network_address), false,
                              Clock::now() + timeouts.read, job);
  const auto first = connection->first_byte();
  return first && is_tls_record_type(*first);
}

std::string tls_failure_text(const TlsFailure& failure, std::string_view address,
                             std::string_view network_address, Timeouts timeouts, const Job* job) {
  switch (failure.kind) {
    case TlsFailure::Kind::untrusted:
      return untrusted_text(address, failure.reason);
    case TlsFailure::Kind::not_tls:
      return answers_without_tls_text(address);
    case TlsFailure::Kind::ended:
      if (answers_plain_dicom(network_address, timeouts, job)) {
        return answers_without_tls_text(address);
      }
      return tls_failed_text(address, failure.reason);
    case TlsFailure::Kind::cancelled:
      return std::string(cancelled_text);
    case TlsFailure::Kind::refused:
    case TlsFailure::Kind::timed_out:
      break;
  }
  return tls_failed_text(address, failure.reason);
}

}  // namespace

Result<Association> Association::open(const DicomNode& node,
                                      const std::vector<ContextProposal>& contexts,
                                      Timeouts timeouts, const Job* job) {
  const auto address = fmt::format("{}:{}", node.host, node.port);
  const auto connect_failed = [&](std::string_view description) {
    return fail(connect_failed_text(address, description));
  };
  const std::string calling_ae = node.local_aet.value_or(std::string(default_calling_ae));
  const auto target = peer_target(address, node.aet);
  if (auto ok = check_ae_titles(calling_ae, target.called_ae); !ok)
    return connect_failed(ok.error());
  auto request = build_associate_rq(calling_ae, target.called_ae, contexts);
  if (!request) return connect_failed(request.error());
  auto request_bytes = encode(*request);
  if (!request_bytes) return connect_failed(request_bytes.error());

  // The files are read before anything goes to the node: a setting that cannot work
  // sends nothing.
  std::optional<TlsContext> tls_context;
  if (node.tls) {
    auto loaded = TlsContext::load(*node.tls);
    if (!loaded) return fail(std::move(loaded.error()));
    tls_context = std::move(*loaded);
  }

  auto connection = Connection::open(target.network_address, timeouts, job);
  if (!connection) {
    if (cancelled(job)) return fail(std::string(cancelled_text));
    return connect_failed(connection.error());
  }
  if (tls_context) {
    auto started = connection->start_tls(*tls_context, host_of(target.network_address),
                                         node.tls->check_host, Clock::now() + timeouts.read, job);
    if (!started) {
      return fail(
          tls_failure_text(started.error(), address, target.network_address, timeouts, job));
    }
  }

  Association association(std::move(*connection), address, timeouts.read, job);
  if (auto sent = association.send_pdu(*request_bytes); !sent) {
    // Over TLS 1.3 the node judges our certificate after the handshake: the request
    // may meet a connection it closed with an alert that tells why.
    if (const auto& alert = association.connection_.tls_error()) {
      return fail(tls_failed_text(address, *alert));
    }
    return connect_failed(sent.error());
  }
  auto answer = association.receive_pdu();
  if (!answer) {
    const auto& link = association.connection_;
    if (link.read_error() == ECANCELED) return fail(std::string(cancelled_text));
    if (association.tls_record_seen_) return fail(expects_tls_text(address));
    if (link.tls_error()) return fail(tls_failed_text(address, *link.tls_error()));
    // A connection that ended before the node said anything, not one that went
    // silent: a TLS node drops a plain request so.
    const bool ended = !link.first_byte() && link.read_error() != EAGAIN;
    if (!tls_context && ended && answers_tls(target.network_address, timeouts, job)) {
      return fail(expects_tls_text(address));
    }
    return connect_failed(answer.error());
  }
  auto negotiated = evaluate_answer(*request, *answer);
  if (!negotiated) {
    association.abort();
    return connect_failed(negotiated.error());
  }
  association.negotiated_ = std::move(*negotiated);
  return association;
}

Status Association::write_pdu(ByteView pdu) {
  return connection_.write_all(pdu);
}

Status Association::send_pdu(ByteView pdu) {
  if (auto written = write_pdu(pdu); !written) return fail("failed to send PDU message on wire");
  return {};
}

long Association::fill() {
  if (read_buffer_.size() < read_chunk) read_buffer_.resize(read_chunk);
  const auto n = connection_.read_some(read_buffer_.data(), read_buffer_.size(), read_deadline_,
                                       job_, waiting_ ? &waiting_ : nullptr);
  if (n > 0) {
    read_pos_ = 0;
    read_end_ = static_cast<std::size_t>(n);
  }
  return n;
}

std::size_t Association::read_exact(std::uint8_t* out, std::size_t n, bool& failed) {
  failed = false;
  std::size_t done = 0;
  while (done < n) {
    if (read_pos_ == read_end_) {
      const auto got = !connection_.valid() ? -1 : fill();
      if (got <= 0) {
        failed = got < 0;
        return done;
      }
    }
    const auto take = std::min(n - done, read_end_ - read_pos_);
    if (out != nullptr) std::memcpy(out + done, read_buffer_.data() + read_pos_, take);
    read_pos_ += take;
    done += take;
  }
  return done;
}

Result<Pdu> Association::receive_pdu() {
  if (!read_deadline_) return receive_pdu_until(Clock::now() + read_timeout_);
  std::array<std::uint8_t, pdu_header_size> header{};
  bool failed = false;
  const auto got = read_exact(header.data(), header.size(), failed);
  // Its length field would have us wait for megabytes that never come.
  if (got > 0 && !connection_.tls_version() && is_tls_record_type(header[0])) {
    tls_record_seen_ = true;
    return fail(expects_tls_text(address_));
  }
  if (got == 0 && !failed) return fail("Connection closed by peer");
  if (failed && connection_.read_error() == ECANCELED) return fail(std::string(cancelled_text));
  if (got != header.size()) return fail(receive_failure("Could not read PDU"));
  const auto h = decode_header(header);
  if (h.length > our_max_pdu_length) {
    // Drain the body so that the next PDU is read from its start.
    read_exact(nullptr, h.length, failed);
    return fail(receive_failure(fmt::format("Incoming pdu was too large: length {}, maximum is {}",
                                            h.length, our_max_pdu_length)));
  }
  Bytes pdu(pdu_header_size + h.length);
  std::memcpy(pdu.data(), header.data(), header.size());
  if (read_exact(pdu.data() + pdu_header_size, h.length, failed) != h.length) {
    if (failed && connection_.read_error() == ECANCELED) return fail(std::string(cancelled_text));
    return fail(receive_failure("Could not read PDU"));
  }
  auto decoded = decode(pdu);
  if (!decoded) return fail(receive_failure(decoded.error()));
  return decoded;
}

Result<Pdu> Association::receive_pdu_until(Clock::time_point deadline) {
  read_deadline_ = deadline;
  auto pdu = receive_pdu();
  read_deadline_.reset();
  return pdu;
}

void Association::release() {
  if (!connection_.valid()) return;
  if (auto bytes = encode(ReleaseRq{}); bytes && send_pdu(*bytes)) {
    (void)receive_pdu();
  }
  connection_.close();
}

void Association::abort() {
  if (!connection_.valid()) return;
  if (auto bytes = encode(Abort{0, 0})) (void)write_pdu(*bytes);
  connection_.close();
}

}  // namespace dederu::dicom
