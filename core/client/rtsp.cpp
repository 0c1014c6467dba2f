/*
 * Runs the client side of the RTSP handshake with the streaming host and collects what the replies
 * say in an RtspSessionInfo. The handshake sends OPTIONS, DESCRIBE, a SETUP each for audio, video
 * and control, then ANNOUNCE and PLAY, and stops at the first step that leaves a nonzero error
 * code. Each request goes through one exchange routine that numbers it, writes it as text, seals
 * it when the config asks for encryption, and checks and parses the reply. The order matters:
 * DESCRIBE settles the codec and encryption values that the ANNOUNCE offer repeats, and the audio
 * SETUP supplies the session id that later requests carry.
 */
#include "core/client/rtsp.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <sstream>

#include "core/client/crypto.h"
#include "core/client/util.h"

namespace pelora::client {
namespace {

std::string trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Splits at line feeds and drops one carriage return before each, so both line endings work. The
// result has at least one entry: empty text gives one empty line, and text that ends in a line
// feed gives an empty last line.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(std::move(line));
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  return out;
}

// Leading decimal digits as an unsigned 32-bit number.
bool leadingU32(const std::string& s, uint32_t& out) {
  // Stops at the first character that is not a digit, so "47998;x" gives 47998. On failure `out`
  // keeps its old value, which lets callers hold on to a default.
  size_t i = 0;
  uint64_t v = 0;
  while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) {
    v = v * 10 + static_cast<uint64_t>(s[i] - '0');
    // Checking after each digit keeps v below 2^32 before the next multiplication, so the 64-bit
    // value cannot wrap however long the digit string is.
    if (v > UINT32_MAX) return false;
    ++i;
  }
  if (i == 0) return false;
  out = static_cast<uint32_t>(v);
  return true;
}

void putBe32(std::vector<uint8_t>& out, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(v >> s));
}
uint32_t be32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
         p[3];
}

}  // namespace

// The match is exact and parseRtspResponse stores names in lower case, so callers must pass a
// lower-case name. The first of duplicate headers wins, and an absent header looks the same as an
// empty one.
std::string RtspResponse::header(const std::string& name) const {
  for (const auto& [n, v] : headers)
    if (n == name) return v;
  return {};
}

