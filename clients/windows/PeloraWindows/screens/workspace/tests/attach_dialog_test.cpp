// The attach dialog against the fake service: its starting choices, the
// size rows across refreshes, the service's answers to an attach, and
// save-first with its wait for the new version.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "PeloraWindows/app/tests/screen_fixture.h"
#include "platform/ui/render.h"

namespace {

using pelora::ui::Page;
using pelora::ui::testing::ScreenFixture;
using Json = nlohmann::json;
namespace x = pelora::platform::xaml;
namespace drv = pelora::platform::xaml::testing;

pelora::testing::Failure Answer(int status, std::string body, std::string method, std::string path) {
  return pelora::testing::Failure::Answer(status, std::move(body)).On(std::move(method), std::move(path)).Times(1);
}

const char* const kMachinesPath = "/v1/workspaces/ws-design/machines";

struct AttachDialog : ScreenFixture {
  void SetUp() override {
    ScreenFixture::SetUp();
    // Three GPU memories (the middle one with two sizes, the cheaper second).
    service->WithState([](Json& s) {
      s["catalog"]["sizes"] = Json::array({
          {{"id", "gpu-16"},
           {"vram_mb", 16384},
           {"gpu", "T4"},
           {"vram_label", "16 GB"},
           {"ram_label", "32 GB"},
           {"hourly_cents", 59},
           {"hourly_usd", 0.59},
           {"available", true}},
          {{"id", "gpu-24"},
           {"vram_mb", 24576},
           {"gpu", "L4"},
           {"vram_label", "24 GB"},
           {"ram_label", "64 GB"},
           {"hourly_cents", 89},
           {"hourly_usd", 0.89},
           {"available", true}},
          {{"id", "gpu-24s"},
           {"vram_mb", 24576},
           {"gpu", "L4"},
           {"vram_label", "24 GB"},
           {"ram_label", "40 GB"},
           {"hourly_cents", 79},
           {"hourly_usd", 0.79},
           {"available", true}},
          {{"id", "gpu-48"},
           {"vram_mb", 49152},
           {"gpu", "L40S"},
           {"vram_label", "48 GB"},
           {"ram_label", "128 GB"},
           {"hourly_cents", 199},
           {"hourly_usd", 1.99},
           {"available", false}},
      });
    });
  }
  void Open(Page page = Page::Machines) {
    Launch("user-ada");
    LoadServiceData();
    app->SelectedWorkspaceId = L"ws-design";
    app->LoadMachines();
    Settle();
    app->ShowSection(page);
    Settle();
  }
  void Settle() {
    ASSERT_TRUE(pump.RunUntil([&] { return !app->MachinesFetchBusy && !app->MachinesRefetchPending; }));
    pump.RunUntilIdle();
  }
  x::Ref<x::ContentDialog> ShowDialog() {
    app->ShowAttachMachineDialog(L"ws-design", 0);
    // The version loader's reply redraws the environment section.
    pump.RunUntil([&] { return !service->RequestsTo("GET", "/v1/workspaces/ws-design/environment").empty(); });
    pump.RunUntilIdle();
    Settle();
    return drv::OpenDialog(Root());
  }
  // Apps installed after v2: the dialog offers to save v3 first.
  void InstallAfterV2() {
    pelora::linux_client::apps::Applications apps;
    apps.installed = {"blender", "comfyui"};
    apps.current_version = 2;
    apps.snapshots[2] = {true, {"blender"}};
    app->AppsByWorkspace[L"ws-design"] = apps;
  }
  x::Ref<x::ButtonBase> ButtonStarting(const x::Ref<x::UIElement>& root, const std::wstring& prefix) {
    for (auto& b : drv::FindAllOf<x::ButtonBase>(root, true))
      if (drv::AllText(b).rfind(prefix, 0) == 0) return b;
    return nullptr;
  }
  bool DialogShows(const x::Ref<x::ContentDialog>& d, const std::wstring& text) {
    for (const auto& t : drv::VisibleTexts(x::Ref<x::UIElement>(d)))
      if (t == text) return true;
    return false;
  }
  size_t Posts(const std::string& path) { return service->RequestsTo("POST", path).size(); }
  void Attach(const x::Ref<x::ContentDialog>& d, const std::wstring& name) {
    auto box = drv::FindOf<x::TextBox>(d);
    ASSERT_TRUE(box);
    drv::Type(box, name);
    ASSERT_TRUE(drv::AnswerDialog(Root(), x::ContentDialogButton::Primary));
    ASSERT_TRUE(pump.RunUntil([&] { return Posts(kMachinesPath) >= 1; }));
    ASSERT_TRUE(pump.RunUntil([&] { return !d->IsOpen() || d->IsPrimaryButtonEnabled(); }));
    Settle();
  }
};

TEST_F(AttachDialog, OpensOnTheMiddleGpuMemoryWithItsCheapestSizeAndRowsKeepOneColumnPerButton) {
  Open();
  auto d = ShowDialog();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->PrimaryButtonText(), L"Attach \u00b7 $0.79/hr");
  EXPECT_EQ(d->DefaultButton(), x::ContentDialogButton::Primary);
  EXPECT_TRUE(DialogShows(d, L"v2 \u00b7 current"));
  auto gpu24 = drv::FindButton(d, L"24 GB");
  ASSERT_TRUE(gpu24);
  EXPECT_EQ(x::as<x::Control>(gpu24)->BorderThickness().Left, 2);
  EXPECT_EQ(x::as<x::Control>(drv::FindButton(d, L"40 GB"))->BorderThickness().Left, 2);
  EXPECT_EQ(x::as<x::Control>(drv::FindButton(d, L"64 GB"))->BorderThickness().Left, 1);
  // A GPU memory whose only size is busy is still chosen by that size, shown disabled.
  ASSERT_TRUE(drv::Click(ButtonStarting(d, L"48 GB L40S")));
  EXPECT_EQ(d->PrimaryButtonText(), L"Attach \u00b7 $1.99/hr");
  auto busy = drv::FindButton(d, L"128 GB");
  ASSERT_TRUE(busy);
  EXPECT_FALSE(x::as<x::Control>(busy)->IsEnabled());
  EXPECT_EQ(x::ToolTipService::GetToolTipText(busy), L"That size is busy right now \u2014 try another.");
  ASSERT_TRUE(drv::Click(ButtonStarting(d, L"24 GB L4")));
  auto vramRow = x::as<x::Grid>(drv::FindButton(d, L"16 GB")->Parent());
  auto ramRow = x::as<x::Grid>(drv::FindButton(d, L"64 GB")->Parent());
  ASSERT_TRUE(vramRow);
  ASSERT_TRUE(ramRow);
  EXPECT_EQ(vramRow->ColumnDefinitions().size(), 3u);
  EXPECT_EQ(vramRow->Children().Size(), 3u);
  EXPECT_EQ(ramRow->ColumnDefinitions().size(), 2u);
  EXPECT_EQ(ramRow->Children().Size(), 2u);
  drv::AnswerDialog(Root(), x::ContentDialogButton::Close);
  pump.RunUntilIdle();
  EXPECT_EQ(app->CurrentPage, Page::Machines);
}

