#include <algorithm>
#include <atomic>
#include <cstring>
#include <future>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "core/client/video_rx.h"
#include "media_test_support.h"
#include "testing/streamhost/media_fixtures.h"
#include "testing/streamhost/video_sender.h"

using namespace pelora::client::video;
using pelora::client::testsupport::RecordingListener;
namespace sh = pelora::testing::streamhost;

namespace {

const std::vector<sh::H264AccessUnit>& clip() {
  static const std::vector<sh::H264AccessUnit> c = sh::makeH264Clip(300);
  return c;
}

std::vector<uint8_t> bytesOf(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 31);
  return v;
}

// A receiver on loopback with the sender as its host.
struct Stream {
  RecordingListener listener;
  std::atomic<int> idrRequests{0};
  sh::VideoSender sender;
  VideoReceiver receiver;

  Stream(sh::VideoSenderOptions opt, VideoReceiverConfig cfg = {})
      : sender(std::move(opt)),
        receiver(withPort(std::move(cfg), sender.port()), &listener, [this] { ++idrRequests; }) {}

  static VideoReceiverConfig withPort(VideoReceiverConfig cfg, uint16_t port) {
    cfg.host = "127.0.0.1";
    cfg.port = port;
    cfg.minimumParityShards = 2;
    return cfg;
  }

  void startAndMeet() {
    ASSERT_TRUE(receiver.start());
    ASSERT_TRUE(sender.waitForClient());
  }
};

// Sends the whole clip through the faults and checks every frame arrives
// byte-exact, in order, with its type, number and time.
void sendClipAndCheck(Stream& s) {
  const auto& frames = clip();
  ASSERT_EQ(frames.size(), 300u) << "no H.264 encoder in libavcodec";
  s.startAndMeet();
  // One frame in flight at a time, so a burst never overflows the
  // client's socket buffer: wait for each frame before the next.
  for (size_t i = 0; i < frames.size(); ++i) {
    ASSERT_NE(s.sender.sendFrame(frames[i].bytes, frames[i].idr), 0u);
    ASSERT_TRUE(s.listener.waitFor([&] { return s.listener.units.size() >= i + 1; })) << "frame " << i;
  }
  s.receiver.stop();

  ASSERT_EQ(s.listener.units.size(), frames.size());
  for (size_t i = 0; i < frames.size(); ++i) {
    const auto& u = s.listener.units[i];
    ASSERT_EQ(u.bytes, frames[i].bytes) << "frame " << i;
    EXPECT_EQ(u.frameType, frames[i].idr ? 1u : 0u) << i;
    EXPECT_EQ(u.frameNumber, i + 1);
    EXPECT_EQ(u.presentationTimeUs, i * 1500ull * 1000 / 90);
  }
  EXPECT_EQ(s.sender.framesLostBeyondParity(), 0u);
  EXPECT_GT(s.sender.framesNeedingRepair(), 50u);
  EXPECT_EQ(s.receiver.framesAssembled(), 300u);
  EXPECT_EQ(s.receiver.idrFrames(), 5u);
  EXPECT_EQ(s.receiver.framesDropped(), 0u);
  EXPECT_EQ(s.idrRequests.load(), 0);
  EXPECT_EQ(s.receiver.lastFrameNumber(), 300u);
}

sh::VideoSenderOptions clipOptions() {
  sh::VideoSenderOptions opt;
  opt.packetSize = 1024;
  opt.fecPercentage = 20;
  opt.maxDataShardsPerBlock = 8;  // large frames span several blocks
  opt.lossRate = 0.10;            // at most P per block
  opt.lossWithinParity = true;
  opt.seed = 7;
  return opt;
}

}  // namespace

TEST(MediaVideo, RealClipWithLossDuplicatesLateAndOversizedPacketsArrivesExact) {
  auto opt = clipOptions();
  opt.duplicateRate = 0.05;
  opt.latePacketsPerFrame = 2;
  opt.oversizedPerFrame = true;
  opt.latencyTenthsMs = 42;
  Stream s(opt);
  sendClipAndCheck(s);
  // In order, a frame completes on its last data shard or first useful
  // parity shard: exactly the frames that lost data are rebuilt.
  EXPECT_EQ(s.receiver.repairedFrames(), s.sender.framesNeedingRepair());
  EXPECT_NEAR(s.receiver.hostLatencyMs(), 4.2, 1e-9);
  EXPECT_TRUE(s.listener.hasLine(
      "video-rx: first frame assembled (frame=1 type=IDR bytes=" + std::to_string(clip()[0].bytes.size()) + ")"));
  EXPECT_TRUE(s.listener.hasLine("video-rx: dropped datagram longer than 4096 bytes"));
}

