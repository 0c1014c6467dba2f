/*
 * Serves RTSP on a single background thread, one connection and one request at a time. Each
 * accepted connection is read as plain text or as one sealed frame, turned into a record, stored
 * for the tests to inspect, answered from a copy of the current behaviour, and closed. The mutex
 * guards the behaviour, the records and the callback, which test threads share with the server
 * thread. start must come before any client connects, and stop joins the thread before the
 * listener is closed.
 */
#include "testing/streamhost/rtsp_server.h"

#include <cctype>
#include <memory>
#include <sstream>
#include <stdexcept>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "testing/streamhost/host_crypto.h"
#include "testing/streamhost/media_crypto.h"

namespace pelora::testing::streamhost {

namespace hostgcm {

// Sequence in little-endian order, six zero bytes, then the direction and channel letters.
// Sequence 0x01020304 gives 04 03 02 01 in the first four bytes. The letters keep the two
// directions from sharing a nonce under one key.
std::vector<uint8_t> nonce(uint32_t sequence, char direction, char channel) {
  std::vector<uint8_t> n(12, 0);
  for (int i = 0; i < 4; ++i) n[static_cast<size_t>(i)] = static_cast<uint8_t>(sequence >> (8 * i));
  n[10] = static_cast<uint8_t>(direction);
  n[11] = static_cast<uint8_t>(channel);
  return n;
}

// Returns plaintext only after the tag has been checked. An empty result is also what a valid
// empty message gives, so callers must test ok and not the size. A key that is not 16 bytes, such
// as the empty one used when no session exists, fails here.
std::vector<uint8_t> open(const uint8_t* ct, size_t size, const uint8_t* tag, const std::vector<uint8_t>& key,
                          const std::vector<uint8_t>& nonce, bool& ok) {
  ok = false;
  if (key.size() != 16 || nonce.size() != 12) return {};
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_gcm(), nullptr, key.data(), nonce.data()) != 1) return {};
  std::vector<uint8_t> out(size + 16);
  int n = 0, fin = 0;
  if (size && EVP_DecryptUpdate(ctx.get(), out.data(), &n, ct, static_cast<int>(size)) != 1) return {};
  // The tag has to be set before the final call, since that call is what compares it.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, const_cast<uint8_t*>(tag)) != 1) return {};
  if (EVP_DecryptFinal_ex(ctx.get(), out.data() + n, &fin) != 1) return {};
  out.resize(static_cast<size_t>(n) + static_cast<size_t>(fin));
  ok = true;
  return out;
}

}  // namespace hostgcm

namespace {

// Longest silence tolerated while reading. The count restarts after each chunk that arrives, so it
// limits gaps and not the whole request.
constexpr int kReadTimeoutMs = 5000;

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}
std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  size_t e = s.find_last_not_of(" \t\r\n");
  return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

// Reads exactly n bytes (bounded in time); false on close, error or time-out.
bool readExact(int fd, uint8_t* out, size_t n, const std::atomic<bool>& stopping) {
  size_t got = 0;
  while (got < n) {
    pollfd p{fd, POLLIN, 0};
    int waited = 0;
    int r = 0;
    // Waiting in 100 ms slices lets a stalled read notice stopping_ without sitting out the full
    // time-out.
    while ((r = ::poll(&p, 1, 100)) == 0) {
      waited += 100;
      if (stopping || waited >= kReadTimeoutMs) return false;
    }
    if (r < 0) return false;
    const ssize_t k = ::recv(fd, out + got, n - got, 0);
    if (k <= 0) return false;
    got += static_cast<size_t>(k);
  }
  return true;
}

void sendAll(int fd, const std::vector<uint8_t>& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t k = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (k <= 0) return;
    sent += static_cast<size_t>(k);
  }
}

uint32_t be32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
         p[3];
}
void putBe32(std::vector<uint8_t>& out, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(v >> s));
}

// Splits at the first blank line; without one, the whole text is taken as the head. Lines with no
// colon are skipped, and a repeated header keeps its last value. cseq stays -1 when the header is
// absent.
RtspRecord parseRequest(const std::string& text) {
  RtspRecord r;
  const size_t split = text.find("\r\n\r\n");
  const std::string head = text.substr(0, split);
  if (split != std::string::npos) r.body = text.substr(split + 4);
  std::istringstream in(head);
  std::string line;
  bool first = true;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (first) {
      std::istringstream fl(line);
      fl >> r.method >> r.target;
      first = false;
      continue;
    }
    // Only the first colon separates name from value, so a value may hold colons itself, as a URL
    // does.
    const size_t c = line.find(':');
    if (c == std::string::npos) continue;
    r.headers[lower(trim(line.substr(0, c)))] = trim(line.substr(c + 1));
  }
  if (r.headers.count("cseq")) r.cseq = std::atoi(r.headers["cseq"].c_str());
  return r;
}

}  // namespace

