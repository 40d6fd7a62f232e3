#include "dicom/connection.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>
#include <string>
#include <utility>

#include "common/system_error.hpp"

namespace dederu::dicom {

namespace {

using Clock = std::chrono::steady_clock;

// The most plaintext one TLS record carries.
constexpr std::size_t tls_record = 16384;

// Plaintext gathered, and records handed to the socket, in pieces of this size: each
// record a call of its own costs the two ends as much as encrypting it.
constexpr std::size_t tls_batch = 16 * tls_record;

// How long a node's closing alert is waited for once a write failed.
constexpr std::chrono::seconds alert_wait{1};

// How often a wait (the connect, the handshake, a read) looks at the cancel flag.
constexpr std::chrono::milliseconds cancel_poll{100};

struct AddrInfoDeleter {
  void operator()(addrinfo* info) const { freeaddrinfo(info); }
};
using AddrInfoList = std::unique_ptr<addrinfo, AddrInfoDeleter>;

// The host of "host:port", without the brackets of an IPv6 address.
std::string host_part(std::string_view network_address) {
  const auto colon = network_address.rfind(':');
  std::string host(network_address.substr(0, colon == std::string_view::npos ? 0 : colon));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return host;
}

Result<AddrInfoList> resolve(std::string_view network_address) {
  const std::string cannot = "could not convert to socket address";
  const auto colon = network_address.rfind(':');
  if (colon == std::string_view::npos) return fail(cannot);
  const std::string host = host_part(network_address);
  const std::string port(network_address.substr(colon + 1));
  if (host.empty() || port.empty() || port.find_first_not_of("0123456789") != std::string::npos ||
      port.size() > 5 || std::stoul(port) > 65535) {
    return fail(cannot);
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0 || found == nullptr) {
    return fail(cannot);
  }
  return AddrInfoList(found);
}

int poll_for(int fd, short events, std::chrono::milliseconds wait) {
  pollfd p{fd, events, 0};
  return ::poll(&p, 1, static_cast<int>(wait.count()));
}

// A node that never answers the SYN holds the connect for its whole time-out: with a
// job the wait looks at its cancel in short slices, as the reads do.
UniqueFd connect_with_timeout(const addrinfo& address, std::chrono::milliseconds timeout,
                              const Job* job) {
  UniqueFd fd(::socket(address.ai_family, address.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK,
                       address.ai_protocol));
  if (!fd.valid()) return fd;
  if (::connect(fd.get(), address.ai_addr, address.ai_addrlen) != 0) {
    if (errno != EINPROGRESS) return {};
    const auto deadline = Clock::now() + timeout;
    int ready = 0;
    for (;;) {
      if (cancelled(job)) return {};
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) break;
      ready = poll_for(fd.get(), POLLOUT, job != nullptr ? std::min(left, cancel_poll) : left);
      if (ready > 0 || (ready < 0 && errno != EINTR)) break;
    }
    int error = 0;
    socklen_t length = sizeof error;
    if (ready != 1 || ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0 ||
        error != 0) {
      return {};
    }
  }
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return {};
  return fd;
}

bool set_timeout(int fd, int option, std::chrono::milliseconds timeout) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  return ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) == 0;
}

void set_flag(int fd, int level, int option) {
  const int on = 1;
  ::setsockopt(fd, level, option, &on, sizeof on);
}

// Waits until the socket has something to read: 0 when it has, else EAGAIN when the
// deadline passes first, ECANCELED when the job is cancelled, or the poll's error. A
// job, and the hook, are looked at in short slices.
int wait_readable(int fd, Clock::time_point deadline, const Job* job,
                  const WaitHook* waiting = nullptr) {
  for (;;) {
    if (cancelled(job)) return ECANCELED;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return EAGAIN;
    const bool sliced = job != nullptr || waiting != nullptr;
    const auto slice = sliced ? cancel_poll : std::chrono::milliseconds(60'000);
    const int ready = poll_for(fd, POLLIN, std::min(left, slice));
    if (ready > 0) return 0;
    if (ready < 0 && errno != EINTR) return errno;
    if (ready == 0 && waiting != nullptr) (*waiting)();
  }
}

bool is_ip_address(const std::string& host) {
  in6_addr address{};
  return ::inet_pton(AF_INET, host.c_str(), &address) == 1 ||
         ::inet_pton(AF_INET6, host.c_str(), &address) == 1;
}

std::string library_reason(unsigned long code) {
  const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
  return reason != nullptr ? reason : "unknown error";
}

}  // namespace

