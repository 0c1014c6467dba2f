// The stream controller's policy with a fake session: its "runs" are real
// threads that call the listener as a session's lifecycle thread would.
#include "PeloraWindows/stream/stream_controller.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "platform/test_pump.h"
#include "testing/streamhost/media_fixtures.h"

namespace {

using namespace pelora::stream;
using pelora::client::SessionConfig;
using pelora::client::StreamSession;

// Plays one session run per Start on a thread of its own.
struct FakeSessions {
  // Guards threads, threadIds and runsDone, which the test thread and the session threads share.
  // The script is read without it, so set the script before the first Start.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::thread> threads;
  std::vector<std::thread::id> threadIds;
  std::function<void(pelora::client::IStreamListener*)> script;
  int runsDone = 0;

  // The returned function captures this, so the struct has to outlive the controller's last Start
  // and the threads themselves. The tests declare it before the controller for that reason.
  StreamController::SessionStarter Starter() {
    return [this](StreamSession&, const SessionConfig&, pelora::client::IStreamListener* l) {
      std::lock_guard lk(mu);
      threads.emplace_back([this, l] {
        {
          std::lock_guard lk2(mu);
          threadIds.push_back(std::this_thread::get_id());
        }
        // Runs without mu held, because the mutex is not recursive and a listener call that led to
        // another Start on this thread would block on it.
        script(l);
        std::lock_guard lk2(mu);
        // Counted after the script returns, so a run seen by WaitRuns has already made all its
        // listener calls. The thread itself may still be finishing; JoinAll settles that.
        ++runsDone;
        cv.notify_all();
      });
    };
  }
  // Waits for n finished runs in total since the struct was made, not n further ones. The
  // predicate is tested before sleeping, so a run that ended earlier is not missed; false means 20
  // seconds passed.
  bool WaitRuns(int n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, std::chrono::seconds(20), [&] { return runsDone >= n; });
  }
  // Takes the threads out under the lock but joins them outside it: a session thread needs mu to
  // count its run, so joining with mu held would deadlock. Destroying a thread that is still
  // joinable terminates the process, so tests that start runs call this before the struct goes.
  void JoinAll() {
    std::vector<std::thread> ts;
    {
      std::lock_guard lk(mu);
      ts.swap(threads);
    }
    for (auto& t : ts) t.join();
  }
};

// Leaves out the event codes so that a whole sequence can be compared in one expectation; tests
// check the codes that matter separately.
std::vector<std::pair<int, std::wstring>> KindsAndTexts(const std::vector<SessionEvent>& events) {
  std::vector<std::pair<int, std::wstring>> out;
  for (const auto& e : events) out.emplace_back(e.kind, e.text);
  return out;
}

SessionConfig Config() {
  SessionConfig c;
  c.width = 320;
  c.height = 240;
  c.videoFormat = 0;
  return c;
}

