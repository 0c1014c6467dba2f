// The test host's control peer: an ENet host on 127.0.0.1 that takes the
// client's control connection, records its connect data, opens each
// AES-GCM control frame under the launched session's key, counts the
// periodic messages and IDR requests, decodes input packets and reassembles
// clipboard text; and sends termination, rumble, cursor and clipboard
// messages to the client. ENet runs on the peer's own service thread only;
// the send operations queue their messages for it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testing/streamhost/host_state.h"

// The library's own tag names, declared here so its header stays out of ours.
struct _ENetHost;  // NOLINT(bugprone-reserved-identifier)
struct _ENetPeer;  // NOLINT(bugprone-reserved-identifier)

namespace pelora::testing::streamhost {

// One input packet as the host decoded it.
struct HostInput {
  uint32_t type = 0;
  uint8_t channel = 0;
  std::vector<uint8_t> payload;
};

struct ControlLog {
  bool connected = false;
  bool disconnected = false;
  uint32_t connectData = 0;
  std::map<uint16_t, int> messages;       // by type
  std::map<uint16_t, uint8_t> channelOf;  // the channel each type last came on
  std::vector<HostInput> inputs;
  std::vector<std::string> clipboard;  // complete texts from the client
  int badFrames = 0;
  int replayed = 0;
  int lengthMismatches = 0;                                            // frames whose length field did not match
  std::vector<std::chrono::steady_clock::time_point> idrRequestTimes;  // when each IDR-frame request came
};

class ControlPeer {
 public:
  explicit ControlPeer(HostState& state);
  ~ControlPeer();
  ControlPeer(const ControlPeer&) = delete;
  ControlPeer& operator=(const ControlPeer&) = delete;

  void start(uint16_t port = 0);  // throws std::runtime_error on failure; 0: a free port
  void stop();
  uint16_t port() const { return port_; }

  ControlLog log() const;
  // IDR-frame requests (0x0302) received so far, the one sent on connect included.
  uint32_t idrRequests() const { return idrRequests_.load(); }
  template <class Pred>
  bool waitFor(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return pred(log_); });
  }

  // Host -> client messages (any thread).
  void sendMessage(uint16_t type, std::vector<uint8_t> payload, uint8_t channel = 0);
  void sendTermination(std::vector<uint8_t> payload) { sendMessage(0x0109, std::move(payload)); }
  void sendRumble(uint16_t controller, uint16_t low, uint16_t high);
  void sendCursor(bool hasImage, uint16_t width, uint16_t height, uint16_t hotX, uint16_t hotY,
                  const std::vector<uint8_t>& pixels);
  void sendClipboard(const std::string& text);
  // Ends the connection from the host's side. Messages and the end wait
  // until a client is connected.
  void disconnectClient();

 private:
  void serve();
  void receive(uint8_t channel, const uint8_t* data, size_t size);

  HostState& state_;
  _ENetHost* host_ = nullptr;
  _ENetPeer* peer_ = nullptr;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<uint32_t> idrRequests_{0};
  std::thread thread_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  ControlLog log_;
  struct Outgoing {
    uint16_t type;
    std::vector<uint8_t> payload;
    uint8_t channel;
  };
  std::vector<Outgoing> outgoing_;
  bool disconnectRequested_ = false;
  uint32_t sendSequence_ = 0;
  uint32_t lastSequence_ = 0;
  bool anyReceived_ = false;
  std::string clipText_;
  uint32_t clipTotal_ = 0;
};

}  // namespace pelora::testing::streamhost
