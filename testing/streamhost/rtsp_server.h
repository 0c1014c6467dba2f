// The test host's RTSP server: one TCP listener on the loopback address
// (127.0.0.1, or ::1 for IPv6 cases) that answers one request per
// connection and then closes, in plain text or in AES-GCM frames under the
// launched session's key. It offers H.264 and/or HEVC with the encryption
// attribute, sets up audio, video and control with their server ports, the
// session header, connect data and ping payload, and takes ANNOUNCE and PLAY.
// Switches refuse a method with a status, or read a request and never answer.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testing/streamhost/host_state.h"

namespace pelora::testing::streamhost {

// The host's GCM helpers for RTSP and control frames (the client's helpers
// are not used, so a fault there is not mirrored here).
namespace hostgcm {
std::vector<uint8_t> nonce(uint32_t sequence, char direction, char channel);
// Plaintext, or empty with ok = false on a tag mismatch.
std::vector<uint8_t> open(const uint8_t* ciphertext, size_t size, const uint8_t* tag, const std::vector<uint8_t>& key,
                          const std::vector<uint8_t>& nonce, bool& ok);
}  // namespace hostgcm

struct RtspBehaviour {
  bool offerH264 = true;
  bool offerHevc = false;
  int encryptionRequested = 1;           // the description attribute; negative leaves it out
  std::map<std::string, int> statusFor;  // method -> status to answer instead of 200
  std::string silentMethod;              // read this request and never answer
  std::string noServerPortFor;           // SETUP stream name whose reply lacks server_port
  bool plaintextReplyWhenEncrypted = false;
  uint16_t audioPort = 0;
  uint16_t videoPort = 0;
  uint16_t controlPort = 0;
  uint32_t connectData = 0;
  std::vector<uint8_t> pingPayload;
  std::string sessionId = "F00DCAFE";
};

struct RtspRecord {
  std::string method;
  std::string target;
  int cseq = -1;
  std::map<std::string, std::string> headers;  // names lower-case
  std::string body;
  bool encrypted = false;
  uint32_t sequence = 0;  // of an encrypted frame
};

class RtspServer {
 public:
  explicit RtspServer(HostState& state, bool ipv6 = false);
  ~RtspServer();
  RtspServer(const RtspServer&) = delete;
  RtspServer& operator=(const RtspServer&) = delete;

  // Binds a free port and serves; throws std::runtime_error on failure.
  void start(uint16_t port = 0);
  void stop();
  uint16_t port() const { return port_; }

  template <typename F>
  auto with(F&& f) {
    std::lock_guard lock(mutex_);
    return f(behaviour_);
  }
  std::vector<RtspRecord> records() const;
  // Called after each answered request (on the server thread).
  void setOnRequest(std::function<void(const RtspRecord&)> fn);
  bool waitForMethod(const std::string& method, std::chrono::milliseconds timeout);

 private:
  void serve();
  void handle(int fd);
  std::string answer(const RtspRecord& r, const RtspBehaviour& b);

  HostState& state_;
  bool ipv6_;
  int listenFd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  RtspBehaviour behaviour_;
  std::vector<RtspRecord> records_;
  std::function<void(const RtspRecord&)> onRequest_;
  uint32_t replySequence_ = 0;
};

}  // namespace pelora::testing::streamhost