// How a button is drawn: the colour that fills most of it inside its border,
// and its ink, the colour that stands out most from that fill.
struct Drawn {
  x::Color fill, ink;
};
Drawn DrawnColours(const x::Picture& picture, const x::Ref<x::UIElement>& button) {
  auto fe = x::as<x::FrameworkElement>(button);
  const auto at = button->OffsetInRoot();
  std::map<uint32_t, int> counts;
  std::vector<x::Color> seen;
  for (int y = static_cast<int>(at.Y) + 4; y < static_cast<int>(at.Y + fe->ActualHeight()) - 4; ++y)
    for (int x = static_cast<int>(at.X) + 4; x < static_cast<int>(at.X + fe->ActualWidth()) - 4; ++x) {
      const x::Color c = picture.At(x, y);
      ++counts[uint32_t(c.R) << 16 | uint32_t(c.G) << 8 | c.B];
      seen.push_back(c);
    }
  uint32_t most = 0;
  int best = -1;
  for (auto [rgb, n] : counts)
    if (n > best) best = n, most = rgb;
  Drawn d{{255, uint8_t(most >> 16), uint8_t(most >> 8), uint8_t(most)}, {}};
  int far = -1;
  for (const auto& c : seen) {
    const int dist = std::abs(c.R - d.fill.R) + std::abs(c.G - d.fill.G) + std::abs(c.B - d.fill.B);
    if (dist > far) far = dist, d.ink = c;
  }
  return d;
}

