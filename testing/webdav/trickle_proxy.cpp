#include "testing/webdav/trickle_proxy.h"

#include <algorithm>
#include <chrono>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace pelora::testing::webdav {

namespace {

// The line's pace: one piece every 10 ms.
constexpr auto kTick = std::chrono::milliseconds(10);

bool sendAll(int fd, const char* data, size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

TrickleProxy::TrickleProxy(uint16_t upstreamPort, uint64_t bytesPerSecond)
    : upstream_(upstreamPort), rate_(std::max<uint64_t>(bytesPerSecond, 100)) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(listener_, 64) == 0 &&
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

TrickleProxy::~TrickleProxy() { stop(); }

void TrickleProxy::stop() {
  if (stopping_.exchange(true)) return;
  ::shutdown(listener_, SHUT_RDWR);
  if (acceptor_.joinable()) acceptor_.join();
  ::close(listener_);
  std::vector<std::thread> threads;
  {
    std::lock_guard lk(mu_);
    for (int fd : sockets_) ::shutdown(fd, SHUT_RDWR);
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
  std::lock_guard lk(mu_);
  for (int fd : sockets_) ::close(fd);
  sockets_.clear();
}

void TrickleProxy::acceptLoop() {
  while (!stopping_) {
    pollfd p{listener_, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(upstream_);
    if (::connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(server);
      ::close(client);
      continue;
    }
    int one = 1;
    ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Small buffers on the slow side, so the line (not the kernel) holds
    // what the server has sent.
    int small = 16 * 1024;
    ::setsockopt(server, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    std::lock_guard lk(mu_);
    if (stopping_) {
      ::close(server);
      ::close(client);
      return;
    }
    sockets_.push_back(client);
    sockets_.push_back(server);
    threads_.emplace_back([this, client, server] { pump(client, server, false); });
    threads_.emplace_back([this, client, server] { pump(server, client, true); });
  }
}

void TrickleProxy::pump(int from, int to, bool throttled) {
  const size_t piece = throttled ? std::max<size_t>(1, rate_ * kTick.count() / 1000) : 64 * 1024;
  std::vector<char> buf(piece);
  auto next = std::chrono::steady_clock::now();
  while (!stopping_) {
    ssize_t n = ::recv(from, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    if (!sendAll(to, buf.data(), static_cast<size_t>(n))) break;
    if (throttled) {
      down_ += static_cast<uint64_t>(n);
      // Each piece takes its share of a second on the line.
      next += std::chrono::microseconds(static_cast<int64_t>(n) * 1000000 / static_cast<int64_t>(rate_));
      std::this_thread::sleep_until(next);
      next = std::max(next, std::chrono::steady_clock::now() - kTick);
    }
  }
  ::shutdown(to, SHUT_WR);
  ::shutdown(from, SHUT_RD);
}

}  // namespace pelora::testing::webdav
