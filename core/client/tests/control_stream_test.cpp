// The control stream over a recording transport: sealed frames, clipboard
// chunks both ways, the host's messages, replay and corrupt frames, the
// input queue under pressure and the connection-quality rule fed real loss.
#include "core/client/control_stream.h"

#include <gtest/gtest.h>

#include "core/client/crypto.h"
#include "core/client/enet_transport.h"
#include "core/client/input_stream.h"
#include "core/client/tests/session_fixture.h"

namespace {

using namespace pelora::client;
using namespace pelora::client::control;
using Bytes = std::vector<uint8_t>;

class RecordingTransport : public net::IControlTransport {
 public:
  struct Frame {
    uint8_t channel;
    Bytes bytes;
  };
  std::vector<Frame> frames;
  std::vector<std::pair<int64_t, std::function<void()>>> scheduled;
  bool connect(const std::string&, uint16_t, uint32_t, int) override { return true; }
  void setCancelFlag(const std::atomic<bool>*) override {}
  bool send(uint8_t channel, const Bytes& bytes) override {
    frames.push_back({channel, bytes});
    return true;
  }
  void setOnReceive(ReceiveFn) override {}
  void setOnConnected(std::function<void()>) override {}
  void setOnDisconnected(std::function<void()>) override {}
  uint64_t schedule(int64_t ms, std::function<void()> fn) override {
    scheduled.emplace_back(ms, std::move(fn));
    return scheduled.size();
  }
  void cancel(uint64_t) override {}
  uint32_t roundTripTimeMs() const override { return 0; }
  uint32_t roundTripTimeVarianceMs() const override { return 0; }
  void disconnect() override {}
};

struct Message {
  uint8_t channel;
  uint16_t type;
  Bytes payload;
};

class ControlFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    key_ = crypto::randomBytes(16);
    ControlStreamConfig c;
    c.host = "127.0.0.1";
    c.port = 1;
    c.key = key_;
    stream_ = std::make_unique<ControlStream>(std::move(c), &listener_);
    stream_->setTransportFactory([this](std::function<void(const std::string&)>) {
      auto t = std::make_unique<RecordingTransport>();
      transport_ = t.get();
      return t;
    });
    ASSERT_TRUE(stream_->init());
  }

  // Opens every frame the client sent, in order.
  std::vector<Message> sent() {
    std::vector<Message> out;
    for (const auto& f : transport_->frames) {
      const uint32_t seq = f.bytes[4] | f.bytes[5] << 8 | f.bytes[6] << 16 | static_cast<uint32_t>(f.bytes[7]) << 24;
      EXPECT_EQ(f.bytes[0] | f.bytes[1] << 8, 1);
      EXPECT_EQ(static_cast<size_t>(f.bytes[2] | f.bytes[3] << 8), f.bytes.size() - 8);
      auto plain = crypto::aesGcmOpen(crypto::ByteView(f.bytes).subspan(24), crypto::ByteView(f.bytes).subspan(8, 16),
                                      key_, crypto::makeGcmNonce(seq, 'C', 'C'));
      EXPECT_GE(plain.size(), 4u);
      out.push_back(
          {f.channel, static_cast<uint16_t>(plain[0] | plain[1] << 8), Bytes(plain.begin() + 4, plain.end())});
    }
    return out;
  }

  // How many IDR-frame requests have gone to the host so far.
  int idrRequestsSent() {
    int n = 0;
    for (const auto& m : sent()) n += m.type == kIdrRequest;
    return n;
  }

  // A frame as the host seals it.
  Bytes hostFrame(uint32_t seq, uint16_t type, const Bytes& payload) {
    Bytes plain;
    input::appendLe16(plain, type);
    input::appendLe16(plain, static_cast<uint16_t>(payload.size()));
    plain.insert(plain.end(), payload.begin(), payload.end());
    auto sealed = crypto::aesGcmSeal(plain, key_, crypto::makeGcmNonce(seq, 'H', 'C'));
    Bytes f;
    input::appendLe16(f, 1);
    input::appendLe16(f, static_cast<uint16_t>(16 + sealed.ciphertext.size()));
    input::appendLe32(f, seq);
    f.insert(f.end(), sealed.tag.begin(), sealed.tag.end());
    f.insert(f.end(), sealed.ciphertext.begin(), sealed.ciphertext.end());
    return f;
  }
  void deliver(uint32_t seq, uint16_t type, const Bytes& payload, uint8_t channel = 0) {
    const auto f = hostFrame(seq, type, payload);
    stream_->dispatch(channel, f.data(), f.size());
  }
  static Bytes chunk(uint8_t flags, uint32_t total, const std::string& data, uint8_t byte1 = 0) {
    Bytes c{flags, byte1, 0, 0};
    input::appendLe32(c, total);
    c.insert(c.end(), data.begin(), data.end());
    return c;
  }

  Bytes key_;
  session_test::EventListener listener_;
  std::unique_ptr<ControlStream> stream_;
  RecordingTransport* transport_ = nullptr;
};

