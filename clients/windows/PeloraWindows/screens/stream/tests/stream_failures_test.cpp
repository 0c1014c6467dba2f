// The connect road when things go wrong, end to end on loopback: the fake
// service in-process and the test streaming host listening from a base port.
// A lost connection and its relaunch, a relaunch that fails, an RTSP refusal,
// and road tasks left behind by a newer connect. Timers run on the manual
// clock; a request is held by the fake and let go by the client's own time
// limit on that clock, so nothing here waits on wall time to decide an order.
#include <chrono>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "PeloraWindows/app/strings.h"
#include "PeloraWindows/screens/stream/tests/road_fixture.h"
#include "PeloraWindows/stream/stream_controller.h"
#include "testing/fake_service/model.h"

namespace pelora::ui::testing {
namespace {

using Json = nlohmann::json;

constexpr char kWorkspacePath[] = "/v1/workstations/ws-design";
constexpr char kSessionPath[] = "/v1/workstations/ws-design/session";
// Longer than the client's time limit on a service request.
constexpr auto kPastRequestLimit = std::chrono::seconds(31);

struct StreamFailures : RoadFixture {
  void SetUp() override {
    RoadFixture::SetUp();
    LaunchAndPointAtHost();
  }
  void TearDown() override {
    if (app) {
      // A session still registered is ended before the fakes stop, so no
      // request of this test is under way when they go.
      const bool registered = app->SessionActive;
      const size_t ends = DeletesSent();
      app->EndStream();
      if (registered) pump.RunUntil([&] { return DeletesSent() > ends; });
    }
    RoadFixture::TearDown();
  }

  size_t DeletesSent() const {
    size_t n = 0;
    for (const auto& r : service->Requests()) n += r.method == "DELETE";
    return n;
  }
  size_t HostRequests(const std::string& path) const { return host->state().requestsTo(path).size(); }
  // The calls recorded from index `from` on that start with `prefix`.
  int CallsSince(size_t from, const std::wstring& prefix) const {
    int n = 0;
    for (size_t i = from; i < app->Trace.calls.size(); ++i) n += app->Trace.calls[i].rfind(prefix, 0) == 0;
    return n;
  }
  bool OnScreen(const std::wstring& text) const { return Shown().find(text) != std::wstring::npos; }