TEST_F(AttachDialog, ABusySizeIsDrawnUnlikeASizeThatCanBeChosenInBothThemes) {
  for (bool light : {true, false}) {
    SCOPED_TRACE(light ? "light" : "dark");
    pelora::ui::g_light = light;
    if (!app->MainWindow) Open();
    auto d = ShowDialog();
    ASSERT_TRUE(d);
    ASSERT_TRUE(drv::Click(ButtonStarting(d, L"48 GB L40S")));
    pump.RunUntilIdle();
    auto busy = drv::FindButton(d, L"128 GB");
    auto free = ButtonStarting(d, L"24 GB L4");
    ASSERT_TRUE(busy && free);
    ASSERT_FALSE(x::as<x::Control>(busy)->IsEnabled());
    x::RenderOptions one;
    one.Scale = 1;
    const auto picture = x::RenderRoot(Root(), one);
    const Drawn a = DrawnColours(picture, busy), b = DrawnColours(picture, x::Ref<x::UIElement>(free));
    EXPECT_FALSE(a.fill == b.fill && a.ink == b.ink) << "the busy size is drawn as one that can be chosen";
    EXPECT_NE(a.ink, b.ink) << "its label is in the colour of an enabled one";
    drv::AnswerDialog(Root(), x::ContentDialogButton::Close);
    pump.RunUntilIdle();
  }
}

TEST_F(AttachDialog, ABadNameSendsNothingAndARefusalWithATextStaysInTheDialog) {
  Open();
  auto d = ShowDialog();
  ASSERT_TRUE(d);
  auto box = drv::FindOf<x::TextBox>(d);
  drv::Type(box, L"GPU box");
  drv::AnswerDialog(Root(), x::ContentDialogButton::Primary);
  pump.RunUntilIdle();
  EXPECT_TRUE(d->IsOpen());
  EXPECT_TRUE(DialogShows(d, L"A machine's name is its address: lowercase letters, digits and hyphens."));
  EXPECT_EQ(Posts(kMachinesPath), 0u);
  // "train" exists already: the service's own text, and the buttons come back.
  Attach(d, L"train");
  EXPECT_TRUE(d->IsOpen());
  EXPECT_TRUE(DialogShows(d, L"a machine with that name exists"));
  EXPECT_EQ(d->PrimaryButtonText(), L"Attach \u00b7 $0.79/hr");
  EXPECT_TRUE(d->IsPrimaryButtonEnabled());
}

TEST_F(AttachDialog, AttachedFromTheWorkspacePageItShowsTheMachinesPage) {
  Open(Page::Workspace);
  auto d = ShowDialog();
  ASSERT_TRUE(d);
  Attach(d, L"gpu-box-2");
  EXPECT_FALSE(d->IsOpen());
  const auto sent = service->RequestsTo("POST", kMachinesPath);
  ASSERT_EQ(sent.size(), 1u);
  const auto body = Json::parse(sent[0].body);
  EXPECT_EQ(body["name"], "gpu-box-2");
  EXPECT_EQ(body["size_id"], "gpu-24s");
  EXPECT_FALSE(body.contains("env_version"));  // the current version
  EXPECT_EQ(app->CurrentPage, Page::Machines);
}

TEST_F(AttachDialog, A201WithAnEmptyBodyIsASuccess) {
  Open();
  service->AddFailure(Answer(201, "", "POST", kMachinesPath));
  auto d = ShowDialog();
  ASSERT_TRUE(d);
  Attach(d, L"gpu-box-2");
  EXPECT_FALSE(d->IsOpen());
  EXPECT_FALSE(DialogShows(d, L"Couldn't attach a machine."));
}