TEST(ControlClipboard, ChunksOfAText) {
  auto one = clipboardChunks(std::string(60000, 'a'));
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0][0], 3);
  auto two = clipboardChunks(std::string(60001, 'a'));
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0][0], 1);
  EXPECT_EQ(two[0].size(), 60008u);
  EXPECT_EQ(two[1][0], 2);
  EXPECT_EQ(two[1].size(), 9u);
  for (const auto& c : two) EXPECT_EQ(c[4] | c[5] << 8 | c[6] << 16, 60001);
  EXPECT_TRUE(clipboardChunks(std::string(262145, 'a')).empty());
  EXPECT_TRUE(clipboardChunks("").empty());
}

TEST_F(ControlFixture, ClipboardQueueHoldsAtMost32Chunks) {
  const std::string fiveChunks(240001, 'x');
  for (int i = 0; i < 6; ++i) EXPECT_TRUE(stream_->sendClipboard(fiveChunks));
  EXPECT_FALSE(stream_->sendClipboard(std::string(120001, 'y')));  // 3 chunks: 33 would wait, refused whole
  EXPECT_TRUE(stream_->sendClipboard(std::string(60001, 'z')));    // 2 chunks: 32
  EXPECT_FALSE(stream_->sendClipboard(""));
  EXPECT_FALSE(stream_->sendClipboard(std::string(262145, 'w')));
  stream_->flush();
  const auto msgs = sent();
  ASSERT_EQ(msgs.size(), 32u);
  for (const auto& m : msgs) {
    EXPECT_EQ(m.type, kClipboard);
    EXPECT_EQ(m.channel, 2);
  }
  EXPECT_EQ(msgs.back().payload.back(), 'z');
}

TEST_F(ControlFixture, IncomingClipboardReassembly) {
  struct Case {
    const char* name;
    std::vector<Bytes> chunks;
    std::vector<std::string> delivered;
    bool rejected;
  };
  const std::vector<Case> cases = {
      {"single chunk", {chunk(3, 5, "hello")}, {"hello"}, false},
      {"two chunks", {chunk(1, 6, "abc"), chunk(2, 6, "def")}, {"abcdef"}, false},
      {"last without first", {chunk(2, 3, "abc")}, {}, true},
      {"first announcing too much", {chunk(1, 262145, "abc")}, {}, true},
      {"single chunk shorter than announced", {chunk(3, 10, "abc")}, {}, true},
      {"first with byte 1 set", {chunk(3, 3, "abc", 1)}, {}, true},
      {"total changes midway", {chunk(1, 6, "abc"), chunk(2, 7, "def")}, {}, true},
  };
  uint32_t seq = 0;
  for (const auto& c : cases) {
    listener_.clipboard.clear();
    listener_.lines.clear();
    for (const auto& ch : c.chunks) deliver(seq++, kClipboard, ch, 2);
    EXPECT_EQ(listener_.clipboard, c.delivered) << c.name;
    EXPECT_EQ(listener_.hasLine("control: clipboard transfer rejected (format/size/order)"), c.rejected) << c.name;
  }
}

TEST_F(ControlFixture, TerminationCodesAreReportedOnce) {
  struct Case {
    Bytes payload;
    int code;
  };
  const std::vector<Case> cases = {
      {{0x80, 0x03, 0x00, 0x23}, static_cast<int>(0x80030023u)},
      {{0x00, 0x01}, static_cast<int>(0x80030023u)},
      {{}, static_cast<int>(0x80030023u)},
      {{0x12, 0x00}, 0x12},
      {{0x00, 0x00, 0x00, 0x07}, 7},
  };
  for (const auto& c : cases) {
    SetUp();
    listener_.terminations = 0;
    listener_.lines.clear();
    deliver(0, kTermination, c.payload);
    deliver(1, kTermination, c.payload);
    EXPECT_EQ(listener_.terminations, 1);
    EXPECT_EQ(listener_.lastTermination, c.code);
    EXPECT_TRUE(listener_.hasLine("control: TERMINATION code=0x"));
  }
}