TEST(MediaVideo, RealClipWithLossAndReorderingArrivesExact) {
  auto opt = clipOptions();
  opt.reorder = true;
  opt.seed = 11;
  Stream s(opt);
  sendClipAndCheck(s);
  // Parity arriving before the last data shards completes a frame early.
  EXPECT_GE(s.receiver.repairedFrames(), s.sender.framesNeedingRepair());
}

TEST(MediaVideo, LossBeyondParityDropsTheFrameAndAsksForOneIdr) {
  sh::VideoSenderOptions opt;
  opt.packetSize = 256;
  // Frame 2 loses three data shards of a block that has two parity shards.
  opt.dropPacket = [](uint32_t frame, int block, int shard, int) { return frame == 2 && block == 0 && shard < 3; };
  opt.latePacketsPerFrame = 3;  // frame 2's survivors come back late
  Stream s(opt);
  s.startAndMeet();
  const auto a = bytesOf(2000, 1), b = bytesOf(2000, 2), c = bytesOf(1500, 3);
  s.sender.sendFrame(a, true);
  ASSERT_TRUE(s.listener.waitFor([&] { return s.listener.units.size() >= 1; }));
  s.sender.sendFrame(b, false);  // incomplete: waits for shards that never come
  s.sender.sendFrame(c, false);  // frame 3 abandons it, then frame 2's late packets
  ASSERT_TRUE(s.listener.waitFor([&] { return s.listener.units.size() >= 2; }));
  s.sender.sendFrame(a, false);  // frame 4, then frame 3's late packets
  ASSERT_TRUE(s.listener.waitFor([&] { return s.listener.units.size() >= 3; }));
  s.receiver.stop();
  ASSERT_EQ(s.listener.units.size(), 3u);
  EXPECT_EQ(s.listener.units[0].frameNumber, 1u);
  EXPECT_EQ(s.listener.units[1].frameNumber, 3u);
  EXPECT_EQ(s.listener.units[1].bytes, c);
  EXPECT_EQ(s.listener.units[2].frameNumber, 4u);
  EXPECT_EQ(s.idrRequests.load(), 1);
  EXPECT_EQ(s.receiver.framesDropped(), 1u);
  EXPECT_TRUE(s.listener.hasLine("video-rx: frame loss \xE2\x80\x94 IDR requested (drop#1)"));
}

TEST(MediaVideo, EncryptedStreamIsOpenedAndForgedPacketsDropped) {
  const std::vector<uint8_t> key = bytesOf(16, 9);
  sh::VideoSenderOptions opt;
  opt.packetSize = 512;
  opt.encrypted = true;
  opt.key = key;
  opt.lossRate = 0.1;
  opt.reorder = true;
  VideoReceiverConfig cfg;
  cfg.encrypted = true;
  cfg.key = key;
  Stream s(opt, cfg);
  s.startAndMeet();
  EXPECT_TRUE(
      s.listener.hasLine(" (video encryption \xC2\xA7"
                         "9.3 enabled)"));

  const auto f1 = bytesOf(3000, 5);
  auto packets = s.sender.packetize(f1, true, 0);
  auto forged = packets[0].bytes;
  forged[70] ^= 1;  // one ciphertext bit
  s.sender.sendRaw(forged);
  s.sender.sendRaw(std::vector<uint8_t>(packets[0].bytes.begin(), packets[0].bytes.begin() + 63));
  for (auto& p : packets) s.sender.sendRaw(p.bytes);
  const auto f2 = bytesOf(777, 6);
  s.sender.sendFrame(f2, false);
  ASSERT_TRUE(s.listener.waitFor([&] { return s.listener.units.size() >= 2; }));
  s.receiver.stop();
  ASSERT_EQ(s.listener.units.size(), 2u);
  EXPECT_EQ(s.listener.units[0].bytes, f1);
  EXPECT_EQ(s.listener.units[1].bytes, f2);
  EXPECT_EQ(s.receiver.framesDropped(), 0u);
}

