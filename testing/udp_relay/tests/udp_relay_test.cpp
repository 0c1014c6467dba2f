// The relay between two real loopback sockets: what each fault does to the
// datagrams that pass, and that a seed gives the same losses every run.
#include "testing/udp_relay/udp_relay.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using pelora::testing::relay::Direction;
using pelora::testing::relay::UdpRelay;
using pelora::testing::relay::UdpRelayOptions;

class Socket {
 public:
  Socket() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    int big = 4 << 20;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  }
  ~Socket() { ::close(fd_); }
  uint16_t port() const { return port_; }
  void sendTo(uint16_t port, const std::vector<uint8_t>& d) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    ::sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  // The sender's port of the last datagram received.
  uint16_t from() const { return from_; }
  // Waits at most `ms` for a datagram.
  std::optional<std::vector<uint8_t>> receive(int ms = 2000) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return std::nullopt;
    std::vector<uint8_t> buf(65536);
    sockaddr_in a{};
    socklen_t len = sizeof a;
    const ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&a), &len);
    if (n < 0) return std::nullopt;
    from_ = ntohs(a.sin_port);
    buf.resize(size_t(n));
    return buf;
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0, from_ = 0;
};

// A 64-byte datagram laid out like a video packet: number n in the frame
// number field (offset 20) and the sequence field (offset 2), and n as the
// last byte, the marker by which the tests tell datagrams apart.
std::vector<uint8_t> Numbered(uint32_t n) {
  std::vector<uint8_t> d(64, 0);
  d[2] = uint8_t(n >> 8);
  d[3] = uint8_t(n);
  for (int i = 0; i < 4; ++i) d[20 + i] = uint8_t(n >> (8 * i));
  d[63] = uint8_t(n);
  return d;
}

struct Path {
  explicit Path(UdpRelayOptions o) : relay("127.0.0.1", host.port(), o) {
    // The client speaks first, as the receivers' pings do; then the host knows where to answer.
    client.sendTo(relay.port(), {'P', 'I', 'N', 'G'});
    auto ping = host.receive();
    EXPECT_TRUE(ping.has_value());
    relayBack = host.from();
  }
  // Sends `count` numbered datagrams host -> client and returns what the
  // relay forwarded, in the order it arrived.
  std::vector<std::vector<uint8_t>> Pass(uint32_t count) {
    for (uint32_t n = 0; n < count; ++n) host.sendTo(relayBack, Numbered(n));
    EXPECT_TRUE(relay.waitReceived(Direction::ToClient, count));
    std::vector<std::vector<uint8_t>> got;
    // Held datagrams are counted as forwarded when they leave; each read waits for the next.
    while (got.size() < relay.counts(Direction::ToClient).forwarded + relay.heldNow(Direction::ToClient)) {
      auto d = client.receive(5000);
      if (!d) break;
      got.push_back(*d);
    }
    return got;
  }
  Socket host, client;
  UdpRelay relay;
  uint16_t relayBack = 0;
};

std::vector<int> Markers(const std::vector<std::vector<uint8_t>>& got) {
  std::vector<int> out;
  for (const auto& d : got) out.push_back(d.size() == 64 ? d[63] : -int(d.size()));
  return out;
}

