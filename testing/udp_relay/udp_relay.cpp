/*
 * Passes datagrams between a client and a host and applies each direction's faults on the way. One
 * thread in run reads both sockets, remembers the latest client address and gives each datagram to
 * handle, which drops, alters, holds or forwards it through emit and transmit; releaseDue later
 * sends what waited for the clock. countsMutex_ guards the counters and queues and clientMutex_
 * the client address; code that needs both takes countsMutex_ first.
 */
#include "testing/udp_relay/udp_relay.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <stdexcept>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace pelora::testing::relay {

namespace {

int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The port stays 0, so the system picks a free one. The socket must not block, because run reads
// until nothing is left.
int boundSocket() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  // A burst of a large frame must not be lost in the relay's own path.
  int big = 4 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  return fd;
}

uint32_t le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// A listed index fires whatever the draw. Draws lie in [0, 1), so a rate of 1 fires for each
// datagram and a rate of 0 for none.
bool fires(const FaultTrigger& t, uint64_t index, double draw) {
  if (std::find(t.at.begin(), t.at.end(), index) != t.at.end()) return true;
  return t.rate > 0 && draw < t.rate;
}

}  // namespace

UdpRelay::UdpRelay(const std::string& hostAddress, uint16_t hostPort, UdpRelayOptions options) {
  toClient_.faults = std::move(options.toClient);
  toHost_.faults = std::move(options.toHost);
  // Gives each direction its own sequence, and neighbouring seeds share none: seed 42 gives 85 and
  // 86, seed 43 gives 87 and 88.
  toClient_.rng.seed(options.seed * 2 + 1);
  toHost_.rng.seed(options.seed * 2 + 2);
  front_ = boundSocket();
  back_ = boundSocket();
  wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  sockaddr_in host{};
  host.sin_family = AF_INET;
  host.sin_port = htons(hostPort);
  const bool addressOk = ::inet_pton(AF_INET, hostAddress.c_str(), &host.sin_addr) == 1;
  // Connecting back_ lets transmit use plain send and makes the system discard datagrams from
  // other senders.
  if (front_ < 0 || back_ < 0 || wake_ < 0 || !addressOk ||
      ::connect(back_, reinterpret_cast<sockaddr*>(&host), sizeof host) != 0) {
    // The destructor does not run when a constructor throws, so the descriptors are closed here.
    for (int fd : {front_, back_, wake_})
      if (fd >= 0) ::close(fd);
    throw std::runtime_error("udp relay: cannot open its sockets towards " + hostAddress);
  }
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(front_, reinterpret_cast<sockaddr*>(&a), &len);
  frontPort_ = ntohs(a.sin_port);
  // Started last, since run uses the sockets, faults and generators set up above.
  thread_ = std::thread([this] { run(); });
}

UdpRelay::~UdpRelay() {
  // The thread must have ended before the descriptors close, or it could poll a closed or reused
  // one.
  stop();
  for (int fd : {front_, back_, wake_})
    if (fd >= 0) ::close(fd);
}

void UdpRelay::stop() {
  // The flag is set before the wake-up, so the woken thread sees it; a later call returns here.
  if (stopping_.exchange(true)) return;
  const uint64_t one = 1;
  (void)!::write(wake_, &one, sizeof one);
  if (thread_.joinable()) thread_.join();
}

// Acts on datagrams that arrive from now on. Those already held or delayed still leave when their
// time comes.
void UdpRelay::setCut(Direction d, bool cut) { (d == Direction::ToClient ? toClient_ : toHost_).cut = cut; }

DirectionCounts UdpRelay::counts(Direction d) const {
  // handle keeps this lock for a whole datagram, so the copy does not show one half counted.
  std::lock_guard lock(countsMutex_);
  return d == Direction::ToClient ? toClient_.counts : toHost_.counts;
}

size_t UdpRelay::heldNow(Direction d) const {
  std::lock_guard lock(countsMutex_);
  return (d == Direction::ToClient ? toClient_ : toHost_).held.size();
}

void UdpRelay::releaseHeld(Direction d) {
  const bool toClient = d == Direction::ToClient;
  Side& side = toClient ? toClient_ : toHost_;
  std::lock_guard lock(countsMutex_);
  auto held = std::move(side.held);
  // A moved-from container has no specified content, so it is emptied explicitly.
  side.held.clear();
  std::lock_guard clientLock(clientMutex_);  // emit may read client_ off the relay's thread
  for (auto& h : held) emit(side, toClient, std::move(h.bytes));
}

