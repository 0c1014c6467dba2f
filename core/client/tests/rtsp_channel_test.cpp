// The RTSP channel over real loopback sockets (silent, closing, oversized and
// late-opening hosts, the stop flag) and the encrypted framing and handshake
// errors through a scripted channel.
#include "core/client/rtsp_channel.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/client/crypto.h"
#include "core/client/rtsp.h"

namespace {

using namespace pelora::client;
using Bytes = std::vector<uint8_t>;

// A loopback TCP listener whose every connection is handled by `serve`.
class ScriptedServer {
 public:
  // Port 0 in the zeroed address lets the kernel pick a free port, which getsockname() then reads
  // back. All of this runs on the caller's thread, so port() is valid once the constructor
  // returns, even while the worker is still delaying listen().
  explicit ScriptedServer(std::function<void(int fd)> serve, int delayListenMs = 0) : serve_(std::move(serve)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
      throw std::system_error(errno, std::generic_category(), "bind");
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this, delayListenMs] {
      // Bound but not listening: connects are refused until listen(). The wait is the late
      // opening under test, cut short when the server stops.
      {
        std::unique_lock lock(stopMutex_);
        // The predicate makes a zero delay return at once and ignores spurious wakeups. A stop
        // during the delay still falls through to listen(), but the loop below then ends without
        // accepting.
        stopped_.wait_for(lock, std::chrono::milliseconds(delayListenMs), [this] { return stop_.load(); });
      }
      ::listen(fd_, 8);
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        // The 50 ms limit lets the loop notice stop_ even when no client ever connects.
        if (::poll(&p, 1, 50) <= 0) continue;
        const int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) continue;
        // Counted before the handler runs, so a test waiting on it is released while the
        // connection is still being served.
        ++accepted;
        accepted.notify_all();
        // Connections are served one at a time on this thread, and the handler must not close the
        // descriptor, because the loop does so when it returns.
        serve_(c);
        ::close(c);
      }
    });
  }
  // The listening socket is closed only after the join, since the worker polls it until then. The
  // join also waits for a running handler, which is why the handlers here bound their own waits.
  ~ScriptedServer() {
    stop();
    thread_.join();
    ::close(fd_);
  }
  uint16_t port() const { return port_; }
  void stop() {
    {
      // Setting the flag under the mutex keeps it from changing between the worker's predicate
      // check and its sleep, where the notification would be lost.
      std::lock_guard lock(stopMutex_);
      stop_ = true;
    }
    stopped_.notify_all();
  }
  std::atomic<int> accepted{0};

 private:
  // Atomic because the accept loop reads it without taking stopMutex_.
  std::atomic<bool> stop_{false};
  std::mutex stopMutex_;
  std::condition_variable stopped_;
  std::function<void(int)> serve_;
  int fd_ = -1;
  uint16_t port_ = 0;
  // Declared last so that every member the worker uses is already constructed when the thread
  // starts.
  std::thread thread_;
};

// Reads what the client sent so far, so closing does not reset the connection.
void readRequest(int fd) {
  pollfd p{fd, POLLIN, 0};
  // The five second limit keeps a client that sends nothing from blocking the server's destructor.
  if (::poll(&p, 1, 5000) > 0) {
    char buf[4096];
    ::recv(fd, buf, sizeof buf, 0);
  }
}

// Repeats after partial sends. MSG_NOSIGNAL turns a peer that has already closed into an error
// return instead of a SIGPIPE that would end the test process, and the remainder is then dropped
// silently.
void sendAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    const ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

// No channel is injected here, so the client connects by itself. The missing reply is reported as
// a response that is not RTSP, with the failing request named in brackets.
TEST(RtspChannel, HostClosingWithoutAReplyIsNotRtsp) {
  ScriptedServer server([](int fd) { readRequest(fd); });
  SessionConfig c;
  c.host = "127.0.0.1";
  c.ports.rtspPort = server.port();
  RtspClient client(c, "v");
  RtspError e;
  RtspSessionInfo info;
  client.handshake(e, info, nullptr);
  EXPECT_EQ(e.code, 3);
  EXPECT_EQ(e.message, "not an RTSP response (OPTIONS)");
}

