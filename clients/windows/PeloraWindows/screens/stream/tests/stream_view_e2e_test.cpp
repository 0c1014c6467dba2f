// The stream as a user meets it, end to end on loopback: a card's Connect
// goes through the fake service and the test streaming host to pictures in
// the stream window's swap chain; the heartbeat keeps the service's session;
// the user's ways out end the stream in its order. Everything is read where
// the user would see it: the stream window's view and the swap chain its
// panel shows.
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "PeloraWindows/app/strings.h"
#include "PeloraWindows/orchestrator/device_identity.h"
#include "PeloraWindows/screens/stream/tests/road_fixture.h"
#include "PeloraWindows/stream/tests/clip_pictures.h"
#include "platform/video/dxgi.h"

namespace pelora::ui::testing {
namespace {

using pelora::stream::testing::ClosestClipPicture;
using pelora::stream::testing::kPresentedPsnrFloor;

constexpr int kW = 320, kH = 240;
constexpr int kShift = 0x10, kCtrl = 0x11, kAlt = 0x12, kEsc = 0x1B;
constexpr auto kConnectDeadline = std::chrono::seconds(60);

enum class Card { Workspace, Machine };

struct StreamView : RoadFixture {
  sh::HostSessionOptions HostOptions() const override {
    auto options = RoadFixture::HostOptions();
    options.width = kW;
    options.height = kH;
    options.fps = 30;  // half speed: room for a loaded machine, the same pictures
    return options;
  }

