#include <algorithm>
#include <cmath>

#include <gtest/gtest.h>

#include "core/client/audio_rx.h"
#include "media_test_support.h"
#include "testing/streamhost/audio_sender.h"
#include "testing/streamhost/fec_encoder.h"
#include "testing/udp_relay/udp_relay.h"

using namespace pelora::client::audio;
using pelora::client::testsupport::RecordingListener;
namespace sh = pelora::testing::streamhost;

namespace {

// ---- the queue alone -------------------------------------------------------

struct QueueOut {
  std::vector<int> seqs;  // payload's first byte holds the low byte of the sequence; -1 = lost
  AudioFecQueue queue{[this](const uint8_t* b, uint64_t n, bool lost) { seqs.push_back(lost || n == 0 ? -1 : b[0]); }};
};

std::vector<uint8_t> dataPacket(uint16_t seq, size_t payload = 20) {
  std::vector<uint8_t> p(12 + payload, 0);
  p[1] = 97;
  p[2] = static_cast<uint8_t>(seq >> 8);
  p[3] = static_cast<uint8_t>(seq);
  for (size_t i = 0; i < payload; ++i) p[12 + i] = static_cast<uint8_t>(seq + i * 13);
  return p;
}

std::vector<std::vector<uint8_t>> parityFor(uint16_t first) {
  std::vector<std::vector<uint8_t>> data;
  for (int i = 0; i < 4; ++i) data.push_back(dataPacket(static_cast<uint16_t>(first + i)));
  return sh::FecEncoder::audio().encode(data, data[0].size());
}

void add(QueueOut& q, uint16_t seq) {
  auto p = dataPacket(seq);
  q.queue.addData(p.data(), p.size());
}

std::vector<int> lowBytes(std::initializer_list<int> seqs) {
  std::vector<int> v;
  for (int s : seqs) v.push_back(s < 0 ? -1 : (s & 0xff));
  return v;
}

}  // namespace

TEST(MediaAudioQueue, ReordersWithinTheLimit) {
  QueueOut q;
  for (int s : {100, 102, 101, 103}) add(q, static_cast<uint16_t>(s));
  EXPECT_EQ(q.seqs, lowBytes({100, 101, 102, 103}));
}

TEST(MediaAudioQueue, RebuildsAMissingPacketFromParity) {
  QueueOut q;
  auto parity = parityFor(100);
  for (int s : {100, 102, 103}) add(q, static_cast<uint16_t>(s));
  EXPECT_EQ(q.seqs, lowBytes({100}));
  q.queue.addParity(4, 100, parity[0].data(), parity[0].size());
  EXPECT_EQ(q.seqs, lowBytes({100, 101, 102, 103}));
}

TEST(MediaAudioQueue, GapsBecomeLostOnlyPastTheReorderLimit) {
  QueueOut q;
  auto parity = parityFor(100);
  add(q, 100);
  q.queue.addParity(5, 100, parity[1].data(), parity[1].size());  // one parity: two losses cannot be rebuilt
  add(q, 103);
  for (int s = 104; s <= 109; ++s) add(q, static_cast<uint16_t>(s));
  EXPECT_EQ(q.seqs, lowBytes({100}));  // highest 109 is only 8 past 101
  add(q, 110);
  EXPECT_EQ(q.seqs, lowBytes({100, -1}));
  add(q, 111);
  EXPECT_EQ(q.seqs, lowBytes({100, -1, -1, 103, 104, 105, 106, 107, 108, 109, 110, 111}));
  add(q, 105);  // older than the next one to deliver: ignored
  add(q, 101);
  EXPECT_EQ(q.seqs.size(), 12u);
  EXPECT_LE(q.queue.blockCount(), 2u);  // delivered blocks are released
}

TEST(MediaAudioQueue, OrderContinuesAcrossTheSequenceWrap) {
  QueueOut q;
  for (int s : {65532, 65533, 65535, 65534, 1, 0, 2, 3}) add(q, static_cast<uint16_t>(s));
  EXPECT_EQ(q.seqs, lowBytes({65532, 65533, 65534, 65535, 0, 1, 2, 3}));
}