TEST_F(ControlFixture, RumbleCursorAndOtherMessages) {
  deliver(0, kRumble, {9, 9, 9, 9, 1, 0, 0x10, 0, 0x20, 0});
  deliver(1, kRumble, {1, 2, 3});  // too short: dropped
  ASSERT_EQ(listener_.rumbles.size(), 1u);
  EXPECT_EQ(listener_.rumbles[0], (std::vector<int>{1, 0x10, 0x20}));

  deliver(2, kCursor, {0, 0, 16, 0, 16, 0, 3, 0, 4, 0});
  ASSERT_EQ(listener_.cursors.size(), 1u);
  EXPECT_FALSE(listener_.cursors[0].hasImage);
  EXPECT_EQ(listener_.cursors[0].width, 0u);
  EXPECT_EQ(listener_.cursors[0].height, 0u);
  EXPECT_EQ(listener_.cursors[0].hotX, 3u);
  EXPECT_EQ(listener_.cursors[0].hotY, 4u);
  deliver(3, kCursor, {1, 0, 2, 0, 2, 0, 0, 0, 0, 0, 1, 2, 3});  // image shorter than 2x2x4: dropped
  EXPECT_EQ(listener_.cursors.size(), 1u);

  deliver(4, 0x5501, {});
  deliver(5, 0x0777, {}, 5);
  EXPECT_TRUE(listener_.hasLine("control: feedback type=0x5501 (M6+)"));
  EXPECT_TRUE(listener_.hasLine("control: incoming type=0x777 channel=5"));
}

TEST_F(ControlFixture, ReplayedAndCorruptFrames) {
  deliver(5, kRumble, {0, 0, 0, 0, 1, 0, 1, 0, 1, 0});
  deliver(5, kRumble, {0, 0, 0, 0, 2, 0, 2, 0, 2, 0});  // same sequence: silently dropped
  deliver(4, kRumble, {0, 0, 0, 0, 3, 0, 3, 0, 3, 0});  // older: dropped
  EXPECT_EQ(listener_.rumbles.size(), 1u);
  EXPECT_FALSE(listener_.hasLine("corrupt"));

  const Bytes shortFrame(23, 0);
  stream_->dispatch(0, shortFrame.data(), shortFrame.size());
  auto bad = hostFrame(6, kRumble, {0, 0, 0, 0, 1, 0, 1, 0, 1, 0});
  bad[0] = 2;
  stream_->dispatch(0, bad.data(), bad.size());
  auto flipped = hostFrame(7, kRumble, {0, 0, 0, 0, 1, 0, 1, 0, 1, 0});
  flipped.back() ^= 1;
  stream_->dispatch(0, flipped.data(), flipped.size());
  int corrupt = 0;
  for (const auto& l : listener_.lines) corrupt += l == "control: control-v2 GCM verify failed / corrupt frame";
  EXPECT_EQ(corrupt, 3);
}

TEST_F(ControlFixture, IdrRequestAndInputGoOutOnTheirChannels) {
  stream_->requestIdr();
  stream_->queueInput({0, 0, 0, 5, 8, 0, 0, 0, 1}, 3);
  stream_->queueInput({}, 3);  // empty: ignored
  stream_->flush();
  stream_->flush();  // nothing new
  const auto msgs = sent();
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0].type, kIdrRequest);
  EXPECT_EQ(msgs[0].channel, 1);
  EXPECT_EQ(msgs[1].type, kInput);
  EXPECT_EQ(msgs[1].channel, 3);
  EXPECT_EQ(msgs[1].payload, (Bytes{0, 0, 0, 5, 8, 0, 0, 0, 1}));
}

// A stream that fails on every frame asks for an IDR frame on every frame;
// what goes to the host stays at a few requests a second, and a request
// asked for while none may go is sent when its turn comes, not lost.
TEST_F(ControlFixture, IdrRequestsStayBoundedHoweverOftenTheyAreAsked) {
  int64_t now = 1000;
  stream_->setClockForTesting([&] { return now; });
  auto requests = [&] { return idrRequestsSent(); };
  for (; now < 3000; now += 2) {  // asked at every flush for two seconds
    stream_->requestIdr();
    stream_->flush();
  }
  stream_->flush();  // at 3000 ms
  const int bound = ControlStream::kIdrRequestBurst + 2000 / ControlStream::kIdrRequestSpacingMs;
  EXPECT_LE(requests(), bound);
  EXPECT_GE(requests(), bound - 1);
  const int before = requests();
  stream_->requestIdr();
  stream_->flush();  // no turn yet: it waits
  EXPECT_EQ(requests(), before);
  now += ControlStream::kIdrRequestSpacingMs;
  stream_->flush();
  EXPECT_EQ(requests(), before + 1);
  now += 10'000;  // a quiet while: the next loss is asked for at once
  stream_->requestIdr();
  stream_->flush();
  EXPECT_EQ(requests(), before + 2);
}

