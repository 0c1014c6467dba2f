// The app strip of a machine card against the tunnel registry, with a script
// standing in for `pelora open`: the row of each tunnel state, the actions
// of the rows, the refill after every change, and the registrations of
// strips whose card is gone.
#include <fstream>
#include <mutex>

#include "PeloraWindows/app/palette.h"
#include "PeloraWindows/app/strings.h"
#include "PeloraWindows/app/tests/ui_fixture.h"
#include "PeloraWindows/ssh/tests/bridge_fixture.h"
#include "PeloraWindows/ssh/tunnels.h"
#include "platform/clipboard.h"
#include "platform/launcher.h"

namespace pelora::ui::testing {
namespace {

using namespace std::chrono_literals;
using pelora::ssh::AppTunnels;
using pelora::ssh::AppTunnelState;
using pelora::ssh::testing::BridgeFolders;
using pelora::ssh::testing::Slurp;

// `pelora open <app> ...`: prints the file "<app>.events", then "<app>.stderr"
// on standard error; keeps running while "<app>.hold" exists; ends with 1
// when "<app>.fail" exists.
constexpr const char* kScript = R"(dir=$(dirname "$0")
echo "$*" >> "$dir/calls"
[ -e "$dir/$2.events" ] && cat "$dir/$2.events"
[ -e "$dir/$2.stderr" ] && cat "$dir/$2.stderr" >&2
while [ -e "$dir/$2.hold" ]; do sleep 0.01; done
[ -e "$dir/$2.fail" ] && exit 1
exit 0
)";

// The first string is the id that the script receives as its second argument, so it also names the
// script's files, such as "comfyui.events". The second is the name the rows show.
const pelora::ssh::KnownApp kComfy{L"comfyui", L"ComfyUI"};
const pelora::ssh::KnownApp kJupyter{L"jupyterlab", L"JupyterLab"};

// Gives each test a launched app, a folder with the script, and one strip for gpu-box in ws-1. A
// test writes the script's files first, then calls Open, then pumps until the strip shows the
// state. The order matters because the script prints its events once, at its start. The tunnels
// live in a shared instance, so TearDown has to close them or they would carry over into the next
// test.
struct AppStrip : AppFixture {
  void SetUp() override {
    AppFixture::SetUp();
    folders = std::make_unique<BridgeFolders>();
    Launch();
    // The SSH setup begun at launch has to be over before the script and the config are put in
    // place, so that the two do not work on the files at once.
    ASSERT_TRUE(pump.RunUntil([&] { return !app->SshSetupRunning; }));
    folders->InstallScript(kScript);
    folders->WriteSshConfig("Host gpu-box\n");
    // Records the address instead of opening a browser. The list is filled under mu, which the
    // polling in the tests takes as well.
    pelora::platform::Launcher::SetLaunchHandlerForTesting([this](const std::wstring& url) {
      std::lock_guard lk(mu);
      launched.push_back(url);
      return true;
    });
    strip = x::make<x::StackPanel>();
    strip->Spacing(8);
    // Registering lets later tunnel changes refill the strip, and filling draws the state of this
    // moment.
    app->RegisterAppStrip(L"ws-1", L"gpu-box", strip);
    app->FillAppStrip(L"ws-1", L"gpu-box", strip);
  }
  // The order matters: without their hold files the scripts leave their loop, then the tunnels
  // close and the readers finish, and the pump runs what they posted. After that the launch
  // handler, which points to this fixture, and the folders can go.
  void TearDown() override {
    for (const auto& e : std::filesystem::directory_iterator(folders->Bin()))
      if (e.path().extension() == ".hold") std::filesystem::remove(e.path());
    AppTunnels::Instance().CloseAll();
    AppTunnels::Instance().WaitForReadersForTesting(30000ms);
    pump.RunUntilIdle();
    pelora::platform::Launcher::SetLaunchHandlerForTesting({});
    folders.reset();
    AppFixture::TearDown();
  }
  // Replaces the file's earlier content. Binary mode keeps "\n" as a single byte on Windows, so
  // the script gets the lines as written.
  void Write(const std::string& name, const std::string& text) const {
    std::ofstream(folders->Bin() / name, std::ios::binary) << text;
  }
  // Workspace and machine are the ones the fixture's strip is registered for, so the row appears
  // there.
  void Open(const pelora::ssh::KnownApp& a = kComfy) { AppTunnels::Instance().Open(a, L"ws-1", L"gpu-box"); }
  std::vector<std::wstring> Texts() const { return drv::VisibleTexts(strip); }
  // Compares whole texts: "Installing ComfyUI" does not match "Installing ComfyUI · ~3.2 GB".
  bool Shows(const std::wstring& t) const {
    auto texts = Texts();
    return std::find(texts.begin(), texts.end(), t) != texts.end();
  }
  // The 30 seconds are a limit, not a delay: the wait ends as soon as the text shows.
  bool WaitFor(const std::wstring& t) {
    return pump.RunUntil([&] { return Shows(t); }, 30000ms);
  }
  // Finds a button by its tooltip and gives null when none has it. "Try again" has a caption and
  // no tooltip, so the tests look it up with FindButton.
  x::Ref<x::Button> ButtonWithTip(const std::wstring& tip) const {
    return x::as<x::Button>(drv::Find(strip, [&](const x::Ref<x::UIElement>& e) {
      return x::as<x::Button>(e) && x::ToolTipService::GetToolTipText(e) == tip;
    }));
  }
  // Counts the buttons that have a tooltip, so that an action too many fails a test as well as a
  // missing one.
  int Tips() const {
    return static_cast<int>(drv::FindAll(strip, [](const x::Ref<x::UIElement>& e) {
                              return x::as<x::Button>(e) && !x::ToolTipService::GetToolTipText(e).empty();
                            }).size());
  }