// The TLS session over the socket. Its BIO does the socket calls itself: writes
// never raise SIGPIPE, reads acknowledge at once as plain reads do, and during the
// handshake and each read every wait is bounded by the deadline and ends on a cancel.
struct Connection::Tls {
  struct SslFree {
    void operator()(SSL* session) const { SSL_free(session); }
  };
  std::unique_ptr<SSL, SslFree> ssl;
  int fd = -1;
  std::optional<Clock::time_point> handshake_deadline;
  const Job* job = nullptr;
  const WaitHook* waiting = nullptr;  // during a read only
  bool was_cancelled = false;
  bool timed_out = false;
  // A failed call leaves a session that must not be shut down politely.
  bool broken = false;
  std::optional<Clock::time_point> write_deadline;
  int error = 0;  // errno of the last failed socket call
  std::optional<std::uint8_t> first_byte;
  Bytes pending;  // plaintext not yet sent
  // While application data is written, the records gather here and go to the socket
  // together (send_out); the handshake and alerts go out record by record.
  bool gather = false;
  Bytes records;

  // In the handshake and a read: waits for the socket in short slices, so that a
  // cancel is seen.
  bool wait(short events) {
    if (!handshake_deadline) return true;
    for (;;) {
      if (cancelled(job)) {
        was_cancelled = true;
        error = ECANCELED;
        return false;
      }
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(*handshake_deadline - Clock::now());
      if (left.count() <= 0) {
        timed_out = true;
        error = ETIMEDOUT;
        return false;
      }
      const int ready = poll_for(fd, events, std::min(left, cancel_poll));
      if (ready > 0) return true;
      if (ready < 0 && errno != EINTR) {
        error = errno;
        return false;
      }
      if (ready == 0 && waiting != nullptr) (*waiting)();
    }
  }

  static Tls& of(BIO* bio) { return *static_cast<Tls*>(BIO_get_data(bio)); }

  static int bio_read(BIO* bio, char* out, int size) {
    auto& tls = of(bio);
    BIO_clear_retry_flags(bio);
    if (!tls.wait(POLLIN)) return -1;
    for (;;) {
      const auto n = ::recv(tls.fd, out, static_cast<std::size_t>(size), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n > 0) {
        if (!tls.first_byte) tls.first_byte = static_cast<std::uint8_t>(out[0]);
        set_flag(tls.fd, IPPROTO_TCP, TCP_QUICKACK);
        return static_cast<int>(n);
      }
      if (n == 0) {
        tls.error = 0;
        return 0;
      }
      tls.error = errno;
      // The socket's read time-out: the session stays usable for the next read.
      if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_read(bio);
      return -1;
    }
  }

  // Sends what the socket takes of `data`; -1 with `error` set when it takes nothing.
  long send_some(const std::uint8_t* data, std::size_t size) {
    if (!wait(POLLOUT)) return -1;
    // A record the socket took only in part after the time-out struck gets no second
    // time-out, as a plain write does not.
    if (write_deadline && Clock::now() >= *write_deadline) {
      error = EAGAIN;
      return -1;
    }
    for (;;) {
      const auto n = ::send(fd, data, size, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) error = errno;
      return n;
    }
  }

  // Hands every gathered record to the socket.
  bool send_out() {
    std::size_t done = 0;
    while (done < records.size()) {
      const long n = send_some(records.data() + done, records.size() - done);
      if (n < 0) return false;
      done += static_cast<std::size_t>(n);
    }
    records.clear();
    return true;
  }

  static int bio_write(BIO* bio, const char* data, int size) {
    auto& tls = of(bio);
    BIO_clear_retry_flags(bio);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(data);
    if (tls.gather) {
      tls.records.insert(tls.records.end(), bytes, bytes + size);
      if (tls.records.size() >= tls_batch && !tls.send_out()) return -1;
      return size;
    }
    return static_cast<int>(tls.send_some(bytes, static_cast<std::size_t>(size)));
  }

  static long bio_ctrl(BIO*, int command, long, void*) { return command == BIO_CTRL_FLUSH ? 1 : 0; }

  static int bio_create(BIO* bio) {
    BIO_set_init(bio, 1);
    return 1;
  }