// The receiver and the decode worker both ask when a frame is lost, and the
// frames the host sent before the request came fail too: one answer covers
// all of them. The budget goes to the request whose answer was lost, which
// leaves as soon as that answer is overdue, not on the budget's next turn.
TEST_F(ControlFixture, AskingWhileAnAnswerMayStillComeWaitsAndAnOverdueAnswerIsAskedAgainAtOnce) {
  int64_t now = 1000;
  stream_->setClockForTesting([&] { return now; });
  auto requests = [&] { return idrRequestsSent(); };
  int64_t wait = stream_->idrAnswerWaitMs();
  ASSERT_GT(wait, 0);
  stream_->requestIdr();
  stream_->flush();
  EXPECT_EQ(requests(), 1);
  now += 5;
  stream_->requestIdr();  // the worker, for the same loss
  stream_->flush();
  EXPECT_EQ(requests(), 1);
  stream_->keyFrameArrived();  // the answer, 5 ms after the request: it covers what was asked meanwhile
  now += wait;
  stream_->flush();
  EXPECT_EQ(requests(), 1);
  // From now on an answer is overdue a frame period after the time answers took.
  wait = stream_->idrAnswerWaitMs();
  EXPECT_EQ(wait, 5 + 1000 / 60);

  // Every answer from now on is lost: each new loss is asked for once the
  // answer before it is overdue, and the burst is not spent on repeats.
  int asked = 0;
  for (int round = 0; round + 1 < ControlStream::kIdrRequestBurst; ++round) {
    stream_->requestIdr();
    stream_->flush();
    ++asked;
    EXPECT_EQ(requests(), 1 + asked) << "round " << round;
    for (int64_t t = 2; t < wait; t += 2) {  // asked again on every flush while the answer may still come
      now += 2;
      stream_->requestIdr();
      stream_->flush();
    }
    EXPECT_EQ(requests(), 1 + asked) << "round " << round;
    now += 2;
  }
}

TEST_F(ControlFixture, APayloadTooLongForItsLengthFieldIsRefused) {
  EXPECT_FALSE(stream_->sendMessage(kInput, Bytes(kMaxPayload + 1, 0), 3));
  EXPECT_TRUE(stream_->sendMessage(kInput, Bytes(kMaxPayload, 0), 3));
  ASSERT_EQ(transport_->frames.size(), 1u);
  EXPECT_EQ(transport_->frames[0].bytes.size(), 65535u + 8);
}

// A full input queue never loses a key, button, text or gamepad packet.
TEST(ControlInputQueue, KeysAndReleasesSurviveAFullQueue) {
  InputQueue q;
  std::vector<Bytes> expected;
  input::InputStream s([&](const Bytes& p, uint8_t ch) {
    q.push(p, ch);
    expected.push_back(p);
  });
  for (int i = 0; i < 150; ++i) {
    s.sendKeyDown(static_cast<uint16_t>(i), 0);
    s.sendKeyUp(static_cast<uint16_t>(i), 0);
  }
  const auto out = q.take();
  ASSERT_EQ(out.size(), 300u);
  for (size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i].packet, expected[i]);
}

TEST(ControlInputQueue, PointerPacketsAreMergedWithoutLosingMotionOrOrder) {
  InputQueue q;
  int buttons = 0;
  input::InputStream s([&](const Bytes& p, uint8_t ch) { q.push(p, ch); });
  // 300 moves of (1, -1) with a press and release of the button every 100.
  for (int i = 0; i < 300; ++i) {
    s.sendMouseMove(1, -1);
    if (i % 100 == 99) {
      s.sendMouseButton(1, true);
      s.sendMouseButton(1, false);
      buttons += 2;
    }
    s.sendScroll(10);
  }
  const auto out = q.take();
  // Past the limit each run of pointer packets between two button packets
  // takes one entry per kind.
  EXPECT_LE(out.size(), 256u + 8);
  int dx = 0, dy = 0, scroll = 0, seenButtons = 0;
  for (const auto& e : out) {
    const uint32_t type = input::packetType(e.packet);
    if (type == input::kMouseMove) {
      dx += static_cast<int16_t>(e.packet[8] << 8 | e.packet[9]);
      dy += static_cast<int16_t>(e.packet[10] << 8 | e.packet[11]);
    } else if (type == input::kScroll) {
      scroll += static_cast<int16_t>(e.packet[8] << 8 | e.packet[9]);
    } else {
      ++seenButtons;
    }
  }
  EXPECT_EQ(seenButtons, buttons);  // every press and release
  // Merging never drops motion here: the queue compacts before it would drop.
  EXPECT_EQ(dx, 300);
  EXPECT_EQ(dy, -300);
  EXPECT_EQ(scroll, 3000);
}