TEST_F(AttachDialog, AtTheMachineLimitTheDialogClosesAndTheMachinesPageShowsTheNote) {
  service->WithState([](Json& s) { s["machines"]["ws-design"][1]["machine"]["status"] = "running"; });
  Open();
  auto d = ShowDialog();
  ASSERT_TRUE(d);
  Attach(d, L"gpu-box-2");
  EXPECT_FALSE(d->IsOpen());
  ASSERT_TRUE(app->LimitRefusal);
  EXPECT_TRUE(app->LimitRefusal->machine.empty());
  const auto texts = drv::VisibleTexts(Root());
  EXPECT_NE(std::find(texts.begin(), texts.end(), L"Your organization can run 2 machines at a time"), texts.end());
}

TEST_F(AttachDialog, AnUnpaidWorkspaceClosesTheDialogAndTheNoteOffersACard) {
  Open();
  service->AddFailure(Answer(402,
                             R"({"error":"card","code":"workspace_unpaid",)"
                             R"("checkout_url":"https://pelora.invalid/dashboard/checkout/ws-design"})",
                             "POST", kMachinesPath));
  auto d = ShowDialog();
  ASSERT_TRUE(d);
  Attach(d, L"gpu-box-2");
  EXPECT_FALSE(d->IsOpen());
  const auto texts = drv::VisibleTexts(Root());
  EXPECT_NE(std::find(texts.begin(), texts.end(), L"Add one, then attach the machine again."), texts.end());
  ASSERT_TRUE(drv::ClickButton(app->PageContent, L"Add a card"));
  const auto opened = Launched();
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0], "https://pelora.invalid/dashboard/checkout/ws-design?return=app");
}

struct SaveFirst : AttachDialog {
  // Opens the dialog on a workspace with apps newer than v2 and presses Save.
  x::Ref<x::ContentDialog> StartSave() {
    SettleStartPage();
    Open();
    InstallAfterV2();
    auto d = ShowDialog();
    EXPECT_TRUE(d);
    if (!d) return d;
    EXPECT_TRUE(DialogShows(d, L"ComfyUI is not in v2") || DialogShows(d, L"comfyui is not in v2"));
    EXPECT_EQ(d->PrimaryButtonText(), L"Attach with v2 anyway");
    EXPECT_EQ(d->DefaultButton(), x::ContentDialogButton::None);
    drv::Type(drv::FindOf<x::TextBox>(d), L"gpu-box-2");
    auto save = ButtonStarting(d, L"Save as v3 and attach");
    EXPECT_TRUE(save);
    if (!save) return d;
    const uint64_t loadsAtSave = app->EnvLoadGeneration;
    drv::Click(save);
    EXPECT_TRUE(pump.RunUntil([&] { return Posts("/v1/workspaces/ws-design/environment") == 1; }));
    EXPECT_TRUE(DialogShows(d, L"Saving v3. The machine starts when the save finishes, in about three minutes."));
    // The accepted save reloads the environment, then starts its wait.
    EXPECT_TRUE(pump.RunUntil([&] { return app->EnvLoadGeneration > loadsAtSave; }));
    // That reload's own request is not one of the wait's polls.
    EXPECT_TRUE(pump.RunUntil([&] { return app->EnvLoadsRunning == 0; }));
    pump.RunUntilIdle();
    service->ClearRequests();
    reloadsAtClear_ = app->EnvLoadGeneration;
    return d;
  }
  // The wait's polls: the environment reads, less those of the page's own
  // reloads, which may still land after the clear.
  size_t Polls() {
    const size_t reads = service->RequestsTo("GET", "/v1/workspaces/ws-design/environment").size();
    const size_t reloads = static_cast<size_t>(app->EnvLoadGeneration - reloadsAtClear_);
    return reads > reloads ? reads - reloads : 0;
  }
  uint64_t reloadsAtClear_ = 0;  // environment loads started before the clear
  // Five seconds on, and the poll it starts answered.
  void NextPoll() {
    const size_t before = Polls();
    pump.Advance(std::chrono::seconds(5));
    if (pump.RunUntil([&] { return Polls() > before; }, std::chrono::seconds(1)))
      // The reply travels on the HTTP client's thread, which the pump does not
      // see; give it a moment to land so the next wait starts from it.
      pump.RunUntil([] { return false; }, std::chrono::milliseconds(30));
    Settle();
  }
};