TEST(MediaAudioQueue, IgnoresShortPacketsAndBadParity) {
  QueueOut q;
  std::vector<uint8_t> header(12, 0);
  q.queue.addData(header.data(), header.size());
  auto parity = parityFor(0);
  q.queue.addParity(3, 0, parity[0].data(), parity[0].size());
  q.queue.addParity(4, 0, parity[0].data(), 0);
  EXPECT_EQ(q.queue.blockCount(), 0u);
  EXPECT_TRUE(q.seqs.empty());
}

// A data packet further than the window from the next one to deliver starts
// the run afresh there; within the window a gap ahead is concealed packet by
// packet and a packet behind is ignored, as before.
struct JumpCase {
  const char* name;
  int distance;    // of the new packet from the next one to deliver (104)
  size_t outputs;  // after 100-103 and the new packet
  int lost;
};

class MediaAudioQueueJump : public ::testing::TestWithParam<JumpCase> {};

TEST_P(MediaAudioQueueJump, RestartsOnlyBeyondTheWindow) {
  const auto& c = GetParam();
  QueueOut q;
  for (int s = 100; s <= 103; ++s) add(q, static_cast<uint16_t>(s));
  const auto s = static_cast<uint16_t>(104 + c.distance);
  add(q, s);
  ASSERT_EQ(q.seqs.size(), c.outputs);
  EXPECT_EQ(std::count(q.seqs.begin(), q.seqs.end(), -1), c.lost);
  if (c.lost == 0 && c.outputs == 5) {
    EXPECT_EQ(q.seqs.back(), s & 0xff);
  }
  // The run goes on from where it now stands.
  add(q, static_cast<uint16_t>(s + 1));
  if (c.outputs == 5) {
    EXPECT_EQ(q.seqs.back(), (s + 1) & 0xff);
  }
}