// Skips the faults and the counters. Returns false until a client has sent something, as its
// address is unknown before that.
bool UdpRelay::sendToClient(const std::vector<uint8_t>& bytes) {
  std::lock_guard lock(clientMutex_);
  if (client_.empty()) return false;
  return ::sendto(front_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(client_.data()),
                  static_cast<socklen_t>(client_.size())) == static_cast<ssize_t>(bytes.size());
}

uint16_t UdpRelay::clientPort() const {
  std::lock_guard lock(clientMutex_);
  if (client_.size() < sizeof(sockaddr_in)) return 0;
  sockaddr_in a{};
  std::memcpy(&a, client_.data(), sizeof a);
  return ntohs(a.sin_port);
}

// Counts from the relay's start, cut and lost datagrams included. Since handle counts and
// processes under one lock, the n-th datagram has been dealt with when this returns true, though
// it may still be held or delayed.
bool UdpRelay::waitReceived(Direction d, uint64_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(countsMutex_);
  const Side& side = d == Direction::ToClient ? toClient_ : toHost_;
  return countsCv_.wait_for(lock, timeout, [&] { return side.counts.received >= n; });
}

// Takes no lock: the relay thread is the only writer of client_, and releaseHeld, which comes from
// other threads, already holds clientMutex_.
void UdpRelay::transmit(bool toClient, const std::vector<uint8_t>& bytes) {
  if (toClient) {
    if (client_.empty()) return;
    ::sendto(front_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(client_.data()),
             static_cast<socklen_t>(client_.size()));
  } else {
    ::send(back_, bytes.data(), bytes.size(), 0);
  }
}

// Sends now, or queues behind the direction's delay.
void UdpRelay::emit(Side& side, bool toClient, std::vector<uint8_t> bytes) {
  // Counts injected copies too, and delayed datagrams when they are queued, not when they leave.
  ++side.counts.forwarded;
  if (side.faults.delayMs > 0) {
    // The delay is the same for the whole direction, so the queue stays sorted by due time;
    // releaseDue and pollTimeoutMs look only at its front.
    side.delayed.push_back({std::move(bytes), nowNs() + int64_t(side.faults.delayMs) * 1'000'000});
    return;
  }
  transmit(toClient, bytes);
}

// Shifts the RTP time of the last data shard in the last block of every Nth frame. The caller has
// checked that everyFrames is above 0, which the modulo needs.
void UdpRelay::retime(Side& side, std::vector<uint8_t>& d) {
  if (d.size() < 32) return;
  const auto& r = side.faults.retimeLastData;
  const uint32_t frame = uint32_t(d[20]) | uint32_t(d[21]) << 8 | uint32_t(d[22]) << 16 | uint32_t(d[23]) << 24;
  const uint32_t fec = uint32_t(d[28]) | uint32_t(d[29]) << 8 | uint32_t(d[30]) << 16 | uint32_t(d[31]) << 24;
  const uint32_t block = (d[27] >> 4) & 3, lastBlock = (d[27] >> 6) & 3;
  const uint32_t dataShards = fec >> 22, index = (fec >> 12) & 0x3ff;
  if (frame == 0 || frame % r.everyFrames != 0 || block != lastBlock || dataShards == 0 || index + 1 != dataShards)
    return;
  uint32_t t = uint32_t(d[4]) << 24 | uint32_t(d[5]) << 16 | uint32_t(d[6]) << 8 | uint32_t(d[7]);
  t += r.delta;
  for (int i = 0; i < 4; ++i) d[4 + static_cast<size_t>(i)] = static_cast<uint8_t>(t >> (24 - 8 * i));
  ++side.counts.retimed;
}