TEST(MediaVideo, PingCarriesThePayloadAndCounter) {
  struct Case {
    size_t payloadSize;
  };
  for (auto c : {Case{16}, Case{15}, Case{17}}) {
    VideoReceiverConfig cfg;
    cfg.pingPayload = bytesOf(c.payloadSize, 0x30);
    Stream s({}, cfg);
    ASSERT_TRUE(s.receiver.start());
    auto first = s.sender.socket().receivePing(std::chrono::seconds(10));
    auto second = s.sender.socket().receivePing(std::chrono::seconds(10));  // the 500 ms timer
    ASSERT_TRUE(first && second);
    if (c.payloadSize == 16) {
      auto want = cfg.pingPayload;
      want.insert(want.end(), {0, 0, 0, 0});
      EXPECT_EQ(*first, want);
      want.back() = 1;
      EXPECT_EQ(*second, want);
    } else {
      EXPECT_EQ(*first, (std::vector<uint8_t>{'P', 'I', 'N', 'G'})) << c.payloadSize;
      EXPECT_EQ(*second, (std::vector<uint8_t>{'P', 'I', 'N', 'G'}));
    }
    s.receiver.stop();
  }
}

// The depacketizer alone, fed the sender's packets.
namespace {

struct Fed {
  VideoDepacketizer depack{0, 2, 0};
  std::vector<std::vector<uint8_t>> frames;
  std::vector<bool> repaired;
  std::vector<uint32_t> types;
  std::vector<uint32_t> numbers;
  void feed(const std::vector<uint8_t>& p) {
    depack.addPacket(p.data(), p.size());
    for (const auto& f : depack.frames()) {
      numbers.push_back(f.frameNumber);
      frames.emplace_back(f.bitstream, f.bitstream + f.size);
      repaired.push_back(f.repaired);
      types.push_back(f.frameType);
    }
  }
};

sh::VideoSender offlineSender(int pct, uint32_t packetSize = 100) {
  sh::VideoSenderOptions opt;
  opt.packetSize = packetSize;
  opt.fecPercentage = pct;
  opt.maxDataShardsPerBlock = 10;
  return sh::VideoSender(opt);
}

}  // namespace

TEST(MediaVideo, ParityCountFollowsThePercentageWithAMinimum) {
  // Ten data shards; P = 2 at 20 %, 2 at 5 % (the minimum), 3 at 25 %.
  // Losing exactly P data shards is rebuilt only when both sides agree on P.
  struct Case {
    int pct;
    int parity;
  };
  for (auto c : {Case{20, 2}, Case{5, 2}, Case{25, 3}}) {
    auto sender = offlineSender(c.pct);
    const auto data = bytesOf(10 * 100 - 8, 3);
    auto packets = sender.packetize(data, false, 90);
    ASSERT_EQ(packets.size(), static_cast<size_t>(10 + c.parity)) << c.pct;
    Fed fed;
    for (auto& p : packets)
      if (p.shardIndex >= c.parity) fed.feed(p.bytes);  // data shards 0..P-1 lost
    ASSERT_EQ(fed.frames.size(), 1u) << c.pct;
    EXPECT_EQ(fed.frames[0], data);
    EXPECT_TRUE(fed.repaired[0]);
  }
}

TEST(MediaVideo, DepacketizerIgnoresLateDuplicateAndMalformedPackets) {
  auto sender = offlineSender(20);
  auto f1 = sender.packetize(bytesOf(500, 1), true, 0);
  auto f2 = sender.packetize(bytesOf(500, 2), false, 1500);
  Fed fed;
  auto bad = f1[0].bytes;
  bad[1] = 96;  // marker / payload type must be 0
  fed.feed(bad);
  bad = f1[0].bytes;
  bad[0] = 0x80;  // no extension bit
  fed.feed(bad);
  fed.feed(std::vector<uint8_t>(f1[0].bytes.begin(), f1[0].bytes.begin() + 31));
  for (auto& p : f1) {
    fed.feed(p.bytes);
    fed.feed(p.bytes);  // duplicate
  }
  for (auto& p : f1) fed.feed(p.bytes);  // late: the frame is finished
  for (auto& p : f2) fed.feed(p.bytes);
  ASSERT_EQ(fed.frames.size(), 2u);
  EXPECT_EQ(fed.frames[0], bytesOf(500, 1));
  EXPECT_EQ(fed.types[0], 1u);
  EXPECT_EQ(fed.types[1], 0u);
  EXPECT_EQ(fed.depack.dropCount(), 0u);
}