INSTANTIATE_TEST_SUITE_P(Distances, MediaAudioQueueJump,
                         ::testing::Values(JumpCase{"FarAhead", 30000, 5, 0},
                                           JumpCase{"JustBeyondAhead", kAudioResyncWindow + 1, 5, 0},
                                           JumpCase{"AtTheWindowIsConcealed", kAudioResyncWindow,
                                                    4 + kAudioResyncWindow - 8, kAudioResyncWindow - 8},
                                           JumpCase{"FarBehind", -30000, 5, 0},
                                           JumpCase{"JustBeyondBehind", -kAudioResyncWindow - 1, 5, 0},
                                           JumpCase{"BehindWithinTheWindowIsIgnored", -kAudioResyncWindow, 4, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// Packets behind the next one to deliver: copies of what was delivered and
// lone late packets stay ignored; packets of a numbering that went back,
// when they agree with each other (a whole block's worth near each other, or
// a few that the next packet continues in sequence), start the run there,
// with nothing of them lost.
TEST(MediaAudioQueue, PacketsThatGoBackAndAgreeStartANewRun) {
  struct Case {
    const char* name;
    std::vector<int> after;  // added after 100-107 were delivered; a value below 0 is a copy of packet -value
    std::vector<int> want;   // what is output after 100-107
  };
  for (const auto& c : {
           Case{"a lone late packet", {90, 108, 109}, {108, 109}},
           Case{"late copies of a whole block delivered", {-104, -105, -106, -107, 108}, {108}},
           Case{"a block renumbered 4 back", {104, 105, 106, 107, 108}, {104, 105, 106, 107, 108}},
           Case{"renumbered 32 back, reordered in its block", {78, 76, 79, 77, 80}, {76, 77, 78, 79, 80}},
           Case{"renumbered 1 back, continued by the next", {107, 108, 109}, {107, 108, 109}},
           Case{"renumbered 3 back, continued by the next", {105, 106, 107, 108}, {105, 106, 107, 108}},
           Case{"late packets far apart", {60, 80, 100, 108}, {108}},
       }) {
    QueueOut q;
    for (int s = 100; s <= 107; ++s) add(q, static_cast<uint16_t>(s));
    ASSERT_EQ(q.seqs.size(), 8u);
    for (int s : c.after) {
      if (s < 0) {
        add(q, static_cast<uint16_t>(-s));  // the same bytes again
        continue;
      }
      // A new stream's packet: another payload than the one delivered under that number.
      auto p = dataPacket(static_cast<uint16_t>(s));
      p.back() ^= 0x5a;
      q.queue.addData(p.data(), p.size());
    }
    const std::vector<int> out(q.seqs.begin() + 8, q.seqs.end());
    std::vector<int> want;
    for (int s : c.want) want.push_back(s & 0xff);
    EXPECT_EQ(out, want) << c.name;
    EXPECT_LE(q.queue.packetsKeptAside(), kAudioRunAgrees) << c.name;
  }
}

TEST(MediaAudioQueue, KeepsABoundedNumberOfParityBlocks) {
  QueueOut q;
  auto parity = parityFor(0);
  // Parity for every first sequence number before any data packet...
  for (int b = 0; b < 65536; ++b) q.queue.addParity(4, static_cast<uint16_t>(b), parity[0].data(), parity[0].size());
  EXPECT_LE(q.queue.blockCount(), static_cast<size_t>(kAudioResyncWindow / 4 + 2));
  // ...and again once the run has a position.
  add(q, 100);
  for (int b = 0; b < 65536; ++b) q.queue.addParity(5, static_cast<uint16_t>(b), parity[1].data(), parity[1].size());
  EXPECT_LE(q.queue.blockCount(), static_cast<size_t>(kAudioResyncWindow + 4));
  EXPECT_EQ(q.seqs, lowBytes({100}));
}

// ---- the receiver over UDP -----------------------------------------------

namespace {

struct Tone {
  double frequency = 0;
  double rms = 0;
};

// Frequency by zero crossings and RMS level of one channel.
Tone analyse(const std::vector<int16_t>& pcm, uint32_t channels, uint32_t channel, size_t skipFrames) {
  std::vector<double> x;
  for (size_t i = skipFrames * channels + channel; i < pcm.size(); i += channels) x.push_back(pcm[i]);
  Tone t;
  if (x.size() < 2) return t;
  size_t crossings = 0;
  double sum = 0;
  for (size_t i = 1; i < x.size(); ++i) {
    if ((x[i - 1] < 0) != (x[i] < 0)) ++crossings;
    sum += x[i] * x[i];
  }
  t.frequency = crossings / 2.0 / (static_cast<double>(x.size()) / 48000.0);
  t.rms = std::sqrt(sum / static_cast<double>(x.size() - 1));
  return t;
}

struct AudioStream {
  RecordingListener listener;
  sh::AudioSender sender;
  AudioReceiver receiver;

  AudioStream(sh::AudioSenderOptions opt, AudioReceiverConfig cfg = {})
      : sender(std::move(opt)), receiver(withPort(std::move(cfg), sender.port()), &listener) {}
  static AudioReceiverConfig withPort(AudioReceiverConfig cfg, uint16_t port) {
    cfg.host = "127.0.0.1";
    cfg.port = port;
    return cfg;
  }
  void startAndMeet() {
    ASSERT_TRUE(sender.ready());
    ASSERT_TRUE(receiver.start());
    ASSERT_TRUE(sender.waitForClient());
  }
  // Sends blocks, each time waiting until the receiver has delivered what
  // a block that completes on arrival makes available. With reordering the
  // queue may start up to three packets into the first block.
  void sendBlocks(int blocks, int alreadySent = 0, int skip = 100) {
    for (int b = alreadySent; b < alreadySent + blocks; ++b) {
      sender.sendBlock();
      const int want = (b + 1) * 4 - skip - 3;
      if (want > 0) {
        ASSERT_TRUE(listener.waitFor([&] { return listener.audioFrames >= static_cast<uint32_t>(want); }))
            << "block " << b;
      }
    }
  }
};

}  // namespace

TEST(MediaAudio, ToneSurvivesLossReorderingDuplicatesAndLatePackets) {
  sh::AudioSenderOptions opt;
  opt.leftHz = 440;
  opt.rightHz = 660;  // the two channels stay apart with the default mapping
  opt.amplitude = 0.5;
  opt.lossRate = 0.15;
  opt.lossWithinParity = true;
  opt.reorderBlocks = true;
  opt.duplicateRate = 0.1;
  opt.latePacketsPerBlock = 1;
  opt.firstSequence = 65000;  // crosses the sequence wrap
  opt.seed = 3;
  AudioStream s(opt);
  s.startAndMeet();
  s.sendBlocks(25);  // the 100 packets the receiver skips
  s.sendBlocks(200, 25);
  s.receiver.stop();

  std::lock_guard lk(s.listener.mu);
  EXPECT_GE(s.listener.audioFrames, 797u);
  EXPECT_LE(s.listener.audioFrames, 800u);
  EXPECT_EQ(s.receiver.pcmFramesDelivered(), s.listener.audioFrames);
  EXPECT_EQ(s.listener.audioChannels, 2u);
  EXPECT_EQ(s.listener.audioRate, 48000u);
  for (uint32_t n : s.listener.samplesPerFrame) ASSERT_EQ(n, 240u);
  const double wantRms = 0.5 * 32767 / std::sqrt(2.0);
  const Tone left = analyse(s.listener.pcm, 2, 0, 480), right = analyse(s.listener.pcm, 2, 1, 480);
  EXPECT_NEAR(left.frequency, 440, 440 * 0.01);
  EXPECT_NEAR(right.frequency, 660, 660 * 0.01);
  EXPECT_NEAR(left.rms, wantRms, wantRms * 0.1);
  EXPECT_NEAR(right.rms, wantRms, wantRms * 0.1);
  bool first = false;
  for (auto& l : s.listener.lines) first |= l == "audio-rx: first PCM frame (samples/ch=240 ch=2)";
  EXPECT_TRUE(first);
}

// A host that starts its audio numbering again a little way back (as one
// that re-creates its encoder may), through the seeded relay: every packet
// of the new numbering is decoded, none is taken for one already played.
TEST(MediaAudio, ANumberingThatGoesBackAFewPacketsIsPlayedWhole) {
  struct Case {
    const char* name;
    uint16_t back;
    uint16_t firstSequence;
  };
  constexpr int kBefore = 40, kAfter = 40;  // blocks
  // Numbered so that the restart comes 16 past the wrap: 32 and 64 back go back across it.
  const uint16_t nearWrap = static_cast<uint16_t>(65536 - kBefore * 4 + 16);
  for (auto c : {Case{"4 back", 4, 1000}, Case{"32 back across the wrap", 32, nearWrap}, Case{"64 back", 64, 1000},
                 Case{"64 back across the wrap", 64, nearWrap}}) {
    sh::AudioSenderOptions opt;
    opt.firstSequence = c.firstSequence;
    sh::AudioSender sender(opt);
    ASSERT_TRUE(sender.ready());
    pelora::testing::relay::UdpRelayOptions network;
    network.seed = 7;
    pelora::testing::relay::UdpRelay relay("127.0.0.1", sender.port(), network);
    RecordingListener listener;
    AudioReceiverConfig cfg;
    cfg.host = "127.0.0.1";
    cfg.port = relay.port();
    AudioReceiver receiver(cfg, &listener);
    ASSERT_TRUE(receiver.start());
    ASSERT_TRUE(sender.waitForClient());
    for (int b = 0; b < kBefore + kAfter; ++b) {
      if (b == kBefore) sender.restartNumbering(static_cast<uint16_t>(sender.nextSequence() - c.back));
      sender.sendBlock();
      // Both numberings play at least this much, however the queue judges the restart.
      const int atLeast = (b + 1) * 4 - 100 - (b >= kBefore ? c.back : 0);
      if (atLeast > 0) {
        ASSERT_TRUE(listener.waitFor([&] { return listener.audioFrames >= static_cast<uint32_t>(atLeast); }))
            << c.name << " block " << b;
      }
    }
    const uint32_t all = (kBefore + kAfter) * 4 - 100;
    listener.waitFor([&] { return listener.audioFrames >= all; });
    receiver.stop();
    relay.stop();
    std::lock_guard lk(listener.mu);
    EXPECT_EQ(listener.audioFrames, all) << c.name << ": packets of the new numbering were not played";
  }
}

TEST(MediaAudio, SkipsTheFirstHundredPacketsThenDecodesEach) {
  AudioStream s({});
  s.startAndMeet();
  for (int b = 0; b < 26; ++b) s.sender.sendBlock();
  ASSERT_TRUE(s.listener.waitFor([&] { return s.listener.audioFrames >= 4u; }));
  s.receiver.stop();
  EXPECT_EQ(s.listener.audioFrames, 4u);  // 104 packets, the first 100 discarded
  EXPECT_TRUE(s.listener.hasLine("audio-rx: first datagram ("));
  EXPECT_TRUE(s.listener.hasLine(", type=97, enc=0)"));
}

TEST(MediaAudio, EncryptedPacketsAreDecryptedWithTheKeyIdSequenceIv) {
  const std::vector<uint8_t> key = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  sh::AudioSenderOptions opt;
  opt.encrypted = true;
  opt.key = key;
  opt.keyId = 0xfffffff0u;  // key id + sequence wraps past 2^32
  opt.lossRate = 0.2;
  opt.oversizedPerBlock = true;
  AudioReceiverConfig cfg;
  cfg.packetsToSkip = 0;
  AudioStream s(opt, cfg);
  s.receiver.setEncryption(true, key, 0xfffffff0u);  // before start: applied at once
  s.startAndMeet();
  EXPECT_TRUE(
      s.listener.hasLine(" (audio encryption \xC2\xA7"
                         "10.3 enabled)"));
  s.sendBlocks(60, 0, 0);
  s.receiver.stop();
  const Tone t = analyse(s.listener.pcm, 2, 0, 480);
  EXPECT_NEAR(t.frequency, 440, 440 * 0.02);
  EXPECT_TRUE(s.listener.hasLine("audio-rx: dropped datagram longer than 4096 bytes"));
}

TEST(MediaAudio, KeyOfAnotherLengthLeavesPacketsAsReceived) {
  AudioReceiverConfig cfg;
  cfg.encrypted = true;
  cfg.key = std::vector<uint8_t>(15, 7);
  cfg.packetsToSkip = 0;
  AudioStream s({}, cfg);  // the sender sends clear packets
  s.startAndMeet();
  s.sendBlocks(30, 0, 0);
  s.receiver.stop();
  EXPECT_NEAR(analyse(s.listener.pcm, 2, 0, 480).frequency, 440, 440 * 0.02);
}

TEST(MediaAudio, UnrecoverableLossIsConcealed) {
  sh::AudioSenderOptions opt;
  opt.sendParity = false;
  opt.dropData = [](uint16_t seq) { return seq == 41 || seq == 42 || seq == 43 || seq == 60; };
  AudioReceiverConfig cfg;
  cfg.packetsToSkip = 0;
  AudioStream s(opt, cfg);
  s.startAndMeet();
  for (int b = 0; b < 20; ++b) s.sender.sendBlock();
  // Each lost packet is concealed once the stream runs more than 8 past it.
  ASSERT_TRUE(s.listener.waitFor([&] { return s.listener.audioFrames >= 80u; }));
  s.receiver.stop();
  EXPECT_EQ(s.listener.audioFrames, 80u);
  for (uint32_t n : s.listener.samplesPerFrame) EXPECT_EQ(n, 240u);
}

TEST(MediaAudio, StartFailsForAnImpossibleOpusLayout) {
  struct Case {
    uint32_t ch, streams, coupled;
    const char* line;
  };
  for (auto c : {Case{2, 2, 1, "audio-rx: opus decoder not created (config: ch=2 streams=2)"},
                 Case{0, 1, 0, "audio-rx: opus decoder not created (config: ch=0 streams=1)"},
                 Case{9, 1, 0, "audio-rx: opus decoder not created (config: ch=9 streams=1)"},
                 Case{2, 0, 0, "audio-rx: opus decoder not created (config: ch=2 streams=0)"}}) {
    RecordingListener listener;
    AudioReceiverConfig cfg;
    cfg.host = "127.0.0.1";
    cfg.port = 9;
    cfg.channels = c.ch;
    cfg.streams = c.streams;
    cfg.coupledStreams = c.coupled;
    AudioReceiver r(cfg, &listener);
    EXPECT_FALSE(r.start());
    ASSERT_EQ(listener.lines.size(), 1u);
    EXPECT_EQ(listener.lines[0], c.line);
  }
}

TEST(MediaAudio, PingPayloadSetWhileRunningRestartsTheCounter) {
  AudioStream s({});
  ASSERT_TRUE(s.receiver.start());
  auto first = s.sender.socket().receivePing(std::chrono::seconds(10));
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, (std::vector<uint8_t>{'P', 'I', 'N', 'G'}));
  std::vector<uint8_t> payload(16);
  for (size_t i = 0; i < 16; ++i) payload[i] = static_cast<uint8_t>(0xA0 + i);
  s.receiver.setPingPayload(payload);  // posted to the I/O thread
  auto next = s.sender.socket().receivePing(std::chrono::seconds(10));
  ASSERT_TRUE(next);
  auto want = payload;
  want.insert(want.end(), {0, 0, 0, 0});
  EXPECT_EQ(*next, want);
  s.receiver.stop();
}
