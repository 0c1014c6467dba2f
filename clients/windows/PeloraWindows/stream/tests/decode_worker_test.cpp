// The decode worker: its queue, its wait for an IDR frame, its stop, and what
// it does when the decoder becomes unusable.
#include "PeloraWindows/stream/decode_worker.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "PeloraWindows/stream/stream_stats.h"
#include "platform/clock.h"

namespace {

using namespace pelora::stream::video;
using pelora::client::VideoDecodeUnit;

// A decoder that answers from a script and counts what it was given.
struct Script {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<uint32_t> decoded;  // frame numbers handed to Decode
  std::function<int(const VideoDecodeUnit&)> answer = [](const VideoDecodeUnit&) { return 0; };
  bool deviceLost = false;
  int made = 0;
  std::vector<d3d11::ID3D11Device*> devices;  // the device each decoder was made with
  bool waitFor(size_t n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, std::chrono::seconds(20), [&] { return decoded.size() >= n; });
  }
};

class ScriptedDecoder : public IVideoDecoder {
 public:
  explicit ScriptedDecoder(Script& s) : s_(s) {}
  bool Init(uint32_t, uint32_t, uint32_t, uint32_t) override { return true; }
  int Decode(const VideoDecodeUnit& u) override {
    const int r = s_.answer(u);
    std::lock_guard lk(s_.mu);
    s_.decoded.push_back(u.frameNumber);
    s_.cv.notify_all();
    return r;
  }
  void Shutdown() override {}
  std::wstring Name() const override { return L"scripted"; }
  bool DeviceLost() const override { return s_.deviceLost; }

 private:
  Script& s_;
};

DecodeWorker::Hooks HooksFor(Script& s) {
  DecodeWorker::Hooks h;
  h.makeDecoder = [&s](bool, uint32_t, uint32_t, uint32_t, d3d11::com_ptr<d3d11::ID3D11Device> device,
                       IDecodedFrameSink*, LogFn) -> std::unique_ptr<IVideoDecoder> {
    std::lock_guard lk(s.mu);
    ++s.made;
    s.devices.push_back(device.get());
    return std::make_unique<ScriptedDecoder>(s);
  };
  return h;
}

// A worker on a manual clock of its own, whose IDR requests are counted.
struct AskingWorker {
  std::shared_ptr<pelora::platform::ManualClock> clock = std::make_shared<pelora::platform::ManualClock>();
  std::shared_ptr<pelora::platform::Clock> previous = pelora::platform::set_current_clock(clock);
  Script s;
  std::atomic<int> requests{0};
  DecodeWorker w{nullptr, nullptr, 320, 240, 60, {}, nullptr, [this] {
                   auto hooks = HooksFor(s);
                   hooks.requestIdr = [this] { ++requests; };
                   return hooks;
                 }()};
  ~AskingWorker() {
    w.Stop();
    pelora::platform::set_current_clock(previous);
  }
};

void Feed(DecodeWorker& w, uint32_t number, bool idr) {
  const uint8_t bytes[4] = {0, 0, 1, 0x41};
  VideoDecodeUnit u;
  u.data = bytes;
  u.size = sizeof bytes;
  u.frameType = idr ? 1 : 0;
  u.frameNumber = number;
  w.Enqueue(u);
}

struct QueueCase {
  const char* name;
  std::vector<bool> idr;  // units 1..n, in order
  std::vector<uint32_t> kept;
  uint32_t dropped;
};

class DecodeQueue : public ::testing::TestWithParam<QueueCase> {};

