// A slow link on loopback: a TCP proxy in front of a server that passes
// what the client sends at once and what the server answers at a fixed
// rate, in small pieces, as a thin line would. TLS passes through untouched.
//
//   TrickleProxy slow(server.port(), 100 * 1000);  // about 100 kB/s down
//   // connect to slow.port() instead of server.port()
#pragma once

#include <atomic>
#include <cstdint>

#include "testing/webdav/loopback_listener.h"

namespace pelora::testing::webdav {

class TrickleProxy {
 public:
  // Listens on 127.0.0.1 on a free port; each connection goes to
  // 127.0.0.1:`upstreamPort`, its replies at `bytesPerSecond`.
  TrickleProxy(uint16_t upstreamPort, uint64_t bytesPerSecond);
  ~TrickleProxy();
  TrickleProxy(const TrickleProxy&) = delete;
  TrickleProxy& operator=(const TrickleProxy&) = delete;

  uint16_t port() const { return listener_.port(); }
  // Bytes passed from the server to clients so far.
  uint64_t bytesDown() const { return down_.load(); }
  // Closes the listener and every connection; idempotent.
  void stop() { listener_.stop(); }

 private:
  void accepted(int client);
  void pump(int from, int to, bool throttled);

  uint16_t upstream_;
  uint64_t rate_;
  std::atomic<uint64_t> down_{0};
  LoopbackListener listener_;  // last: its threads use the members above
};

}  // namespace pelora::testing::webdav
