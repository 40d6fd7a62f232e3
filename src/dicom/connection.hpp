#pragma once

// The byte stream under the upper layer: a TCP socket, plain or with TLS over it.
// The association reads and writes through it and never learns which one it has;
// only opening it differs.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/file_writer.hpp"
#include "common/job.hpp"
#include "common/result.hpp"
#include "dicom/pdu.hpp"
#include "dicom/tls_context.hpp"

namespace dederu::dicom {

struct Timeouts {
  std::chrono::milliseconds connect;
  std::chrono::milliseconds read;   // every socket read; the TLS handshake as a whole
  std::chrono::milliseconds write;  // every socket write
};

// Why a TLS handshake did not come about.
struct TlsFailure {
  enum class Kind {
    untrusted,  // the node's certificate failed verification
    refused,    // the node speaks TLS and refused us (an alert, no common protocol)
    not_tls,    // the node answered with bytes that are no TLS record
    ended,      // the connection ended before the node answered anything
    timed_out,
    cancelled,
  };
  Kind kind;
  std::string reason;  // the library's or the system's English cause
};

// Called while a read waits in vain: a long wait on a node leaves the caller a moment
// for its own work (a progress report held back) on the waiting thread.
using WaitHook = std::function<void()>;

class Connection {
 public:
  // Resolves "host:port" (a host in brackets for IPv6) and connects to the first of
  // its addresses that answers within the time-out, then sets the read and write
  // time-outs. Fails with the upper layer's descriptions ("could not connect to
  // server", …), or "Abgebrochen" once `job` is cancelled while the connect waits.
  static Result<Connection> open(std::string_view network_address, Timeouts timeouts,
                                 const Job* job = nullptr);

  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;
  ~Connection();

  // Runs the TLS handshake as client within `deadline`, checking `job` for a cancel
  // while it waits. With `check_host` the certificate must name `host` (a name or an
  // IP address).
  std::expected<void, TlsFailure> start_tls(const TlsContext& context, std::string_view host,
                                            bool check_host,
                                            std::chrono::steady_clock::time_point deadline,
                                            const Job* job);

  bool valid() const { return fd_.valid(); }
  void close();

  // Reads what is there, up to `size` bytes: the count, 0 at the end of the stream,
  // -1 on an error or when `deadline` (or the read time-out) passes first, or when
  // `job` is cancelled while it waits (read_error() is then ECANCELED). `waiting` is
  // called, on this thread, each time the wait has looked at the socket in vain (about
  // ten times a second).
  long read_some(std::uint8_t* out, std::size_t size,
                 std::optional<std::chrono::steady_clock::time_point> deadline,
                 const Job* job = nullptr, const WaitHook* waiting = nullptr);
  // Writes all bytes within the write time-out; fails with the system error text (or
  // the TLS library's reason). After a failure the connection is closed. Over TLS the
  // end of the bytes that does not fill a record may wait for the next write; any
  // read, and the close, send it first.
  Status write_all(ByteView bytes);

  // After a failed read: the error number (EAGAIN for a time-out), and for TLS the
  // library's reason when the failure was the peer's alert or broken record (also
  // after a failed write, when the node closed the connection with an alert).
  int read_error() const { return read_error_; }
  const std::optional<std::string>& tls_error() const { return tls_error_; }
  // The first byte the peer ever sent; none yet.
  std::optional<std::uint8_t> first_byte() const;

  // "TLS 1.3", "TLS 1.2"; none for plain TCP.
  std::optional<std::string> tls_version() const;

 private:
  struct Tls;
  explicit Connection(UniqueFd fd);
  // The reason of an alert the node sent before it closed the connection, if one
  // comes within `wait`.
  std::optional<std::string> closing_alert(std::chrono::milliseconds wait);
  // Sends the plaintext that waits for a full record.
  Status flush();
  Status send_tls(ByteView bytes);

  UniqueFd fd_;
  std::chrono::milliseconds write_timeout_{0};
  std::unique_ptr<Tls> tls_;
  int read_error_ = 0;
  int write_error_ = 0;
  std::optional<std::string> tls_error_;
  std::optional<std::uint8_t> first_byte_;
};

}  // namespace dederu::dicom