TEST_P(DecodeQueue, FullQueueDropsTheOldestUnitThatIsNoIdrFrame) {
  const auto& c = GetParam();
  Script s;
  DecodeWorker w(nullptr, nullptr, 320, 240, 60, {}, nullptr, HooksFor(s));
  w.PauseForTesting(true);
  for (size_t i = 0; i < c.idr.size(); ++i) Feed(w, static_cast<uint32_t>(i + 1), c.idr[i]);
  EXPECT_EQ(w.QueuedFrameNumbersForTesting(), c.kept);
  EXPECT_EQ(w.DroppedCount(), c.dropped);
  w.Stop();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DecodeQueue,
    ::testing::Values(QueueCase{"ten_non_idr", std::vector<bool>(10, false), {3, 4, 5, 6, 7, 8, 9, 10}, 2},
                      QueueCase{"idr_frames_go_last",
                                {true, false, true, false, false, false, false, false, false},
                                {1, 3, 4, 5, 6, 7, 8, 9},
                                1},
                      QueueCase{"all_idr_loses_the_oldest", std::vector<bool>(9, true), {2, 3, 4, 5, 6, 7, 8, 9}, 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DecodeWorker, WaitsForAnIdrFrameAtFirstAndAfterEveryFailure) {
  Script s;
  s.answer = [](const VideoDecodeUnit& u) { return u.frameNumber == 4 ? 1 : 0; };
  DecodeWorker w(nullptr, nullptr, 320, 240, 60, {}, nullptr, HooksFor(s));
  EXPECT_EQ(w.DecoderName(), L"");
  // 1 P (dropped: no IDR yet), 2 IDR, 3 P, 4 P fails, 5 P dropped, 6 P dropped, 7 IDR, 8 P.
  const bool idr[] = {false, true, false, false, false, false, true, false};
  for (uint32_t i = 0; i < 8; ++i) Feed(w, i + 1, idr[i]);
  w.Stop();  // decodes what was queued before it ends
  EXPECT_EQ(s.decoded, (std::vector<uint32_t>{2, 3, 4, 7, 8}));
  EXPECT_EQ(w.DroppedCount(), 3u);
  EXPECT_EQ(w.DecoderName(), L"scripted");
}

// After any gap the worker decodes nothing until the next IDR frame (the
// decoder reports nothing for a whole missing frame, and pictures decoded on
// a missing reference are torn), and asks the host for that IDR frame at once.
struct GapCase {
  const char* name;
  std::vector<uint32_t> numbers;  // frame numbers handed to the worker, in order
  std::vector<uint32_t> idr;      // which of them are IDR frames
  uint32_t failing;               // the decoder fails on this frame (0: none)
  bool shed;                      // the decode thread is held until all are queued (the queue sheds)
  std::vector<uint32_t> decoded;
  uint32_t requests;
};

class DecodeGap : public ::testing::TestWithParam<GapCase> {};

TEST_P(DecodeGap, NothingIsDecodedFromTheGapToTheNextIdrFrame) {
  const auto& c = GetParam();
  AskingWorker t;
  auto& s = t.s;
  auto& requests = t.requests;
  auto& w = t.w;
  s.answer = [&](const VideoDecodeUnit& u) { return u.frameNumber == c.failing ? 1 : 0; };
  if (c.shed) w.PauseForTesting(true);
  for (uint32_t n : c.numbers) {
    Feed(w, n, std::count(c.idr.begin(), c.idr.end(), n) != 0);
    if (c.shed && n == c.numbers.back()) {
      EXPECT_EQ(requests.load(), 1) << "asked when the unit was shed";
    }
  }
  w.PauseForTesting(false);
  w.Stop();
  EXPECT_EQ(s.decoded, c.decoded);
  EXPECT_EQ(requests.load(), int(c.requests));
  EXPECT_EQ(w.IdrRequestCount(), c.requests);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DecodeGap,
    ::testing::Values(GapCase{"frame_lost_by_the_receiver", {1, 2, 4, 5, 6, 7}, {1, 6}, 0, false, {1, 2, 6, 7}, 1},
                      GapCase{"gap_ended_by_an_idr_frame", {1, 2, 4, 5}, {1, 4}, 0, false, {1, 2, 4, 5}, 0},
                      GapCase{"failed_decode", {1, 2, 3, 4, 5}, {1, 5}, 2, false, {1, 2, 5}, 1},
                      GapCase{"unit_shed_by_the_queue", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, {1}, 0, true, {1}, 1},
                      GapCase{"first_frame_lost", {2, 3, 4}, {4}, 0, false, {4}, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// A host that restarts its numbering reuses frame numbers: the units the
// queue sheds after the restart are asked for once, at once, as before it,
// whatever the numbers of the units taken or shed before the restart were.
TEST(DecodeShed, AUnitShedAfterTheNumberingStartedAgainIsAskedForAtOnce) {
  AskingWorker t;
  auto& requests = t.requests;
  auto& w = t.w;
  // Frames 91 to 100 while the decode thread is held: some are shed.
  w.PauseForTesting(true);
  for (uint32_t n = 91; n <= 100; ++n) Feed(w, n, n == 91 || n == 100);
  EXPECT_EQ(requests.load(), 1);
  w.PauseForTesting(false);
  ASSERT_TRUE(w.WaitIdleForTesting());
  // The numbering starts again at 1, with a key frame, and the queue sheds again.
  w.PauseForTesting(true);
  for (uint32_t n = 1; n <= 10; ++n) Feed(w, n, n == 1);
  EXPECT_EQ(requests.load(), 2) << "one request for the units shed after the restart";
  w.PauseForTesting(false);
  w.Stop();
}

TEST(DecodeWorker, WhileItWaitsForAnIdrFrameItAsksAgainEveryHalfSecond) {
  AskingWorker t;
  auto& clock = t.clock;
  auto& s = t.s;
  auto& requests = t.requests;
  auto& w = t.w;
  Feed(w, 1, true);
  Feed(w, 3, false);  // frame 2 lost: asked at once
  ASSERT_TRUE(w.WaitIdleForTesting());
  EXPECT_EQ(requests.load(), 1);
  uint32_t n = 4;
  clock->advance(std::chrono::milliseconds(499));
  Feed(w, n++, false);
  ASSERT_TRUE(w.WaitIdleForTesting());
  EXPECT_EQ(requests.load(), 1);
  clock->advance(std::chrono::milliseconds(1));
  Feed(w, n++, false);
  Feed(w, n++, false);
  ASSERT_TRUE(w.WaitIdleForTesting());
  EXPECT_EQ(requests.load(), 2);
  clock->advance(std::chrono::milliseconds(500));
  Feed(w, n++, false);
  Feed(w, n++, true);  // the answer: decoding goes on, no more requests
  Feed(w, n++, false);
  ASSERT_TRUE(w.WaitIdleForTesting());
  EXPECT_EQ(requests.load(), 3);
  clock->advance(std::chrono::seconds(2));
  Feed(w, n++, false);
  w.Stop();
  EXPECT_EQ(requests.load(), 3);
  EXPECT_EQ(s.decoded, (std::vector<uint32_t>{1, 8, 9, 10}));
}

// The repeat runs on the platform clock, whatever arrives meanwhile: a
// link that has gone quiet, or a host that did not hear the request, still
// gets asked every 500 ms. An IDR frame the decoder refuses is a loss like
// any other: asked for again at once, and repeated.
struct RepeatCase {
  const char* name;
  std::vector<uint32_t> before;  // frame numbers handed to the worker before the clock moves
  uint32_t refused;              // the decoder refuses this (IDR) frame
  int askedAtOnce;
};

class DecodeRepeat : public ::testing::TestWithParam<RepeatCase> {};

TEST_P(DecodeRepeat, WhileItWaitsItAsksEveryHalfSecondOfTheClockWithNothingArriving) {
  const auto& c = GetParam();
  AskingWorker t;
  auto& clock = t.clock;
  auto& s = t.s;
  auto& requests = t.requests;
  auto& w = t.w;
  s.answer = [&](const VideoDecodeUnit& u) { return u.frameNumber == c.refused ? 1 : 0; };
  for (uint32_t n : c.before) Feed(w, n, n == 1 || n == c.refused);
  ASSERT_TRUE(w.WaitIdleForTesting());
  EXPECT_EQ(requests.load(), c.askedAtOnce);
  clock->advance(std::chrono::milliseconds(499));
  EXPECT_EQ(requests.load(), c.askedAtOnce);
  clock->advance(std::chrono::milliseconds(1));
  EXPECT_EQ(requests.load(), c.askedAtOnce + 1);
  clock->advance(std::chrono::milliseconds(1500));
  EXPECT_EQ(requests.load(), c.askedAtOnce + 4);
  Feed(w, 20, true);  // the answer decodes: no more requests
  Feed(w, 21, false);
  ASSERT_TRUE(w.WaitIdleForTesting());
  clock->advance(std::chrono::seconds(3));
  EXPECT_EQ(requests.load(), c.askedAtOnce + 4);
  EXPECT_EQ(w.IdrRequestCount(), uint32_t(c.askedAtOnce + 4));
  w.Stop();
  EXPECT_EQ(s.decoded.back(), 21u);
}

INSTANTIATE_TEST_SUITE_P(Cases, DecodeRepeat,
                         ::testing::Values(RepeatCase{"frame_lost_then_the_link_goes_quiet", {1, 2, 4}, 0, 1},
                                           RepeatCase{"the_idr_frame_asked_for_is_refused", {1, 2, 4, 5}, 4, 1},
                                           RepeatCase{"first_frame_lost", {2, 3}, 0, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DecodeWorker, StoppedWorkerStaysStopped) {
  Script s;
  DecodeWorker w(nullptr, nullptr, 320, 240, 60, {}, nullptr, HooksFor(s));
  Feed(w, 1, true);
  ASSERT_TRUE(s.waitFor(1));
  w.Stop();
  Feed(w, 2, true);
  Feed(w, 3, true);
  w.Stop();
  EXPECT_EQ(s.decoded, std::vector<uint32_t>{1});
  EXPECT_TRUE(w.QueuedFrameNumbersForTesting().empty());
}

// A reconnect stops the worker on the session's thread while the video
// receive thread may still hand it a unit: a thread started by that unit
// must not outlive the stop (its destruction would end the program).
TEST(DecodeWorker, AStopWhileAUnitStartsTheWorkerLeavesNoThreadRunning) {
  for (int round = 0; round < 400; ++round) {
    Script s;
    auto w = std::make_unique<DecodeWorker>(nullptr, nullptr, 320, 240, 60, LogFn{}, nullptr, HooksFor(s));
    std::atomic<bool> go{false};
    std::thread feeder([&] {
      while (!go.load()) {
      }
      Feed(*w, 1, true);
    });
    go = true;
    // Each round stops a little later, so some stops land while the unit
    // is starting the thread.
    std::atomic<int> spin{0};
    while (spin.fetch_add(1, std::memory_order_relaxed) < round * 200) {
    }
    w->Stop();
    feeder.join();
    w.reset();
  }
}

TEST(DecodeWorker, QueueWaitAndDecodeTimeReachTheStatistics) {
  Script s;
  pelora::stream::StreamStats stats;
  DecodeWorker w(nullptr, nullptr, 320, 240, 60, {}, &stats, HooksFor(s));
  for (uint32_t i = 1; i <= 3; ++i) Feed(w, i, true);
  w.Stop();
  EXPECT_EQ(stats.TotalDecoded(), 3u);
}

TEST(DecodeWorker, LostDeviceIsReplacedOnceThenTheStreamEnds) {
  Script s;
  s.deviceLost = true;
  s.answer = [](const VideoDecodeUnit&) { return 2; };
  std::vector<std::wstring> ended;
  int recreated = 0;
  d3d11::com_ptr<d3d11::ID3D11Device> fresh;
  {
    const uint32_t levels[] = {d3d11::D3D_FEATURE_LEVEL_11_0};
    ASSERT_EQ(d3d11::D3D11CreateDevice(d3d11::D3D11_CREATE_DEVICE_VIDEO_SUPPORT, levels, 1, d3d11::D3D11_SDK_VERSION,
                                       &fresh, nullptr),
              0);
  }
  auto hooks = HooksFor(s);
  hooks.recreateDevice = [&] {
    ++recreated;
    return fresh;
  };
  hooks.endStream = [&](const std::wstring& m) { ended.push_back(m); };
  std::vector<std::wstring> log;
  DecodeWorker w(
      nullptr, nullptr, 320, 240, 60, [&](const std::wstring& l) { log.push_back(l); }, nullptr, hooks);
  for (uint32_t i = 1; i <= 5; ++i) Feed(w, i, true);
  w.Stop();
  EXPECT_EQ(recreated, 1);
  EXPECT_EQ(s.made, 2);
  ASSERT_EQ(s.devices.size(), 2u);
  EXPECT_EQ(s.devices[1], fresh.get());                 // the second decoder decodes on the new device
  EXPECT_EQ(s.decoded, (std::vector<uint32_t>{1, 2}));  // nothing after the end
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0], L"video: the graphics device was lost and could not be re-created");
}

TEST(DecodeWorker, NoDecoderEndsTheStreamWithAMessage) {
  DecodeWorker::Hooks hooks;
  hooks.makeDecoder = [](bool, uint32_t, uint32_t, uint32_t, d3d11::com_ptr<d3d11::ID3D11Device>, IDecodedFrameSink*,
                         LogFn) { return std::unique_ptr<IVideoDecoder>(); };
  std::vector<std::wstring> ended;
  hooks.endStream = [&](const std::wstring& m) { ended.push_back(m); };
  DecodeWorker w(nullptr, nullptr, 320, 240, 60, {}, nullptr, hooks);
  Feed(w, 1, true);
  Feed(w, 2, true);
  w.Stop();
  EXPECT_EQ(w.DecoderName(), L"none");
  EXPECT_EQ(ended, std::vector<std::wstring>{L"video: no decoder for this H.264 stream"});
}

}  // namespace