TEST(MediaVideo, FrameHeaderFieldsAreReadSafely) {
  // Header type 5 is an IDR; a zero last-shard length takes the whole data;
  // a huge one cannot wrap the length; a frame shorter than its header is dropped.
  struct Case {
    const char* name;
    uint8_t headerType;
    uint32_t lastBytes;
    size_t expectSize;
    uint32_t expectType;
  };
  const size_t ps = 100, payload = 3 * ps - 8;  // three full shards
  for (auto c : {Case{"type5", 5, 0xFFFFFFFFu, 3 * ps - 8, 1}, Case{"zero-length", 1, 0, 3 * ps - 8, 0},
                 Case{"short-length", 1, 50, 2 * ps + 50 - 8, 0}}) {
    auto sender = offlineSender(20, ps);
    auto packets = sender.packetize(bytesOf(payload, 4), false, 0);
    Fed fed;
    for (auto& p : packets) {
      if (p.shardIndex == 0) {
        p.bytes[32] = c.headerType;
        std::memcpy(&p.bytes[36], &c.lastBytes, 4);  // little-endian host
      }
      if (p.shardIndex < p.dataShards) fed.feed(p.bytes);
    }
    ASSERT_EQ(fed.frames.size(), 1u) << c.name;
    EXPECT_EQ(fed.frames[0].size(), c.expectSize) << c.name;
    EXPECT_EQ(fed.types[0], c.expectType) << c.name;
  }
  auto one = offlineSender(20, 4);
  auto single = one.packetize({}, true, 0);
  // A header cut to four bytes: the block of one data shard is complete but
  // holds less than the 8 header bytes.
  auto pkt = single[0].bytes;
  std::vector<uint8_t> header(pkt.begin(), pkt.begin() + 32);
  uint32_t fec = (1u << 22) | (20u << 4);
  std::memcpy(&header[28], &fec, 4);
  header.insert(header.end(), {2, 0, 0, 0});
  VideoDepacketizer d4{0, 2, 4};
  EXPECT_FALSE(d4.addPacket(header.data(), header.size()));
  EXPECT_EQ(d4.dropCount(), 1u);
  EXPECT_FALSE(d4.frameInProgress());
}

// Video is not authenticated: one forged or damaged packet must not take
// the stream's frame numbering over, and a stream whose numbers really
// jump is followed after a bounded number of packets.
TEST(MediaVideo, FrameNumbersFarFromTheStreamDoNotCaptureIt) {
  struct Case {
    const char* name;
    int strayBefore;      // the stray packet comes before this frame (0-based)
    uint32_t strayDelta;  // added to the frame number of a copy of that frame's first packet
    uint32_t jumpAt;      // from this frame on, the host's numbers jump by 100000 (0: never)
    size_t atLeast;       // frames of the 20 delivered, byte-exact
    uint32_t resyncs;
    uint32_t drops;
  };
  for (auto c : {Case{"stray far ahead mid-stream", 5, 1u << 20, 0, 20, 0, 0},
                 Case{"stray far ahead first", 0, 1u << 20, 0, 20, 1, 0},
                 Case{"stray with a flipped top bit", 8, 0x80000000u, 0, 20, 0, 0},
                 Case{"numbers jump after an outage", 0, 0, 10, 20, 1, 1}}) {
    auto sender = offlineSender(20);
    Fed fed;
    std::vector<std::vector<uint8_t>> sent;
    for (int i = 0; i < 20; ++i) {
      const auto data = bytesOf(500 + size_t(i), uint8_t(i));
      sent.push_back(data);
      auto packets = sender.packetize(data, i == 0, uint32_t(i) * 1500);
      for (size_t k = 0; k < packets.size(); ++k) {
        auto& bytes = packets[k].bytes;
        if (c.jumpAt && uint32_t(i) >= c.jumpAt) {
          uint32_t f;
          std::memcpy(&f, &bytes[20], 4);
          f += 100000;
          std::memcpy(&bytes[20], &f, 4);
        }
        if (c.strayDelta && i == c.strayBefore && k == 0) {
          auto stray = bytes;
          uint32_t f;
          std::memcpy(&f, &stray[20], 4);
          f += c.strayDelta;
          std::memcpy(&stray[20], &f, 4);
          fed.feed(stray);
        }
        fed.feed(bytes);
      }
    }
    EXPECT_GE(fed.frames.size(), c.atLeast) << c.name;
    // What is delivered is right, and it is the stream's last frames.
    for (size_t k = 0; k < fed.frames.size(); ++k) {
      const uint32_t n = fed.numbers[k] > 100000 ? fed.numbers[k] - 100000 : fed.numbers[k];
      ASSERT_TRUE(n >= 1 && n <= 20) << c.name;
      EXPECT_TRUE(fed.frames[k] == sent[n - 1]) << c.name << " frame " << n;
    }
    ASSERT_FALSE(fed.numbers.empty()) << c.name;
    EXPECT_EQ(fed.numbers.back() % 100000, 20u) << c.name;
    EXPECT_EQ(fed.depack.resyncCount(), c.resyncs) << c.name;
    // The run followed is added again from its first packet, so none of its
    // frames is lost. A jump forward counts as a loss (of the frames it
    // skipped), so that an IDR frame is asked for; the stray followed first
    // was no frame of the stream.
    EXPECT_EQ(fed.depack.dropCount(), c.drops) << c.name;
    if (c.strayDelta) {
      EXPECT_GE(fed.depack.discardedCount(), 1u) << c.name;
    }
  }
}

