// A lossy network between a client and one UDP port of a host, for tests,
// benchmarks and local runs. The relay listens on a loopback port of its own
// (the client is pointed there instead of at the host), learns the client's
// address from the client's first datagram and forwards each datagram to the
// other side through faults chosen per direction: random loss at a rate,
// bursts of N consecutive datagrams every M, hold-back reordering, duplicates,
// injected copies with a far frame number or sequence number, runts, random
// bytes, a fixed delay, a cut that drops everything until it is lifted,
// every parity shard dropped, forged copies of the first datagrams that
// arrive before them, and a lost frame followed by a damaged shard index in
// the next key frame.
// Every random choice comes from a generator seeded per direction, and the
// same draws are made for every datagram whatever is switched on, so a run
// that sees the same datagrams loses the same ones.
//
//   UdpRelayOptions o;
//   o.toClient.lossRate = 0.05;
//   UdpRelay relay("127.0.0.1", hostVideoPort, o);
//   // tell the client relay.port() instead of hostVideoPort
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace pelora::testing::relay {

// When a fault hits a datagram: at the listed datagram numbers of its
// direction (0 = the first datagram), and otherwise at random at the rate.
struct FaultTrigger {
  double rate = 0;
  std::vector<uint64_t> at;
};

struct DirectionFaults {
  double lossRate = 0;
  // Drops datagrams n with (n + burstOffset) % burstEvery < burstLength.
  int burstLength = 0;
  int burstEvery = 0;
  int burstOffset = 0;
  // A held datagram leaves after holdBackBy later ones of its direction (or
  // after holdBackMaxMs when no more come).
  double holdBackRate = 0;
  int holdBackBy = 0;
  int holdBackMaxMs = 200;
  double duplicateRate = 0;
  // Injected before the datagram that triggers them. A far copy adds the
  // delta to the little-endian frame number at frameNumberOffset, or to the
  // big-endian sequence number at sequenceOffset (the video packet layout).
  FaultTrigger farFrame;
  uint32_t farFrameDelta = 1u << 20;
  size_t frameNumberOffset = 20;
  FaultTrigger farSequence;
  uint16_t farSequenceDelta = 0x8000;
  size_t sequenceOffset = 2;
  // A copy cut to runtLength bytes.
  FaultTrigger runt;
  size_t runtLength = 40;
  // A datagram of random bytes as long as the one that triggers it.
  FaultTrigger randomBytes;
  // `headerJunk.count` datagrams as long as the one that triggers them,
  // random but for a valid RTP header (the extension bit set, payload type
  // 0): random sequence, frame and FEC fields that pass the first checks.
  struct HeaderJunk {
    FaultTrigger trigger;
    int count = 20;
  } headerJunk;
  // A link slower than the stream: it carries `bytesPerSecond` and queues
  // at most `queueBytes`; a datagram that finds the queue full is lost. Its
  // time is the stream's own, the 90 kHz RTP timestamp at offset 4 (the
  // video layout), so the same stream loses the same datagrams however fast
  // the machine runs. Datagrams too short to carry a timestamp pass.
  struct Bottleneck {
    double bytesPerSecond = 0;  // 0: no bottleneck
    size_t queueBytes = 32 * 1024;
  } bottleneck;
  // Drops every parity shard of the video layout: a datagram whose shard
  // index (bits 12-21 of the FEC word at offset 28) is not below its data
  // shard count (bits 22-31).
  bool dropParity = false;
  // In every frame whose number (the video layout's offset 20) is a
  // multiple of `everyFrames`, the last data datagram (the last block's
  // last data shard, by the block byte at offset 27 and the FEC word) has
  // `delta` added to its RTP time (offset 4): one packet whose time is not
  // its frame's. Clear datagrams only.
  struct RetimeLastData {
    uint32_t everyFrames = 0;  // 0: none
    uint32_t delta = 750;
  } retimeLastData;
  // Every datagram that is forwarded leaves this much later.
  int delayMs = 0;
  // The first `forgedFirst.count` datagrams are held until each has been
  // preceded by a forged copy: cut to `cutTo` bytes when that is not 0,
  // otherwise `extendBy` zero bytes longer. So the copies arrive first.
  struct ForgedFirst {
    int count = 0;
    size_t cutTo = 0;
    size_t extendBy = 0;
  } forgedFirst;
  // The frame after the one datagram `after` belongs to is lost whole (every
  // datagram with the next frame number, the video layout's offset 20); then
  // in the first key frame after it (a clear datagram whose payload, at
  // offset 32, begins with frame header type 2 or 5) the datagram at
  // position `datagram` of that frame gets bit `shardIndexBit` of its shard
  // index flipped (bits 12-21 of the FEC word at offset 28). A bit below 0
  // damages nothing.
  struct LoseFrameThenDamageKeyFrame {
    std::vector<uint64_t> after;
    int datagram = 1;
    int shardIndexBit = -1;
  } loseFrame;
};

struct UdpRelayOptions {
  DirectionFaults toClient;  // host -> client
  DirectionFaults toHost;    // client -> host
  uint32_t seed = 1;
};

struct DirectionCounts {
  uint64_t received = 0;   // datagrams that reached the relay
  uint64_t forwarded = 0;  // datagrams sent on, injected and duplicated ones included
  uint64_t lost = 0;       // random loss
  uint64_t burstLost = 0;
  uint64_t cutLost = 0;
  uint64_t heldBack = 0;
  uint64_t duplicated = 0;
  uint64_t farFrames = 0;
  uint64_t farSequences = 0;
  uint64_t runts = 0;
  uint64_t randomDatagrams = 0;
  uint64_t junkDatagrams = 0;  // header-valid junk
  uint64_t bottleneckLost = 0;
  uint64_t parityLost = 0;
  uint64_t forged = 0;
  uint64_t frameLost = 0;       // datagrams of the frames lost whole
  uint64_t indexesDamaged = 0;  // datagrams whose shard index was flipped
  uint64_t retimed = 0;         // datagrams given another RTP time
};

enum class Direction { ToClient, ToHost };

class UdpRelay {
 public:
  // Forwards to hostAddress:hostPort (IPv4). Throws std::runtime_error when
  // the sockets cannot be made.
  UdpRelay(const std::string& hostAddress, uint16_t hostPort, UdpRelayOptions options = {});
  ~UdpRelay();
  UdpRelay(const UdpRelay&) = delete;
  UdpRelay& operator=(const UdpRelay&) = delete;

  uint16_t port() const { return frontPort_; }  // where the client sends
  void stop();

  // Drops every datagram of the direction from now on, or forwards again.
  void setCut(Direction d, bool cut);
  DirectionCounts counts(Direction d) const;
  // CPU time the relay's thread used, once it has stopped.
  double cpuMs() const { return cpuMs_.load(); }
  // Datagrams of the direction held back now, to be forwarded later.
  size_t heldNow(Direction d) const;
  // Forwards every datagram of the direction held back now, at once.
  void releaseHeld(Direction d);
  // Sends bytes to the client from the relay's own port, past every fault
  // (the client sees them come from where the stream comes from). False
  // before the client is known.
  bool sendToClient(const std::vector<uint8_t>& bytes);
  // The client's UDP port as the relay sees it; 0 before its first datagram.
  uint16_t clientPort() const;
  // Waits (bounded) until `n` datagrams of the direction have reached the relay.
  bool waitReceived(Direction d, uint64_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  struct Held {
    std::vector<uint8_t> bytes;
    int remaining = 0;
    int64_t sinceNs = 0;
  };
  struct Delayed {
    std::vector<uint8_t> bytes;
    int64_t dueNs = 0;
  };
  struct Side {
    DirectionFaults faults;
    std::mt19937 rng;
    std::vector<Held> held;
    std::deque<Delayed> delayed;
    DirectionCounts counts;
    std::atomic<bool> cut{false};
    std::vector<std::vector<uint8_t>> forgedHeld;  // originals waiting behind their copies
    // The lost frame's number while it passes, then the key frame looked for.
    uint32_t losing = 0;
    bool lookingForKeyFrame = false;
    uint32_t keyFrame = 0;
    int keyFrameSeen = 0;  // its datagrams so far
    // The bottleneck's queue and the stream time it was last drained at.
    double queued = 0;
    bool timed = false;
    uint32_t lastTimestamp = 0;
  };
  // The bottleneck: true when the datagram is lost at the full queue.
  static bool overflows(Side& side, const std::vector<uint8_t>& d);
  // The fault of `loseFrame`: true when the datagram is to be dropped.
  bool loseOrDamage(Side& side, uint64_t n, std::vector<uint8_t>& d);
  // The fault of `retimeLastData`.
  static void retime(Side& side, std::vector<uint8_t>& d);

  void run();
  void handle(Side& side, bool toClient, std::vector<uint8_t> datagram);
  void emit(Side& side, bool toClient, std::vector<uint8_t> bytes);
  void transmit(bool toClient, const std::vector<uint8_t>& bytes);
  void releaseDue(Side& side, bool toClient, int64_t now);
  int pollTimeoutMs(int64_t now) const;

  int front_ = -1;  // the client's side
  int back_ = -1;   // connected to the host
  int wake_ = -1;   // eventfd that ends the thread
  uint16_t frontPort_ = 0;
  std::vector<uint8_t> client_;     // the client's sockaddr, once known (written on the relay's thread)
  mutable std::mutex clientMutex_;  // held when client_ is written, and when another thread reads it
  Side toClient_, toHost_;
  mutable std::mutex countsMutex_;
  mutable std::condition_variable countsCv_;
  std::atomic<bool> stopping_{false};
  std::atomic<double> cpuMs_{0};
  std::thread thread_;
};

}  // namespace pelora::testing::relay