RtspServer::RtspServer(HostState& state, bool ipv6) : state_(state), ipv6_(ipv6) {}

RtspServer::~RtspServer() { stop(); }

void RtspServer::start(uint16_t port) {
  listenFd_ = ::socket(ipv6_ ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) throw std::runtime_error("rtsp server: socket failed");
  int one = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (ipv6_) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_loopback;
    a->sin6_port = htons(port);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a->sin_port = htons(port);
    len = sizeof *a;
  }
  // After a throw listenFd_ is still set, and stop, called by the destructor, closes it.
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(listenFd_, 16) != 0)
    throw std::runtime_error("rtsp server: bind failed");
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&ss), &len);
  // Read back from the socket because port 0 lets the kernel choose.
  port_ =
      ntohs(ipv6_ ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  thread_ = std::thread([this] { serve(); });
}

// The join comes before the close so that serve never polls a closed or reused descriptor. Calling
// it twice is harmless, but the onRequest callback must not call it, as it runs on the thread
// being joined.
void RtspServer::stop() {
  stopping_ = true;
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
  if (listenFd_ >= 0) {
    ::close(listenFd_);
    listenFd_ = -1;
  }
}

std::vector<RtspRecord> RtspServer::records() const {
  std::lock_guard lock(mutex_);
  return records_;
}

void RtspServer::setOnRequest(std::function<void(const RtspRecord&)> fn) {
  std::lock_guard lock(mutex_);
  onRequest_ = std::move(fn);
}

// Looks at every record since the server started, so a request that arrived earlier satisfies the
// wait at once.
bool RtspServer::waitForMethod(const std::string& method, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, timeout, [&] {
    for (const auto& r : records_)
      if (r.method == method) return true;
    return false;
  });
}

void RtspServer::serve() {
  while (!stopping_) {
    pollfd p{listenFd_, POLLIN, 0};
    // The short time-out bounds how long stop waits for an idle server. handle runs to its end
    // before the next accept, so a client held silent also holds up those behind it.
    if (::poll(&p, 1, 100) <= 0) continue;
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    handle(fd);
    ::close(fd);
  }
}

