// A link that loses an answer: a TLS proxy in front of a WebDAV server that
// passes every request through whole and every reply back, except that,
// once armed, it lets the server carry out the next request of a chosen
// method, reads the server's whole reply and then closes the client's
// connection before a byte of that reply reaches it. The client sees a
// pooled connection that died before any answer, while the server has made
// the change. Or it holds that reply until the client gives up waiting.
//
// Armed to hold instead, it lets the server carry out the next request of
// the method and keeps the server's answer back until the test lets it go
// (a late answer) or the client gives up on that connection. Armed to stall
// a body, it reads the next such request's head and then takes nothing more
// from the client until let go: a link that stops reading an upload.
//
// It presents the server's own certificate (the one a client pins) and the
// client's identity towards the server.
//
//   DroppingProxy link({apache.port(), apache.certPem(), apache.keyPem(), id.certPem, id.keyPem});
//   link.dropAnswerOnce("MOVE");
//   // connect to link.port(); link.dropped() == 1 once it happened
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "testing/webdav/loopback_listener.h"

namespace pelora::testing::webdav {

class DroppingProxy {
 public:
  struct Config {
    uint16_t upstreamPort = 0;  // the server, on 127.0.0.1
    std::string serverCertPem;  // presented to clients
    std::string serverKeyPem;
    std::string clientCertPem;  // presented to the server
    std::string clientKeyPem;
  };
  explicit DroppingProxy(Config config);
  ~DroppingProxy();
  DroppingProxy(const DroppingProxy&) = delete;
  DroppingProxy& operator=(const DroppingProxy&) = delete;

  uint16_t port() const { return listener_.port(); }
  // The next request of `method` is answered by the server and its answer
  // dropped. `meanwhile`, when given, runs after the server answered and
  // before the drop: what another client does before this one asks again.
  void dropAnswerOnce(const std::string& method, std::function<void()> meanwhile = {});
  // The same, but the answer is held (the connection stays open, nothing
  // comes) until the client gives up and closes it: an answer too late for
  // the client's limit. Counted in dropped() once the client has closed.
  void holdAnswerUntilGivenUpOnce(const std::string& method, std::function<void()> meanwhile = {});
  // From now on every listing of one item (PROPFIND, Depth 0) comes back
  // with an entry for another item before the item's own, as some shares
  // answer.
  void listExtraEntries() { extraEntries_ = true; }
  // Answers dropped so far.
  int dropped() const { return dropped_.load(); }
  // The next request of `method` is carried out and its answer held back.
  void holdAnswerOnce(const std::string& method);
  // The next request of `method` has its head read and then nothing more
  // (its body stays unread) until let go.
  void stallBodyOnce(const std::string& method);
  // Answers held so far (the server had answered each), and how many of
  // those connections the client ended while it waited.
  int held() const { return held_.load(); }
  int heldGivenUp() const { return heldGivenUp_.load(); }
  // Bodies stalled so far (their heads were read).
  int stalledBodies() const { return stalledBodies_.load(); }
  // Lets every held answer go to its client (a late answer) and every
  // stalled body be read on.
  void letGo();
  // "METHOD TARGET" of every request passed to the server, in order.
  std::vector<std::string> requests() const;
  // Closes the listener and every connection; idempotent.
  void stop() { listener_.stop(); }

 private:
  void serve(int client);

  Config config_;
  // Waits until letGo() or stop(), or until the client ends the connection
  // when `watchClient`; true when let go.
  bool waitForLetGo(int client, bool watchClient);

  std::atomic<int> dropped_{0};
  std::atomic<int> held_{0};
  std::atomic<int> heldGivenUp_{0};
  std::atomic<int> stalledBodies_{0};
  std::atomic<uint64_t> letGo_{0};  // counts letGo() calls
  std::atomic<bool> extraEntries_{false};
  mutable std::mutex mu_;
  std::string armedMethod_;
  bool hold_ = false;
  std::string holdMethod_;
  std::string stallMethod_;
  std::function<void()> meanwhile_;
  std::vector<std::string> requests_;
  LoopbackListener listener_;  // last: its threads use the members above
};

}  // namespace pelora::testing::webdav