  static BIO_METHOD* socket_method() {
    static BIO_METHOD* const method = [] {
      BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "dicom socket");
      if (m != nullptr) {
        BIO_meth_set_read(m, bio_read);
        BIO_meth_set_write(m, bio_write);
        BIO_meth_set_ctrl(m, bio_ctrl);
        BIO_meth_set_create(m, bio_create);
      }
      return m;
    }();
    return method;
  }
};

Connection::Connection(UniqueFd fd) : fd_(std::move(fd)) {}
Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&&) noexcept = default;
Connection::~Connection() {
  close();
}

Result<Connection> Connection::open(std::string_view network_address, Timeouts timeouts,
                                    const Job* job) {
  auto addresses = resolve(network_address);
  if (!addresses) return fail(addresses.error());
  UniqueFd fd;
  for (const addrinfo* a = addresses->get(); a != nullptr && !fd.valid(); a = a->ai_next) {
    if (cancelled(job)) return fail(std::string(cancelled_text));
    fd = connect_with_timeout(*a, timeouts.connect, job);
  }
  if (cancelled(job)) return fail(std::string(cancelled_text));
  if (!fd.valid()) return fail("could not connect to server");
  Connection connection(std::move(fd));
  connection.write_timeout_ = timeouts.write;
  const int socket_fd = connection.fd_.get();
  // Small PDUs (the command, the last fragment) must not wait for Nagle's algorithm.
  set_flag(socket_fd, IPPROTO_TCP, TCP_NODELAY);
  if (!set_timeout(socket_fd, SO_RCVTIMEO, timeouts.read)) {
    return fail("Could not set tcp read timeout");
  }
  if (!set_timeout(socket_fd, SO_SNDTIMEO, timeouts.write)) {
    return fail("Could not set tcp write timeout");
  }
  return connection;
}

std::expected<void, TlsFailure> Connection::start_tls(const TlsContext& context,
                                                      std::string_view host, bool check_host,
                                                      Clock::time_point deadline, const Job* job) {
  using Kind = TlsFailure::Kind;
  auto tls = std::make_unique<Tls>();
  tls->fd = fd_.get();
  tls->ssl.reset(SSL_new(context.get()));
  BIO* bio = Tls::socket_method() != nullptr ? BIO_new(Tls::socket_method()) : nullptr;
  if (!tls->ssl || bio == nullptr) {
    BIO_free(bio);
    const auto reason = library_reason(ERR_peek_last_error());
    ERR_clear_error();
    return std::unexpected(TlsFailure{Kind::refused, reason});
  }
  BIO_set_data(bio, tls.get());
  SSL* ssl = tls->ssl.get();
  SSL_set_bio(ssl, bio, bio);

  std::string name(host);
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') {
    name = name.substr(1, name.size() - 2);
  }
  const bool ip = is_ip_address(name);
  // A name goes along for servers that keep several certificates; an address may not.
  if (!ip) SSL_set_tlsext_host_name(ssl, name.c_str());
  if (check_host) {
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    // A check that could not be set up would let any trusted certificate pass: the
    // handshake does not start then.
    const int set = ip ? X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str())
                       : X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size());
    if (set != 1) {
      ERR_clear_error();
      return std::unexpected(
          TlsFailure{Kind::refused, "the host check for '" + name + "' could not be set up"});
    }
  }

  tls->handshake_deadline = deadline;
  tls->job = job;
  ERR_clear_error();
  const int done = SSL_connect(ssl);
  tls->handshake_deadline.reset();
  tls->job = nullptr;
  first_byte_ = tls->first_byte;
  if (done == 1) {
    tls_ = std::move(tls);
    return {};
  }

  const int error = SSL_get_error(ssl, done);
  const auto code = ERR_peek_last_error();
  ERR_clear_error();
  tls->broken = true;
  const auto cause = [&] {
    if (error == SSL_ERROR_SSL) return library_reason(code);
    if (tls->error != 0) return system_error_text(tls->error);
    return std::string("unexpected eof while reading");
  };
  if (tls->was_cancelled) return std::unexpected(TlsFailure{Kind::cancelled, {}});
  if (tls->timed_out) return std::unexpected(TlsFailure{Kind::timed_out, cause()});
  if (ERR_GET_LIB(code) == ERR_LIB_SSL && ERR_GET_REASON(code) == SSL_R_CERTIFICATE_VERIFY_FAILED) {
    return std::unexpected(
        TlsFailure{Kind::untrusted, X509_verify_cert_error_string(SSL_get_verify_result(ssl))});
  }
  if (!tls->first_byte) return std::unexpected(TlsFailure{Kind::ended, cause()});
  // Handshake, alert, change cipher spec and application data are the record types
  // a TLS peer may open with.
  const bool record = *tls->first_byte >= 0x14 && *tls->first_byte <= 0x17;
  return std::unexpected(TlsFailure{record ? Kind::refused : Kind::not_tls, cause()});
}