// The packet size is learned from packets that agree, never from a runt.
TEST(MediaVideo, ShortOrCutPacketsNeitherSetThePacketSizeNorFillAShard) {
  struct Case {
    const char* name;
    size_t length;  // a copy of the first packet of frames 0 and 3, cut or grown to this many bytes, sent before it
  };
  for (auto c : {Case{"runt of 40 bytes", 40}, Case{"runt of 33 bytes", 33}, Case{"cut to 100 bytes", 100},
                 Case{"longer than a packet", 4096}}) {
    auto sender = offlineSender(20);
    Fed fed;
    std::vector<std::vector<uint8_t>> sent;
    for (int i = 0; i < 6; ++i) {
      const auto data = bytesOf(700, uint8_t(10 + i));
      sent.push_back(data);
      auto packets = sender.packetize(data, i == 0, uint32_t(i) * 1500);
      for (size_t k = 0; k < packets.size(); ++k) {
        if ((i == 0 || i == 3) && k == 0) {
          auto odd = packets[k].bytes;
          odd.resize(c.length, 0xEE);
          fed.feed(odd);
        }
        fed.feed(packets[k].bytes);
      }
    }
    EXPECT_EQ(fed.depack.packetSize(), 100u) << c.name;
    ASSERT_EQ(fed.frames.size(), sent.size()) << c.name;
    for (size_t k = 0; k < sent.size(); ++k) EXPECT_EQ(fed.frames[k], sent[k]) << c.name << " " << k;
    EXPECT_EQ(fed.depack.dropCount(), 0u) << c.name;
  }
}