// Keys waiting behind a stalled connection are never dropped, but the queue
// does not grow for ever: past its cap it gives up and frees what it held.
TEST(ControlInputQueue, GivesUpPastItsCapInsteadOfGrowingOrDropping) {
  InputQueue q;
  input::InputStream s([&](const Bytes& p, uint8_t ch) { q.push(p, ch); });
  for (size_t i = 0; i + 1 < kInputQueueMaxEntries; ++i) s.sendKeyDown(static_cast<uint16_t>(i), 0);
  EXPECT_FALSE(q.overflowed());
  // Pointer input behind that many keys merges into one entry.
  for (int i = 0; i < 1000; ++i) s.sendMouseMove(1, 1);
  EXPECT_EQ(q.size(), kInputQueueMaxEntries);
  EXPECT_FALSE(q.overflowed());
  EXPECT_FALSE(q.push(Bytes{0, 0, 0, 5, 3, 0, 0, 0, 1}, 2));  // one more key: too many
  EXPECT_TRUE(q.overflowed());
  EXPECT_EQ(q.size(), 0u);
  EXPECT_FALSE(q.push(Bytes{0, 0, 0, 5, 3, 0, 0, 0, 1}, 2));
  EXPECT_TRUE(q.take().empty());
}

TEST(ControlInputQueue, ABytesCapAlsoHolds) {
  InputQueue q;
  const Bytes big(64 * 1024, 1);  // not a pointer packet: never merged
  size_t pushed = 0;
  while (q.push(big, 6)) ++pushed;
  EXPECT_EQ(pushed, kInputQueueMaxBytes / big.size());
  EXPECT_TRUE(q.overflowed());
}

TEST_F(ControlFixture, InputThatCannotBeDeliveredEndsTheStreamWithALine) {
  for (size_t i = 0; i <= kInputQueueMaxEntries; ++i) stream_->queueInput({0, 0, 0, 5, 3, 0, 0, 0, 1}, 2);
  stream_->flush();
  stream_->flush();
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(listener_.terminations, 1);
  EXPECT_EQ(listener_.lastTermination, static_cast<int>(0x80030023u));
  EXPECT_TRUE(listener_.hasLine("control: input could not be delivered"));
  // The host's own end of the stream is not reported a second time.
  deliver(1, kTermination, {0, 0, 0, 1});
  EXPECT_EQ(listener_.terminations, 1);
}

TEST(ControlQuality, TheRuleReportsPoorAndGood) {
  QualityCheck q;
  EXPECT_EQ(q.evaluate(0.0), -1);   // primes
  EXPECT_EQ(q.evaluate(0.0), 0);    // good once
  EXPECT_EQ(q.evaluate(0.01), -1);  // unchanged
  EXPECT_EQ(q.evaluate(0.2), -1);   // undecided: the previous window was low
  EXPECT_EQ(q.evaluate(0.2), 1);    // two high windows in a row: poor
  EXPECT_EQ(q.evaluate(0.1), -1);   // undecided
  EXPECT_EQ(q.evaluate(0.0), 0);    // good again
  EXPECT_EQ(q.evaluate(0.5), 1);    // at once above 0.3
}

TEST_F(ControlFixture, QualityCheckIsFedTheVideoLossOfItsWindow) {
  FrameCounts counts;
  stream_->setFrameCountSource([&] { return counts; });
  counts = {100, 0};
  stream_->qualityTick();  // primes
  counts = {200, 0};
  stream_->qualityTick();  // good
  counts = {250, 50};      // half the frames of this window were lost
  stream_->qualityTick();
  EXPECT_EQ(listener_.statuses, (std::vector<int>{0, 1}));
  counts = {350, 50};
  stream_->qualityTick();
  EXPECT_EQ(listener_.statuses, (std::vector<int>{0, 1, 0}));
}

}  // namespace