void Connection::close() {
  if (tls_ && fd_.valid() && !tls_->broken && !tls_->pending.empty()) {
    // An abort waiting to be sent still goes; send_tls closes again should it fail.
    auto pending = std::move(tls_->pending);
    tls_->pending.clear();
    if (!send_tls(pending)) return;
  }
  if (tls_ && fd_.valid() && !tls_->broken) {
    // The close_notify alert tells the node that nothing was cut off; its answer is
    // not waited for.
    ERR_clear_error();
    (void)SSL_shutdown(tls_->ssl.get());
    ERR_clear_error();
  }
  tls_.reset();
  fd_ = UniqueFd();
}

std::optional<std::uint8_t> Connection::first_byte() const {
  return first_byte_;
}

long Connection::read_some(std::uint8_t* out, std::size_t size,
                           std::optional<Clock::time_point> deadline, const Job* job,
                           const WaitHook* waiting) {
  read_error_ = 0;
  tls_error_.reset();
  if (!fd_.valid()) {
    read_error_ = ENOTCONN;
    return -1;
  }
  if (!tls_) {
    for (;;) {
      if (deadline) {
        if (const int waited = wait_readable(fd_.get(), *deadline, job, waiting); waited != 0) {
          read_error_ = waited;
          return -1;
        }
      }
      const auto n = ::recv(fd_.get(), out, size, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n > 0) {
        if (!first_byte_) first_byte_ = out[0];
        // A peer that leaves Nagle's algorithm on holds back the rest of a split
        // answer until our ACK arrives; acknowledging at once keeps delayed ACKs from
        // costing tens of milliseconds per message.
        set_flag(fd_.get(), IPPROTO_TCP, TCP_QUICKACK);
      }
      if (n < 0) read_error_ = errno;
      return n < 0 ? -1 : static_cast<long>(n);
    }
  }

  // What waits to be sent is what the node must have before it answers.
  if (auto flushed = flush(); !flushed) {
    read_error_ = write_error_;
    return -1;
  }
  SSL* ssl = tls_->ssl.get();
  if (deadline && SSL_has_pending(ssl) == 0) {
    if (const int waited = wait_readable(fd_.get(), *deadline, job, waiting); waited != 0) {
      read_error_ = waited;
      return -1;
    }
  }
  ERR_clear_error();
  tls_->error = 0;
  std::size_t got = 0;
  // A record that trickles in is bound by the same deadline and cancel as the wait
  // for its first byte.
  tls_->handshake_deadline = deadline;
  tls_->job = job;
  tls_->waiting = waiting;
  const int done =
      SSL_read_ex(ssl, out, std::min<std::size_t>(size, std::numeric_limits<int>::max()), &got);
  tls_->handshake_deadline.reset();
  tls_->job = nullptr;
  tls_->waiting = nullptr;
  if (!first_byte_) first_byte_ = tls_->first_byte;
  if (done == 1) return static_cast<long>(got);
  const int error = SSL_get_error(ssl, done);
  const auto code = ERR_peek_last_error();
  ERR_clear_error();
  switch (error) {
    case SSL_ERROR_ZERO_RETURN:
      return 0;
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
      read_error_ = EAGAIN;
      return -1;
    case SSL_ERROR_SYSCALL:
      tls_->broken = true;
      if (tls_->error == 0) return 0;
      read_error_ = tls_->error == ETIMEDOUT ? EAGAIN : tls_->error;
      return -1;
    default:
      tls_->broken = true;
      // A node that just closes the socket ends the stream as a plain one would.
      if (ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING) return 0;
      tls_error_ = library_reason(code);
      read_error_ = EPROTO;
      return -1;
  }
}

