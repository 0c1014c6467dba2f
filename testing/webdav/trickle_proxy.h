// A slow link on loopback: a TCP proxy in front of a server that passes
// what the client sends at once and what the server answers at a fixed
// rate, in small pieces, as a thin line would. TLS passes through untouched.
//
//   TrickleProxy slow(server.port(), 100 * 1000);  // about 100 kB/s down
//   // connect to slow.port() instead of server.port()
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace pelora::testing::webdav {

class TrickleProxy {
 public:
  // Listens on 127.0.0.1 on a free port; each connection goes to
  // 127.0.0.1:`upstreamPort`, its replies at `bytesPerSecond`.
  TrickleProxy(uint16_t upstreamPort, uint64_t bytesPerSecond);
  ~TrickleProxy();
  TrickleProxy(const TrickleProxy&) = delete;
  TrickleProxy& operator=(const TrickleProxy&) = delete;

  uint16_t port() const { return port_; }
  // Bytes passed from the server to clients so far.
  uint64_t bytesDown() const { return down_.load(); }
  // Closes the listener and every connection; idempotent.
  void stop();

 private:
  void acceptLoop();
  void pump(int from, int to, bool throttled);

  uint16_t upstream_;
  uint64_t rate_;
  uint16_t port_ = 0;
  int listener_ = -1;
  std::atomic<bool> stopping_{false};
  std::atomic<uint64_t> down_{0};
  std::mutex mu_;
  std::vector<int> sockets_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace pelora::testing::webdav