TEST(UdpRelay, ForwardsBothWaysUntouchedWithoutFaults) {
  Path p({});
  const auto got = p.Pass(50);
  ASSERT_EQ(got.size(), 50u);
  for (uint32_t n = 0; n < 50; ++n) EXPECT_EQ(got[n], Numbered(n));
  p.client.sendTo(p.relay.port(), {1, 2, 3});
  EXPECT_EQ(p.host.receive(), (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(p.relay.counts(Direction::ToHost).received, 2u);
}

TEST(UdpRelay, BurstsDropNConsecutiveEveryM) {
  UdpRelayOptions o;
  o.toClient.burstLength = 5;
  o.toClient.burstEvery = 20;
  o.toClient.burstOffset = 15;  // datagrams 5..9 and 25..29 go
  Path p(o);
  const auto got = Markers(p.Pass(40));
  std::vector<int> expected;
  for (int n = 0; n < 40; ++n)
    if (!((n >= 5 && n < 10) || (n >= 25 && n < 30))) expected.push_back(n);
  EXPECT_EQ(got, expected);
  EXPECT_EQ(p.relay.counts(Direction::ToClient).burstLost, 10u);
}

TEST(UdpRelay, RandomLossIsTheSameForTheSameSeedAndNearTheRate) {
  UdpRelayOptions o;
  o.toClient.lossRate = 0.2;
  o.seed = 42;
  std::vector<int> first, second;
  {
    Path p(o);
    first = Markers(p.Pass(200));
  }
  {
    Path p(o);
    second = Markers(p.Pass(200));
  }
  EXPECT_EQ(first, second);
  EXPECT_GT(first.size(), 130u);
  EXPECT_LT(first.size(), 190u);
  o.seed = 43;
  Path p(o);
  EXPECT_NE(Markers(p.Pass(200)), first);
}

TEST(UdpRelay, HoldBackDeliversAHeldDatagramAfterTheNextOnes) {
  UdpRelayOptions o;
  o.toClient.holdBackRate = 1.0;  // every datagram is held...
  o.toClient.holdBackBy = 3;      // ...until three more have come
  Path p(o);
  const auto got = Markers(p.Pass(10));
  // 0..6 each leave when the third after them arrives; 7, 8, 9 after the hold's time limit.
  ASSERT_EQ(got.size(), 10u);
  for (int n = 0; n < 7; ++n) EXPECT_EQ(got[size_t(n)], n);
  EXPECT_EQ(p.relay.counts(Direction::ToClient).heldBack, 10u);
}

// A gated run lets the last held datagrams go itself (no timer of real
// time decides), and its markers reach the client from the relay's port.
TEST(UdpRelay, ReleasesHeldDatagramsOnRequestAndSendsToTheClientFromItsPort) {
  UdpRelayOptions o;
  o.toClient.holdBackRate = 1.0;
  o.toClient.holdBackBy = 3;
  o.toClient.holdBackMaxMs = 1 << 30;  // never on the clock
  Path p(o);
  EXPECT_EQ(p.relay.clientPort(), p.client.port());
  for (uint32_t n = 0; n < 5; ++n) p.host.sendTo(p.relayBack, Numbered(n));
  ASSERT_TRUE(p.relay.waitReceived(Direction::ToClient, 5));
  std::vector<std::vector<uint8_t>> got;
  for (int i = 0; i < 2; ++i) got.push_back(p.client.receive().value_or(std::vector<uint8_t>{}));
  EXPECT_EQ(Markers(got), (std::vector<int>{0, 1}));
  EXPECT_EQ(p.relay.heldNow(Direction::ToClient), 3u);
  EXPECT_FALSE(p.client.receive(100).has_value()) << "a held datagram left on a timer";
  p.relay.releaseHeld(Direction::ToClient);
  EXPECT_EQ(p.relay.heldNow(Direction::ToClient), 0u);
  got.clear();
  for (int i = 0; i < 3; ++i) got.push_back(p.client.receive().value_or(std::vector<uint8_t>{}));
  EXPECT_EQ(Markers(got), (std::vector<int>{2, 3, 4}));
  ASSERT_TRUE(p.relay.sendToClient({9}));
  EXPECT_EQ(p.client.receive(), (std::vector<uint8_t>{9}));
  EXPECT_EQ(p.client.from(), p.relay.port());
}

TEST(UdpRelay, InjectsFarCopiesRuntsAndRandomBytesBeforeTheOriginal) {
  UdpRelayOptions o;
  o.toClient.farFrame.at = {2};
  o.toClient.farSequence.at = {4};
  o.toClient.runt.at = {6};
  o.toClient.randomBytes.at = {8};
  o.toClient.duplicateRate = 0;
  Path p(o);
  const auto got = p.Pass(10);
  ASSERT_EQ(got.size(), 14u);
  auto far = Numbered(2);
  far[20 + 2] ^= 0x10;  // 2 + 2^20
  EXPECT_EQ(got[2], far);
  EXPECT_EQ(got[3], Numbered(2));
  auto seq = Numbered(4);
  seq[2] ^= 0x80;
  EXPECT_EQ(got[5], seq);
  EXPECT_EQ(got[6], Numbered(4));
  const auto six = Numbered(6);
  EXPECT_EQ(got[8], std::vector<uint8_t>(six.begin(), six.begin() + 40));
  EXPECT_EQ(got[9], Numbered(6));
  EXPECT_EQ(got[11].size(), 64u);
  EXPECT_NE(got[11], Numbered(8));
  EXPECT_EQ(got[12], Numbered(8));
  const auto c = p.relay.counts(Direction::ToClient);
  EXPECT_EQ(c.farFrames + c.farSequences + c.runts + c.randomDatagrams, 4u);
}

TEST(UdpRelay, ForgedCopiesOfTheFirstDatagramsArriveBeforeThem) {
  struct Case {
    size_t cutTo, extendBy, length;
  };
  for (const Case c : {Case{40, 0, 40}, Case{0, 200, 264}}) {
    UdpRelayOptions o;
    o.toClient.forgedFirst.count = 2;
    o.toClient.forgedFirst.cutTo = c.cutTo;
    o.toClient.forgedFirst.extendBy = c.extendBy;
    Path p(o);
    const auto got = p.Pass(4);
    ASSERT_EQ(got.size(), 6u);
    for (int i = 0; i < 2; ++i) {
      ASSERT_EQ(got[size_t(i)].size(), c.length);
      const auto original = Numbered(uint32_t(i));
      EXPECT_TRUE(std::equal(got[size_t(i)].begin(), got[size_t(i)].begin() + 40, original.begin()));
    }
    for (uint32_t n = 0; n < 4; ++n) EXPECT_EQ(got[2 + n], Numbered(n));
    EXPECT_EQ(p.relay.counts(Direction::ToClient).forged, 2u);
  }
}

// Frames of three datagrams each (frame f: datagrams 3(f-1) .. 3(f-1)+2),
// shard index = position in the frame; a frame's first payload byte says
// whether it is a key frame.
std::vector<uint8_t> FrameDatagram(uint32_t frame, uint32_t index, bool key) {
  std::vector<uint8_t> d(64, 0);
  d[0] = 0x90;
  for (int i = 0; i < 4; ++i) d[20 + size_t(i)] = uint8_t(frame >> (8 * i));
  const uint32_t word = (3u << 22) | (index << 12);
  for (int i = 0; i < 4; ++i) d[28 + size_t(i)] = uint8_t(word >> (8 * i));
  d[32] = index == 0 ? (key ? 2 : 1) : 0x55;
  return d;
}

TEST(UdpRelay, LosesTheNextFrameThenFlipsAShardIndexBitOfTheKeyFrameAfterIt) {
  UdpRelayOptions o;
  o.toClient.loseFrame.after = {1};  // in frame 1: frame 2 is lost
  o.toClient.loseFrame.datagram = 1;
  o.toClient.loseFrame.shardIndexBit = 1;
  Path p(o);
  std::vector<std::vector<uint8_t>> sent;
  for (uint32_t f = 1; f <= 5; ++f)
    for (uint32_t i = 0; i < 3; ++i) sent.push_back(FrameDatagram(f, i, f == 4));  // frame 4 is the key frame
  for (const auto& d : sent) p.host.sendTo(p.relayBack, d);
  ASSERT_TRUE(p.relay.waitReceived(Direction::ToClient, sent.size()));
  std::vector<std::vector<uint8_t>> got;
  while (got.size() < p.relay.counts(Direction::ToClient).forwarded) {
    auto d = p.client.receive(5000);
    if (!d) break;
    got.push_back(*d);
  }
  ASSERT_EQ(got.size(), 12u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(got[i], sent[i]);
  for (size_t i = 3; i < 12; ++i) {
    auto expected = sent[i + 3];
    if (i == 7) expected[29] ^= 0x20;  // index 1 -> 3: bit 1 of the index is bit 13 of the word
    EXPECT_EQ(got[i], expected) << i;
  }
  EXPECT_EQ(p.relay.counts(Direction::ToClient).frameLost, 3u);
  EXPECT_EQ(p.relay.counts(Direction::ToClient).indexesDamaged, 1u);
}

// Frames 1-4 of three datagrams, the third of each a parity shard (two data
// shards): in frames 2 and 4 the last data datagram leaves with another time.
TEST(UdpRelay, GivesTheLastDataDatagramOfEveryNthFrameAnotherTime) {
  UdpRelayOptions o;
  o.toClient.retimeLastData.everyFrames = 2;
  o.toClient.retimeLastData.delta = 0x101;
  Path p(o);
  std::vector<std::vector<uint8_t>> sent;
  for (uint32_t f = 1; f <= 4; ++f)
    for (uint32_t i = 0; i < 3; ++i) {
      auto d = FrameDatagram(f, i, f == 1);
      const uint32_t word = (2u << 22) | (i << 12);  // two data shards, then parity
      for (int k = 0; k < 4; ++k) d[28 + size_t(k)] = uint8_t(word >> (8 * k));
      d[7] = uint8_t(f);  // the RTP time's low byte
      sent.push_back(d);
    }
  for (const auto& d : sent) p.host.sendTo(p.relayBack, d);
  std::vector<std::vector<uint8_t>> got;
  for (size_t i = 0; i < sent.size(); ++i) {
    auto d = p.client.receive(5000);
    if (!d) break;
    got.push_back(*d);
  }
  ASSERT_EQ(got.size(), sent.size());
  for (size_t i = 0; i < sent.size(); ++i) {
    auto expected = sent[i];
    if (i == 4 || i == 10) {  // frames 2 and 4, shard 1
      expected[6] = uint8_t(expected[6] + 1);
      expected[7] = uint8_t(expected[7] + 1);
    }
    EXPECT_EQ(got[i], expected) << i;
  }
  EXPECT_EQ(p.relay.counts(Direction::ToClient).retimed, 2u);
}

TEST(UdpRelay, DuplicatesAtFullRateSendEverythingTwice) {
  UdpRelayOptions o;
  o.toClient.duplicateRate = 1.0;
  Path p(o);
  const auto got = Markers(p.Pass(5));
  EXPECT_EQ(got, (std::vector<int>{0, 0, 1, 1, 2, 2, 3, 3, 4, 4}));
}

TEST(UdpRelay, ACutDropsEverythingUntilLifted) {
  Path p({});
  p.relay.setCut(Direction::ToHost, true);
  p.client.sendTo(p.relay.port(), {7});
  ASSERT_TRUE(p.relay.waitReceived(Direction::ToHost, 2));
  p.relay.setCut(Direction::ToHost, false);
  p.client.sendTo(p.relay.port(), {8});
  EXPECT_EQ(p.host.receive(), (std::vector<uint8_t>{8}));
  EXPECT_EQ(p.relay.counts(Direction::ToHost).cutLost, 1u);
}

}  // namespace