// A failed write leaves the stream cut inside a PDU, or a node that took nothing for a
// whole time-out: the connection is closed, so that every later request fails at once
// instead of waiting out another time-out.
Status Connection::write_all(ByteView bytes) {
  if (!fd_.valid()) return fail(system_error_text(ENOTCONN));
  if (!tls_) {
    const auto deadline = Clock::now() + write_timeout_;
    std::size_t done = 0;
    while (done < bytes.size()) {
      const auto n = ::send(fd_.get(), bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        const auto error = last_system_error_text();
        close();
        return fail(error);
      }
      done += static_cast<std::size_t>(n);
      // A blocking send stops short when its time-out strikes after part of the PDU
      // fitted into the buffer; trying again would grant a stalled node another full
      // time-out for the same PDU.
      if (done < bytes.size() && Clock::now() >= deadline) {
        close();
        return fail(system_error_text(EAGAIN));
      }
    }
    return {};
  }

  // Whole records go out once a batch of them has gathered; the rest waits for the
  // next write, the next read or the close. A PDU of 16,390 bytes would otherwise take
  // a full record and a record of 6 bytes, each a write of its own and a read of its
  // own at the node.
  auto& pending = tls_->pending;
  if (pending.empty() && bytes.size() >= tls_batch) {
    const auto whole = bytes.size() - bytes.size() % tls_record;
    if (auto sent = send_tls(bytes.first(whole)); !sent) return sent;
    pending.assign(bytes.begin() + static_cast<std::ptrdiff_t>(whole), bytes.end());
    return {};
  }
  pending.insert(pending.end(), bytes.begin(), bytes.end());
  if (pending.size() < tls_batch) return {};
  const auto whole = pending.size() - pending.size() % tls_record;
  if (auto sent = send_tls(ByteView(pending).first(whole)); !sent) return sent;
  pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(whole));
  return {};
}

Status Connection::flush() {
  if (!tls_ || tls_->pending.empty()) return {};
  auto sent = send_tls(tls_->pending);
  if (sent && tls_) tls_->pending.clear();
  return sent;
}

Status Connection::send_tls(ByteView bytes) {
  SSL* ssl = tls_->ssl.get();
  tls_->write_deadline = Clock::now() + write_timeout_;
  tls_->error = 0;
  ERR_clear_error();
  std::size_t done = 0;
  tls_->gather = true;
  while (done < bytes.size() || !tls_->records.empty()) {
    std::size_t written = 0;
    const auto piece = std::min<std::size_t>(bytes.size() - done, 1U << 30U);
    const bool ok =
        piece > 0 ? SSL_write_ex(ssl, bytes.data() + done, piece, &written) == 1 : tls_->send_out();
    if (!ok) {
      tls_->gather = false;
      tls_->records.clear();
      const int error = SSL_get_error(ssl, 0);
      const auto code = ERR_peek_last_error();
      ERR_clear_error();
      std::string text;
      if (error == SSL_ERROR_SSL) {
        text = library_reason(code);
      } else if (error == SSL_ERROR_WANT_WRITE || error == SSL_ERROR_WANT_READ) {
        text = system_error_text(EAGAIN);
      } else {
        text = system_error_text(tls_->error != 0 ? tls_->error : EPIPE);
        tls_error_ = closing_alert(alert_wait);
      }
      write_error_ = tls_->error != 0 ? tls_->error : EPIPE;
      tls_->broken = true;
      close();
      return fail(text);
    }
    done += written;
  }
  tls_->gather = false;
  tls_->write_deadline.reset();
  return {};
}

std::optional<std::string> Connection::closing_alert(std::chrono::milliseconds wait) {
  if (wait_readable(fd_.get(), Clock::now() + wait, nullptr) != 0) return std::nullopt;
  std::array<std::uint8_t, 256> sink{};
  std::size_t got = 0;
  ERR_clear_error();
  const int done = SSL_read_ex(tls_->ssl.get(), sink.data(), sink.size(), &got);
  const int error = done == 1 ? SSL_ERROR_NONE : SSL_get_error(tls_->ssl.get(), done);
  const auto code = ERR_peek_last_error();
  ERR_clear_error();
  // Only an alert names a cause; the end of the stream or data do not.
  if (error != SSL_ERROR_SSL || ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
    return std::nullopt;
  }
  return library_reason(code);
}

std::optional<std::string> Connection::tls_version() const {
  if (!tls_) return std::nullopt;
  switch (SSL_version(tls_->ssl.get())) {
    case TLS1_3_VERSION:
      return "TLS 1.3";
    case TLS1_2_VERSION:
      return "TLS 1.2";
    default:
      return SSL_get_version(tls_->ssl.get());
  }
}

}  // namespace dederu::dicom