// Two forged copies of the first two packets arrive before them: cut to 40
// bytes, or 200 bytes longer. They agree with each other, so they must not
// fix the packet size: it is the length most shards of a block share, and
// when frames keep failing while packets of another length keep coming (the
// copies won a block of one data shard) it is learned again.
TEST(MediaVideo, TwoForgedCopiesFirstDoNotFixThePacketSize) {
  struct Case {
    const char* name;
    size_t cutTo, extendBy;  // the copies
    size_t frameBytes;       // 700: eight data shards; 50: one
    uint32_t relearns;
    uint32_t allFrom;  // every frame from this number on is delivered, byte-exact
  };
  for (auto c : {Case{"two runts first", 40, 0, 700, 0, 1}, Case{"two long copies first", 0, 200, 700, 0, 1},
                 Case{"two runts first in a one-shard frame", 40, 0, 50, 1, 4},
                 Case{"two long copies first in a one-shard frame", 0, 200, 50, 1, 4}}) {
    auto sender = offlineSender(20);
    Fed fed;
    std::vector<std::vector<uint8_t>> sent;
    std::vector<std::vector<uint8_t>> first;
    for (int i = 0; i < 12; ++i) {
      const auto data = bytesOf(c.frameBytes + size_t(i), uint8_t(20 + i));
      sent.push_back(data);
      auto packets = sender.packetize(data, i == 0, uint32_t(i) * 1500);
      for (size_t k = 0; k < packets.size(); ++k) {
        if (i == 0 && k < 2) {
          auto copy = packets[k].bytes;
          if (c.cutTo)
            copy.resize(c.cutTo);
          else
            copy.resize(copy.size() + c.extendBy, 0);
          fed.feed(copy);
          first.push_back(packets[k].bytes);
          continue;
        }
        if (i == 0 && k == 2)
          for (const auto& p : first) fed.feed(p);
        fed.feed(packets[k].bytes);
      }
    }
    EXPECT_EQ(fed.depack.packetSize(), 100u) << c.name;
    EXPECT_EQ(fed.depack.relearnCount(), c.relearns) << c.name;
    std::vector<uint32_t> whole;
    for (size_t k = 0; k < fed.frames.size(); ++k)
      if (fed.numbers[k] >= c.allFrom && fed.frames[k] == sent[fed.numbers[k] - 1]) whole.push_back(fed.numbers[k]);
    EXPECT_EQ(whole.size(), 12u - c.allFrom + 1) << c.name;
  }
}

// A shard index damaged on the way (one bit flipped) no longer matches the
// packet's sequence number: sequence - index is not the block's first
// sequence number. The packet is dropped and the parity rebuilds the shard,
// also when the damaged packet was the block's first.
TEST(MediaVideo, AShardWhoseIndexDisagreesWithItsSequenceNumberIsDroppedAndRebuilt) {
  struct Case {
    const char* name;
    size_t packet;  // which packet of the frame is damaged
    int bit;        // the bit of its shard index that is flipped
  };
  for (auto c : {Case{"data shard 1 stored as 3", 1, 1}, Case{"data shard 1 stored as parity shard 9", 1, 3},
                 Case{"the block's first packet, 0 stored as 2", 0, 1}, Case{"index beyond the block", 4, 9}}) {
    auto sender = offlineSender(20);
    Fed fed;
    const auto data = bytesOf(792, 7);  // eight data shards, two parity
    auto packets = sender.packetize(data, true, 0);
    ASSERT_EQ(packets.size(), 10u);
    auto& damaged = packets[c.packet].bytes;
    uint32_t word;
    std::memcpy(&word, &damaged[28], 4);
    word ^= 1u << (12 + c.bit);
    std::memcpy(&damaged[28], &word, 4);
    for (auto& p : packets) fed.feed(p.bytes);
    const auto next = bytesOf(300, 8);
    for (auto& p : sender.packetize(next, false, 1500)) fed.feed(p.bytes);
    ASSERT_EQ(fed.frames.size(), 2u) << c.name;
    EXPECT_EQ(fed.frames[0], data) << c.name;
    EXPECT_TRUE(fed.repaired[0]) << c.name;
    EXPECT_EQ(fed.frames[1], next) << c.name;
    EXPECT_EQ(fed.depack.dropCount(), 0u) << c.name;
  }
}

// Datagrams from the host's address with a valid RTP header but random
// sequence, frame and FEC fields, 20 of them after every real packet: they never agree with each other, so the frames
// followed stay the stream's and every frame arrives.
TEST(MediaVideo, HeaderValidJunkBetweenRealPacketsNeverBecomesTheStreamFollowed) {
  auto sender = offlineSender(20);
  Fed fed;
  std::mt19937 rng(11);
  std::vector<std::vector<uint8_t>> sent;
  size_t junk = 0;
  for (int i = 0; i < 30; ++i) {
    sent.push_back(bytesOf(500 + size_t(i), uint8_t(i)));
    for (auto& p : sender.packetize(sent.back(), i == 0, uint32_t(i) * 1500)) {
      fed.feed(p.bytes);
      for (int k = 0; k < 20; ++k, ++junk) {
        std::vector<uint8_t> j(p.bytes.size());
        for (auto& b : j) b = static_cast<uint8_t>(rng());
        j[0] = 0x90;
        j[1] = 0;
        fed.feed(j);
      }
    }
  }
  ASSERT_GE(junk, 16u * 30);
  // Junk builds no run: each junk packet is kept as a run of its own, in the candidates' ring.
  EXPECT_LE(fed.depack.packetsKeptAside(), 64u);
  ASSERT_EQ(fed.frames.size(), sent.size());
  for (size_t k = 0; k < sent.size(); ++k) EXPECT_TRUE(fed.frames[k] == sent[k]) << "frame " << k + 1;
  EXPECT_EQ(fed.depack.resyncCount(), 0u);
  EXPECT_EQ(fed.depack.dropCount(), 0u);
}

