// The host end of one media stream: a UDP socket on 127.0.0.1 that learns
// the client's address from the client's first ping, as the real host does,
// and then sends datagrams to it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

namespace pelora::testing::streamhost {

class MediaUdpSocket {
 public:
  explicit MediaUdpSocket(uint16_t port = 0);  // binds 127.0.0.1 on the port (0: a free one)
  ~MediaUdpSocket();
  MediaUdpSocket(const MediaUdpSocket&) = delete;
  MediaUdpSocket& operator=(const MediaUdpSocket&) = delete;

  uint16_t port() const { return port_; }
  bool hasClient() const { return hasClient_; }

  // Waits (bounded) for one datagram from the client — a ping — and
  // remembers its sender as the client. Empty on time-out.
  std::optional<std::vector<uint8_t>> receivePing(std::chrono::milliseconds timeout);

  // Sends one datagram to the client; false when no client is known yet
  // or the send failed.
  bool send(const uint8_t* data, size_t size);
  bool send(const std::vector<uint8_t>& d) { return send(d.data(), d.size()); }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  bool hasClient_ = false;
  std::vector<uint8_t> client_;  // sockaddr bytes
};

// Bytes waiting in the receive queue of this machine's IPv4 UDP socket on
// `port` (what the reader has not read yet); -1 when no such socket is found.
long UdpReceiveQueue(uint16_t port);

}  // namespace pelora::testing::streamhost