void RtspServer::handle(int fd) {
  const auto session = state_.session();
  const std::vector<uint8_t> key = session ? session->key : std::vector<uint8_t>{};
  const bool encrypted = state_.with([](HostData& d) { return d.encryptedRtsp; });

  RtspRecord record;
  if (encrypted) {
    // Header layout: a 4-byte word, a 4-byte sequence and the 16-byte tag, with the ciphertext
    // after it. In the word the top bit marks encryption and the rest is the length, so 0x80000064
    // announces 100 bytes.
    uint8_t header[24];
    if (!readExact(fd, header, 24, stopping_)) return;
    const uint32_t word = be32(header);
    const uint32_t length = word & 0x7FFFFFFFu;
    // The length is capped at 1 MiB before it is used to size the buffer.
    if (!(word & 0x80000000u) || length > (1u << 20)) return;
    std::vector<uint8_t> ct(length);
    if (length && !readExact(fd, ct.data(), length, stopping_)) return;
    bool ok = false;
    const auto plain =
        hostgcm::open(ct.data(), ct.size(), header + 8, key, hostgcm::nonce(be32(header + 4), 'C', 'R'), ok);
    if (!ok) return;  // a frame that does not open gets no answer
    record = parseRequest(std::string(plain.begin(), plain.end()));
    record.encrypted = true;
    record.sequence = be32(header + 4);
  } else {
    std::string text;
    uint8_t c;
    // One byte at a time, so that nothing of the body is consumed before Content-Length is known.
    while (text.find("\r\n\r\n") == std::string::npos) {
      if (!readExact(fd, &c, 1, stopping_) || text.size() > 65536) return;
      text.push_back(static_cast<char>(c));
    }
    record = parseRequest(text);
    const int bodyLength =
        record.headers.count("content-length") ? std::atoi(record.headers["content-length"].c_str()) : 0;
    if (bodyLength > 0) {
      std::vector<uint8_t> body(static_cast<size_t>(bodyLength));
      if (!readExact(fd, body.data(), body.size(), stopping_)) return;
      record.body.assign(body.begin(), body.end());
    }
  }

  RtspBehaviour b;
  std::function<void(const RtspRecord&)> onRequest;
  {
    // The copy lets the answer be built and sent without the lock; a switch changed meanwhile
    // affects the next request. The record is stored before the reply goes out, so waitForMethod
    // can return while the client is still waiting.
    std::lock_guard lock(mutex_);
    b = behaviour_;
    onRequest = onRequest_;
    records_.push_back(record);
  }
  cv_.notify_all();

  // The request has already been recorded, so tests can see it arrive although no reply or
  // callback follows.
  if (!b.silentMethod.empty() && b.silentMethod == record.method) {
    // Stay silent until the client gives up (closes) or the host stops.
    while (!stopping_) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) > 0) {
        uint8_t sink[256];
        if (::recv(fd, sink, sizeof sink, 0) <= 0) break;
      }
    }
    return;
  }

  const std::string text = answer(record, b);
  if (encrypted && !b.plaintextReplyWhenEncrypted) {
    // Counts encrypted replies across connections, so each takes a new nonce. Only the server
    // thread touches it, hence no lock.
    const uint32_t seq = replySequence_++;
    const std::vector<uint8_t> plain(text.begin(), text.end());
    const auto sealed = gcmSealWithTag(plain, key, hostgcm::nonce(seq, 'H', 'R'));
    if (sealed.size() < 16) return;
    std::vector<uint8_t> frame;
    putBe32(frame, 0x80000000u | static_cast<uint32_t>(plain.size()));
    putBe32(frame, seq);
    // The sealed bytes end with the tag, but the frame carries it first. For 100 bytes of text,
    // sealed holds 116, and the frame is 8 + 16 + 100 = 124 bytes.
    frame.insert(frame.end(), sealed.end() - 16, sealed.end());
    frame.insert(frame.end(), sealed.begin(), sealed.end() - 16);
    sendAll(fd, frame);
  } else {
    sendAll(fd, std::vector<uint8_t>(text.begin(), text.end()));
  }
  ::shutdown(fd, SHUT_WR);
  // Runs without the mutex, so the callback may call records or with on this server.
  if (onRequest) onRequest(record);
}

// A status override wins over everything else. Methods with no branch below, ANNOUNCE and PLAY
// among them, get a bare 200 with their CSeq.
std::string RtspServer::answer(const RtspRecord& r, const RtspBehaviour& b) {
  auto status = b.statusFor.find(r.method);
  std::string head = "RTSP/1.0 ";
  if (status != b.statusFor.end()) {
    return head + std::to_string(status->second) + " Refused\r\nCSeq: " + std::to_string(r.cseq) + "\r\n\r\n";
  }
  head += "200 OK\r\nCSeq: " + std::to_string(r.cseq) + "\r\n";
  std::string body;
  if (r.method == "OPTIONS") {
    head += "Public: OPTIONS, DESCRIBE, SETUP, ANNOUNCE, PLAY\r\n";
  } else if (r.method == "DESCRIBE") {
    body = "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=Test Host\r\n";
    if (b.offerH264) body += "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n";
    if (b.offerHevc) body += "m=video 0 RTP/AVP 97\r\na=rtpmap:97 H265/90000\r\n";
    if (b.encryptionRequested >= 0)
      body += "a=x-ss-general.encryptionRequested:" + std::to_string(b.encryptionRequested) + "\r\n";
    body += "m=audio 0 RTP/AVP 97\r\n";
    head += "Content-Type: application/sdp\r\n";
  } else if (r.method == "SETUP") {
    // "streamid=audio" yields "audio". With no '=', rfind returns npos, adding 1 wraps to 0, and
    // the whole target is used.
    const std::string stream = r.target.substr(r.target.rfind('=') + 1);
    // Any name other than audio or video gets the control port.
    const uint16_t port = stream == "audio" ? b.audioPort : stream == "video" ? b.videoPort : b.controlPort;
    if (stream == b.noServerPortFor)
      head += "Transport: unicast;client_port=50000-50001\r\n";
    else
      head += "Transport: unicast;server_port=" + std::to_string(port) + "-" + std::to_string(port + 1) + "\r\n";
    head += "Session: " + b.sessionId + ";timeout = 90\r\n";
    head += "X-SS-Connect-Data: " + std::to_string(b.connectData) + "\r\n";
    if (!b.pingPayload.empty()) head += "X-SS-Ping-Payload: " + hostcrypto::hex(b.pingPayload) + "\r\n";
  }
  if (!body.empty()) head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return head + "\r\n" + body;
}

}  // namespace pelora::testing::streamhost