  std::unique_ptr<BridgeFolders> folders;
  x::Ref<x::StackPanel> strip;
  std::mutex mu;
  std::vector<std::wstring> launched;
};

TEST_F(AppStrip, WithoutTunnelsTheStripIsCollapsed) {
  EXPECT_EQ(strip->Children().Size(), 0u);
  EXPECT_EQ(strip->Visibility(), x::Visibility::Collapsed);
}

// One script run and the row it should lead to. With hold the script stays running after its
// events; without it the script ends with 1. The first entry of shown is the text the test waits
// for, and tips has to be the full set of tooltips.
struct RowCase {
  const char* name;
  std::string events;
  std::string stderr_text;
  bool hold;
  std::vector<std::wstring> shown;
  std::vector<std::wstring> tips;
  bool ring, warning, tryAgain;
};

class AppStripRows : public AppStrip, public ::testing::WithParamInterface<RowCase> {};

TEST_P(AppStripRows, ShowTheStateWithItsActions) {
  const auto& c = GetParam();
  Write("comfyui.events", c.events);
  Write("comfyui.stderr", c.stderr_text);
  if (c.hold)
    Write("comfyui.hold", "");
  else
    Write("comfyui.fail", "");
  Open();
  ASSERT_TRUE(WaitFor(c.shown.front())) << drv::Dump(strip);
  // A failing script prints its error text and exits after the event that already changed the row,
  // so the readers must finish before the checks. A held script is still looping, and this wait
  // would run out.
  if (!c.hold) {
    ASSERT_TRUE(AppTunnels::Instance().WaitForReadersForTesting(30000ms));
  }
  pump.RunUntilIdle();
  for (const auto& t : c.shown) EXPECT_TRUE(Shows(t)) << pelora::util::ToUtf8(t) << "\n" << drv::Dump(strip);
  for (const auto& t : c.tips) EXPECT_TRUE(ButtonWithTip(t)) << pelora::util::ToUtf8(t);
  EXPECT_EQ(Tips(), static_cast<int>(c.tips.size()));
  EXPECT_EQ(static_cast<bool>(drv::FindOf<x::ProgressRing>(strip)), c.ring);
  auto warning = drv::FindOf<x::FontIcon>(
      strip, [](const x::Ref<x::UIElement>& e) { return x::as<x::FontIcon>(e)->Glyph() == L"\uE7BA"; });
  EXPECT_EQ(static_cast<bool>(warning), c.warning);
  EXPECT_EQ(static_cast<bool>(drv::FindButton(strip, L"Try again")), c.tryAgain);
  EXPECT_EQ(strip->Visibility(), x::Visibility::Visible);
  // Three tooltips mark the open state, the one case here where a note follows the row.
  ASSERT_EQ(strip->Children().Size(), c.tips.size() == 3 ? 2u : 1u);  // an open row and its note
  auto row = x::as<x::Border>(strip->Children().GetAt(0));
  ASSERT_TRUE(row);
  // A failed row has a red tint, and the other states share the plain row colour.
  const auto want = c.warning ? x::BrushColor(x::Ref<x::Brush>(Tint(Pick(0xDC2626, 0xF87272), 30)))
                              : std::optional(Pick(0xFBFAF5, 0x222222));
  EXPECT_EQ(x::BrushColor(row->Background()), want);
}

// The name of a case becomes the end of its test's name. The two installing cases differ in the
// download size, which adds both the "~3.2 GB" and the second line. In the failed case the row
// shows the text from standard error without its "pelora: " prefix, in place of the shorter error
// in the event.
INSTANTIATE_TEST_SUITE_P(
    States, AppStripRows,
    ::testing::Values(RowCase{"installing_with_download",
                              "{\"event\":\"installing\",\"download\":\"3.2 GB\"}\n",
                              "",
                              true,
                              {L"Installing ComfyUI \u00B7 ~3.2 GB",
                               L"First run only. On a cold machine this takes tens of minutes."},
                              {L"Stop"},
                              true,
                              false,
                              false},
                      RowCase{"installing_without_download",
                              "{\"event\":\"installing\",\"name\":\"ComfyUI\"}\n",
                              "",
                              true,
                              {L"Installing ComfyUI"},
                              {L"Stop"},
                              true,
                              false,
                              false},
                      RowCase{"starting",
                              "{\"event\":\"starting\"}\n",
                              "",
                              true,
                              {L"Starting ComfyUI", L"It loads the whole CUDA stack first \u2014 about three minutes."},
                              {L"Stop"},
                              true,
                              false,
                              false},
                      RowCase{"open",
                              "{\"event\":\"open\",\"url\":\"http://127.0.0.1:4321/\"}\n",
                              "",
                              true,
                              {L"ComfyUI", L"127.0.0.1:4321", L"Keep Pelora running to stay connected."},
                              {L"Copy the address", L"Open the tab again", L"Close the connection"},
                              false,
                              false,
                              false},
                      RowCase{"failed",
                              "{\"event\":\"error\",\"error\":\"no web interface\"}\n",
                              "pelora: ComfyUI has no web interface\n",
                              false,
                              {L"ComfyUI could not be opened", L"ComfyUI has no web interface"},
                              {L"Stop"},
                              false,
                              true,
                              true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(AppStrip, OpenRowActionsCopyReopenAndClose) {
  Write("comfyui.events", "{\"event\":\"open\",\"url\":\"http://127.0.0.1:4321/\"}\n");
  Write("comfyui.hold", "");
  Open();
  ASSERT_TRUE(WaitFor(L"127.0.0.1:4321"));
  // The copied text is the address as the row shows it, without the scheme and the final slash,
  // while reopening launches the full address.
  ASSERT_TRUE(drv::Click(ButtonWithTip(L"Copy the address")));
  EXPECT_EQ(pelora::platform::Clipboard::GetText(), L"127.0.0.1:4321");
  ASSERT_TRUE(drv::Click(ButtonWithTip(L"Open the tab again")));
  ASSERT_TRUE(pump.RunUntil([&] {
    std::lock_guard lk(mu);
    return !launched.empty();
  }));
  // The list holds one entry, so opening the tunnel launched nothing by itself.
  EXPECT_EQ(launched, std::vector<std::wstring>{L"http://127.0.0.1:4321/"});
  ASSERT_TRUE(drv::Click(ButtonWithTip(L"Close the connection")));
  // Closing works in the background, so the test pumps until the row has gone. The script's hold
  // file is still there, so the script does not end by itself.
  ASSERT_TRUE(pump.RunUntil([&] { return strip->Children().Size() == 0; }, 30000ms));
  EXPECT_EQ(strip->Visibility(), x::Visibility::Collapsed);
}

TEST_F(AppStrip, StopOnAFailedRowRemovesItAndTryAgainOpensAnew) {
  Write("comfyui.events", "{\"event\":\"error\",\"error\":\"not installed\"}\n");
  Write("comfyui.fail", "");
  Open();
  ASSERT_TRUE(WaitFor(L"ComfyUI could not be opened"));
  // The first script has to be past its check of the fail file before that file is removed and the
  // events are replaced. Otherwise the first run could pick up what is meant for the second.
  ASSERT_TRUE(AppTunnels::Instance().WaitForReadersForTesting(30000ms));
  std::filesystem::remove(folders->Bin() / "comfyui.fail");
  Write("comfyui.events", "{\"event\":\"starting\"}\n");
  Write("comfyui.hold", "");
  ASSERT_TRUE(drv::Click(drv::FindButton(strip, L"Try again")));
  ASSERT_TRUE(WaitFor(L"Starting ComfyUI")) << drv::Dump(strip);
  // One call writes a line of 46 bytes, so more than 50 means that the second call has begun its
  // line. The comparison after it shows that the retry uses the same arguments as the first call.
  ASSERT_TRUE(pump.RunUntil([&] { return Slurp(folders->Bin() / "calls").size() > 50; }, 30000ms));
  EXPECT_EQ(Slurp(folders->Bin() / "calls"),
            "open comfyui ws-1 --machine gpu-box --install\nopen comfyui ws-1 --machine gpu-box --install\n");
  // Stop is pressed on the row of the second run, while its script is still held.
  ASSERT_TRUE(drv::Click(ButtonWithTip(L"Stop")));
  ASSERT_TRUE(pump.RunUntil([&] { return strip->Children().Size() == 0; }, 30000ms));
}

TEST_F(AppStrip, TwoOpenTunnelsHaveTwoRowsAndOneNote) {
  Write("comfyui.events", "{\"event\":\"open\",\"url\":\"http://127.0.0.1:4321/\"}\n");
  Write("jupyterlab.events", "{\"event\":\"open\",\"url\":\"http://localhost:8888/\"}\n");
  Write("comfyui.hold", "");
  Write("jupyterlab.hold", "");
  Open(kComfy);
  ASSERT_TRUE(WaitFor(L"127.0.0.1:4321"));
  Open(kJupyter);
  ASSERT_TRUE(WaitFor(L"localhost:8888"));
  // Two rows in the order the tunnels were opened, then a single note that serves both.
  ASSERT_EQ(strip->Children().Size(), 3u);
  EXPECT_NE(drv::AllText(strip->Children().GetAt(0)).find(L"127.0.0.1:4321"), std::wstring::npos);
  EXPECT_NE(drv::AllText(strip->Children().GetAt(1)).find(L"JupyterLab"), std::wstring::npos);
  EXPECT_EQ(drv::AllText(strip->Children().GetAt(2)), L"Keep Pelora running to stay connected.");
}

// The registrations do not keep a panel alive: once its last reference goes, the entry is dead and
// the next registration or refill clears it away.
TEST_F(AppStrip, OnlyStripsThatStillExistAreRefilledAndDeadOnesAreDropped) {
  {
    auto old = x::make<x::StackPanel>();
    app->RegisterAppStrip(L"ws-1", L"gpu-box", old);
    app->FillAppStrip(L"ws-1", L"gpu-box", old);
  }  // the old card is gone
  // The fixture's own strip and the dead one. The panel's end does not shorten the list by itself.
  EXPECT_EQ(app->AppStripPanels.size(), 2u);
  auto other = x::make<x::StackPanel>();
  app->RegisterAppStrip(L"ws-1", L"other", other);  // registering drops the dead one
  EXPECT_EQ(app->AppStripPanels.size(), 2u);
  {
    auto gone = x::make<x::StackPanel>();
    // Added to the list directly, because RegisterAppStrip would do its own clearing. This makes
    // three entries, and the refill that Open sets off has to bring them back to two.
    app->AppStripPanels.push_back({L"ws-1", L"gpu-box", gone});
  }
  Write("comfyui.events", "{\"event\":\"starting\"}\n");
  Write("comfyui.hold", "");
  Open();
  ASSERT_TRUE(WaitFor(L"Starting ComfyUI"));
  EXPECT_EQ(app->AppStripPanels.size(), 2u);  // the refill dropped it too
  EXPECT_EQ(other->Children().Size(), 0u);    // another machine's strip stays empty
}

}  // namespace
}  // namespace pelora::ui::testing