// The server starts listening without delay, so code 1 comes from the flag and not from a late
// port. The message has no "read: " prefix, unlike a stop that arrives after connecting.
TEST(RtspChannel, StopFlagSetBeforeMakesNoAttempt) {
  ScriptedServer server([](int) {});
  std::atomic<bool> stop{true};
  net::AsioRtspChannel ch("127.0.0.1", server.port(), &stop);
  Bytes reply;
  EXPECT_EQ(ch.exchange({'x'}, reply), 1);
  EXPECT_EQ(ch.lastError(), "cancelled");
  EXPECT_EQ(server.accepted.load(), 0);
}

TEST(RtspChannel, ReplyLargerThanTheCapFails) {
  ScriptedServer server([](int fd) {
    readRequest(fd);
    sendAll(fd, std::string(net::kMaxRtspReply + 5000, 'a'));
  });
  net::AsioRtspChannel ch("127.0.0.1", server.port(), nullptr);
  Bytes reply;
  EXPECT_EQ(ch.exchange({'x'}, reply), 3);
  // 65560 is 24 header bytes plus 65536 body bytes, the largest encrypted reply that the framing
  // test below accepts.
  EXPECT_EQ(ch.lastError(), "read: reply larger than 65560 bytes");
}

TEST(RtspChannel, SilentHostHitsTheExchangeDeadline) {
  ScriptedServer server([&](int fd) {
    char buf[64];
    ::recv(fd, buf, sizeof buf, 0);
    pollfd p{fd, POLLIN, 0};
    ::poll(&p, 1, 5000);  // until the client gives up and closes
  });
  // The timeouts are in milliseconds, connect first and exchange second. Connecting succeeds
  // quickly here, so only the 200 ms limit can expire.
  net::AsioRtspChannel ch("127.0.0.1", server.port(), nullptr, {10000, 200});
  Bytes reply;
  EXPECT_EQ(ch.exchange({'x'}, reply), 3);
  EXPECT_EQ(ch.lastError(), "read: no complete reply within 200 ms");
}

TEST(RtspChannel, StopDuringAReadClosesTheSocket) {
  ScriptedServer server([&](int fd) {
    pollfd p{fd, POLLIN, 0};
    ::poll(&p, 1, 5000);
    char buf[64];
    ::recv(fd, buf, sizeof buf, 0);
    ::poll(&p, 1, 5000);
  });
  std::atomic<bool> stop{false};
  net::AsioRtspChannel ch("127.0.0.1", server.port(), &stop);
  std::thread stopper([&] {
    // Returns once the count is no longer 0, or at once if the connection was already accepted.
    // The stop therefore falls after the TCP connect, which gives code 3 rather than 1.
    server.accepted.wait(0);
    stop = true;
  });
  Bytes reply;
  EXPECT_EQ(ch.exchange({'x'}, reply), 3);  // returns: the stop does not wait out the deadline
  EXPECT_EQ(ch.lastError(), "read: cancelled");
  stopper.join();
}

TEST(RtspChannel, APortThatOpensLateIsReached) {
  ScriptedServer server(
      [](int fd) {
        readRequest(fd);
        sendAll(fd, "RTSP/1.0 200 OK\r\n\r\n");
      },
      400);
  // Default timeouts apply, so the channel has to keep retrying refused connects for longer than
  // the 400 ms the port stays shut.
  net::AsioRtspChannel ch("127.0.0.1", server.port(), nullptr);
  Bytes reply;
  EXPECT_EQ(ch.exchange({'x'}, reply), 0) << ch.lastError();
  EXPECT_EQ(std::string(reply.begin(), reply.end()), "RTSP/1.0 200 OK\r\n\r\n");
}

TEST(RtspChannel, APortThatNeverOpensFailsAtTheConnectDeadline) {
  ScriptedServer server([](int) {}, 5000);
  net::AsioRtspChannel ch("127.0.0.1", server.port(), nullptr, {300, 1000});
  Bytes reply;
  EXPECT_EQ(ch.exchange({'x'}, reply), 1);
  // Searching from position 0 only makes rfind a prefix test. The text after the colon is left
  // unchecked.
  EXPECT_EQ(ch.lastError().rfind("RTSP port did not open within 300 ms: ", 0), 0u) << ch.lastError();
  server.stop();
}

// --- scripted channel: framing and handshake errors ---------------------------

