// One RTSP exchange: a fresh TCP connection to the host's RTSP port, the
// request bytes out, every reply byte in until the host closes. Each exchange
// has a deadline and a reply cap, and it gives up as soon as the session's
// stop flag is set, closing its socket, so a stop never waits on a silent host.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace pelora::client::net {

class IRtspChannel {
 public:
  virtual ~IRtspChannel() = default;
  // 0 success, 1 the connection could not be made, 2 writing failed, 3 reading failed.
  virtual int exchange(const std::vector<uint8_t>& request, std::vector<uint8_t>& reply) = 0;
  virtual std::string lastError() const = 0;
};

struct RtspChannelTimeouts {
  int connectMs = 10000;   // connect attempts repeat every 100 ms until this passes
  int exchangeMs = 10000;  // writing the request and reading the whole reply
};

// The largest reply accepted: 64 KiB of text plus an encrypted frame's header.
inline constexpr size_t kMaxRtspReply = 65536 + 24;

class AsioRtspChannel final : public IRtspChannel {
 public:
  AsioRtspChannel(std::string host, uint16_t port, const std::atomic<bool>* stopFlag,
                  RtspChannelTimeouts timeouts = {});
  int exchange(const std::vector<uint8_t>& request, std::vector<uint8_t>& reply) override;
  std::string lastError() const override { return lastError_; }

 private:
  std::string host_;
  uint16_t port_;
  const std::atomic<bool>* stopFlag_;
  RtspChannelTimeouts timeouts_;
  std::string lastError_;
};

}  // namespace pelora::client::net