// Each run connects and is then lost with -7. The attempt number still climbs from 1 to 5, so a
// connection that merely started does not reset the count.
TEST(StreamController, FiveReconnectsAtGrowingDelaysThenTheStreamEnds) {
  pelora::platform::TestPump pump;
  std::vector<SessionEvent> events;
  FakeSessions fake;
  fake.script = [](pelora::client::IStreamListener* l) {
    l->onConnectionStarted();
    l->onConnectionTerminated(-7);
  };
  std::vector<std::thread::id> releasedOn;
  // Guards relaunches, since the test does not rely on which thread calls the relaunch callback.
  // releasedOn has no lock, as its entries are expected from the test's own thread.
  std::mutex relMu;
  std::vector<std::pair<int, int>> relaunches;
  {
    StreamController controller(pump.Queue(), [&](const SessionEvent& e) { events.push_back(e); });
    controller.SetSessionStarterForTesting(fake.Starter());
    controller.SetReleaseObserverForTesting([&](std::thread::id id) { releasedOn.push_back(id); });
    controller.SetRelaunchCallback([&](int attempt, int delayMs) {
      std::lock_guard lk(relMu);
      relaunches.emplace_back(attempt, delayMs);
      // As the connect road does: a new launch after the delay, timed by the platform clock.
      pump.Clock().schedule_after(std::chrono::milliseconds(delayMs),
                                  [&] { pump.Queue().TryEnqueue([&] { controller.Start(Config()); }); });
    });
    // Called once, before the first launch. The relaunches above call Start without it, otherwise
    // each loss would count as attempt 1 again.
    controller.ResetReconnectAttempts();
    controller.Start(Config());
    // The delay doubles from one second and is capped at 8000 ms, so the fifth value repeats the
    // fourth instead of reaching 16000.
    const int delays[] = {1000, 2000, 4000, 8000, 8000};
    for (int attempt = 1; attempt <= 5; ++attempt) {
      // The run is awaited before the queue is pumped, so that whatever its thread has posted is
      // already there to be handled.
      ASSERT_TRUE(fake.WaitRuns(attempt));
      pump.RunUntilIdle();
      {
        std::lock_guard lk(relMu);
        ASSERT_EQ(relaunches.size(), size_t(attempt));
        EXPECT_EQ(relaunches.back(), std::make_pair(attempt, delays[attempt - 1]));
      }
      // Not a moment early.
      pump.Advance(std::chrono::milliseconds(delays[attempt - 1] - 1));
      {
        std::lock_guard lk(fake.mu);
        // threadIds grows when a run begins, so it shows an early launch at once. After the first
        // loss, 999 ms have passed here and the size must still be 1.
        EXPECT_EQ(fake.threadIds.size(), size_t(attempt));
      }
      // The last millisecond makes the timer due. It enqueues the Start, and that has to run
      // within this call too, because the WaitRuns at the top of the loop blocks without pumping.
      pump.Advance(std::chrono::milliseconds(1));
    }
    // Six runs: the first launch plus five relaunches.
    ASSERT_TRUE(fake.WaitRuns(6));
    pump.RunUntilIdle();
    EXPECT_EQ(relaunches.size(), 5u);  // the sixth loss is not retried
    // Joined before Stop, so no session thread can still be inside a listener call while the
    // controller is taken down.
    fake.JoinAll();
    controller.Stop();
  }
  // Drains the queue after the controller is gone; an event left over from Stop would show up in
  // the comparison below.
  pump.RunUntilIdle();
  std::vector<std::pair<int, std::wstring>> expected;
  // Each retried loss gives a kind 1 event and then a kind 4 event whose text is the attempt, such
  // as "3/5". The sixth run gives kind 1 and the final kind 2, twelve events in all.
  for (int n = 1; n <= 5; ++n) {
    expected.emplace_back(1, L"");
    expected.emplace_back(4, std::to_wstring(n) + L"/5");
  }
  expected.emplace_back(1, L"");
  expected.emplace_back(2, L"");
  EXPECT_EQ(KindsAndTexts(events), expected);
  // The code travels as unsigned, so -7 arrives as 4294967289.
  EXPECT_EQ(events.back().code, uint32_t(-7));
  // The five runs' components were released on the UI thread, never on a session thread.
  ASSERT_EQ(releasedOn.size(), 5u);
  // The test thread pumps the queue and so plays the UI thread. There were six runs but five
  // releases: the last run's components are not reported to this observer, although Stop has
  // already run.
  for (auto id : releasedOn) EXPECT_EQ(id, std::this_thread::get_id());
}

// One way for a run to end without a relaunch, and the event kinds expected from it.
struct EndCase {
  const char* name;
  bool withQueue;
  bool stageFails;
  bool relaunchSet;
  std::vector<int> kinds;  // what the UI receives
};

class ControllerEnd : public ::testing::TestWithParam<EndCase> {};

TEST_P(ControllerEnd, TerminationThatIsNotRetried) {
  const auto& c = GetParam();
  pelora::platform::TestPump pump;
  std::vector<SessionEvent> events;
  FakeSessions fake;
  fake.script = [&](pelora::client::IStreamListener* l) {
    // A failed stage is followed by a termination as well, so the first case can show that the
    // second call adds no event of its own.
    l->onStageStarting("RTSP_HANDSHAKE");
    if (c.stageFails) l->onStageFailed("RTSP_HANDSHAKE", 0x1234);
    l->onConnectionTerminated(pelora::client::kSessionTerminated);
  };
  int relaunches = 0;
  // A queue built from nullptr stands for a controller with no UI thread to post to.
  StreamController controller(c.withQueue ? pump.Queue() : pelora::platform::DispatcherQueue(nullptr),
                              [&](const SessionEvent& e) { events.push_back(e); });
  controller.SetSessionStarterForTesting(fake.Starter());
  if (c.relaunchSet) controller.SetRelaunchCallback([&](int, int) { ++relaunches; });
  controller.Start(Config());
  ASSERT_TRUE(fake.WaitRuns(1));
  // After the join no listener call can still be on its way, so a single drain collects everything
  // the UI will receive.
  fake.JoinAll();
  pump.RunUntilIdle();
  EXPECT_EQ(relaunches, 0);
  // The components stay until the owner stops the controller.
  EXPECT_NE(controller.DecodeWorkerForTesting(), nullptr);
  std::vector<int> kinds;
  for (const auto& e : events) kinds.push_back(e.kind);
  EXPECT_EQ(kinds, c.kinds);
  if (c.stageFails) {
    // The last event is still the stage failure with its own code; the termination after it has
    // not replaced it.
    EXPECT_EQ(events.back().code, 0x1234u);
  }
  controller.Stop();
}

