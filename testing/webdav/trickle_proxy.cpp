/*
 * Relays TCP connections to a loopback port, slowing only the server's replies. For each client,
 * accepted opens an upstream connection, registers both sockets with the listener and starts one
 * pump per direction. The throttled pump paces itself against a running deadline and adds to the
 * byte counter. A pump ends on end of stream, a socket error or the listener stopping.
 */
#include "testing/webdav/trickle_proxy.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace pelora::testing::webdav {

namespace {

// The line's pace: one piece every 10 ms.
constexpr auto kTick = std::chrono::milliseconds(10);

// send may take only part of the data, so this loops; MSG_NOSIGNAL turns a closed peer into an
// error return instead of a SIGPIPE.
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

// The floor of 100 bytes per second keeps the division in pump away from zero.
TrickleProxy::TrickleProxy(uint16_t upstreamPort, uint64_t bytesPerSecond)
    : upstream_(upstreamPort),
      rate_(std::max<uint64_t>(bytesPerSecond, 100)),
      listener_([this](int client) { accepted(client); }) {}

TrickleProxy::~TrickleProxy() { stop(); }

void TrickleProxy::accepted(int client) {
  int server = connectLoopback(upstream_);
  if (server < 0) {
    ::close(client);
    return;
  }
  int one = 1;
  ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // Small buffers on the slow side, so the line (not the kernel) holds
  // what the server has sent.
  int small = 16 * 1024;
  ::setsockopt(server, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  if (!listener_.keep(client)) {
    ::close(server);
    return;
  }
  if (!listener_.keep(server)) return;
  listener_.run([this, client, server] { pump(client, server, false); });
  listener_.run([this, client, server] { pump(server, client, true); });
}

// On leaving, it shuts down only its own direction, so the opposite pump can still finish.
void TrickleProxy::pump(int from, int to, bool throttled) {
  // One tick's worth: at 100000 bytes per second, 1000 bytes, which then earn a 10 ms pause.
  const size_t piece = throttled ? std::max<size_t>(1, rate_ * kTick.count() / 1000) : 64 * 1024;
  std::vector<char> buf(piece);
  auto next = std::chrono::steady_clock::now();
  while (!listener_.stopping()) {
    ssize_t n = ::recv(from, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    if (!sendAll(to, buf.data(), static_cast<size_t>(n))) break;
    if (throttled) {
      down_ += static_cast<uint64_t>(n);
      // Each piece takes its share of a second on the line.
      next += std::chrono::microseconds(static_cast<int64_t>(n) * 1000000 / static_cast<int64_t>(rate_));
      std::this_thread::sleep_until(next);
      // After an idle spell the deadline lies far in the past; limiting the lag to one tick
      // prevents a long unthrottled burst.
      next = std::max(next, std::chrono::steady_clock::now() - kTick);
    }
  }
  ::shutdown(to, SHUT_WR);
  ::shutdown(from, SHUT_RD);
}

}  // namespace pelora::testing::webdav