// A host that re-creates its encoder numbers its frames from a lower number
// again, starting with a key frame. Its frames reference its own pictures
// only: none may be handed on before its first key frame, even once the
// numbers pass the old ones. The packets that go back are only candidates
// until they agree, but they are kept meanwhile: the key frame that began
// the new numbering is handed on, then every frame after it, and nothing is
// lost that a key frame should be asked for.
TEST(MediaVideo, FramesOfANumberingThatStartsAgainWaitForTheirOwnKeyFrame) {
  struct Case {
    const char* name;
    int restartAt;  // this frame (0-based, a key frame) is the first of the new numbering
    uint32_t back;  // numbered this far below the frame it follows
    int keyEvery;   // the new numbering's key frames: every keyEvery frames after its first
  };
  for (auto c : {Case{"from 1 at the first key-frame answer", 3, 3, 20}, Case{"10 back within the window", 20, 11, 20},
                 Case{"1 back", 20, 2, 20}, Case{"30 back onto numbers seen before", 40, 31, 4}}) {
    auto sender = offlineSender(20);
    Fed fed;
    std::vector<std::vector<uint8_t>> sent;
    for (int i = 0; i < 60; ++i) {
      const bool idr = i == 0 || i == c.restartAt || (i > c.restartAt && (i - c.restartAt) % c.keyEvery == 0);
      if (i == c.restartAt) sender.restartNumbering(sender.nextFrameNumber() - c.back);
      sent.push_back(bytesOf(500 + size_t(i), uint8_t(i)));
      for (auto& p : sender.packetize(sent.back(), idr, uint32_t(i) * 1500)) fed.feed(p.bytes);
    }
    // Which frame each delivered one is, by its bytes.
    std::vector<int> delivered;
    for (const auto& f : fed.frames) {
      const auto it = std::find(sent.begin(), sent.end(), f);
      ASSERT_TRUE(it != sent.end()) << c.name << ": a frame that was never sent";
      delivered.push_back(int(it - sent.begin()));
    }
    size_t k = 0;
    while (k < delivered.size() && delivered[k] < c.restartAt) ++k;
    ASSERT_LT(k, delivered.size()) << c.name << ": nothing of the new numbering was delivered";
    EXPECT_EQ(fed.types[k], 1u) << c.name << ": frame " << delivered[k]
                                << " of the new numbering came before its key frame";
    EXPECT_EQ(delivered[k], c.restartAt) << c.name << ": the key frame that began the new numbering was lost";
    // From its first key frame on every frame of the new numbering is
    // delivered: its own late parity, under numbers the old stream used
    // too, is not taken for another stream's.
    for (; k + 1 < delivered.size(); ++k) EXPECT_EQ(delivered[k + 1], delivered[k] + 1) << c.name;
    EXPECT_EQ(delivered.back(), 59) << c.name;
    EXPECT_EQ(fed.depack.dropCount(), 0u) << c.name;
    EXPECT_EQ(fed.depack.packetsKeptAside(), 0u) << c.name << ": the run followed still holds its packets";
  }
}

