/*
 * Opens TCP connections bounded by a deadline and a Context, converts between host and port and
 * their joined form, and tests loopback ports. dialTcp splits the address, looks the host up and
 * passes each result to connectOne until one connects. An eventfd written when the context ends
 * wakes the poll in connectOne. The connected descriptor ends up in a TcpConn, which then owns it.
 */
#include "cli/tcp.h"

#include <cerrno>
#include <cstring>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace pelora::cli {

// Closes the connection held so far, then takes the other's descriptor and leaves -1 behind, so
// that just one object closes it.
TcpConn& TcpConn::operator=(TcpConn&& o) noexcept {
  if (this != &o) {
    close();
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

void TcpConn::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// "[::1]:22" gives "::1" and 22, while "::1:22" is refused because the port cannot be told from
// the address. host may already be changed when the result is false.
bool splitHostPort(std::string_view address, std::string& host, uint16_t& port) {
  size_t colon;
  if (!address.empty() && address[0] == '[') {
    size_t end = address.find(']');
    if (end == std::string_view::npos || end + 1 >= address.size() || address[end + 1] != ':') return false;
    host = std::string(address.substr(1, end - 1));
    colon = end + 1;
  } else {
    colon = address.rfind(':');
    if (colon == std::string_view::npos) return false;
    host = std::string(address.substr(0, colon));
    if (host.find(':') != std::string::npos) return false;
  }
  std::string_view p = address.substr(colon + 1);
  // Five digits keep v at 99999 or less, so the sum cannot overflow before the range check.
  if (p.empty() || p.size() > 5) return false;
  unsigned v = 0;
  for (char c : p) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + unsigned(c - '0');
  }
  if (v > 65535) return false;
  port = uint16_t(v);
  return !host.empty();
}

std::string joinHostPort(std::string_view host, int port) {
  std::string h(host);
  if (h.find(':') != std::string::npos) h = "[" + h + "]";
  return h + ":" + std::to_string(port);
}

namespace {

Error sysError(std::string_view address, int code) {
  return newError("dial tcp " + std::string(address) + ": " + std::strerror(code));
}

// One non-blocking connect to ai, waiting on the socket and on wakeFd (the
// context's end) until `until`.
Error connectOne(const addrinfo* ai, std::string_view address, int wakeFd, const Context& ctx, SteadyTime until,
                 int& fdOut) {
  int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
  if (fd < 0) return sysError(address, errno);
  int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
  if (rc != 0 && errno != EINPROGRESS) {
    // close may overwrite errno, so the code is saved first.
    int code = errno;
    ::close(fd);
    return sysError(address, code);
  }
  while (rc != 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::close(fd);
      return newError("dial tcp " + std::string(address) + ": i/o timeout");
    }
    pollfd p[2] = {{fd, POLLOUT, 0}, {wakeFd, POLLIN, 0}};
    // Waits at most one second at a time, so ctx and the deadline are looked at again even without
    // an event.
    int n = ::poll(p, 2, int(std::min<long long>(left.count(), 1000)));
    if (n < 0 && errno != EINTR) {
      int code = errno;
      ::close(fd);
      return sysError(address, code);
    }
    if (ctx.done()) {
      ::close(fd);
      return wrapError("dial tcp " + std::string(address) + ": ", ctx.err());
    }
    if (n > 0 && (p[0].revents & (POLLOUT | POLLERR | POLLHUP))) {
      // Writable only means the attempt has finished; SO_ERROR tells whether it succeeded.
      int soerr = 0;
      socklen_t len = sizeof soerr;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
      if (soerr != 0) {
        ::close(fd);
        return sysError(address, soerr);
      }
      rc = 0;
    }
  }
  // Back to blocking for the copy loops; no Nagle delay on SSH's small packets.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  fdOut = fd;
  return {};
}

}  // namespace

Error dialTcp(const Context& ctx, std::string_view address, std::chrono::milliseconds timeout, TcpConn& out) {
  if (ctx.done()) return wrapError("dial tcp " + std::string(address) + ": ", ctx.err());
  std::string host;
  uint16_t port = 0;
  if (!splitHostPort(address, host, port))
    return newError("dial tcp " + std::string(address) + ": missing port in address");
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  std::string service = std::to_string(port);
  if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res); rc != 0) {
    return newError("dial tcp " + std::string(address) + ": lookup " + host + ": " + gai_strerror(rc));
  }
  int wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  DoneSubscription sub = ctx.onDone([wakeFd] {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wakeFd, &one, sizeof one);
  });
  // Set after the lookup and shared by all addresses: if the first uses 9 of 10 seconds, the
  // second has 1 left.
  const SteadyTime until = std::chrono::steady_clock::now() + timeout;
  Error last;
  int fd = -1;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    last = connectOne(ai, address, wakeFd, ctx, until, fd);
    if (!last || ctx.done()) break;
  }
  ::freeaddrinfo(res);
  // The subscription must go before the descriptor is closed, or a late callback could write to a
  // number already reused.
  sub.reset();
  ::close(wakeFd);
  if (last) return last;
  out = TcpConn(fd);
  return {};
}

bool loopbackPortFree(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 1) == 0;
  ::close(fd);
  return ok;
}

}  // namespace pelora::cli
