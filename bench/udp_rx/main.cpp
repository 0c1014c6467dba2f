// Datagrams per second per core on the video receive path, over loopback UDP:
//   BM_Transport   the datagram transport's I/O thread receiving the test
//                  host's video packets and handing each to the receiver's
//                  handleDatagram.
//   BM_BareLoop    a thread of its own on a connected UDP socket set up the
//                  same way (default buffers, non-blocking), poll then
//                  recvmmsg of 32 in a loop; handle:1 hands each datagram to
//                  handleDatagram as well, handle:0 only counts it.
// Each round parks the receiving thread, queues kRound datagrams on its
// socket, lets it go and waits until it has taken them all; the time of a
// round is the receiving thread's CPU time, so the rate is per core and
// independent of how fast the sender is. kRound stays below what the default
// receive buffer holds, so nothing is dropped.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "core/client/datagram.h"
#include "core/client/video_rx.h"
#include "testing/streamhost/media_fixtures.h"
#include "testing/streamhost/video_sender.h"

namespace sh = pelora::testing::streamhost;
using pelora::client::net::AsioDatagramTransport;
using pelora::client::video::VideoReceiver;
using pelora::client::video::VideoReceiverConfig;

namespace {

constexpr size_t kShard = 1024;
constexpr size_t kRound = 64;

class NullListener : public pelora::client::IStreamListener {
 public:
  void onStageStarting(const std::string&) override {}
  void onStageComplete(const std::string&) override {}
  void onStageFailed(const std::string&, uint32_t) override {}
  void onConnectionStarted() override {}
  void onConnectionTerminated(int) override {}
  void onConnectionStatusUpdate(int) override {}
  void onLogMessage(const std::string&) override {}
  void onVideoUnit(const pelora::client::VideoDecodeUnit&) override {}
  int onAudioFrame(const pelora::client::AudioFrame&) override { return 0; }
  void onRumble(int, int, int) override {}
  void onCursorShape(const pelora::client::CursorShape&) override {}
  void onClipboardText(const std::string&) override {}
};

double cpuSeconds(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The test host's packets of the 120-frame clip, sent in rounds; each pass
// over the list renumbers the frames so the receiver always sees new ones.
class Sender {
 public:
  Sender() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    std::vector<std::vector<uint8_t>> frames;
    for (auto& au : sh::makeH264Clip(120)) frames.push_back(au.bytes);
    frames_ = static_cast<uint32_t>(frames.size());
    sh::VideoSenderOptions opt;
    opt.packetSize = kShard;
    opt.fecPercentage = 20;
    opt.maxDataShardsPerBlock = 60;
    sh::VideoSender sender(opt);
    for (size_t f = 0; f < frames.size(); ++f)
      for (auto& p : sender.packetize(frames[f], f == 0, static_cast<uint32_t>(f * 1500)))
        packets_.push_back(std::move(p.bytes));
  }
  ~Sender() { ::close(fd_); }
  uint16_t port() const { return port_; }

  void connectTo(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
  }

  // Queues the next kRound packets on the receiver's socket.
  void sendRound() {
    mmsghdr msgs[kRound];
    iovec iov[kRound];
    for (size_t i = 0; i < kRound; ++i) {
      std::vector<uint8_t>& p = packets_[cursor_];
      uint32_t f;
      std::memcpy(&f, p.data() + 20, 4);
      const uint32_t renumbered = 1 + pass_ * frames_ + ((f - 1) % frames_);
      std::memcpy(p.data() + 20, &renumbered, 4);
      iov[i] = {p.data(), p.size()};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      if (++cursor_ == packets_.size()) {
        cursor_ = 0;
        ++pass_;
      }
    }
    size_t sent = 0;
    while (sent < kRound) {
      const int n = ::sendmmsg(fd_, msgs + sent, static_cast<unsigned>(kRound - sent), 0);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  uint32_t frames_ = 0;
  uint32_t pass_ = 0;
  size_t cursor_ = 0;
  std::vector<std::vector<uint8_t>> packets_;
};

// Parks a receiving thread between rounds and counts what it took.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool parked = false;
  bool open = false;
  uint64_t taken = 0;                // receiving thread only
  std::atomic<uint64_t> target{0};   // datagrams sent so far
  std::atomic<uint64_t> reached{0};  // taken, published once a round is complete

  void park() {  // on the receiving thread
    std::unique_lock lock(mu);
    parked = true;
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
    open = false;
    parked = false;
  }
  void took(uint64_t n) {  // on the receiving thread; locks only at the end of a round
    taken += n;
    if (taken < target.load(std::memory_order_acquire)) return;
    std::lock_guard lock(mu);
    reached = taken;
    cv.notify_all();
  }
  void waitParked() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return parked; });
  }
  void release(uint64_t more) {
    std::lock_guard lock(mu);
    target += more;
    open = true;
    cv.notify_all();
  }
  bool waitTaken() {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(5), [&] { return reached >= target; });
  }
};