class ScriptedChannel : public net::IRtspChannel {
 public:
  std::vector<Bytes> requests;
  // Must be set before the first exchange, since calling an empty std::function throws. The index
  // counts from 0.
  std::function<Bytes(const Bytes& request, size_t index)> reply;
  int exchange(const Bytes& request, Bytes& out) override {
    requests.push_back(request);
    out = reply(request, requests.size() - 1);
    // The transport never fails here, so any error a test sees was raised by RtspClient itself.
    return 0;
  }
  std::string lastError() const override { return {}; }
};

// Builds a frame as the host would send it: a 4-byte length word with the top bit set, a 4-byte
// sequence number, the 16-byte tag, then the ciphertext. A 19-byte reply gives the word
// 0x80000013, and its ciphertext starts at byte 24.
Bytes hostFrame(const std::string& text, const Bytes& key, uint32_t seq) {
  // The 'H' separates host nonces from the client's 'C' ones, so equal sequence numbers in both
  // directions do not repeat a nonce under the shared key.
  auto sealed = crypto::aesGcmSeal(Bytes(text.begin(), text.end()), key, crypto::makeGcmNonce(seq, 'H', 'R'));
  Bytes f;
  const uint32_t word = 0x80000000u | static_cast<uint32_t>(sealed.ciphertext.size());
  // The most significant byte goes first, for the length word and the sequence number alike.
  for (int s = 24; s >= 0; s -= 8) f.push_back(static_cast<uint8_t>(word >> s));
  for (int s = 24; s >= 0; s -= 8) f.push_back(static_cast<uint8_t>(seq >> s));
  f.insert(f.end(), sealed.tag.begin(), sealed.tag.end());
  f.insert(f.end(), sealed.ciphertext.begin(), sealed.ciphertext.end());
  return f;
}

RtspError runEncrypted(std::function<Bytes(const Bytes&, size_t)> reply, std::vector<Bytes>* seen = nullptr,
                       const Bytes& key = crypto::randomBytes(16)) {
  SessionConfig c;
  c.host = "127.0.0.1";
  c.key = key;
  c.encryptedRtsp = true;
  RtspClient client(c, "v");
  auto ch = std::make_unique<ScriptedChannel>();
  ch->reply = std::move(reply);
  // Ownership moves to the client below, so this pointer stays usable only while the client lives
  // and keeps the channel. The requests are copied out before returning for that reason.
  ScriptedChannel* raw = ch.get();
  client.setChannel(std::move(ch));
  RtspError e;
  RtspSessionInfo info;
  client.handshake(e, info, nullptr);
  if (seen) *seen = raw->requests;
  return e;
}

TEST(RtspFraming, EncryptedReplyFaults) {
  const Bytes key = crypto::randomBytes(16);
  const std::string ok = "RTSP/1.0 200 OK\r\n\r\n";
  struct Case {
    const char* name;
    std::function<Bytes()> reply;
    int code;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"short header", [] { return Bytes(23, 0x80); }, 2, "enc-RTSP response shorter than header"},
      {"top bit clear",
       [&] {
         auto f = hostFrame(ok, key, 0);
         // Turns the word 0x80000013 into 0x00000013, leaving the length intact so that only the
         // encryption marker is wrong.
         f[0] &= 0x7F;
         return f;
       },
       6, "plaintext frame on enc channel"},
      {"65537 bytes",
       [] {
         // The word 0x80010001 announces 65537 bytes. All of them are supplied below, so the size
         // limit fails and not the body length check.
         Bytes f{0x80, 0x01, 0x00, 0x01};
         f.resize(24 + 65537, 0);
         return f;
       },
       6, "enc-RTSP frame too large"},
      {"shorter than body",
       [&] {
         auto f = hostFrame(ok, key, 0);
         // The header still announces 19 bytes while 18 follow.
         f.pop_back();
         return f;
       },
       2, "enc-RTSP response shorter than body"},
      {"flipped bit",
       [&] {
         auto f = hostFrame(ok, key, 0);
         // Byte 30 lies 6 bytes into the ciphertext, so the header stays well formed and only the
         // tag check can fail.
         f[30] ^= 1;
         return f;
       },
       5, "enc-RTSP response: GCM verify failed"},
  };
  for (const auto& c : cases) {
    // The client gets the same key that sealed the frames. With another key the flipped bit case
    // would fail verification even without the flip.
    const RtspError e = runEncrypted([&](const Bytes&, size_t) { return c.reply(); }, nullptr, key);
    EXPECT_EQ(e.code, c.code) << c.name;
    EXPECT_EQ(e.message, c.message) << c.name;
  }
}

