#include "dicom/association.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>

#include "common/system_error.hpp"

namespace dederu::dicom {

namespace {

constexpr std::size_t read_chunk = 64 * 1024;

struct AddrInfoDeleter {
  void operator()(addrinfo* info) const { freeaddrinfo(info); }
};
using AddrInfoList = std::unique_ptr<addrinfo, AddrInfoDeleter>;

Result<AddrInfoList> resolve(std::string_view network_address) {
  const std::string cannot = "could not convert to socket address";
  const auto colon = network_address.rfind(':');
  if (colon == std::string_view::npos) return fail(cannot);
  std::string host(network_address.substr(0, colon));
  const std::string port(network_address.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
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

UniqueFd connect_with_timeout(const addrinfo& address, std::chrono::milliseconds timeout) {
  UniqueFd fd(::socket(address.ai_family, address.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK,
                       address.ai_protocol));
  if (!fd.valid()) return fd;
  if (::connect(fd.get(), address.ai_addr, address.ai_addrlen) != 0) {
    if (errno != EINPROGRESS) return {};
    pollfd p{fd.get(), POLLOUT, 0};
    int ready = 0;
    do {
      ready = ::poll(&p, 1, static_cast<int>(timeout.count()));
    } while (ready < 0 && errno == EINTR);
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

// Waits until the socket has something to read, or the deadline passes.
bool readable_before(int fd, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 60'000)));
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return false;
  }
}

std::string receive_failure(std::string_view detail) {
  return fmt::format("failed to receive pdu: {}", detail);
}

}  // namespace

Result<Association> Association::open(std::string_view address, std::string_view calling_ae,
                                      std::string_view called_ae,
                                      const std::vector<ContextProposal>& contexts,
                                      Timeouts timeouts) {
  const auto target = peer_target(address, called_ae);
  if (auto ok = check_ae_titles(calling_ae, target.called_ae); !ok) return fail(ok.error());
  auto request = build_associate_rq(calling_ae, target.called_ae, contexts);
  if (!request) return fail(request.error());
  auto request_bytes = encode(*request);
  if (!request_bytes) return fail(request_bytes.error());

  auto addresses = resolve(target.network_address);
  if (!addresses) return fail(addresses.error());
  UniqueFd fd;
  for (const addrinfo* a = addresses->get(); a != nullptr && !fd.valid(); a = a->ai_next) {
    fd = connect_with_timeout(*a, timeouts.connect);
  }
  if (!fd.valid()) return fail("could not connect to server");
  const int socket_fd = fd.get();
  Association association(std::move(fd));
  association.write_timeout_ = timeouts.write;

  // Small PDUs (the command, the last fragment) must not wait for Nagle's algorithm.
  set_flag(socket_fd, IPPROTO_TCP, TCP_NODELAY);
  if (!set_timeout(socket_fd, SO_RCVTIMEO, timeouts.read))
    return fail("Could not set tcp read timeout");
  if (!set_timeout(socket_fd, SO_SNDTIMEO, timeouts.write))
    return fail("Could not set tcp write timeout");

  if (auto sent = association.send_pdu(*request_bytes); !sent) return fail(sent.error());
  auto answer = association.receive_pdu();
  if (!answer) return fail(answer.error());
  auto negotiated = evaluate_answer(*request, *answer);
  if (!negotiated) {
    association.abort();
    return fail(negotiated.error());
  }
  association.negotiated_ = std::move(*negotiated);
  return association;
}

void Association::close_socket() {
  fd_ = UniqueFd();
}

// A failed write leaves the stream cut inside a PDU, or a node that took nothing for a
// whole time-out: the connection is closed, so that every later request fails at once
// instead of waiting out another time-out.
Status Association::write_pdu(ByteView pdu) {
  if (!fd_.valid()) return fail(system_error_text(ENOTCONN));
  const auto deadline = std::chrono::steady_clock::now() + write_timeout_;
  std::size_t done = 0;
  while (done < pdu.size()) {
    const auto n = ::send(fd_.get(), pdu.data() + done, pdu.size() - done, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      const auto error = last_system_error_text();
      close_socket();
      return fail(error);
    }
    done += static_cast<std::size_t>(n);
    // A blocking send stops short when its time-out strikes after part of the PDU
    // fitted into the buffer; trying again would grant a stalled node another full
    // time-out for the same PDU.
    if (done < pdu.size() && std::chrono::steady_clock::now() >= deadline) {
      close_socket();
      return fail(system_error_text(EAGAIN));
    }
  }
  return {};
}

Status Association::send_pdu(ByteView pdu) {
  if (auto written = write_pdu(pdu); !written) return fail("failed to send PDU message on wire");
  return {};
}

long Association::fill() {
  if (read_buffer_.size() < read_chunk) read_buffer_.resize(read_chunk);
  while (true) {
    if (read_deadline_ && !readable_before(fd_.get(), *read_deadline_)) return -1;
    const auto n = ::recv(fd_.get(), read_buffer_.data(), read_buffer_.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n > 0) {
      // A peer that leaves Nagle's algorithm on holds back the rest of a split answer
      // until our ACK arrives; acknowledging at once keeps delayed ACKs from costing
      // tens of milliseconds per message.
      set_flag(fd_.get(), IPPROTO_TCP, TCP_QUICKACK);
      read_pos_ = 0;
      read_end_ = static_cast<std::size_t>(n);
    }
    return n < 0 ? -1 : static_cast<long>(n);
  }
}

std::size_t Association::read_exact(std::uint8_t* out, std::size_t n, bool& failed) {
  failed = false;
  std::size_t done = 0;
  while (done < n) {
    if (read_pos_ == read_end_) {
      const auto got = !fd_.valid() ? -1 : fill();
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
  std::array<std::uint8_t, pdu_header_size> header{};
  bool failed = false;
  const auto got = read_exact(header.data(), header.size(), failed);
  if (got == 0 && !failed) return fail("Connection closed by peer");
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
    return fail(receive_failure("Could not read PDU"));
  }
  auto decoded = decode(pdu);
  if (!decoded) return fail(receive_failure(decoded.error()));
  return decoded;
}

Result<Pdu> Association::receive_pdu_until(std::chrono::steady_clock::time_point deadline) {
  read_deadline_ = deadline;
  auto pdu = receive_pdu();
  read_deadline_.reset();
  return pdu;
}

void Association::release() {
  if (!fd_.valid()) return;
  if (auto bytes = encode(ReleaseRq{}); bytes && send_pdu(*bytes)) {
    (void)receive_pdu();
  }
  close_socket();
}

void Association::abort() {
  if (!fd_.valid()) return;
  if (auto bytes = encode(Abort{0, 0})) (void)write_pdu(*bytes);
  close_socket();
}

}  // namespace dederu::dicom