// Works in stages kept in side: a listed datagram of frame F marks F + 1 as lost, the first
// datagram of a later frame ends the loss, and then one datagram of the next key frame may get a
// flipped index bit. True means drop.
bool UdpRelay::loseOrDamage(Side& side, uint64_t n, std::vector<uint8_t>& d) {
  const auto& f = side.faults.loseFrame;
  if (d.size() < 32) return false;
  const uint32_t frame = le32(d.data() + 20);
  if (std::find(f.after.begin(), f.after.end(), n) != f.after.end()) {
    side.losing = frame + 1;
    side.lookingForKeyFrame = false;
    side.keyFrame = 0;
  }
  if (side.losing != 0) {
    if (frame == side.losing) {
      ++side.counts.frameLost;
      return true;
    }
    // Late datagrams of earlier frames pass without ending the loss. The one that ends it can
    // itself open the key frame, as the search follows directly.
    if (frame > side.losing) {
      side.losing = 0;
      side.lookingForKeyFrame = f.shardIndexBit >= 0;
    }
  }
  if (side.lookingForKeyFrame && d.size() > 32 && (d[32] == 2 || d[32] == 5) &&
      (le32(d.data() + 28) >> 12 & 0x3ff) == 0 && ((d[27] >> 4) & 3) == 0) {
    side.lookingForKeyFrame = false;
    side.keyFrame = frame;
    side.keyFrameSeen = 0;
  }
  if (side.keyFrame != 0 && frame == side.keyFrame) {
    // Counts in arrival order from the key frame's first shard. With datagram 1 and bit 1, the
    // second one's index 1 becomes 3; clearing keyFrame then keeps it to one hit.
    if (side.keyFrameSeen++ == f.datagram) {
      const uint32_t word = le32(d.data() + 28) ^ (1u << (12 + f.shardIndexBit));
      for (int i = 0; i < 4; ++i) d[28 + size_t(i)] = static_cast<uint8_t>(word >> (8 * i));
      ++side.counts.indexesDamaged;
      side.keyFrame = 0;
    }
  }
  return false;
}

// Models a queue that drains by the stream's RTP time, not the clock, so the speed of the machine
// does not change the result. At 900000 bytes per second, a step of 1500 ticks drains 900000 *
// 1500 / 90000 = 15000 bytes.
bool UdpRelay::overflows(Side& side, const std::vector<uint8_t>& d) {
  if (d.size() < 8) return false;
  const uint32_t ts = uint32_t(d[4]) << 24 | uint32_t(d[5]) << 16 | uint32_t(d[6]) << 8 | d[7];
  const auto& b = side.faults.bottleneck;
  if (side.timed) {
    // The signed difference survives the wrap of the 32-bit time: from 0xfffffff0 to 0x10 is 32.
    const auto elapsed = static_cast<int32_t>(ts - side.lastTimestamp);  // the stream's time may not go back
    if (elapsed > 0) side.queued = std::max(0.0, side.queued - b.bytesPerSecond * elapsed / 90000.0);
  }
  if (!side.timed || static_cast<int32_t>(ts - side.lastTimestamp) > 0) side.lastTimestamp = ts;
  side.timed = true;
  // A refused datagram takes no room; one that fills the queue exactly still fits.
  if (side.queued + static_cast<double>(d.size()) > static_cast<double>(b.queueBytes)) return true;
  side.queued += static_cast<double>(d.size());
  return false;
}