// In the first and last cases a relaunch callback is set and must still not be called: a failed
// stage is not retried, and without a queue there is neither a retry nor an event. The middle case
// has a queue but no callback, so the loss goes straight to kind 2.
INSTANTIATE_TEST_SUITE_P(Cases, ControllerEnd,
                         ::testing::Values(EndCase{"stage_failure_keeps_its_message", true, true, true, {0, 3}},
                                           EndCase{"no_relaunch_callback", true, false, false, {0, 2}},
                                           EndCase{"no_ui_queue", false, false, true, {}}),
                         [](const auto& info) { return std::string(info.param.name); });

// Stop is called without a Start, then the listener is called directly as a late session thread
// might. The stage and connection reports are swallowed, and the termination ends the stream with
// kind 2 rather than a kind 4 retry, although a relaunch callback is set.
TEST(StreamController, AfterStopOnlyOneEndReachesTheUi) {
  pelora::platform::TestPump pump;
  std::vector<SessionEvent> events;
  StreamController controller(pump.Queue(), [&](const SessionEvent& e) { events.push_back(e); });
  controller.SetRelaunchCallback([](int, int) {});
  controller.Stop();
  controller.onStageStarting("VIDEO_STREAM_START");
  controller.onConnectionStarted();
  controller.onConnectionTerminated(5);
  pump.RunUntilIdle();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, 2);
  EXPECT_EQ(events[0].code, 5u);
}

TEST(StreamController, CursorShapesAndALateCallback) {
  pelora::platform::TestPump pump;
  StreamController controller(pump.Queue(), [](const SessionEvent&) {});
  pelora::client::CursorShape shape;
  // Eight bytes are a picture one pixel wide and two high at four bytes a pixel.
  const uint8_t px[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  shape.pixels = px;
  shape.hasImage = true;
  shape.width = 0;  // no pixels are copied for an empty image
  shape.height = 2;
  shape.hotX = 3;
  controller.onCursorShape(shape);
  shape.width = 1;
  shape.hotY = 1;
  controller.onCursorShape(shape);
  std::vector<CursorImage> seen;
  // Set after two shapes have already arrived. The controller keeps the latest one and replays it,
  // so the callback gets the 1x2 shape and not the empty one before it.
  controller.SetCursorShapeCallback([&](const CursorImage& i) { seen.push_back(i); });
  EXPECT_TRUE(seen.empty());  // delivered on the UI thread, not inside the call
  pump.RunUntilIdle();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].pixels, std::vector<uint8_t>(px, px + 8));
  EXPECT_EQ(seen[0].hotY, 1);
  // With a zero width the pixel list is empty, but hasImage, the hot spot and the height are still
  // passed on unchanged.
  shape.width = 0;
  controller.onCursorShape(shape);
  pump.RunUntilIdle();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(seen[1].pixels.empty());
  EXPECT_TRUE(seen[1].hasImage);
  EXPECT_EQ(seen[1].hotX, 3);
  EXPECT_EQ(seen[1].height, 2);
}

// These calls can arrive before any session exists. Each has to return without effect: the audio
// call gives 0, and polling leaves networkValid false.
TEST(StreamController, WithoutAStartNothingIsAttachedOrSent) {
  pelora::platform::TestPump pump;
  StreamController controller(pump.Queue(), [](const SessionEvent&) {});
  controller.AttachInput(nullptr, {});
  controller.SendText("x");
  controller.PollSessionStats();
  pelora::client::AudioFrame frame;
  EXPECT_EQ(controller.onAudioFrame(frame), 0);
  controller.onRumble(0, 1, 2);
  pump.RunUntilIdle();
  EXPECT_FALSE(controller.Stats().Snapshot().networkValid);
}

}  // namespace