  // Presses Connect on the card and waits for the stream view (or the failure
  // the road shows instead).
  void ConnectFrom(Card card) {
    if (card == Card::Workspace) {
      ASSERT_TRUE(drv::ClickButton(app->RootElement(), L"Connect"));
    } else {
      app->ShowSection(Page::Machines);
      x::Ref<x::SplitButton> connect;
      ASSERT_TRUE(pump.RunUntil([&] {
        connect = app->PageContent ? drv::FindOf<x::SplitButton>(app->PageContent, {}, true) : nullptr;
        return connect && !app->MachinesFetchBusy;
      }));
      ASSERT_TRUE(drv::Click(connect));
    }
    ASSERT_TRUE(
        pump.RunUntil([&] { return View() || app->Trace.CallsTo(L"ShowConnectionDetails") > 0; }, kConnectDeadline));
    ASSERT_TRUE(View()) << drv::AllText(app->RootGrid);
  }
  // The stream window's view, while the window is open.
  x::Ref<x::ContentControl> View() const {
    if (!app->StreamWindow || app->StreamWindow->IsClosed()) return nullptr;
    return x::as<x::ContentControl>(app->StreamWindow->Content());
  }
  // The swap chain the view's panel shows (the renderer hands it over with
  // its first picture).
  std::shared_ptr<pelora::platform::dxgi::IDXGISwapChain1> Chain() const {
    auto view = View();
    auto panel = view ? drv::FindOf<x::SwapChainPanel>(view) : nullptr;
    return panel ? panel->SwapChain() : nullptr;
  }
  uint64_t Presents() const {
    auto chain = Chain();
    return chain ? chain->PresentCount() : 0;
  }
  // Waits until `more` further pictures have been presented.
  bool PresentsGo(uint64_t more) {
    const uint64_t from = Presents();
    return pump.RunUntil([&] { return Presents() >= from + more; }, kConnectDeadline);
  }
  void Chord(int key) {
    auto root = app->StreamWindow->XamlRoot();
    for (int k : {kCtrl, kAlt, kShift}) drv::KeyDown(root, k);
    drv::KeyDown(root, key);
    drv::KeyUp(root, key);
    for (int k : {kShift, kAlt, kCtrl}) drv::KeyUp(root, k);
    pump.RunUntilIdle();
  }
  // As a user would: the stream window out of full screen, sized to the
  // stream's pictures, laid out; the panel then asks for a swap chain of its
  // size, so the pictures are shown one to one.
  void SizeWindowToPictures() {
    Chord('X');
    ASSERT_EQ(app->StreamWindow->AppWindow()->Presenter()->Kind(), x::AppWindowPresenterKind::Overlapped);
    app->StreamWindow->AppWindow()->Resize({kW, kH});
    app->StreamWindow->XamlRoot()->UpdateLayout();
    ASSERT_TRUE(pump.RunUntil(
        [&] {
          auto chain = Chain();
          return chain && chain->GetDesc1().Width == uint32_t(kW) && chain->LastFrame().Width == kW;
        },
        kConnectDeadline));
  }
  // The picture the swap chain shows is one of the clip's, within the
  // floor. On a loaded machine the receiver may lose a picture, and the ones
  // that depend on it are concealed until the next IDR frame (at most 60
  // pictures on): so the newest picture is read as presents go on until one
  // is within the floor. A pipeline that distorts its pictures never shows
  // one.
  void ShowsTheClip() {
    pelora::stream::testing::ClipMatch best;
    uint64_t seen = 0;
    int read = 0;
    const bool found = pump.RunUntil(
        [&] {
          auto chain = Chain();
          if (!chain || chain->PresentCount() == seen) return false;
          seen = chain->PresentCount();
          const auto shown = chain->LastFrame();
          if (shown.Width != kW || shown.Height != kH) return false;
          ++read;
          const auto match = ClosestClipPicture(shown, kW, kH, static_cast<int>(host->clip().size()));
          if (match.psnr > best.psnr) best = match;
          return match.psnr >= kPresentedPsnrFloor;
        },
        std::chrono::seconds(30));
    EXPECT_TRUE(found) << read << " pictures read; the closest, " << best.psnr << " dB, to the clip's picture "
                       << best.index;
  }
  std::string DeviceId() const { return pelora::util::Narrow(pelora::orchestrator::GetDeviceId()); }
};

// ---- connect, pictures, heartbeat ------------------------------------------------------

struct CardCase {
  const char* name;
  Card card;
  std::string sessionPath;
};

void PrintTo(const CardCase& c, std::ostream* os) { *os << c.name; }

class CardConnect : public StreamView, public ::testing::WithParamInterface<CardCase> {};

TEST_P(CardConnect, ShowsTheClipInTheStreamWindowAndHeartbeatsKeepTheSession) {
  const auto& c = GetParam();
  LaunchAndPointAtHost();
  // The host would rather send HEVC; the stream asks for H.264 all the same.
  host->rtsp().with([](sh::RtspBehaviour& b) { b.offerHevc = true; });
  ConnectFrom(c.card);
  if (HasFatalFailure()) return;

  // The view is in a window of its own, in front, with the swap chain bound.
  EXPECT_NE(app->StreamWindow, app->MainWindow);
  EXPECT_TRUE(app->StreamWindow->IsActive());
  EXPECT_EQ(app->ShellState, 2u);
  const auto sessions = service->RequestsTo("POST", c.sessionPath);
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(Json::parse(sessions[0].body)["device_id"], DeviceId());
  std::string offer;
  for (const auto& r : host->rtsp().records())
    if (r.method == "ANNOUNCE") offer = r.body;
  ASSERT_NE(offer.find("a=x-nv-vqos[0].bitStreamFormat:0\r\n"), std::string::npos) << offer;
  EXPECT_NE(offer.find("a=x-ss-client.featureFlags:3\r\n"), std::string::npos) << offer;
  ASSERT_TRUE(PresentsGo(1));

  // Pictures keep coming, and what the swap chain shows is the clip.
  SizeWindowToPictures();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(PresentsGo(15));
  ShowsTheClip();

  // The first heartbeat goes 10 s after the session was registered, none
  // before; each carries the device id the session was registered with
  // (the service refuses any other), and the stream goes on.
  const std::string heartbeat = c.sessionPath + "/heartbeat";
  pump.Advance(std::chrono::seconds(9));
  // A heartbeat sent by now would reach the loopback service within
  // milliseconds; none may come (the wait passes only by its deadline).
  EXPECT_FALSE(pump.RunUntil([&] { return Requests("POST", heartbeat) > 0; }, std::chrono::milliseconds(500)));
  pump.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(pump.RunUntil([&] { return Requests("POST", heartbeat) == 1; }));
  pump.Advance(std::chrono::seconds(10));
  ASSERT_TRUE(pump.RunUntil([&] { return Requests("POST", heartbeat) == 2; }));
  pump.RunUntilIdle();
  for (const auto& r : service->RequestsTo("POST", heartbeat)) EXPECT_EQ(Json::parse(r.body)["device_id"], DeviceId());
  EXPECT_TRUE(app->Stream);
  EXPECT_TRUE(app->SessionActive);
  EXPECT_EQ(Tracked(L"stream_end"), 0);
  EXPECT_TRUE(PresentsGo(15));
  ShowsTheClip();
}

INSTANTIATE_TEST_SUITE_P(Cards, CardConnect,
                         ::testing::Values(CardCase{"workspace", Card::Workspace, "/v1/workstations/ws-design/session"},
                                           CardCase{"machine", Card::Machine,
                                                    "/v1/workspaces/ws-design/machines/train/session"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(StreamView, AThemeChangeDuringAStreamKeepsTheStreamScreenAndItsPictures) {
  LaunchAndPointAtHost();
  ConnectFrom(Card::Workspace);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(PresentsGo(1));
  auto* controller = app->Stream;
  auto window = app->StreamWindow;
  auto view = View();
  const auto status = drv::VisibleTexts(app->StreamStatusArea);
  app->ThemePreference = pelora::ui::g_light ? 2 : 1;
  app->ApplyTheme();
  pump.RunUntilIdle();
  EXPECT_EQ(app->ShellState, 2u);
  EXPECT_EQ(drv::VisibleTexts(app->StreamStatusArea), status);
  EXPECT_EQ(app->Stream, controller);
  EXPECT_EQ(app->StreamWindow, window);
  EXPECT_EQ(View(), view);
  EXPECT_EQ(app->Trace.CallsTo(L"EndStream"), 0);
  EXPECT_TRUE(PresentsGo(15));
}

// ---- the user's ways out --------------------------------------------------------------

enum class Leave { Shortcut, EscHeld, CloseWindow };

struct LeaveCase {
  const char* name;
  Leave how;
};

void PrintTo(const LeaveCase& c, std::ostream* os) { *os << c.name; }

class LeaveStream : public StreamView, public ::testing::WithParamInterface<LeaveCase> {};

TEST_P(LeaveStream, EndsInOrderWithOneSessionEndAndOneHostCancel) {
  LaunchAndPointAtHost();
  ConnectFrom(Card::Workspace);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(PresentsGo(1));
  const std::string session = "/v1/workstations/ws-design/session";
  const int ends = app->Trace.CallsTo(L"EndStream");

  // What is still held when the stream window closes. An end the program
  // starts closes the window second, after the end is recorded and before
  // anything else is released; the user's close starts the end itself.
  struct AtClose {
    bool seen = false;
    int userEnds = 0;
    bool controller = false, sessionActive = false, heartbeat = false, transport = false;
  } at;
  app->StreamWindow->Closed([&](const x::Ref<x::Object>&, const x::WindowEventArgs&) {
    at = {true,
          Tracked(L"stream_end", L"user"),
          app->Stream != nullptr,
          app->SessionActive,
          static_cast<bool>(app->HeartbeatTimer),
          app->HostTransport != nullptr};
  });

  auto root = app->StreamWindow->XamlRoot();
  switch (GetParam().how) {
    case Leave::Shortcut:
      Chord('Q');
      break;
    case Leave::EscHeld:
      drv::KeyDown(root, kEsc);
      pump.Advance(std::chrono::seconds(2));
      drv::KeyUp(root, kEsc);
      break;
    case Leave::CloseWindow:
      app->StreamWindow->Close();
      break;
  }
  pump.RunUntilIdle();

  ASSERT_TRUE(at.seen);
  if (GetParam().how != Leave::CloseWindow) {
    EXPECT_EQ(at.userEnds, 1);
    EXPECT_TRUE(at.controller);
    EXPECT_TRUE(at.sessionActive);
    EXPECT_TRUE(at.heartbeat);
    EXPECT_TRUE(at.transport);
  }
  // One end: the program's own close of the window is not taken for the user's.
  EXPECT_EQ(app->Trace.CallsTo(L"EndStream"), ends + 1);
  ASSERT_TRUE(pump.RunUntil([&] {
    return Requests("DELETE", session) == 1 && host->state().with([](sh::HostData& d) { return d.cancelCount; }) == 1;
  }));
  pump.RunUntilIdle();
  const auto deletes = service->RequestsTo("DELETE", session);
  ASSERT_EQ(deletes.size(), 1u);
  EXPECT_EQ(deletes[0].QueryParam("device_id"), DeviceId());
  EXPECT_EQ(host->state().with([](sh::HostData& d) { return d.cancelCount; }), 1);
  EXPECT_EQ(Tracked(L"stream_end"), 1);
  EXPECT_EQ(Tracked(L"stream_end", L"user"), 1);
  // Nothing of the stream is left, and the workspace page shows in front.
  EXPECT_FALSE(app->Stream);
  EXPECT_FALSE(app->StreamWindow);
  EXPECT_FALSE(app->HeartbeatTimer);
  EXPECT_FALSE(app->HostTransport);
  EXPECT_FALSE(app->StreamIdentity);
  EXPECT_EQ(x::Application::Current()->OpenWindows().size(), 1u);
  EXPECT_TRUE(app->MainWindow->IsActive());
  EXPECT_EQ(app->ShellState, 1u);
  EXPECT_EQ(app->CurrentPage, Page::Workspace);
  // The heartbeat's time passes without one.
  pump.Advance(std::chrono::seconds(10));
  pump.RunUntilIdle();
  EXPECT_EQ(Requests("POST", session + "/heartbeat"), 0u);
}

INSTANTIATE_TEST_SUITE_P(Ways, LeaveStream,
                         ::testing::Values(LeaveCase{"disconnect_shortcut", Leave::Shortcut},
                                           LeaveCase{"esc_held", Leave::EscHeld},
                                           LeaveCase{"window_closed", Leave::CloseWindow}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pelora::ui::testing