void report(benchmark::State& state, VideoReceiver& receiver) {
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kRound));
  state.counters["frames"] = static_cast<double>(receiver.framesAssembled());
  // CPU per datagram, printed with an SI prefix (n = nanoseconds).
  state.counters["cpu_per_datagram"] = benchmark::Counter(static_cast<double>(state.iterations() * kRound),
                                                          benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_Transport(benchmark::State& state) {
  Sender sender;
  NullListener listener;
  VideoReceiverConfig cfg;
  cfg.packetSize = kShard;
  VideoReceiver receiver(cfg, &listener, [] {});
  Gate gate;
  AsioDatagramTransport transport("bench-rx", nullptr);
  transport.setOnDatagram([&](const uint8_t* data, uint64_t size) {
    receiver.handleDatagram(data, static_cast<size_t>(size));
    gate.took(1);
  });
  if (!transport.open("127.0.0.1", sender.port())) return state.SkipWithError("transport did not open");
  sender.connectTo(transport.localPort());
  std::atomic<clockid_t> ioClock{};
  std::atomic<bool> haveClock{false};
  auto parkIoThread = [&] {
    transport.post([&] {
      if (!haveClock) {
        clockid_t c;
        pthread_getcpuclockid(pthread_self(), &c);
        ioClock = c;
        haveClock = true;
      }
      gate.park();
    });
    gate.waitParked();
  };
  parkIoThread();
  for (auto _ : state) {
    sender.sendRound();
    const double before = cpuSeconds(ioClock);
    gate.release(kRound);
    if (!gate.waitTaken()) return state.SkipWithError("datagrams were lost");
    parkIoThread();  // parked again: its CPU clock stands still
    state.SetIterationTime(cpuSeconds(ioClock) - before);
  }
  gate.release(0);
  transport.close();
  report(state, receiver);
}
BENCHMARK(BM_Transport)->UseManualTime();

void BM_BareLoop(benchmark::State& state) {
  const bool handle = state.range(0) != 0;
  Sender sender;
  NullListener listener;
  VideoReceiverConfig cfg;
  cfg.packetSize = kShard;
  VideoReceiver receiver(cfg, &listener, [] {});
  // The transport's setup: a UDP socket connected to the sender, default
  // buffers, non-blocking.
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(sender.port());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  sender.connectTo(ntohs(a.sin_port));

  Gate gate;
  std::atomic<bool> stop{false};
  clockid_t clock{};
  std::thread rx([&] {
    constexpr unsigned kBatch = 32;
    std::vector<uint8_t> buffers(kBatch * 4097);
    mmsghdr msgs[kBatch];
    iovec iov[kBatch];
    for (unsigned i = 0; i < kBatch; ++i) {
      iov[i] = {buffers.data() + i * 4097, 4097};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    while (true) {
      gate.park();
      if (stop) return;
      // As a receive loop that does not know how much is coming: read until
      // the queue is empty, wait for more only while the round is short.
      pollfd p{fd, POLLIN, 0};
      uint64_t left = kRound;
      while (true) {
        const int n = ::recvmmsg(fd, msgs, kBatch, MSG_DONTWAIT, nullptr);
        if (n <= 0 && left == 0) break;
        if (n <= 0) {
          if (stop) return;
          ::poll(&p, 1, 100);
          continue;
        }
        for (int i = 0; i < n; ++i)
          if (handle) receiver.handleDatagram(buffers.data() + static_cast<size_t>(i) * 4097, msgs[i].msg_len);
        left -= static_cast<uint64_t>(n);
        gate.took(static_cast<uint64_t>(n));
      }
    }
  });
  pthread_getcpuclockid(rx.native_handle(), &clock);
  gate.waitParked();
  for (auto _ : state) {
    sender.sendRound();
    const double before = cpuSeconds(clock);
    gate.release(kRound);
    if (!gate.waitTaken()) {
      state.SkipWithError("datagrams were lost");
      break;
    }
    gate.waitParked();
    state.SetIterationTime(cpuSeconds(clock) - before);
  }
  stop = true;
  gate.release(0);
  rx.join();
  ::close(fd);
  report(state, receiver);
}
BENCHMARK(BM_BareLoop)->UseManualTime()->Arg(1)->Arg(0)->ArgName("handle");

}  // namespace

BENCHMARK_MAIN();