namespace {

namespace d3d11 = pelora::platform::d3d11;

// The clip's units straight into the controller, as the video receiver hands
// them over; the real software decoder and renderer behind it.
struct DeviceLossRig {
  pelora::platform::TestPump pump;
  std::vector<SessionEvent> events;
  // Declared after the pump and the events, and so destroyed before them, because its queue and
  // its event callback refer to both.
  std::unique_ptr<StreamController> controller;
  std::vector<pelora::testing::streamhost::H264AccessUnit> clip;
  DeviceLossRig() {
    d3d11::SetVideoDriver({});
    controller =
        std::make_unique<StreamController>(pump.Queue(), [this](const SessionEvent& e) { events.push_back(e); });
    // The starter does nothing, so Start sets up the controller with no session thread behind it
    // and units come from Feed alone.
    controller->SetSessionStarterForTesting(
        [](StreamSession&, const SessionConfig&, pelora::client::IStreamListener*) {});
    controller->Start(Config());
    clip = pelora::testing::streamhost::makeH264Clip(60, 320, 240, 30);
  }
  ~DeviceLossRig() {
    // Stopped while the clip and the events still exist. The driver setting is global, so it is
    // reset afterwards to keep a failing driver out of the next test.
    controller->Stop();
    d3d11::SetVideoDriver({});
  }
  // Takes indexes into the whole clip, with the end excluded. Since Handled is a running total,
  // the units before the first index must have been fed already.
  void Feed(size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) {
      pelora::client::VideoDecodeUnit u;
      u.data = clip[i].bytes.data();
      u.size = clip[i].bytes.size();
      u.frameType = clip[i].idr ? 1 : 0;
      u.frameNumber = static_cast<uint32_t>(i + 1);
      controller->onVideoUnit(u);
      // One at a time, so the queue never sheds a unit.
      ASSERT_TRUE(pump.RunUntil([&] { return Handled() >= i + 1; }, std::chrono::seconds(20)));
    }
  }
  // Adds up the ways a unit can end: presented, dropped by the worker, or counted by hand in
  // extraHandled. Without a worker its drops count as 0.
  size_t Handled() {
    auto* w = controller->DecodeWorkerForTesting();
    return controller->Stats().TotalPresented() + (w ? w->DroppedCount() : 0) + extraHandled;
  }
  // For a unit that is neither presented nor counted as dropped. Set it before feeding that unit,
  // or Feed waits out its 20 seconds and fails.
  size_t extraHandled = 0;
};

TEST(StreamControllerDeviceLoss, LostDeviceIsReplacedOnceThroughTheRenderer) {
  DeviceLossRig rig;
  if (rig.clip.empty()) GTEST_SKIP() << "no H.264 encoder";
  rig.Feed(0, 10);
  EXPECT_EQ(rig.controller->Stats().TotalPresented(), 10u);
  const auto lost = rig.controller->RendererForTesting().GetDevice();
  lost->LoseForTesting();
  // The unit that finds the device lost, then P units dropped until the IDR frame at 30.
  rig.extraHandled = 1;
  // Unit 10 finds the device lost, units 11 to 29 are the 19 drops, and units 30 to 39 are
  // presented: 10 + 1 + 19 + 10 makes the 40 that Feed waits for.
  rig.Feed(10, 40);
  // 10 before, 30..39 after.
  EXPECT_TRUE(rig.pump.RunUntil([&] { return rig.controller->Stats().TotalPresented() >= 20; }));
  EXPECT_EQ(rig.controller->Stats().TotalPresented(), 20u);
  EXPECT_EQ(rig.controller->DecodeWorkerForTesting()->DroppedCount(), 19u);
  EXPECT_NE(rig.controller->RendererForTesting().GetDevice(), lost);
  rig.pump.RunUntilIdle();
  // A device that was replaced must stay invisible to the UI, so no end event is allowed.
  EXPECT_TRUE(std::none_of(rig.events.begin(), rig.events.end(), [](const SessionEvent& e) { return e.kind == 2; }));
}

TEST(StreamControllerDeviceLoss, WithoutANewDeviceTheStreamEndsWithAMessage) {
  DeviceLossRig rig;
  if (rig.clip.empty()) GTEST_SKIP() << "no H.264 encoder";
  rig.Feed(0, 2);
  d3d11::VideoDriver driver;
  driver.failing = {"D3D11CreateDevice"};
  // Installed after the rig has created its device and before that device is lost, so the attempt
  // to replace it is the one that fails.
  d3d11::SetVideoDriver(driver);
  rig.controller->RendererForTesting().GetDevice()->LoseForTesting();
  rig.extraHandled = 1;
  rig.Feed(2, 3);
  ASSERT_TRUE(rig.pump.RunUntil([&] { return !rig.events.empty(); }));
  EXPECT_EQ(rig.events.back().kind, 2);
  EXPECT_EQ(rig.events.back().text, L"video: the graphics device was lost and could not be re-created");
  // The same message is kept as the last log line, which FormatStats prints after "Diag:".
  EXPECT_EQ(rig.controller->Stats().Snapshot().lastLog,
            L"video: the graphics device was lost and could not be re-created");
  // Nothing more is decoded, and a later termination neither retries nor ends it twice.
  rig.controller->onConnectionTerminated(1);
  rig.pump.RunUntilIdle();
  EXPECT_EQ(std::count_if(rig.events.begin(), rig.events.end(), [](const SessionEvent& e) { return e.kind == 2; }), 1);
}

}  // namespace