TEST_F(SaveFirst, AttachesOnTheNewVersionAtTheFirstPollThatFindsItComplete) {
  auto d = StartSave();
  ASSERT_TRUE(d);
  EXPECT_EQ(Posts(kMachinesPath), 0u);
  NextPoll();
  // Counted as the dialog closes: the page reloads what it shows after that.
  size_t pollsAtClose = 0;
  ASSERT_TRUE(pump.RunUntil([&] {
    if (d->IsOpen()) return false;
    pollsAtClose = Polls();
    return true;
  }));
  // One poll; the dialog's own version read after the save may land beside it.
  EXPECT_GE(pollsAtClose, 1u);
  EXPECT_LE(pollsAtClose, 2u);
  const auto sent = service->RequestsTo("POST", kMachinesPath);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(Json::parse(sent[0].body)["env_version"], 3);
}

TEST_F(SaveFirst, WaitsForAnUnfinishedVersionAndGivesUpAfterTwentyMinutes) {
  service->WithState([](Json& s) { s["env_save_incomplete"] = true; });
  auto d = StartSave();
  ASSERT_TRUE(d);
  const std::wstring gaveUp = L"v3 is still saving. Attach the machine once it has finished.";
  NextPoll();
  NextPoll();
  EXPECT_GE(Polls(), 1u);
  EXPECT_FALSE(DialogShows(d, gaveUp));
  // Most of the twenty minutes at once (a poll caught in the jump fails, and
  // a failed poll is only another incomplete one), then the last polls.
  pump.Advance(std::chrono::seconds(1180));
  Settle();
  EXPECT_FALSE(DialogShows(d, gaveUp));
  for (int i = 0; i < 8 && !DialogShows(d, gaveUp); ++i) NextPoll();
  EXPECT_TRUE(DialogShows(d, gaveUp));
  EXPECT_EQ(Posts(kMachinesPath), 0u);
  EXPECT_TRUE(d->IsOpen());
  EXPECT_TRUE(d->IsPrimaryButtonEnabled());
}

TEST_F(SaveFirst, FinishedLaterItAttachesThen) {
  service->WithState([](Json& s) { s["env_save_incomplete"] = true; });
  auto d = StartSave();
  ASSERT_TRUE(d);
  NextPoll();
  NextPoll();
  EXPECT_TRUE(d->IsOpen());
  service->WithState([](Json& s) {
    for (auto& v : s["environments"]["ws-design"]["versions"])
      if (v["version"] == 3) v["completed"] = true;
  });
  NextPoll();
  ASSERT_TRUE(pump.RunUntil([&] { return !d->IsOpen(); }));
  EXPECT_EQ(Posts(kMachinesPath), 1u);
}

TEST_F(SaveFirst, ClosingTheDialogStopsThePolls) {
  service->WithState([](Json& s) { s["env_save_incomplete"] = true; });
  auto d = StartSave();
  ASSERT_TRUE(d);
  ASSERT_TRUE(drv::AnswerDialog(Root(), x::ContentDialogButton::Close));
  pump.RunUntilIdle();
  NextPoll();
  NextPoll();
  // Two poll periods passed: no poll (the dialog's own version read after the
  // save may land after the clear).
  EXPECT_LE(Polls(), 1u);
  EXPECT_EQ(Posts(kMachinesPath), 0u);
}

TEST_F(SaveFirst, ASaveAnsweredWithoutAVersionIsStillASave) {
  Open();
  InstallAfterV2();
  service->AddFailure(Answer(202, "", "POST", "/v1/workspaces/ws-design/environment"));
  auto d = ShowDialog();
  ASSERT_TRUE(d);
  drv::Type(drv::FindOf<x::TextBox>(d), L"gpu-box-2");
  drv::Click(ButtonStarting(d, L"Save as v3 and attach"));
  ASSERT_TRUE(pump.RunUntil([&] { return Posts("/v1/workspaces/ws-design/environment") == 1; }));
  pump.RunUntilIdle();
  EXPECT_FALSE(DialogShows(d, L"Couldn't save the workspace."));
  EXPECT_TRUE(DialogShows(d, L"Saving v3. The machine starts when the save finishes, in about three minutes."));
  // Nothing was saved for real, so v3 never completes; the wait goes on.
  NextPoll();
  EXPECT_TRUE(d->IsOpen());
  EXPECT_EQ(Posts(kMachinesPath), 0u);
}

}  // namespace