  // The host ends the control connection; the stream screen says it reconnects
  // and the relaunch waits on its timer.
  void LoseTheConnection() {
    const int reconnecting = app->Trace.CallsTo(L"ShowStreamStatus Reconnecting\u2026");
    host->control().disconnectClient();
    ASSERT_TRUE(pump.RunUntil(
        [&] { return app->Trace.CallsTo(L"ShowStreamStatus Reconnecting\u2026") > reconnecting && app->RelaunchTimer; },
        std::chrono::seconds(20)));
  }
  // The user leaves the stream screen and connects to the machine "train",
  // once the page's loads have landed. The fixture keeps the files attach
  // marked as under way, so SettleStartPage, which also waits for the attach
  // to end, would only return at the pump's real-time deadline.
  void UserConnectsToTheMachine() {
    app->EndStream();
    app->ShowSection(Page::Workspace);
    ASSERT_TRUE(pump.RunUntil([&] { return StartPageLoaded(); }));
    pump.RunUntilIdle();
    ASSERT_TRUE(ConnectAndStream(L"train"));
  }
};

TEST_F(StreamFailures, ALostConnectionRelaunchesAfterOneSecondAndShowsANewStreamView) {
  ASSERT_TRUE(ConnectAndStream(L""));
  ASSERT_TRUE(app->StreamWindow);
  const int relaunches = app->Trace.relaunches;
  const int views = app->Trace.CallsTo(L"ShowStreamConnected");
  const size_t launches = HostRequests("/launch");

  LoseTheConnection();
  EXPECT_TRUE(OnScreen(L"Reconnecting\u2026"));
  EXPECT_FALSE(app->StreamWindow);
  EXPECT_TRUE(app->Stream);

  // The one relaunch timer App keeps: nothing before its second is up.
  pump.Advance(std::chrono::milliseconds(999));
  pump.RunUntilIdle();
  EXPECT_EQ(app->Trace.relaunches, relaunches);
  EXPECT_EQ(HostRequests("/launch"), launches);
  pump.Advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(pump.RunUntil([&] { return app->Trace.relaunches == relaunches + 1; }));
  EXPECT_FALSE(app->RelaunchTimer);

  ASSERT_TRUE(
      pump.RunUntil([&] { return app->Trace.CallsTo(L"ShowStreamConnected") > views; }, std::chrono::seconds(60)));
  EXPECT_EQ(app->Trace.relaunches, relaunches + 1);
  EXPECT_EQ(HostRequests("/launch"), launches + 1);
  EXPECT_TRUE(app->StreamWindow);
  EXPECT_FALSE(OnScreen(L"Reconnecting\u2026"));
  // Still the same stream: one start, no end, the service session kept.
  EXPECT_EQ(Tracked(L"stream_start"), 1);
  EXPECT_EQ(Tracked(L"stream_end"), 0);
  EXPECT_EQ(Requests("DELETE", kSessionPath), 0u);
  EXPECT_TRUE(app->HeartbeatTimer);
}

TEST_F(StreamFailures, EndingWhileReconnectingStopsTheRelaunchAndASecondEndDoesNothingMore) {
  ASSERT_TRUE(ConnectAndStream(L""));
  const int relaunches = app->Trace.relaunches;
  LoseTheConnection();
  app->EndStream();
  EXPECT_FALSE(app->RelaunchTimer);
  pump.Advance(std::chrono::seconds(2));
  ASSERT_TRUE(pump.RunUntil([&] {
    return Requests("DELETE", kSessionPath) == 1 && host->state().with([](sh::HostData& d) { return d.cancelCount; });
  }));
  app->EndStream();
  pump.Advance(std::chrono::seconds(10));
  pump.RunUntilIdle();
  EXPECT_EQ(app->Trace.relaunches, relaunches);
  EXPECT_EQ(Requests("DELETE", kSessionPath), 1u);
  EXPECT_EQ(host->state().with([](sh::HostData& d) { return d.cancelCount; }), 1);
  EXPECT_EQ(Tracked(L"stream_end"), 1);
  EXPECT_EQ(Tracked(L"stream_end", L"user"), 1);
  EXPECT_FALSE(app->Stream);
  EXPECT_FALSE(app->HeartbeatTimer);
}

TEST_F(StreamFailures, ARelaunchWhoseLaunchFailsShowsItAndEndsTheServiceSessionOnce) {
  ASSERT_TRUE(ConnectAndStream(L""));
  const size_t calls = app->Trace.calls.size();
  host->state().with([](sh::HostData& d) { d.requestFaults["/launch"] = sh::RequestFault::ErrorStatus; });
  LoseTheConnection();
  pump.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(pump.RunUntil([&] { return Requests("DELETE", kSessionPath) == 1; }, std::chrono::seconds(30)));
  pump.RunUntilIdle();
  EXPECT_EQ(
      CallsSince(calls, L"ShowConnectionDetails stream Couldn't start the app on the host. | launch (HTTPS/mTLS)"), 1);
  EXPECT_TRUE(OnScreen(L"Couldn't start the app on the host."));
  EXPECT_FALSE(OnScreen(L"Reconnecting\u2026"));
  EXPECT_EQ(Tracked(L"stream_end", L"failed"), 1);
  EXPECT_FALSE(app->HeartbeatTimer);

  // Nothing holds the session any more, and nothing tries again.
  const size_t heartbeats = Requests("POST", std::string(kSessionPath) + "/heartbeat");
  const int relaunches = app->Trace.relaunches;
  pump.Advance(std::chrono::seconds(30));
  pump.RunUntilIdle();
  EXPECT_EQ(Requests("POST", std::string(kSessionPath) + "/heartbeat"), heartbeats);
  EXPECT_EQ(app->Trace.relaunches, relaunches);
  EXPECT_TRUE(OnScreen(L"Couldn't start the app on the host."));

  // The stream's end afterwards sends no second DELETE nor a second end event.
  app->EndStream();
  pump.RunUntilIdle();
  EXPECT_EQ(Requests("DELETE", kSessionPath), 1u);
  EXPECT_EQ(Tracked(L"stream_end"), 1);
}

// An RTSP request the host refuses fails the handshake stage: its text stays
// on the stream screen, nothing reconnects, and the stream no longer holds
// the service session.
struct RtspRefusal {
  const char* name;
  const char* method;
  bool afterReconnect;  // refused on the relaunch after a lost connection
};

struct StreamFailuresRtsp : StreamFailures, ::testing::WithParamInterface<RtspRefusal> {};

TEST_P(StreamFailuresRtsp, KeepsTheStageFailureOnScreen) {
  const RtspRefusal& c = GetParam();
  const auto refuse = [&] { host->rtsp().with([&](sh::RtspBehaviour& b) { b.statusFor[c.method] = 503; }); };
  const std::wstring failure = L"Couldn't connect (RTSP_HANDSHAKE). Try again.";
  const auto failed = [&] { return OnScreen(failure); };
  if (c.afterReconnect) {
    ASSERT_TRUE(ConnectAndStream(L""));
    refuse();
    LoseTheConnection();
    pump.Advance(std::chrono::seconds(1));
  } else {
    refuse();
    app->ShowPairing(L"ws-design", L"");
  }
  ASSERT_TRUE(pump.RunUntil(failed, std::chrono::seconds(60))) << pelora::util::Narrow(Shown());
  ASSERT_TRUE(pump.RunUntil([&] { return Requests("DELETE", kSessionPath) == 1; }));
  const int relaunches = app->Trace.relaunches;
  pump.Advance(std::chrono::seconds(30));
  pump.RunUntilIdle();
  EXPECT_TRUE(failed());
  EXPECT_FALSE(OnScreen(L"Reconnecting\u2026"));
  EXPECT_FALSE(OnScreen(L"Session ended."));
  EXPECT_FALSE(app->RelaunchTimer);
  EXPECT_EQ(app->Trace.relaunches, relaunches);
  EXPECT_FALSE(app->HeartbeatTimer);
  EXPECT_FALSE(app->StreamWindow);
  // One end event only for a stream that had started.
  EXPECT_EQ(Tracked(L"stream_end"), c.afterReconnect ? 1 : 0);
  EXPECT_EQ(Tracked(L"stream_end", L"failed"), c.afterReconnect ? 1 : 0);
  app->EndStream();
  pump.RunUntilIdle();
  EXPECT_EQ(Requests("DELETE", kSessionPath), 1u);
}

INSTANTIATE_TEST_SUITE_P(Refusals, StreamFailuresRtsp,
                         ::testing::Values(RtspRefusal{"Describe", "DESCRIBE", false},
                                           RtspRefusal{"Setup", "SETUP", false},
                                           RtspRefusal{"PlayOnTheRelaunch", "PLAY", true}),
                         [](const ::testing::TestParamInfo<RtspRefusal>& i) { return std::string(i.param.name); });

// Every state a failed stream leaves on the stream screen keeps the
// toolbar's Disconnect, which leads back to the workspace page; a stream the
// service refused before anything was launched leaves the host's session
// (another device's, when the workspace is in use) alone.
enum class Refusal { InUse, SessionFails, StageFails, LaunchFails };
struct FailureState {
  const char* name;
  Refusal refusal;
  std::wstring shown;
  int hostCancels;  // sent when the user leaves
};

struct StreamFailureStates : StreamFailures, ::testing::WithParamInterface<FailureState> {};

TEST_P(StreamFailureStates, KeepAWayBackToTheWorkspacePage) {
  const FailureState& c = GetParam();
  switch (c.refusal) {
    case Refusal::InUse:
      service->WithState([](Json& s) {
        (*pelora::testing::fake::FindWorkspace(s, "ws-design"))["active_session"] = {{"device_id", "another-device"}};
      });
      break;
    case Refusal::SessionFails: {
      pelora::testing::Failure fail;
      fail.method = "POST";
      fail.path_prefix = kSessionPath;
      fail.whole_path = true;
      fail.times = 1;
      service->AddFailure(fail);
      break;
    }
    case Refusal::StageFails:
      host->rtsp().with([](sh::RtspBehaviour& b) { b.statusFor["DESCRIBE"] = 503; });
      break;
    case Refusal::LaunchFails:
      host->state().with([](sh::HostData& d) { d.requestFaults["/launch"] = sh::RequestFault::ErrorStatus; });
      break;
  }
  app->ShowPairing(L"ws-design", L"");
  ASSERT_TRUE(pump.RunUntil([&] { return OnScreen(c.shown); }, std::chrono::seconds(60)))
      << pelora::util::Narrow(Shown());
  pump.RunUntilIdle();
  EXPECT_EQ(app->ShellState, 2u);
  EXPECT_FALSE(app->StreamWindow);
  ASSERT_TRUE(drv::FindButton(app->RootElement(), L"Disconnect")) << "no way back from " << c.name;

  ASSERT_TRUE(drv::ClickButton(app->RootElement(), L"Disconnect"));
  EXPECT_EQ(app->ShellState, 1u);
  EXPECT_EQ(app->CurrentPage, Page::Workspace);
  EXPECT_TRUE(app->MainWindow->IsActive());
  EXPECT_FALSE(app->Stream);
  const auto cancels = [&] { return host->state().with([](sh::HostData& d) { return d.cancelCount; }); };
  pump.RunUntil([&] { return cancels() >= c.hostCancels; });
  pump.RunUntilIdle();
  EXPECT_EQ(cancels(), c.hostCancels);
}

INSTANTIATE_TEST_SUITE_P(
    States, StreamFailureStates,
    ::testing::Values(FailureState{"InUse", Refusal::InUse,
                                   L"This workspace is in use on another device. Disconnect there first.", 0},
                      FailureState{"SessionFails", Refusal::SessionFails, L"Couldn't start the session. Try again.", 0},
                      FailureState{"StageFails", Refusal::StageFails, L"Couldn't connect (RTSP_HANDSHAKE). Try again.",
                                   1},
                      FailureState{"LaunchFails", Refusal::LaunchFails, L"Couldn't start the app on the host.", 1}),
    [](const ::testing::TestParamInfo<FailureState>& i) { return std::string(i.param.name); });

// The last reconnect a controller allows is spent: "Session ended." stays
// on screen, and the service hears at once that this device no longer holds
// the workspace, not when the user leaves the screen.
TEST_F(StreamFailures, SessionEndedAfterTheLastReconnectReleasesTheWorkspaceAtOnce) {
  ASSERT_TRUE(ConnectAndStream(L""));
  for (int delay : {1, 2, 4, 8, 8}) {
    const int views = app->Trace.CallsTo(L"ShowStreamConnected");
    LoseTheConnection();
    pump.Advance(std::chrono::seconds(delay));
    ASSERT_TRUE(
        pump.RunUntil([&] { return app->Trace.CallsTo(L"ShowStreamConnected") > views; }, std::chrono::seconds(60)));
  }
  EXPECT_EQ(Requests("DELETE", kSessionPath), 0u);

  host->control().disconnectClient();
  ASSERT_TRUE(pump.RunUntil([&] { return OnScreen(L"Session ended."); }, std::chrono::seconds(20)));
  ASSERT_TRUE(pump.RunUntil([&] { return Requests("DELETE", kSessionPath) == 1; }));
  EXPECT_FALSE(app->SessionActive);
  EXPECT_FALSE(app->HeartbeatTimer);
  EXPECT_FALSE(app->RelaunchTimer);
  EXPECT_EQ(Tracked(L"stream_end"), 1);
  const size_t heartbeats = Requests("POST", std::string(kSessionPath) + "/heartbeat");
  pump.Advance(std::chrono::seconds(30));
  pump.RunUntilIdle();
  EXPECT_EQ(Requests("POST", std::string(kSessionPath) + "/heartbeat"), heartbeats);
  EXPECT_TRUE(OnScreen(L"Session ended."));

  // Leaving afterwards ends nothing twice.
  ASSERT_TRUE(drv::ClickButton(app->RootElement(), L"Disconnect"));
  pump.RunUntilIdle();
  EXPECT_EQ(app->CurrentPage, Page::Workspace);
  EXPECT_EQ(Requests("DELETE", kSessionPath), 1u);
  EXPECT_EQ(Tracked(L"stream_end"), 1);
}

// A relaunch under way while the user connects anew: the relaunch's lookup
// of the workspace is held until the user's stream runs, then fails.
TEST_F(StreamFailures, ARelaunchLeftBehindByAUserConnectLaunchesNothing) {
  ASSERT_TRUE(ConnectAndStream(L""));
  pelora::testing::Failure hold;
  hold.kind = pelora::testing::Failure::Kind::NeverAnswer;
  hold.method = "GET";
  hold.path_prefix = kWorkspacePath;
  hold.whole_path = true;
  hold.times = 1;
  service->AddFailure(hold);
  const int relaunches = app->Trace.relaunches;
  LoseTheConnection();
  const size_t lookups = Requests("GET", kWorkspacePath);
  pump.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(pump.RunUntil(
      [&] { return app->Trace.relaunches == relaunches + 1 && Requests("GET", kWorkspacePath) > lookups; }));

  UserConnectsToTheMachine();
  const size_t calls = app->Trace.calls.size();
  const size_t launches = HostRequests("/launch");
  // The held lookup fails at the client's time limit.
  pump.Advance(kPastRequestLimit);
  pump.RunUntilIdle();
  EXPECT_EQ(CallsSince(calls, L"DoLaunch"), 0);
  EXPECT_EQ(CallsSince(calls, L"ShowStreamStatus"), 0);
  EXPECT_EQ(HostRequests("/launch"), launches);
  EXPECT_EQ(app->StreamMachineId, L"train");
  EXPECT_TRUE(app->Stream);
  EXPECT_TRUE(app->StreamWindow);
}

// A relaunch that finds the workspace on another host connects anew; that
// connect's lookup is held while the user connects to a machine, then fails.
TEST_F(StreamFailures, AConnectLeftBehindByANewerOneStopsBeforeItWritesTheTargetOrShowsAnything) {
  ASSERT_TRUE(ConnectAndStream(L""));
  // 0 as stored, 1 the workspace has moved (next: 2), 2 held once (next: 0).
  auto mode = std::make_shared<std::atomic<int>>(0);
  service->Route("GET", "/v1/workstations/{id}", [mode](const pelora::testing::Request& r, pelora::testing::Call& c) {
    namespace fake = pelora::testing::fake;
    const std::string id = r.Param("id");
    if (id == "ws-design" && *mode == 2) {
      *mode = 0;
      pelora::testing::Response held;
      held.action = pelora::testing::Response::Action::NeverAnswer;
      return held;
    }
    Json* ws = fake::FindWorkspace(c.state, id);
    if (ws == nullptr) return pelora::testing::Response::Json(R"({"error":"not found"})", 404);
    Json reply = {{"workstation", fake::WorkspaceView(c.state, *ws, c.sub)}};
    if (c.state.contains("details") && c.state["details"].contains(id))
      for (auto& [k, v] : c.state["details"][id].items()) reply[k] = v;
    if (id == "ws-design" && *mode == 1) {
      *mode = 2;
      reply["runtime"]["node_ip"] = "127.0.0.2";
    }
    return pelora::testing::Response::Json(reply.dump());
  });
  *mode = 1;
  LoseTheConnection();
  const int connects = app->Trace.CallsTo(L"ConnectToMachine ws-design");
  pump.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(
      pump.RunUntil([&] { return app->Trace.CallsTo(L"ConnectToMachine ws-design") > connects && mode->load() == 0; }));
  EXPECT_EQ(app->Trace.CallsTo(L"ShowStreamStatus Moving your workspace\u2026"), 1);

  UserConnectsToTheMachine();
  const size_t calls = app->Trace.calls.size();
  const size_t launches = HostRequests("/launch");
  pump.Advance(kPastRequestLimit);
  pump.RunUntilIdle();
  EXPECT_EQ(CallsSince(calls, L"ShowConnectionDetails"), 0);
  EXPECT_EQ(CallsSince(calls, L"ShowStreamStatus"), 0);
  EXPECT_EQ(HostRequests("/launch"), launches);
  EXPECT_EQ(app->StreamWorkspaceId, L"ws-design");
  EXPECT_EQ(app->StreamMachineId, L"train");
  EXPECT_EQ(app->StreamHostAddress, L"127.0.0.1");
  EXPECT_TRUE(app->HostTransport);
  EXPECT_TRUE(app->Stream);
  EXPECT_TRUE(app->StreamWindow);
}

}  // namespace
}  // namespace pelora::ui::testing
