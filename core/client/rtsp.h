// The RTSP handshake with the streaming host: OPTIONS, DESCRIBE (which codec
// the host offers, whether it wants audio encryption), SETUP of audio, video
// and control (ports, session id, connect data, ping payload), ANNOUNCE of
// the client's session description and PLAY. Requests are plain text or,
// when the launch asked for it, AES-GCM frames.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/client/records.h"
#include "core/client/rtsp_channel.h"

namespace pelora::client {

struct RtspRequest {
  std::string method;
  std::string target;
  uint32_t cseq = 0;
  std::string contentType;
  std::string accept;
  std::string transport;
  std::string session;
  std::string body;
};

struct RtspResponse {
  bool valid = false;
  int status = 0;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-case

  // The first header of that (lower-case) name; empty when absent.
  std::string header(const std::string& name) const;
};

struct RtspError {
  int code = 0;  // 0 success; 1-6 as below
  std::string message;
  int status = 0;  // RTSP status of a refused request
};

// Failure codes of the handshake.
inline constexpr int kRtspConnectFailed = 1;
inline constexpr int kRtspIoFailed = 2;
inline constexpr int kRtspRefused = 3;
inline constexpr int kRtspIncomplete = 4;
inline constexpr int kRtspCryptoFailed = 5;
inline constexpr int kRtspBadFraming = 6;

struct RtspSessionInfo {
  uint32_t videoFormat = 1;
  uint16_t audioPort = 0;
  uint16_t videoPort = 0;
  uint16_t controlPort = 0;
  std::string sessionId;
  uint32_t connectData = 0;
  std::vector<uint8_t> pingPayload;
  uint32_t encryptionRequested = 0;
  uint32_t encryptionEnabled = 0;
  bool audioEncrypted = false;
};

std::string writeRtspRequest(const RtspRequest& request, const std::string& clientVersion);
RtspResponse parseRtspResponse(const std::string& text);
std::string buildSdpOffer(const SessionConfig& config, const RtspSessionInfo& info, const std::string& host);
bool readDescribeAnswer(const std::string& body, uint32_t wantedFormat, RtspSessionInfo& info);
bool readSetupReply(const RtspResponse& response, bool first, uint16_t& port, RtspSessionInfo& info);
std::string sdpAttribute(const std::string& body, const std::string& name);
int sdpAttributeInt(const std::string& body, const std::string& name, int fallback);

// "rtsp://" + host (in brackets when it holds ":") + ":" + port.
std::string rtspUrl(const std::string& host, uint16_t port);

// The encrypted frame of a request or reply: big-endian 0x80000000 | length,
// sequence, 16-byte tag, ciphertext.
std::vector<uint8_t> sealRtspFrame(const std::string& text, const std::vector<uint8_t>& key, uint32_t sequence,
                                   bool fromClient);

class RtspClient {
 public:
  RtspClient(const SessionConfig& config, std::string clientVersion, net::RtspChannelTimeouts timeouts = {});
  ~RtspClient();

  // Replaces the TCP channel (tests); otherwise one is made on first use.
  void setChannel(std::unique_ptr<net::IRtspChannel> channel) { channel_ = std::move(channel); }

  void handshake(RtspError& error, RtspSessionInfo& info, const std::atomic<bool>* stopFlag);

 private:
  void exchange(RtspError& error, const RtspRequest& request, RtspResponse& response);

  SessionConfig config_;
  std::string clientVersion_;
  net::RtspChannelTimeouts timeouts_;
  uint32_t cseq_ = 0;
  uint32_t encryptedSeq_ = 0;
  std::unique_ptr<net::IRtspChannel> channel_;
};

}  // namespace pelora::client