// One packet whose RTP time is not its frame's: the frame's late parity,
// which carries the frame's time, is still known as the frame's own, so it
// never starts a run that would take the next frame for a new stream's.
TEST(MediaVideo, APacketWithAnotherTimeDoesNotMakeItsFramesParityForeign) {
  struct Case {
    const char* name;
    size_t retimed;  // which data packet of the frame carries another time
  };
  for (auto c : {Case{"the last data packet", 4}, Case{"the first data packet", 0}, Case{"one in the middle", 2}}) {
    auto sender = offlineSender(20);
    Fed fed;
    std::vector<std::vector<uint8_t>> sent;
    for (int i = 0; i < 8; ++i) {
      sent.push_back(bytesOf(480, uint8_t(40 + i)));  // five data shards, two parity
      auto packets = sender.packetize(sent.back(), i == 0, uint32_t(i) * 1500);
      ASSERT_EQ(packets.size(), 7u);
      if (i % 2 == 1) {
        auto& p = packets[c.retimed].bytes;
        p[7] = static_cast<uint8_t>(p[7] + 90);
      }
      for (auto& p : packets) fed.feed(p.bytes);
    }
    ASSERT_EQ(fed.frames.size(), sent.size()) << c.name;
    for (size_t k = 0; k < sent.size(); ++k) EXPECT_EQ(fed.frames[k], sent[k]) << c.name << " frame " << k;
    EXPECT_EQ(fed.depack.dropCount(), 0u) << c.name;
    EXPECT_EQ(fed.depack.resyncCount(), 0u) << c.name;
  }
}

// A key frame of a desktop is hundreds of KB: at the link's speed its
// datagrams arrive in one burst, faster than the receive thread reads them.
// Here the thread is held in the listener's call for the frame before while
// the whole burst of a 500 KB frame is sent, so every datagram of it must
// wait in the socket's queue at once; the frame sent after the thread is
// let go shows that it read on.
TEST(MediaVideo, AKeyFrameThatArrivesInOneBurstWhileTheReceiverIsBusyArrivesWhole) {
  struct HeldListener : RecordingListener {
    std::promise<void> holding, release;
    std::shared_future<void> released = release.get_future().share();
    void onVideoUnit(const pelora::client::VideoDecodeUnit& u) override {
      if (u.frameNumber == 1) {
        holding.set_value();
        released.wait_for(std::chrono::seconds(20));
      }
      RecordingListener::onVideoUnit(u);
    }
  };
  sh::VideoSenderOptions opt;
  opt.packetSize = 1024;
  opt.fecPercentage = 20;
  sh::VideoSender sender(opt);
  HeldListener listener;
  VideoReceiverConfig cfg;
  cfg.host = "127.0.0.1";
  cfg.port = sender.port();
  cfg.minimumParityShards = 2;
  VideoReceiver receiver(std::move(cfg), &listener, [] {});
  ASSERT_TRUE(receiver.start());
  ASSERT_TRUE(sender.waitForClient());
  // A system that grants less than the burst needs (a small limit for
  // everyone and no right to pass it) cannot show the frame whole.
  if (receiver.receiveBufferBytes() < (2 << 20))
    GTEST_SKIP() << "the system grants a receive buffer of " << receiver.receiveBufferBytes() << " bytes only";

  const auto small = bytesOf(600, 1), large = bytesOf(500 * 1000, 2), after = bytesOf(700, 3);
  ASSERT_EQ(sender.sendFrame(small, true), 1u);
  ASSERT_EQ(listener.holding.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  const uint64_t before = sender.datagramsSent();
  ASSERT_EQ(sender.sendFrame(large, true), 2u);
  EXPECT_GT(sender.datagramsSent() - before, 400u) << "the frame is one burst of its datagrams";
  listener.release.set_value();
  // Once the thread has read what waited, the next frame finds room.
  for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       sh::UdpReceiveQueue(receiver.localPort()) > 0 && std::chrono::steady_clock::now() < until;)
    std::this_thread::yield();
  ASSERT_EQ(sender.sendFrame(after, false), 3u);

  ASSERT_TRUE(listener.waitFor([&] { return !listener.units.empty() && listener.units.back().frameNumber == 3; }))
      << [&] {
           std::string all;
           for (const auto& l : listener.lines) all += l + "\n";
           return all;
         }();
  receiver.stop();
  std::vector<uint32_t> numbers;
  for (const auto& u : listener.units) numbers.push_back(u.frameNumber);
  ASSERT_EQ(numbers, (std::vector<uint32_t>{1, 2, 3})) << "the burst overflowed the socket's queue";
  EXPECT_TRUE(listener.units[1].bytes == large);
  EXPECT_EQ(receiver.framesDropped(), 0u);
  EXPECT_TRUE(listener.hasLine("video-rx: receive buffer "));
}
