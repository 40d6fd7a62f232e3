#pragma once

// One association to a peer as requester: the socket and nothing else. What goes
// into the PDUs is decided by negotiation.hpp, pdu.hpp and dimse.hpp.

#include <chrono>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "common/file_writer.hpp"
#include "common/result.hpp"
#include "dicom/negotiation.hpp"
#include "dicom/pdu.hpp"

namespace dederu::dicom {

struct Timeouts {
  std::chrono::milliseconds connect;
  std::chrono::milliseconds read;   // every socket read
  std::chrono::milliseconds write;  // every socket write
};

class Association {
 public:
  // Resolves the address ("host:port", optionally "AE@host:port"), tries each of its
  // socket addresses with the connect time-out and negotiates. Fails with a one-line
  // description; after the peer has answered, a failure is preceded by an A-ABORT.
  static Result<Association> open(std::string_view address, std::string_view calling_ae,
                                  std::string_view called_ae,
                                  const std::vector<ContextProposal>& contexts, Timeouts timeouts);

  const Negotiated& negotiated() const { return negotiated_; }

  // Writes one encoded PDU with one call. Fails with "failed to send PDU message on wire".
  // After a failed write the connection is closed: later writes fail at once.
  Status send_pdu(ByteView pdu);
  // The same, failing with the system error text.
  Status write_pdu(ByteView pdu);

  // Reads one PDU of at most our announced maximum length.
  Result<Pdu> receive_pdu();
  // The same, failing as a timed-out read once `deadline` has passed: a wait made of
  // several reads (answers passed over) keeps one time limit in all.
  Result<Pdu> receive_pdu_until(std::chrono::steady_clock::time_point deadline);

  // A-RELEASE-RQ, one PDU read (the A-RELEASE-RP), close. Failures are of no interest.
  void release();
  // A-ABORT, close.
  void abort();

 private:
  explicit Association(UniqueFd fd) : fd_(std::move(fd)) {}
  void close_socket();
  // Fills the read buffer; 0 at end of stream, -1 on error or time-out.
  long fill();
  // Copies n bytes through the read buffer; the count copied before end or error.
  std::size_t read_exact(std::uint8_t* out, std::size_t n, bool& failed);

  UniqueFd fd_;
  // Bounds each PDU write as a whole, beyond the socket's own per-call time-out.
  std::chrono::milliseconds write_timeout_{0};
  std::optional<std::chrono::steady_clock::time_point> read_deadline_;
  Negotiated negotiated_;
  Bytes read_buffer_;
  std::size_t read_pos_ = 0;
  std::size_t read_end_ = 0;
};

}  // namespace dederu::dicom