void UdpRelay::handle(Side& side, bool toClient, std::vector<uint8_t> d) {
  std::lock_guard lock(countsMutex_);
  const DirectionFaults& f = side.faults;
  // Zero-based arrival number within this direction, taken before any fault; the trigger lists
  // refer to it.
  const uint64_t n = side.counts.received++;
  // The same draws for every datagram, whatever is switched on.
  std::uniform_real_distribution<double> uni(0.0, 1.0);
  // Separate declarators are evaluated left to right, which fixes what each draw is for. A draw
  // added or moved here changes the outcome of existing seeds.
  const double dLoss = uni(side.rng), dHold = uni(side.rng), dDup = uni(side.rng), dFar = uni(side.rng),
               dSeq = uni(side.rng), dRunt = uni(side.rng), dRandom = uni(side.rng);
  const uint32_t noise = side.rng();

  // Comes after the draws, so a cut does not shift the random sequence of later datagrams.
  if (side.cut) {
    ++side.counts.cutLost;
    return;
  }
  // Changed copies leave at once while the originals wait for the last of the group: a count of 2
  // gives copy 0, copy 1, then 0, 1. These datagrams skip the faults below.
  if (n < static_cast<uint64_t>(f.forgedFirst.count)) {
    auto copy = d;
    if (f.forgedFirst.cutTo > 0)
      copy.resize(std::min(copy.size(), f.forgedFirst.cutTo));
    else
      copy.resize(copy.size() + f.forgedFirst.extendBy, 0);
    ++side.counts.forged;
    emit(side, toClient, std::move(copy));
    side.forgedHeld.push_back(std::move(d));
    if (n + 1 < static_cast<uint64_t>(f.forgedFirst.count)) return;
    for (auto& original : side.forgedHeld) emit(side, toClient, std::move(original));
    side.forgedHeld.clear();
    return;
  }
  // May change d in place, so the copies made below carry the damage too.
  if (!f.loseFrame.after.empty() && loseOrDamage(side, n, d)) return;
  // Injected datagrams leave before the original, and also when a loss further down takes the
  // original.
  if (fires(f.runt, n, dRunt) && d.size() > f.runtLength) {
    ++side.counts.runts;
    emit(side, toClient, std::vector<uint8_t>(d.begin(), d.begin() + static_cast<std::ptrdiff_t>(f.runtLength)));
  }
  if (fires(f.farFrame, n, dFar) && d.size() >= f.frameNumberOffset + 4) {
    auto copy = d;
    uint8_t* p = copy.data() + f.frameNumberOffset;
    uint32_t v = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
    v += f.farFrameDelta;
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
    ++side.counts.farFrames;
    emit(side, toClient, std::move(copy));
  }
  if (fires(f.farSequence, n, dSeq) && d.size() >= f.sequenceOffset + 2) {
    auto copy = d;
    uint8_t* p = copy.data() + f.sequenceOffset;
    // The cast wraps the sum to 16 bits, as sequence numbers do.
    const auto v = static_cast<uint16_t>(((p[0] << 8) | p[1]) + f.farSequenceDelta);
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
    ++side.counts.farSequences;
    emit(side, toClient, std::move(copy));
  }
  if (fires(f.randomBytes, n, dRandom)) {
    // Taking d.size() values from side.rng instead would make later draws depend on datagram
    // lengths.
    std::mt19937 bytes(noise);
    std::vector<uint8_t> junk(d.size());
    for (auto& b : junk) b = static_cast<uint8_t>(bytes());
    ++side.counts.randomDatagrams;
    emit(side, toClient, std::move(junk));
  }
  {
    // Its own generator, seeded from this datagram's noise, so the draws of
    // the other faults stay as they were.
    std::mt19937 bytes(noise ^ 0x9e3779b9u);
    const double dJunk = std::uniform_real_distribution<double>(0.0, 1.0)(bytes);
    if (fires(f.headerJunk.trigger, n, dJunk) && d.size() >= 32) {
      for (int k = 0; k < f.headerJunk.count; ++k) {
        std::vector<uint8_t> junk(d.size());
        for (auto& b : junk) b = static_cast<uint8_t>(bytes());
        junk[0] = 0x90;
        junk[1] = 0;
        ++side.counts.junkDatagrams;
        emit(side, toClient, std::move(junk));
      }
    }
  }

  // With length 5, every 20 and offset 15, datagram 5 gives 20 % 20 = 0 and is lost, 9 gives 4 and
  // is lost, 10 gives 5 and passes.
  if (f.burstEvery > 0 && f.burstLength > 0 &&
      (n + static_cast<uint64_t>(f.burstOffset)) % static_cast<uint64_t>(f.burstEvery) <
          static_cast<uint64_t>(f.burstLength)) {
    ++side.counts.burstLost;
    return;
  }
  if (f.lossRate > 0 && dLoss < f.lossRate) {
    ++side.counts.lost;
    return;
  }
  if (f.dropParity && d.size() >= 32) {
    const uint32_t fec = uint32_t(d[28]) | uint32_t(d[29]) << 8 | uint32_t(d[30]) << 16 | uint32_t(d[31]) << 24;
    // Data shards are numbered first, so with 44 of them index 43 stays and 44 is parity.
    if (((fec >> 12) & 0x3ff) >= (fec >> 22)) {
      ++side.counts.parityLost;
      return;
    }
  }
  // Follows the other losses, so what they took uses no queue room, and precedes retime, so it
  // reads the unchanged time.
  if (f.bottleneck.bytesPerSecond > 0 && overflows(side, d)) {
    ++side.counts.bottleneckLost;
    return;
  }
  if (f.retimeLastData.everyFrames > 0) retime(side, d);
  const bool duplicate = f.duplicateRate > 0 && dDup < f.duplicateRate;
  // Datagrams held back so far move one step towards their release.
  std::vector<std::vector<uint8_t>> released;
  // Runs before the current datagram can join, so that one does not count itself. Lost datagrams
  // returned earlier and move nothing.
  for (auto it = side.held.begin(); it != side.held.end();) {
    if (--it->remaining <= 0) {
      released.push_back(std::move(it->bytes));
      it = side.held.erase(it);
    } else {
      ++it;
    }
  }
  if (f.holdBackRate > 0 && f.holdBackBy > 0 && dHold < f.holdBackRate) {
    ++side.counts.heldBack;
    side.held.push_back({std::move(d), f.holdBackBy, nowNs()});
  } else {
    if (duplicate) {
      ++side.counts.duplicated;
      emit(side, toClient, d);
    }
    emit(side, toClient, std::move(d));
  }
  // Sent after the current datagram: with holdBackBy 3, number 0 leaves once number 3 has been
  // dealt with.
  for (auto& r : released) emit(side, toClient, std::move(r));
}

