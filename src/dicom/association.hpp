#pragma once

// One association to a peer as requester: the connection and nothing else, plain TCP
// or TLS alike. What goes into the PDUs is decided by negotiation.hpp, pdu.hpp and
// dimse.hpp.

#include <chrono>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "common/job.hpp"
#include "common/result.hpp"
#include "dicom/connection.hpp"
#include "dicom/negotiation.hpp"
#include "dicom/node.hpp"
#include "dicom/pdu.hpp"

namespace dederu::dicom {

class Association {
 public:
  // Connects to the node, over TLS when its options ask for it, and negotiates. Fails
  // with the text the user reads: "Verbindung zu {host}:{port} fehlgeschlagen: …", or
  // what went wrong with TLS (the node's certificate, a refused handshake, a node that
  // speaks the other protocol, a CA, certificate or key file), or "Abgebrochen" when
  // the job was cancelled while the connect, the handshake or the answer waited.
  static Result<Association> open(const DicomNode& node,
                                  const std::vector<ContextProposal>& contexts, Timeouts timeouts,
                                  const Job* job = nullptr);
  const Negotiated& negotiated() const { return negotiated_; }
  // The TLS version agreed ("TLS 1.3"); none over plain TCP.
  std::optional<std::string> tls_version() const { return connection_.tls_version(); }

  // The job whose cancel ends a read that waits; none: reads end only by their
  // deadline. A send lets the answer of a file on the wire arrive after a cancel.
  void watch_job(const Job* job) { job_ = job; }
  // Called on the reading thread about ten times a second while a read waits for the
  // node; none: reads wait undisturbed.
  void while_waiting(WaitHook hook) { waiting_ = std::move(hook); }

  // Writes one encoded PDU with one call. Fails with "failed to send PDU message on wire".
  // After a failed write the connection is closed: later writes fail at once.
  Status send_pdu(ByteView pdu);
  // The same, failing with the system error text.
  Status write_pdu(ByteView pdu);

  // Reads one PDU of at most our announced maximum length, within the read time-out
  // for the whole PDU: a node that trickles its bytes cannot hold the read beyond it.
  // A cancel of the association's job ends the wait with "Abgebrochen".
  Result<Pdu> receive_pdu();
  // The same, failing as a timed-out read once `deadline` has passed: a wait made of
  // several reads (answers passed over) keeps one time limit in all.
  Result<Pdu> receive_pdu_until(std::chrono::steady_clock::time_point deadline);

  // A-RELEASE-RQ, one PDU read (the A-RELEASE-RP), close. Failures are of no interest.
  void release();
  // A-ABORT, close.
  void abort();

 private:
  Association(Connection connection, std::string address, std::chrono::milliseconds read_timeout,
              const Job* job)
      : connection_(std::move(connection)),
        address_(std::move(address)),
        read_timeout_(read_timeout),
        job_(job) {}
  // Fills the read buffer; 0 at end of stream, -1 on error or time-out.
  long fill();
  // Copies n bytes through the read buffer; the count copied before end or error.
  std::size_t read_exact(std::uint8_t* out, std::size_t n, bool& failed);

  Connection connection_;
  std::string address_;  // "host:port", for the texts
  std::chrono::milliseconds read_timeout_;
  const Job* job_;  // looked at while a read waits; none: no cancel
  WaitHook waiting_;
  // Set when a TLS record came where a PDU was expected on a plain connection.
  bool tls_record_seen_ = false;
  std::optional<std::chrono::steady_clock::time_point> read_deadline_;
  Negotiated negotiated_;
  Bytes read_buffer_;
  std::size_t read_pos_ = 0;
  std::size_t read_end_ = 0;
};

}  // namespace dederu::dicom