std::string rtspUrl(const std::string& host, uint16_t port) {
  // A colon occurs in an IPv6 literal but not in a host name or IPv4 address; the brackets keep
  // its colons apart from the one before the port.
  const bool v6 = host.find(':') != std::string::npos;
  return "rtsp://" + (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

// Optional headers are left out when their field is empty. The blank line must follow the last
// header, since it is what separates the head from the body.
std::string writeRtspRequest(const RtspRequest& r, const std::string& clientVersion) {
  std::string t = r.method + " " + r.target + " RTSP/1.0\r\n";
  t += "CSeq: " + std::to_string(r.cseq) + "\r\n";
  t += "X-GS-ClientVersion: " + clientVersion + "\r\n";
  if (!r.accept.empty()) t += "Accept: " + r.accept + "\r\n";
  if (!r.transport.empty()) t += "Transport: " + r.transport + "\r\n";
  if (!r.session.empty()) t += "Session: " + r.session + "\r\n";
  if (!r.contentType.empty()) t += "Content-type: " + r.contentType + "\r\n";
  if (!r.body.empty()) t += "Content-length: " + std::to_string(r.body.size()) + "\r\n";
  t += "\r\n";
  t += r.body;
  return t;
}

RtspResponse parseRtspResponse(const std::string& text) {
  RtspResponse r;
  std::string head = text;
  const size_t split = text.size() >= 4 ? text.find("\r\n\r\n") : std::string::npos;
  // Without a blank line the whole text counts as head and the body stays empty.
  if (split != std::string::npos) {
    head = text.substr(0, split);
    r.body = text.substr(split + 4);
  }
  const auto ls = lines(head);
  if (ls.empty()) return r;
  std::istringstream first(ls[0]);
  std::string word;
  first >> word;
  if (word.size() < 5 || word.rfind("RTSP/", 0) != 0) return r;
  int status = 0;
  // An unreadable status becomes 0 and the reply can still be valid; exchange then refuses it
  // because it is not 200.
  if (!(first >> status)) status = 0;
  r.status = status;
  for (size_t i = 1; i < ls.size(); ++i) {
    // A carriage return left inside a line would carry a line break into a
    // value (a session id the later requests repeat): the reply is malformed.
    if (ls[i].find('\r') != std::string::npos) return RtspResponse{};
    // Splitting at the first colon keeps later colons in the value. Lines with no colon are
    // skipped rather than failing the reply.
    const size_t colon = ls[i].find(':');
    if (colon == std::string::npos) continue;
    r.headers.emplace_back(lower(trim(ls[i].substr(0, colon))), trim(ls[i].substr(colon + 1)));
  }
  r.valid = true;
  return r;
}

// The name is case-sensitive and must start the line. Because the prefix includes the colon, a
// name does not match a longer one that begins with it. The first match wins, and a missing
// attribute returns the same empty string as one without a value.
std::string sdpAttribute(const std::string& body, const std::string& name) {
  const std::string prefix = "a=" + name + ":";
  for (const auto& l : lines(body))
    if (l.rfind(prefix, 0) == 0) return trim(l.substr(prefix.size()));
  return {};
}

int sdpAttributeInt(const std::string& body, const std::string& name, int fallback) {
  const std::string v = sdpAttribute(body, name);
  if (v.empty()) return fallback;
  // strtol reports overflow through errno but does not clear it on success, so an old ERANGE would
  // otherwise reject a good number. The int limits matter where long is wider than int.
  errno = 0;
  char* end = nullptr;
  const long n = std::strtol(v.c_str(), &end, 10);
  if (end == v.c_str() || errno == ERANGE || n < INT_MIN || n > INT_MAX) return fallback;
  return static_cast<int>(n);
}

bool readDescribeAnswer(const std::string& body, uint32_t wantedFormat, RtspSessionInfo& info) {
  const std::string l = lower(body);
  bool hevc = l.find("h265/90000") != std::string::npos || l.find("hevc/90000") != std::string::npos;
  const std::string sprop = "sprop-parameter-sets=";
  // A parameter set counts as a sign of HEVC only when a value follows directly; an empty one,
  // followed by white space or the end of the text, is passed over and the search goes on.
  for (size_t p = l.find(sprop); !hevc && p != std::string::npos; p = l.find(sprop, p + 1)) {
    const size_t after = p + sprop.size();
    if (after < l.size() && !std::isspace(static_cast<unsigned char>(l[after]))) hevc = true;
  }
  const bool h264 = l.find("h264/90000") != std::string::npos;
  // The wanted format decides only when the answer shows HEVC; an answer with H.264 alone gives 0
  // even if HEVC was wanted.
  if (hevc)
    info.videoFormat = wantedFormat == 0 ? 0 : 1;
  else if (h264)
    info.videoFormat = 0;
  else
    return false;
  // Reads the original body, not the lower-cased copy, because the attribute name contains
  // capitals.
  info.encryptionRequested = static_cast<uint32_t>(sdpAttributeInt(body, "x-ss-general.encryptionRequested", 0));
  info.audioEncrypted = (info.encryptionRequested & 4) != 0;
  // Bit value 1 is always set and 4 is added when the host requests it: a request of 5 gives 5, a
  // request of 2 gives 1.
  info.encryptionEnabled = 1 + (info.audioEncrypted ? 4 : 0);
  return true;
}

// Only a missing or unreadable server port fails the reply. The other values are optional, and
// `info` keeps what an earlier SETUP stored when a later reply omits them.
bool readSetupReply(const RtspResponse& response, bool first, uint16_t& port, RtspSessionInfo& info) {
  const std::string transport = response.header("transport");
  const std::string key = "server_port=";
  const size_t at = transport.find(key);
  if (at == std::string::npos) return false;
  uint32_t value = 0;
  if (!leadingU32(transport.substr(at + key.size()), value)) return false;
  port = static_cast<uint16_t>(value);
  if (first) {
    std::string session = response.header("session");
    // Parameters after the semicolon are not part of the id: "ABC;timeout=90" is stored as "ABC".
    const size_t semi = session.find(';');
    if (semi != std::string::npos) session = session.substr(0, semi);
    info.sessionId = trim(session);
  }
  const std::string connect = trim(response.header("x-ss-connect-data"));
  uint32_t cd = 0;
  if (!connect.empty() && leadingU32(connect, cd)) info.connectData = cd;
  const std::string ping = trim(response.header("x-ss-ping-payload"));
  if (!ping.empty()) {
    auto bytes = util::HexDecode(ping);
    if (!bytes.empty()) info.pingPayload = std::move(bytes);
  }
  return true;
}

// Takes the codec and encryption values from `info`, so readDescribeAnswer must have filled it
// first; the picture size, rates and feature bits come from the config.
std::string buildSdpOffer(const SessionConfig& c, const RtspSessionInfo& info, const std::string& host) {
  const bool v6 = host.find(':') != std::string::npos;
  std::string t;
  auto line = [&](const std::string& s) { t += s + "\r\n"; };
  auto attr = [&](const std::string& name, uint64_t v) { line("a=" + name + ":" + std::to_string(v)); };
  line("v=0");
  line("o=android 0 14 IN " + std::string(v6 ? "IP6" : "IP4") + " " + host);
  line("s=Streaming Client");
  line("t=0 0");
  line("m=video " + std::to_string(c.ports.videoPort));
  attr("x-nv-video[0].clientViewportWd", c.width);
  // An odd height is rounded up to the next even number: 1079 is offered as 1080, while 1080 stays
  // as it is.
  attr("x-nv-video[0].clientViewportHt", c.height + (c.height % 2));
  attr("x-nv-video[0].maxFPS", c.fps);
  // Only a literal IPv6 address selects 1184; a host name gets 1024 whatever it resolves to.
  attr("x-nv-video[0].packetSize", v6 ? 1184 : 1024);
  attr("x-nv-video[0].rateControlMode", 4);
  attr("x-nv-video[0].timeoutLengthMs", 7000);
  attr("x-nv-video[0].framesWithInvalidRefThreshold", 0);
  attr("x-nv-video[0].initialBitrateKbps", c.bitrateKbps);
  attr("x-nv-video[0].initialPeakBitrateKbps", c.bitrateKbps);
  attr("x-nv-video[0].vqos[0].bw.minimumBitrateKbps", c.bitrateKbps);
  attr("x-nv-video[0].vqos[0].bw.maximumBitrateKbps", c.bitrateKbps);
  attr("x-nv-video[0].videoEncoderSlicesPerFrame", 1);
  attr("x-nv-video[0].maxNumReferenceFrames", 1);
  // Widened before multiplying so a large frame rate cannot overflow 32 bits; 60 becomes 6000.
  attr("x-nv-video[0].clientRefreshRateX100", static_cast<uint64_t>(c.fps) * 100);
  attr("x-nv-video[0].dynamicRangeMode", 0);
  attr("x-nv-video[0].encoderCscMode", 0);
  attr("x-nv-vqos[0].bitStreamFormat", info.videoFormat == 1 ? 1 : 0);
  attr("x-nv-vqos[0].fec.enable", 1);
  attr("x-nv-vqos[0].fec.minRequiredFecPackets", 2);
  attr("x-nv-vqos[0].bllFec.enable", 0);
  attr("x-nv-audio.surround.numChannels", 2);
  attr("x-nv-audio.surround.channelMask", 3);
  attr("x-nv-audio.surround.enable", 1);
  attr("x-nv-audio.surround.AudioQuality", 0);
  attr("x-nv-aqos.packetDuration", 5);
  attr("x-nv-general.useReliableUdp", 13);
  // 39 is 7 with the bit of value 32 added.
  attr("x-nv-general.featureFlags", info.audioEncrypted ? 39 : 7);
  attr("x-ml-general.featureFlags", 3);
  attr("x-ss-general.encryptionEnabled", info.encryptionEnabled);
  attr("x-ss-video[0].chromaSamplingType", 0);
  attr("x-ss-client.featureFlags", (c.clientFeatureBit1 ? 2u : 0u) + (c.clientFeatureBit0 ? 1u : 0u));
  return t;
}

// Builds a 24-byte header followed by the ciphertext: length word with the top bit set, sequence,
// then the 16-byte tag, all numbers big-endian. A 100-byte text gives the word 0x80000064 and a
// 124-byte frame. An empty result means that sealing failed.
std::vector<uint8_t> sealRtspFrame(const std::string& text, const std::vector<uint8_t>& key, uint32_t sequence,
                                   bool fromClient) {
  // GCM must not repeat a nonce under one key. Both directions share the session key, so the nonce
  // takes the direction as well as the sequence.
  const auto nonce =
      crypto::makeGcmNonce(sequence, fromClient ? crypto::kFromClient : crypto::kFromHost, crypto::kChannelRtsp);
  const auto sealed =
      crypto::aesGcmSeal(crypto::ByteView(reinterpret_cast<const uint8_t*>(text.data()), text.size()), key, nonce);
  if (!sealed.ok) return {};
  std::vector<uint8_t> out;
  out.reserve(24 + sealed.ciphertext.size());
  putBe32(out, 0x80000000u | static_cast<uint32_t>(sealed.ciphertext.size()));
  putBe32(out, sequence);
  out.insert(out.end(), sealed.tag.begin(), sealed.tag.end());
  out.insert(out.end(), sealed.ciphertext.begin(), sealed.ciphertext.end());
  return out;
}

RtspClient::RtspClient(const SessionConfig& config, std::string clientVersion, net::RtspChannelTimeouts timeouts)
    : config_(config), clientVersion_(std::move(clientVersion)), timeouts_(timeouts) {}

RtspClient::~RtspClient() = default;

// Reports through `error`, where code 0 means success. When sending, receiving or decrypting
// fails, `response` is left as the caller passed it.
void RtspClient::exchange(RtspError& error, const RtspRequest& request, RtspResponse& response) {
  RtspRequest copy = request;
  copy.cseq = ++cseq_;
  const std::string text = writeRtspRequest(copy, clientVersion_);
  std::vector<uint8_t> bytes;
  if (config_.encryptedRtsp) {
    bytes = sealRtspFrame(text, config_.key, encryptedSeq_, true);
    if (bytes.empty()) {
      error = {kRtspCryptoFailed, "enc-RTSP encrypt failed", 0};
      return;
    }
    // Advanced as soon as a frame is sealed, even if sending then fails, so the next request does
    // not reuse the nonce.
    ++encryptedSeq_;
  } else {
    bytes.assign(text.begin(), text.end());
  }
  std::vector<uint8_t> reply;
  const int result = channel_->exchange(bytes, reply);
  if (result != 0) {
    std::string message = channel_->lastError();
    if (message.empty()) message = "rtsp channel error";
    error = {result == 1 ? kRtspConnectFailed : kRtspIoFailed, message, 0};
    return;
  }
  std::string replyText;
  if (config_.encryptedRtsp) {
    // The header must be complete before its length, sequence and tag are read.
    if (reply.size() < 24) {
      error = {kRtspIoFailed, "enc-RTSP response shorter than header", 0};
      return;
    }
    const uint32_t word = be32(reply.data());
    if (!(word & 0x80000000u)) {
      error = {kRtspBadFraming, "plaintext frame on enc channel", 0};
      return;
    }
    const uint32_t length = word & 0x7FFFFFFFu;
    // The limit is checked first, then the length is compared with the bytes received; bytes
    // beyond the stated length are ignored.
    if (length > 65536) {
      error = {kRtspBadFraming, "enc-RTSP frame too large", 0};
      return;
    }
    if (reply.size() < 24 + static_cast<size_t>(length)) {
      error = {kRtspIoFailed, "enc-RTSP response shorter than body", 0};
      return;
    }
    const uint32_t sequence = be32(reply.data() + 4);
    const auto nonce = crypto::makeGcmNonce(sequence, crypto::kFromHost, crypto::kChannelRtsp);
    const auto plain = crypto::aesGcmOpen(crypto::ByteView(reply.data() + 24, length),
                                          crypto::ByteView(reply.data() + 8, 16), config_.key, nonce);
    // GCM plaintext is as long as its ciphertext, so an empty result for a nonzero length means
    // failure. A zero-length frame passes on as empty text, which the parser rejects.
    if (plain.empty() && length != 0) {
      error = {kRtspCryptoFailed, "enc-RTSP response: GCM verify failed", 0};
      return;
    }
    replyText.assign(plain.begin(), plain.end());
  } else {
    replyText.assign(reply.begin(), reply.end());
  }
  response = parseRtspResponse(replyText);
  if (!response.valid) {
    error = {kRtspRefused, "not an RTSP response (" + request.method + ")", 0};
    return;
  }
  if (response.status != 200) {
    error = {kRtspRefused, request.method + " \xE2\x86\x92 " + std::to_string(response.status), response.status};
    return;
  }
  error = {0, {}, 0};
}

void RtspClient::handshake(RtspError& error, RtspSessionInfo& info, const std::atomic<bool>* stopFlag) {
  // The channel is created on first use and kept, so a repeated handshake on this client goes
  // through the same one.
  if (!channel_)
    channel_ = std::make_unique<net::AsioRtspChannel>(config_.host, config_.ports.rtspPort, stopFlag, timeouts_);
  const std::string url = rtspUrl(config_.host, config_.ports.rtspPort);
  RtspResponse response;

  RtspRequest options;
  options.method = "OPTIONS";
  options.target = url;
  exchange(error, options, response);
  if (error.code) return;

  RtspRequest describe;
  describe.method = "DESCRIBE";
  describe.target = url;
  describe.accept = "application/sdp";
  exchange(error, describe, response);
  if (error.code) return;
  if (!readDescribeAnswer(response.body, config_.videoFormat, info)) {
    error = {kRtspIncomplete, "DESCRIBE SDP without a video codec", 0};
    return;
  }

  // Audio must come first: its SETUP goes out without a session id, and its reply is the one the
  // id is read from.
  for (const std::string name : {"audio", "video", "control"}) {
    RtspRequest setup;
    setup.method = "SETUP";
    setup.target = url + "/streamid=" + name;
    setup.transport = "unicast;X-GS-ClientPort=50000-50001";
    if (name != "audio") setup.session = info.sessionId;
    exchange(error, setup, response);
    if (error.code) return;
    uint16_t port = 0;
    if (!readSetupReply(response, name == "audio", port, info)) {
      error = {kRtspIncomplete, "SETUP " + name + ": no server_port", 0};
      return;
    }
    (name == "audio" ? info.audioPort : name == "video" ? info.videoPort : info.controlPort) = port;
  }

  RtspRequest announce;
  announce.method = "ANNOUNCE";
  announce.target = url;
  announce.contentType = "application/sdp";
  announce.session = info.sessionId;
  // Built only now because it depends on the codec and encryption values read from the DESCRIBE
  // answer.
  announce.body = buildSdpOffer(config_, info, config_.host);
  exchange(error, announce, response);
  if (error.code) return;

  RtspRequest play;
  play.method = "PLAY";
  play.target = url + "/";
  play.session = info.sessionId;
  exchange(error, play, response);
  if (error.code) return;
  error = {0, {}, 0};
}

}  // namespace pelora::client