void UdpRelay::releaseDue(Side& side, bool toClient, int64_t now) {
  std::lock_guard lock(countsMutex_);
  for (auto it = side.held.begin(); it != side.held.end();) {
    if (now - it->sinceNs >= int64_t(side.faults.holdBackMaxMs) * 1'000'000) {
      auto bytes = std::move(it->bytes);
      it = side.held.erase(it);
      emit(side, toClient, std::move(bytes));
    } else {
      ++it;
    }
  }
  while (!side.delayed.empty() && side.delayed.front().dueNs <= now) {
    // Goes straight to transmit, because emit has counted it and would delay it again.
    transmit(toClient, side.delayed.front().bytes);
    side.delayed.pop_front();
  }
}

int UdpRelay::pollTimeoutMs(int64_t now) const {
  std::lock_guard lock(countsMutex_);
  int64_t next = -1;
  for (const Side* s : {&toClient_, &toHost_}) {
    for (const auto& h : s->held) {
      const int64_t due = h.sinceNs + int64_t(s->faults.holdBackMaxMs) * 1'000'000;
      if (next < 0 || due < next) next = due;
    }
    if (!s->delayed.empty() && (next < 0 || s->delayed.front().dueNs < next)) next = s->delayed.front().dueNs;
  }
  if (next < 0) return -1;
  // Rounds up, since rounding down would make poll return early and spin: 1.5 ms left gives 2.
  // Overdue gives 0, as a negative value would mean waiting without limit.
  return static_cast<int>(std::max<int64_t>(0, (next - now + 999'999) / 1'000'000));
}

void UdpRelay::run() {
  // Larger than any UDP payload over IPv4, so nothing is cut short.
  std::vector<uint8_t> buf(65536);
  while (!stopping_) {
    pollfd fds[3] = {{front_, POLLIN, 0}, {back_, POLLIN, 0}, {wake_, POLLIN, 0}};
    ::poll(fds, 3, pollTimeoutMs(nowNs()));
    if (stopping_) break;
    // Drains each socket, so one side's flood does not starve the other for long.
    for (int i = 0; i < 64; ++i) {
      // The limit on rounds also gives releaseDue its turn under a constant flow.
      bool any = false;
      sockaddr_storage from{};
      socklen_t len = sizeof from;
      ssize_t got = ::recvfrom(front_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
      // An empty datagram gives 0 and is relayed like the others; -1 means nothing was read.
      if (got >= 0) {
        any = true;
        {
          // The latest sender becomes the client, so a client that changes its port is followed.
          // The lock ends before handle takes countsMutex_, which keeps the lock order.
          std::lock_guard lock(clientMutex_);
          client_.assign(reinterpret_cast<uint8_t*>(&from), reinterpret_cast<uint8_t*>(&from) + len);
        }
        handle(toHost_, false, std::vector<uint8_t>(buf.begin(), buf.begin() + got));
        countsCv_.notify_all();
      }
      got = ::recv(back_, buf.data(), buf.size(), 0);
      if (got >= 0) {
        any = true;
        handle(toClient_, true, std::vector<uint8_t>(buf.begin(), buf.begin() + got));
        countsCv_.notify_all();
      }
      if (!any) break;
    }
    const int64_t now = nowNs();
    releaseDue(toClient_, true, now);
    releaseDue(toHost_, false, now);
  }
  timespec cpu{};
  // Measures this thread alone, so it has to be read here, before the thread ends.
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu);
  cpuMs_ = cpu.tv_sec * 1e3 + cpu.tv_nsec / 1e6;
}

}  // namespace pelora::testing::relay
