// The audio receiver's one entry per datagram (data and parity packets, reordering, Opus decoding),
// fed a sequence of datagrams. The first byte picks the configuration: bit 0 encrypted payloads,
// bit 1 5.1 surround (else stereo), bit 2 no packets skipped before decoding (else the usual 100),
// bit 3 the datagrams go through the program's UDP transport over a loopback socket (else handed to the receiver
// directly). The one-byte input 0xFF runs a receiver of its own making, as the program runs it: its own
// transport opened, the first ping sent, the ping timer set, and all closed again by stop(). That path
// reads nothing of the input, so one input is all it needs: were a whole range of inputs to take it, the
// fuzzer would keep many (for the I/O thread's varying timing), favour them for their rare coverage and
// spend most of its time making and joining threads.
//
// Every other input runs on a transport that opens nothing and does at once what the receiver hands it for
// its I/O thread (the first ping). The inputs of bit 3 send their datagrams from a host socket of ours
// to one real UDP transport, opened by the first of them and kept for the process, which hands what it
// takes on to the receiver of the input: its receive path (batches, the datagram size limit) is fuzzed
// too, without a thread and a socket made per input. Only the input 0xFF pays for a thread and a socket
// per run, so the transport's open, timer and close paths count as its coverage while the rest stay fast.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "core/client/audio_rx.h"
#include "core/client/datagram.h"
#include "fuzz/stream_listener.h"

namespace {

using namespace pelora::client::audio;

class InlineTransport final : public pelora::client::net::IDatagramTransport {
 public:
  bool open(const std::string&, uint16_t) override { return true; }
  void close() override {}
  void send(const uint8_t*, uint64_t) override {}
  void setOnDatagram(DatagramFn) override {}
  uint64_t schedule(int64_t, std::function<void()>) override { return 1; }
  void cancel(uint64_t) override {}
  // No I/O thread races the fuzzing thread: posted work runs here and now.
  void post(std::function<void()> fn) override { fn(); }
  void setOnOpenResult(OpenResultFn) override {}
};

AudioReceiverConfig configFor(uint8_t pick) {
  AudioReceiverConfig config;
  config.encrypted = (pick & 1) != 0;
  config.key = std::vector<uint8_t>(16, 0x42);
  config.keyId = 7;
  config.host = "127.0.0.1";
  config.port = 9;
  if (pick & 2) {
    config.channels = 6;
    config.streams = 4;
    config.coupledStreams = 2;
  }
  if (pick & 4) config.packetsToSkip = 0;
  return config;
}

// The real transport of bit 3 and the host socket that feeds it. A marker datagram (too short to be
// RTP) ends each input's datagrams: once it is through, so is everything sent before it.
class LoopbackFeed {
 public:
  static LoopbackFeed* get() {
    static LoopbackFeed* feed = [] {
      auto* f = new LoopbackFeed();  // kept for the process: its I/O thread outlives every input
      if (!f->open()) {
        delete f;
        return static_cast<LoopbackFeed*>(nullptr);
      }
      return f;
    }();
    return feed;
  }

  // Sends the datagrams to the transport, which hands them to `to` on its I/O thread; returns once
  // they are all through (or after a second, should the socket have dropped some).
  void feed(AudioReceiver& to, const std::vector<std::vector<uint8_t>>& datagrams) {
    std::unique_lock lk(m_);
    current_ = &to;
    const uint8_t mark[3] = {0xEE, static_cast<uint8_t>(++round_), static_cast<uint8_t>(round_ >> 8)};
    lk.unlock();
    for (const auto& d : datagrams) send(d.data(), d.size());
    send(mark, sizeof mark);
    lk.lock();
    cv_.wait_for(lk, std::chrono::seconds(1), [&] { return marked_ == round_; });
    current_ = nullptr;  // a late datagram goes nowhere
  }

 private:
  bool open() {
    host_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    int big = 4 << 20;
    setsockopt(host_, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    if (host_ < 0 || bind(host_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        getsockname(host_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return false;
    }
    transport_.setOnDatagram([this](const uint8_t* d, uint64_t n) {
      std::lock_guard lk(m_);
      if (n == 3 && d[0] == 0xEE) {
        marked_ = static_cast<uint16_t>(d[1] | d[2] << 8);
        cv_.notify_all();
      } else if (current_) {
        current_->handleDatagram(d, n);
      }
    });
    if (!transport_.open("127.0.0.1", ntohs(addr.sin_port))) return false;
    to_.sin_family = AF_INET;
    to_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to_.sin_port = htons(transport_.localPort());
    return true;
  }
  void send(const uint8_t* d, size_t n) { sendto(host_, d, n, 0, reinterpret_cast<const sockaddr*>(&to_), sizeof to_); }

  pelora::client::net::AsioDatagramTransport transport_{"audio-rx", nullptr};
  int host_ = -1;
  sockaddr_in to_{};
  std::mutex m_;
  std::condition_variable cv_;
  AudioReceiver* current_ = nullptr;
  uint16_t round_ = 0, marked_ = 0;
};

// The host end of an input's own receiver: a loopback socket the receiver's transport connects to. The
// first ping reaching it shows the open and the send have run before the datagrams are handed on.
class PingSink {
 public:
  PingSink() {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    timeval wait{1, 0};  // a lost ping costs a second, never a hang
    if (fd_ < 0 || setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait) != 0 ||
        bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return;
    }
    port_ = ntohs(addr.sin_port);
  }
  ~PingSink() {
    if (fd_ >= 0) ::close(fd_);
  }
  PingSink(const PingSink&) = delete;
  PingSink& operator=(const PingSink&) = delete;

  uint16_t port() const { return port_; }
  void awaitPing() const {
    uint8_t buf[256];
    (void)recv(fd_, buf, sizeof buf, 0);
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// The input on a receiver that makes, opens and closes its own transport.
void runOwnTransport(uint8_t pick) {
  PingSink sink;
  if (sink.port() == 0) return;
  AudioReceiverConfig config = configFor(pick);
  config.port = sink.port();
  pelora::fuzz::TouchingListener listener;
  AudioReceiver receiver(config, &listener);
  if (receiver.start()) sink.awaitPing();
  receiver.stop();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  if (size == 1 && data[0] == 0xFF) {
    runOwnTransport(data[0]);
    return 0;
  }
  pelora::fuzz::TouchingListener listener;
  AudioReceiver receiver(configFor(data[0]), &listener, std::make_unique<InlineTransport>());
  // The Opus decoder is made by start(); the datagrams below are the receiver's only input.
  receiver.start();
  const auto datagrams = pelora::fuzz::splitRecords(data + 1, size - 1);
  LoopbackFeed* feed = (data[0] & 8) ? LoopbackFeed::get() : nullptr;
  if (feed) {
    feed->feed(receiver, datagrams);
  } else {
    for (const auto& datagram : datagrams) receiver.handleDatagram(datagram.data(), datagram.size());
  }
  receiver.stop();
  return 0;
}