TEST(RtspFraming, A65536ByteReplyIsAcceptedAndRequestsCountUp) {
  const Bytes key = crypto::randomBytes(16);
  std::string big = "RTSP/1.0 200 OK\r\n\r\n";
  // Exactly the largest body allowed, one byte below the rejected 65537.
  big.resize(65536, 'b');
  std::vector<Bytes> requests;
  // OPTIONS answered, then DESCRIBE refused so the run stops after two requests.
  const RtspError e = runEncrypted(
      [&](const Bytes&, size_t i) {
        // The host's numbers start at 7, so the client has to build the nonce from the number in
        // the frame and not from a counter of its own.
        return i == 0 ? hostFrame(big, key, 7) : hostFrame("RTSP/1.0 404 Not Found\r\n\r\n", key, 8);
      },
      &requests, key);
  EXPECT_EQ(e.code, 3);
  EXPECT_EQ(e.status, 404);
  EXPECT_EQ(e.message, "DESCRIBE \xE2\x86\x92 404");
  ASSERT_EQ(requests.size(), 2u);
  for (uint32_t i = 0; i < 2; ++i) {
    const Bytes& f = requests[i];
    // The cast keeps the top byte's shift out of signed int. Frame numbers start at 0 while CSeq
    // starts at 1, so the first request carries 0 and "CSeq: 1".
    const uint32_t seq = static_cast<uint32_t>(f[4]) << 24 | f[5] << 16 | f[6] << 8 | f[7];
    EXPECT_EQ(seq, i);
    const auto plain = crypto::aesGcmOpen(crypto::ByteView(f).subspan(24), crypto::ByteView(f).subspan(8, 16), key,
                                          crypto::makeGcmNonce(seq, 'C', 'R'));
    const std::string text(plain.begin(), plain.end());
    EXPECT_NE(text.find("CSeq: " + std::to_string(i + 1) + "\r\n"), std::string::npos) << text;
  }
}

TEST(RtspHandshake, SetupErrorsEndTheHandshake) {
  auto run = [](std::function<std::string(const std::string&)> answer) {
    SessionConfig c;
    c.host = "127.0.0.1";
    RtspClient client(c, "v");
    auto ch = std::make_unique<ScriptedChannel>();
    // Without encryptedRtsp the requests arrive as plain text, so the answer can be chosen by
    // matching the method at the start.
    ch->reply = [answer](const Bytes& req, size_t) {
      const std::string r = answer(std::string(req.begin(), req.end()));
      return Bytes(r.begin(), r.end());
    };
    client.setChannel(std::move(ch));
    RtspError e;
    RtspSessionInfo info;
    client.handshake(e, info, nullptr);
    return e;
  };
  // The codec line follows the blank line and so forms the body. Without a usable codec the run
  // would end before SETUP.
  std::string describe = "RTSP/1.0 200 OK\r\n\r\na=rtpmap:96 H264/90000\r\n";
  auto refused = run([&](const std::string& req) {
    if (req.rfind("DESCRIBE", 0) == 0) return describe;
    if (req.rfind("SETUP", 0) == 0) return std::string("RTSP/1.0 453 Not Enough Bandwidth\r\n\r\n");
    return std::string("RTSP/1.0 200 OK\r\n\r\n");
  });
  EXPECT_EQ(refused.code, 3);
  EXPECT_EQ(refused.status, 453);
  EXPECT_EQ(refused.message, "SETUP \xE2\x86\x92 453");
  auto noPort = run([&](const std::string& req) {
    if (req.rfind("DESCRIBE", 0) == 0) return describe;
    // The same reply also serves OPTIONS, which does not need a port. The first SETUP, for audio,
    // succeeds by status but fails with code 4 for lack of server_port.
    return std::string("RTSP/1.0 200 OK\r\nTransport: unicast\r\n\r\n");
  });
  EXPECT_EQ(noPort.code, 4);
  EXPECT_EQ(noPort.message, "SETUP audio: no server_port");
}

}  // namespace
