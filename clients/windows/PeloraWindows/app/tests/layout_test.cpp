// The pages at the narrow widths a window may have (880 is its minimum):
// laid out with the fonts the pictures draw with, nothing on a page reaches
// past what holds it (a card, a row, the window), where it would be cut off,
// and no line of text is cut without the ellipsis that says it was trimmed.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "PeloraWindows/app/tests/screen_fixture.h"
#include "PeloraWindows/auth/auth_session.h"
#include "PeloraWindows/ssh/tunnels.h"
#include "platform/strings.h"
#include "platform/ui/render.h"

namespace pelora::ui::testing {
namespace {

// What a case opens over its page once the page has loaded.
// FailedTunnel is no dialog: an app of the machine "train" failed to open.
enum class Over {
  Nothing,
  TwoFactorSetup,
  RunAJob,
  Transfer,
  RemovePerson,
  AttachMachine,
  FailedTunnel,
  DeleteWorkspace
};

struct LayoutCase {
  Page page;
  int width = 0;
  int height = 0;
  const wchar_t* shows;                  // a text of the page's loaded body
  std::vector<std::wstring> whole = {};  // lines (by how they start) that have room to show untrimmed
  bool federated = false;                // an account that signs in through an outside provider
  Over over = Over::Nothing;
  // Values of the fake's model replaced before the launch (JSON pointer, JSON), and what they show.
  std::vector<std::pair<std::string, std::string>> sets = {};
  const char* tag = "";
};
std::string CaseName(const ::testing::TestParamInfo<LayoutCase>& info) {
  static const char* const kOver[] = {"",
                                      "_TwoFactorSetup",
                                      "_RunAJob",
                                      "_Transfer",
                                      "_RemovePerson",
                                      "_AttachMachine",
                                      "_FailedTunnel",
                                      "_DeleteWorkspace"};
  return pelora::platform::to_utf8(App::ScreenName(info.param.page)) + (info.param.federated ? "_Federated" : "") +
         info.param.tag + kOver[static_cast<int>(info.param.over)] + "_" + std::to_string(info.param.width);
}

// The longest names the service lets one give, and names written right to left.
const std::wstring kLongWorkspace = L"Northwind Studio rendering, simulation and review for spring 26";  // 63
const std::wstring kLongMachine = L"train-very-long-machine-name-x";  // 30, the most a machine name may have
const std::wstring kLongPerson = L"Ada Augusta King-Noel, Countess of Lovelace and Baroness";  // 56
const std::wstring kRtlPerson =
    L"\u0639\u0628\u062F \u0627\u0644\u0631\u062D\u0645\u0646 \u0628\u0646 "
    L"\u0639\u0628\u062F \u0627\u0644\u0639\u0632\u064A\u0632 "
    L"\u0627\u0644\u0641\u064A\u0635\u0644";
std::string Json(const std::wstring& text) { return nlohmann::json(pelora::platform::to_utf8(text)).dump(); }

// What `pelora open` says when the app could not be installed.
const std::wstring kTunnelFailure =
    L"AI Toolkit is not installed on train and the install failed: no space left on the machine";

// What an element is, for a failure message: its type and its own text.
std::string Describe(const x::Ref<x::UIElement>& e) {
  std::wstring text = drv::OwnText(e);
  if (text.empty()) text = drv::AllText(e);
  if (text.size() > 40) text = text.substr(0, 40) + L"\u2026";
  return pelora::platform::to_utf8(e->TypeName() + L" \"" + text + L"\"");
}

// What is cut or pushed out under `top` in a window `width` wide: every
// element against the room its ancestors give it (up to a scroller that
// scrolls sideways), every line of text against its own width (cut only
// with an ellipsis), and the lines of `whole` (by how they start) shown
// with at least that start, untrimmed where they wrap. `texts` counts the
// lines of text looked at.
std::string CutOrPushedOut(const x::Ref<x::UIElement>& top, double width, const std::vector<std::wstring>& whole,
                           int& texts) {
  std::ostringstream problems;
  std::vector<std::wstring> wholeSeen;
  for (auto& e : drv::Walk(top, true)) {
    auto fe = x::as<x::FrameworkElement>(e);
    if (!fe || fe->ActualWidth() <= 0 || fe->ActualHeight() <= 0) continue;
    const double left = e->OffsetInRoot().X, right = left + fe->ActualWidth();
    double roomLeft = 0, roomRight = width;
    for (auto p = e->Parent(); p; p = p->Parent()) {
      if (auto sv = x::as<x::ScrollViewer>(p);
          sv && sv->HorizontalScrollBarVisibility() != x::ScrollBarVisibility::Disabled)
        break;
      auto pf = x::as<x::FrameworkElement>(p);
      if (!pf) continue;
      const double pl = p->OffsetInRoot().X;
      roomLeft = std::max(roomLeft, pl);
      roomRight = std::min(roomRight, pl + pf->ActualWidth());
    }
    if (left < roomLeft - 0.5 || right > roomRight + 0.5)
      problems << Describe(e) << " spans " << left << ".." << right << " in room " << roomLeft << ".." << roomRight
               << "\n";
    auto t = x::as<x::TextBlock>(e);
    if (!t || t->Text().empty()) continue;
    ++texts;
    const double shown = std::min(right, roomRight) - std::max(left, roomLeft);
    const x::TextStyle style{t->FontFamily(), t->FontSize(), t->FontWeight()};
    const double needed = x::FontTextMeasurer().Width(t->Text(), style);
    for (const auto& w : whole) {
      if (t->Text().rfind(w, 0) != 0) continue;
      wholeSeen.push_back(w);
      // At least the line's start reads: a line that does not wrap shows it,
      // and an ellipsis only after it; a wrapping one is not trimmed.
      const double start = x::FontTextMeasurer().Width(w, style);
      const double cut = needed > shown + 0.5 ? x::FontTextMeasurer().Width(L"\u2026", style) : 0;
      const bool wraps = t->TextWrapping() != x::TextWrapping::NoWrap;
      if ((!wraps && start + cut > shown + 0.5) || (wraps && t->IsTextTrimmed()))
        problems << Describe(e) << " shows " << shown << " of " << needed << ": \"" << pelora::platform::to_utf8(w)
                 << "\" needs " << start + cut << "\n";
    }
    if (t->TextWrapping() != x::TextWrapping::NoWrap || t->TextTrimming() == x::TextTrimming::CharacterEllipsis ||
        t->TextTrimming() == x::TextTrimming::WordEllipsis)
      continue;
    if (needed > shown + 0.5)
      problems << Describe(e) << " needs " << needed << " and shows " << shown << ", cut with no ellipsis\n";
  }
  for (const auto& w : whole)
    if (std::find(wholeSeen.begin(), wholeSeen.end(), w) == wholeSeen.end())
      problems << "no line starting \"" << pelora::platform::to_utf8(w) << "\" is shown\n";
  return problems.str();
}

// What is wrong with an open dialog in a window `height` high: its content
// off centre, a command whose label touches its button's edges or that sits
// below the window, something drawn under a scroll bar, a field that cannot
// be brought into view.
std::string DialogProblems(const x::Ref<x::ContentDialog>& dialog, const x::Ref<x::XamlRoot>& root, int height) {
  std::ostringstream problems;
  // Nothing reaches past the dialog's frame, where it would be cut off
  // (content wider than a dialog can be is centred on it and cut at both
  // edges), also inside a scroller of its own.
  const double frameLeft = dialog->OffsetInRoot().X, frameRight = frameLeft + dialog->ActualWidth();
  for (auto& e : drv::Walk(dialog, true)) {
    auto fe = x::as<x::FrameworkElement>(e);
    if (e == dialog || !fe || fe->ActualWidth() <= 0 || fe->ActualHeight() <= 0) continue;
    const double left = e->OffsetInRoot().X, right = left + fe->ActualWidth();
    if (left < frameLeft - 0.5 || right > frameRight + 0.5)
      problems << Describe(e) << " spans " << left << ".." << right << " past the dialog's frame " << frameLeft << ".."
               << frameRight << "\n";
  }
  // The content sits as far in from the dialog's right edge as from its
  // left, also where the title or the command row made the dialog wider
  // (beside a scroll bar, which takes 12 of the right's room).
  if (auto content = x::as<x::FrameworkElement>(dialog->Content())) {
    // The content's own scroller or the dialog's around it.
    double bar = 0;
    for (x::Ref<x::UIElement> p = content; p && p != dialog; p = p->Parent())
      if (auto sv = x::as<x::ScrollViewer>(p); sv && sv->ScrollableHeight() > 0.5) bar = 12;
    const double inLeft = content->OffsetInRoot().X - dialog->OffsetInRoot().X;
    const double inRight = dialog->ActualWidth() - inLeft - content->ActualWidth();
    if (inLeft - inRight > 1 || inRight - inLeft > bar + 1)
      problems << "the content is " << inLeft << " in from the dialog's left edge and " << inRight
               << " from its right (" << (bar > 0 ? "it scrolls" : "it does not scroll") << ")\n";
  }
  // The command row: every label keeps room on both sides of its button.
  double commandTop = height;
  for (auto which :
       {x::ContentDialogButton::Primary, x::ContentDialogButton::Secondary, x::ContentDialogButton::Close}) {
    auto b = dialog->TemplateButton(which);
    if (!b || !b->IsVisible()) continue;
    commandTop = std::min(commandTop, b->OffsetInRoot().Y);
    const std::wstring label = b->ContentText();
    const double needed = x::FontTextMeasurer().Width(label, {b->FontFamily(), b->FontSize(), b->FontWeight()});
    if (b->ActualWidth() - needed < 2 * 8 + 2)
      problems << "the command \"" << pelora::platform::to_utf8(label) << "\" needs " << needed << " in a button "
               << b->ActualWidth() << " wide: its label touches the edges\n";
    if (b->OffsetInRoot().Y + b->ActualHeight() > height + 0.5)
      problems << "the command \"" << pelora::platform::to_utf8(label) << "\" is below the window\n";
  }
  // A scroller whose bar shows (it scrolls) keeps what draws a border or a
  // fill clear of the bar, which rests 5 px in from its right edge.
  for (auto& sv : drv::FindAllOf<x::ScrollViewer>(dialog, true)) {
    if (sv->ScrollableHeight() <= 0.5 || sv->VerticalScrollBarVisibility() == x::ScrollBarVisibility::Disabled ||
        sv->VerticalScrollBarVisibility() == x::ScrollBarVisibility::Hidden)
      continue;
    const double barLeft = sv->OffsetInRoot().X + sv->ActualWidth() - 5;
    for (auto& e : drv::Walk(sv, true)) {
      if (e == sv || (!x::as<x::Control>(e) && !x::as<x::Border>(e))) continue;
      auto fe = x::as<x::FrameworkElement>(e);
      const double right = e->OffsetInRoot().X + fe->ActualWidth();
      if (fe->ActualWidth() > 0 && right > barLeft + 0.5)
        problems << Describe(e) << " ends at " << right << " under the scroll bar at " << barLeft << "\n";
    }
  }
  // Every field can be brought into view: scrolled to it where it sits in
  // a scroller, it shows inside the window and above the command row.
  for (auto& e : drv::Walk(dialog, true)) {
    if (!x::as<x::TextControl>(e) && !x::as<x::ComboBox>(e) && !x::as<x::CheckBox>(e) && !x::as<x::RadioButton>(e))
      continue;
    auto fe = x::as<x::FrameworkElement>(e);
    x::Ref<x::ScrollViewer> scroller;
    for (auto p = e->Parent(); p && !scroller; p = p->Parent())
      if (auto sv = x::as<x::ScrollViewer>(p);
          sv && sv->VerticalScrollBarVisibility() != x::ScrollBarVisibility::Disabled)
        scroller = sv;
    double viewTop = 0, viewBottom = height;
    if (scroller) {
      scroller->ChangeView(std::nullopt, e->OffsetInRoot().Y - scroller->OffsetInRoot().Y + scroller->VerticalOffset());
      root->UpdateLayout(x::FontTextMeasurer());
      viewTop = std::max(0.0, scroller->OffsetInRoot().Y);
      viewBottom = std::min<double>(height, scroller->OffsetInRoot().Y + scroller->ActualHeight());
    }
    const double top = e->OffsetInRoot().Y, bottom = top + fe->ActualHeight();
    if (top < viewTop - 0.5 || bottom > std::min(viewBottom, commandTop) + 0.5)
      problems << Describe(e) << " spans " << top << ".." << bottom << " and cannot be brought into view above "
               << std::min(viewBottom, commandTop) << "\n";
    if (scroller) {
      scroller->ChangeView(std::nullopt, 0.0);
      root->UpdateLayout(x::FontTextMeasurer());
    }
  }
  return problems.str();
}

class NarrowPages : public ScreenFixture, public ::testing::WithParamInterface<LayoutCase> {
 protected:
  void TearDown() override {
    auto& tunnels = pelora::ssh::AppTunnels::Instance();
    tunnels.CloseAll();
    tunnels.WaitForReadersForTesting(std::chrono::seconds(30));
    tunnels.SetProgramForTesting(L"");
    ScreenFixture::TearDown();
  }
  // `pelora open` for the app AI Toolkit fails as it does on a machine whose
  // disk is full, and the machine card's strip shows the failed row.
  void FailTunnel() {
    const auto program = home.path() / "pelora";
    std::ofstream(program) << "#!/bin/sh\necho '{\"event\":\"installing\"}'\necho 'pelora: "
                           << pelora::platform::to_utf8(kTunnelFailure) << "' >&2\nexit 1\n";
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    auto& tunnels = pelora::ssh::AppTunnels::Instance();
    tunnels.SetProgramForTesting(program.wstring());
    tunnels.Open({L"aitoolkit", L"AI Toolkit"}, L"ws-design", L"train");
    ASSERT_TRUE(tunnels.WaitForReadersForTesting(std::chrono::seconds(30)));
    ASSERT_TRUE(pump.RunUntil([&] { return drv::FindByText(app->RootGrid, kTunnelFailure) != nullptr; }));
    pump.RunUntilIdle();
  }
  // Opens the case's dialog and waits until it is on screen and its loads are done.
  void OpenOver(Over over) {
    if (over == Over::Nothing) return;
    if (over == Over::FailedTunnel) return FailTunnel();
    if (over == Over::TwoFactorSetup) {
      pump.RunUntil([&] { return drv::FindButton(app->RootGrid, L"Enable") != nullptr; });
      ASSERT_TRUE(drv::ClickButton(app->RootGrid, L"Enable"));
    } else if (over == Over::RunAJob) {
      ASSERT_TRUE(drv::ClickButton(app->RootGrid, L"Run a job"));
    } else if (over == Over::AttachMachine) {
      app->ShowAttachMachineDialog(app->SelectedWorkspaceId, 0);
    } else if (over == Over::DeleteWorkspace) {
      app->ConfirmDeleteWorkspace(app->SelectedWorkspaceId);
    } else {
      const auto* org = app->CurrentOrg();
      ASSERT_TRUE(org);
      pelora::linux_client::orgs::Person bob;
      for (const auto& p : app->PeopleReply.people)
        if (!p.you) bob = p;
      if (over == Over::Transfer)
        app->ShowTransferDialog(*org);
      else
        app->ShowRemovePersonDialog(bob);
    }
    pump.RunUntil(
        [&] { return drv::OpenDialog(Root()) != nullptr && app->SettingsTasks == 0 && app->PeopleTasks == 0; });
    pump.RunUntilIdle();
  }
};

TEST_P(NarrowPages, NothingReachesPastItsCardOrTheWindowAndNoTextIsCutWithoutAnEllipsis) {
  const auto c = GetParam();
  service->WithState([&](nlohmann::json& state) {
    for (const auto& [pointer, json] : c.sets)
      state[nlohmann::json::json_pointer(pointer)] = nlohmann::json::parse(json);
  });
  Launch("user-ada");
  SettleStartPage();
  LoadServiceData();
  if (c.federated) app->Auth->Federated = true;
  app->MainWindow->AppWindow()->Resize({c.width, c.height});
  app->LoadMachines();
  pump.RunUntil([&] { return !app->MachinesFetchBusy; });
  app->ShowSection(c.page);
  // The page's loads answer from the fake: until its body shows and they are done.
  pump.RunUntil([&] {
    return drv::FindByText(app->RootGrid, c.shows) && app->EnvLoadsRunning == 0 && app->SettingsTasks == 0 &&
           app->PeopleTasks == 0 && !app->MachinesFetchBusy;
  });
  pump.RunUntilIdle();
  OpenOver(c.over);
  const auto dialog = drv::OpenDialog(Root());
  if (c.over != Over::Nothing && c.over != Over::FailedTunnel) {
    ASSERT_TRUE(dialog) << "the dialog is open";
  }
  Root()->UpdateLayout(x::FontTextMeasurer());
  x::ScopedTextMeasurer fonts(x::FontTextMeasurer());

  std::ostringstream problems;
  int texts = 0;
  // What is looked at: the page, or the dialog over it.
  const x::Ref<x::UIElement> top = dialog ? x::Ref<x::UIElement>(dialog) : x::Ref<x::UIElement>(app->RootGrid);
  problems << CutOrPushedOut(top, c.width, c.whole, texts);
  if (dialog) problems << DialogProblems(dialog, Root(), c.height);
  EXPECT_GT(texts, dialog ? 3 : 10) << "the page was drawn";
  EXPECT_TRUE(drv::FindByText(app->RootGrid, c.shows)) << "the page's body has loaded";
  EXPECT_EQ(problems.str(), "");
}

// The workspaces text of a person, and who sent an invitation and what it
// shares, read whole at the narrowest window (the invitation's age may
// trim); so do the running job's command on its machine's card and the
// profile note of an account that signs in through an outside provider.
const std::vector<std::wstring> kPeopleWhole = {L"Every workspace", L"Design", L"Sent by you through email \u00b7 ",
                                                L"Nothing shared yet"};
const std::vector<std::wstring> kMachinesWhole = {L"Job \u00b7 python train.py"};
const std::vector<std::wstring> kSettingsWhole = {L"ada@example.com", L"Change your account password",
                                                  L"Use an authenticator app"};

// The case at each width a window often has, from the narrowest it may be.
std::vector<LayoutCase> AtWidths(const LayoutCase& c) {
  std::vector<LayoutCase> out;
  for (int w : {880, 1000, 1024, 1440}) {
    LayoutCase at = c;
    at.width = w;
    at.height = w >= 1440 ? 900 : 700;
    out.push_back(at);
  }
  return out;
}
std::vector<LayoutCase> LongNames() {
  std::vector<LayoutCase> out;
  const LayoutCase cases[] = {
      // The reason a tunnel failed reads whole, wrapped beside its buttons.
      {.page = Page::Machines, .shows = L"train", .whole = {kTunnelFailure}, .over = Over::FailedTunnel},
      // A long name and one written right to left end in an ellipsis; the
      // signed-in user's pill stays beside the name.
      {.page = Page::People,
       .shows = L"Invitations",
       .whole = {L"you", L"Every workspace"},
       .sets = {{"/users/0/name", Json(kLongPerson)}, {"/users/1/name", Json(kRtlPerson)}},
       .tag = "_LongNames"},
      // A machine name of the longest length reads up to an ellipsis before its chip.
      {.page = Page::Machines,
       .shows = kLongMachine.c_str(),
       .whole = {L"train-ve"},
       .sets = {{"/machines/ws-design/0/machine/name", Json(kLongMachine)}},
       .tag = "_LongName"},
      // The name to type to delete a workspace is shown whole.
      {.page = Page::Workspace,
       .shows = L"Machines",
       .whole = {kLongWorkspace},
       .over = Over::DeleteWorkspace,
       .sets = {{"/workstations/0/name", Json(kLongWorkspace)}},
       .tag = "_LongName"},
  };
  for (const auto& c : cases)
    for (const auto& at : AtWidths(c)) out.push_back(at);
  return out;
}
INSTANTIATE_TEST_SUITE_P(LongNames, NarrowPages, ::testing::ValuesIn(LongNames()), CaseName);

INSTANTIATE_TEST_SUITE_P(
    Pages, NarrowPages,
    ::testing::Values(
        LayoutCase{Page::Machines, 880, 640, L"train", kMachinesWhole},
        LayoutCase{Page::Machines, 1024, 700, L"train", kMachinesWhole},
        LayoutCase{Page::Snapshots, 880, 640, L"Earlier versions"},
        LayoutCase{Page::Snapshots, 1024, 700, L"Earlier versions"},
        LayoutCase{Page::People, 880, 640, L"Invitations", kPeopleWhole},
        LayoutCase{Page::People, 1024, 700, L"Invitations", kPeopleWhole},
        LayoutCase{Page::People, 880, 640, L"Invitations", {}, false, Over::Transfer},
        LayoutCase{Page::People, 880, 640, L"Invitations", {}, false, Over::RemovePerson},
        LayoutCase{Page::Settings, 880, 640, L"Send usage analytics", kSettingsWhole},
        LayoutCase{Page::Settings, 1024, 700, L"Send usage analytics", kSettingsWhole},
        LayoutCase{Page::Settings, 880, 640, L"Send usage analytics", {L"Your sign-in provider sets"}, true},
        LayoutCase{Page::Settings, 1024, 700, L"Send usage analytics", {L"Your sign-in provider sets"}, true},
        LayoutCase{Page::Settings, 880, 640, L"Send usage analytics", {}, false, Over::TwoFactorSetup},
        LayoutCase{Page::Settings, 1024, 700, L"Send usage analytics", {}, false, Over::TwoFactorSetup},
        LayoutCase{Page::Jobs, 880, 640, L"python train.py"}, LayoutCase{Page::Jobs, 1024, 700, L"python train.py"},
        LayoutCase{
            Page::Jobs, 880, 640, L"python train.py", {L"It runs on the machine you pick"}, false, Over::RunAJob},
        LayoutCase{
            Page::Jobs, 1024, 700, L"python train.py", {L"It runs on the machine you pick"}, false, Over::RunAJob},
        LayoutCase{Page::Machines, 880, 640, L"train", {}, false, Over::AttachMachine},
        LayoutCase{Page::Machines, 1024, 700, L"train", {}, false, Over::AttachMachine}),
    CaseName);

// A text that wraps or trims does neither inside a horizontal stack, which
// measures it at its whole length (as the platform's does): the text is cut
// at the stack's edge instead. Unless something between them sets a width,
// every such text on every page sits in a panel that gives it one.
class EveryPage : public ScreenFixture, public ::testing::WithParamInterface<Page> {};

TEST_P(EveryPage, NoTextThatWrapsOrTrimsSitsInAHorizontalStack) {
  Launch("user-ada");
  SettleStartPage();
  LoadServiceData();
  app->LoadMachines();
  pump.RunUntil([&] { return !app->MachinesFetchBusy; });
  app->ShowSection(GetParam());
  pump.RunUntil([&] {
    return app->EnvLoadsRunning == 0 && app->SettingsTasks == 0 && app->PeopleTasks == 0 && app->BillingTasks == 0 &&
           !app->MachinesFetchBusy;
  });
  pump.RunUntilIdle();
  Root()->UpdateLayout();
  std::ostringstream problems;
  int looked = 0;
  for (auto& e : drv::Walk(app->RootGrid, true)) {
    auto t = x::as<x::TextBlock>(e);
    if (!t || t->Text().empty()) continue;
    if (t->TextWrapping() == x::TextWrapping::NoWrap && t->TextTrimming() != x::TextTrimming::CharacterEllipsis &&
        t->TextTrimming() != x::TextTrimming::WordEllipsis)
      continue;
    ++looked;
    for (x::Ref<x::UIElement> p = e; p; p = p->Parent()) {
      auto fe = x::as<x::FrameworkElement>(p);
      if (fe && (std::isfinite(fe->Width()) || std::isfinite(fe->MaxWidth()))) break;
      auto stack = p == e ? nullptr : x::as<x::StackPanel>(p);
      if (stack && stack->Orientation() == x::Orientation::Horizontal) {
        problems << Describe(e) << " sits in a horizontal stack\n";
        break;
      }
    }
  }
  EXPECT_GT(looked, 0);
  EXPECT_EQ(problems.str(), "");
}

INSTANTIATE_TEST_SUITE_P(Pages, EveryPage, ::testing::ValuesIn(pelora::ui::kPages),
                         [](const auto& info) { return pelora::platform::to_utf8(App::ScreenName(info.param)); });

// The People page's two tables, people and invitations, keep their role
// column at one x at every width: the name column does not give way.
class PeopleTables : public ScreenFixture, public ::testing::WithParamInterface<int> {};

TEST_P(PeopleTables, RoleColumnsLineUp) {
  const int width = GetParam();
  Launch("user-ada");
  SettleStartPage();
  LoadServiceData();
  app->MainWindow->AppWindow()->Resize({width, 700});
  app->ShowSection(Page::People);
  pump.RunUntil([&] { return drv::FindByText(app->RootGrid, L"Invitations") && app->PeopleTasks == 0; });
  pump.RunUntilIdle();
  Root()->UpdateLayout(x::FontTextMeasurer());
  x::ScopedTextMeasurer fonts(x::FontTextMeasurer());
  std::map<double, std::vector<std::string>> byX;  // x of a role label -> whose row (person or invitation)
  int people = 0, invitations = 0;
  bool invitation = false;  // the invitations' table comes after its heading
  for (auto& e : drv::Walk(app->PeoplePanel, true)) {
    auto t = x::as<x::TextBlock>(e);
    if (t && t->Text() == L"Invitations") invitation = true;
    if (!t || (t->Text() != L"Owner" && t->Text() != L"Member")) continue;
    (invitation ? invitations : people)++;
    byX[std::round(e->OffsetInRoot().X * 2) / 2].push_back(invitation ? "invitation" : "person");
  }
  EXPECT_GE(people, 2);
  EXPECT_GE(invitations, 1);
  std::ostringstream where;
  for (const auto& [x, rows] : byX) {
    where << x << ":";
    for (const auto& r : rows) where << " " << r;
    where << "\n";
  }
  EXPECT_EQ(byX.size(), 1u) << "role labels at\n" << where.str();
}

INSTANTIATE_TEST_SUITE_P(Widths, PeopleTables, ::testing::Values(880, 1000, 1024, 1440));

// A page that scrolls lays out its content as it would in a window that is
// tall enough for all of it and as narrow as the room beside the bar: the
// same lines of text at the same heights, every control where it would be,
// so nothing is pushed under the next element or out of the page.
struct ScrollingPage {
  Page page;
  const wchar_t* shows;
  std::vector<int> widths;
};
void PrintTo(const ScrollingPage& c, std::ostream* os) { *os << pelora::platform::to_utf8(App::ScreenName(c.page)); }
std::string ScrollingName(const ::testing::TestParamInfo<ScrollingPage>& info) {
  return pelora::platform::to_utf8(App::ScreenName(info.param.page));
}
std::vector<int> Sweep(int from, int to, int step, std::vector<int> more = {}) {
  for (int w = from; w <= to; w += step) more.push_back(w);
  return more;
}

class ScrollingPages : public ScreenFixture, public ::testing::WithParamInterface<ScrollingPage> {
 protected:
  // Every element of the page's scrolled content: what it is, where it sits
  // in the content and its size, one line each.
  std::vector<std::string> Layout(int width, int height) {
    app->MainWindow->AppWindow()->Resize({width, height});
    Root()->UpdateLayout(x::FontTextMeasurer());
    x::ScopedTextMeasurer fonts(x::FontTextMeasurer());
    auto scroller = x::as<x::ScrollViewer>(app->PageHost->Children().GetAt(0));
    auto content = scroller ? x::as<x::UIElement>(scroller->Content()) : nullptr;
    if (!content) return {"no scrolled content"};
    const auto origin = content->OffsetInRoot();
    std::vector<std::string> out;
    for (auto& e : drv::Walk(content, true)) {
      auto fe = x::as<x::FrameworkElement>(e);
      if (!fe) continue;
      std::ostringstream line;
      line << Describe(e) << " at " << e->OffsetInRoot().X - origin.X << "," << e->OffsetInRoot().Y - origin.Y
           << " size " << fe->ActualWidth();
      // The content's frame and the page in it stretch to a window taller
      // than what they hold; what they hold is compared.
      if (e != content && e->Parent() != content) line << "x" << fe->ActualHeight();
      out.push_back(line.str());
    }
    return out;
  }
};

TEST_P(ScrollingPages, ContentBesideTheBarIsLaidOutAsInAWindowThatNeedsNoBar) {
  const auto c = GetParam();
  Launch("user-ada");
  SettleStartPage();
  LoadServiceData();
  app->ShowSection(c.page);
  pump.RunUntil([&] {
    return drv::FindByText(app->RootGrid, c.shows) && app->SettingsTasks == 0 && app->PeopleTasks == 0 &&
           app->BillingTasks == 0 && !app->MachinesFetchBusy;
  });
  pump.RunUntilIdle();
  for (int w : c.widths) {
    const auto scrolled = Layout(w, 640);
    auto scroller = x::as<x::ScrollViewer>(app->PageHost->Children().GetAt(0));
    ASSERT_TRUE(scroller && scroller->ScrollableHeight() > 0) << "the page scrolls at " << w << "x640";
    // A window 12 px narrower (the bar's room) and tall enough; the window
    // may be no narrower than 880, so the room is taken off its page host.
    const x::Thickness margin = app->PageHost->Margin();
    x::Thickness narrower = margin;
    narrower.Right += 12;
    app->PageHost->Margin(narrower);
    const auto whole = Layout(w, 3000);
    const double scrolls = x::as<x::ScrollViewer>(app->PageHost->Children().GetAt(0))->ScrollableHeight();
    app->PageHost->Margin(margin);
    ASSERT_EQ(scrolls, 0) << "the page needs no bar at " << w - 12 << "x3000";
    std::ostringstream differ;
    for (size_t i = 0; i < std::max(scrolled.size(), whole.size()); ++i) {
      const std::string a = i < scrolled.size() ? scrolled[i] : "(nothing)";
      const std::string b = i < whole.size() ? whole[i] : "(nothing)";
      if (a != b) differ << "  " << a << "\n  where a tall window has " << b << "\n";
    }
    EXPECT_EQ(differ.str(), "") << "at " << w << "x640";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Pages, ScrollingPages,
    ::testing::Values(ScrollingPage{Page::Settings, L"Send usage analytics", Sweep(896, 1440, 16, {1000, 1008})},
                      ScrollingPage{Page::Billing, L"Usage this period", Sweep(896, 1440, 16, {880})},
                      ScrollingPage{Page::Referrals, L"Copy link", {880, 1000, 1160}}),
    ScrollingName);

// ---- A user's own names at every width ------------------------------------

// Names of an organization (its workspaces take it too, cut to the 63
// characters a workspace's name may have) and of a person, of 24, 40 and 80
// characters, in Cyrillic and written right to left.
struct NameSet {
  const char* tag;
  std::wstring org, person;
};
const NameSet kNameSets[] = {
    {"Latin24", L"Northwind Traders Europe", L"Ada Augusta King-Noel II"},
    {"Latin40", L"Northwind Traders Europe Research Studio", L"Ada Augusta King-Noel, Countess Lovelace"},
    {"Latin80", L"Northwind Traders Europe GmbH & Co. KG, Rendering, Simulation and Review Studios",
     L"Ada Augusta King-Noel, Countess of Lovelace, Baroness Wentworth of Nettlesteadss"},
    {"Cyrillic",
     L"\u0421\u0435\u0432\u0435\u0440\u043E-\u0437\u0430\u043F\u0430\u0434\u043D\u0430\u044F "
     L"\u0441\u0442\u0443\u0434\u0438\u044F \u0432\u0438\u0437\u0443\u0430\u043B\u0438\u0437\u0430\u0446\u0438\u0438 "
     L"\u0438 \u043C\u043E\u0434\u0435\u043B\u0435\u0439",
     L"\u0410\u0434\u0430 \u0410\u0432\u0433\u0443\u0441\u0442\u0430 "
     L"\u041A\u0438\u043D\u0433-\u041D\u043E\u044D\u043B, \u0433\u0440\u0430\u0444\u0438\u043D\u044F "
     L"\u041B\u0430\u0432\u043B\u0435\u0439\u0441"},
    {"Hebrew",
     L"\u05E1\u05D8\u05D5\u05D3\u05D9\u05D5 \u05E6\u05E4\u05D5\u05DF-\u05DE\u05E2\u05E8\u05D1 "
     L"\u05DC\u05E2\u05D9\u05D1\u05D5\u05D3, \u05D4\u05D3\u05DE\u05D9\u05D4 \u05D5\u05E1\u05E7\u05D9\u05E8\u05D4 "
     L"\u05E9\u05DC \u05DE\u05D5\u05D3\u05DC\u05D9\u05DD",
     L"\u05E2\u05D3\u05D4 \u05D0\u05D5\u05D2\u05D5\u05E1\u05D8\u05D4 "
     L"\u05E7\u05D9\u05E0\u05D2-\u05E0\u05D5\u05D0\u05DC, \u05D4\u05E8\u05D5\u05D6\u05E0\u05EA "
     L"\u05DC\u05D0\u05D1\u05DC\u05D9\u05D9\u05E1"}};
// Two machine names of the most a machine name may have, that differ only at the end.
const std::wstring kMachineX = L"train-very-long-machine-name-x", kMachineY = L"train-very-long-machine-name-y";
std::wstring WorkspaceOf(const NameSet& n) { return n.org.substr(0, 63); }
void PrintTo(const NameSet& n, std::ostream* os) { *os << n.tag; }

// Where a user's own text shows.
enum class Place {
  OrganizationCard,  // the People page's Organization card and its rows
  Leave,
  DeleteOrg,
  RemovePerson,
  Transfer,
  MemberWorkspaces,
  Invite,
  WorkspaceAccess,
  NewWorkspace,
  DeleteWorkspace,
  Machines,
  InstallLog,
};
const char* const kPlaceNames[] = {
    "OrganizationCard", "Leave",           "DeleteOrg",    "RemovePerson",    "Transfer", "MemberWorkspaces",
    "Invite",           "WorkspaceAccess", "NewWorkspace", "DeleteWorkspace", "Machines", "InstallLog"};

struct NamesCase {
  Place place;
  int width;
  NameSet names;
};
void PrintTo(const NamesCase& c, std::ostream* os) {
  *os << kPlaceNames[static_cast<int>(c.place)] << " at " << c.width << " with " << c.names.tag;
}
std::vector<NamesCase> NamesCases() {
  std::vector<NamesCase> out;
  for (int p = 0; p <= static_cast<int>(Place::InstallLog); ++p)
    for (int w : {880, 1000, 1280, 1920})
      for (const auto& n : kNameSets) {
        out.push_back({static_cast<Place>(p), w, n});
        // The machines' names and the install's log are the same in every set.
        if (p >= static_cast<int>(Place::Machines)) break;
      }
  return out;
}

// The lines (by how they start) that each place shows whole: wrapped where
// they do not fit, never trimmed.
std::vector<std::wstring> WholeAt(const NamesCase& c) {
  const std::wstring& org = c.names.org;
  const std::wstring& person = c.names.person;
  switch (c.place) {
    case Place::Leave:
      return {L"Leave " + org + L"?"};
    case Place::DeleteOrg:
      return {L"Delete " + org, org};
    case Place::RemovePerson:
      return {L"Remove " + person + L" from " + org + L"?"};
    case Place::Transfer:
      return {L"Transfer " + org};
    case Place::MemberWorkspaces:
      return {L"What " + person + L" can use"};
    case Place::Invite:
      return {L"Invite to " + org};
    case Place::WorkspaceAccess:
      return {L"Who can use " + WorkspaceOf(c.names)};
    case Place::NewWorkspace:
      return {L"New workspace in " + org};
    case Place::DeleteWorkspace:
      return {WorkspaceOf(c.names), kMachineX + L", " + kMachineY};
    case Place::Machines:
      return {kMachineX, kMachineY};
    default:
      return {};
  }
}

// Everything of the place laid out at the case's width: nothing is pushed
// past its room, no text is cut without an ellipsis, the lines of WholeAt
// read whole, and a dialog's content fills it, its commands read whole.
class LongNamesEverywhere : public ScreenFixture, public ::testing::WithParamInterface<NamesCase> {};

TEST_P(LongNamesEverywhere, EachTextWrapsOrEndsInAnEllipsisWithinItsSlot) {
  const auto c = GetParam();
  const int height = c.width >= 1920 ? 1080 : c.width >= 1280 ? 800 : 700;
  const std::wstring workspace = WorkspaceOf(c.names);
  service->WithState([&](nlohmann::json& state) {
    auto text = [](const std::wstring& w) { return pelora::platform::to_utf8(w); };
    state["orgs"][0]["name"] = text(c.names.org);
    state["workstations"][0]["name"] = text(workspace);
    state["workstations"][1]["name"] = text(workspace.substr(0, 60) + L" 2");
    state["users"][0]["name"] = text(L"Ada " + c.names.person);
    state["users"][1]["name"] = text(c.names.person);
    state["machines"]["ws-design"][0]["machine"]["name"] = text(kMachineX);
    state["machines"]["ws-design"][1]["machine"]["name"] = text(kMachineY);
    // An install that failed, and what it printed: lines wider than a dialog.
    state["app_operations"] = nlohmann::json::parse(
        R"({"ws-design":{"op-f":{"id":"op-f","status":"failed","plan":["comfyui"],"log_truncated":true,)"
        R"("log_tail":"Collecting torch==2.3.1\n  Downloading torch-2.3.1-cp311-cp311-manylinux1_x86_64.whl )"
        R"((779.1 MB)\nERROR: Could not install packages due to an OSError: [Errno 28] No space left on )"
        R"(device: '/home/pelora/.cache/pip/http-v2/a/b/c/d/e/0123456789abcdef0123456789abcdef'"}}})");
  });
  // Signed in under the long name too: the sidebar's account button shows it.
  StoreSignIn("user-ada", EmailOf("user-ada"), pelora::platform::to_utf8(L"Ada " + c.names.person));
  auto stored = pelora::auth::LoadTokens();
  stored->access = pelora::util::FromUtf8(service->TokenFor("user-ada"));
  pelora::auth::SaveTokens(*stored);
  app->OnLaunched();
  pump.RunUntilIdle();
  SettleStartPage();
  LoadServiceData();
  app->MainWindow->AppWindow()->Resize({c.width, height});
  app->LoadMachines();
  pump.RunUntil([&] { return !app->MachinesFetchBusy; });
  const bool people = c.place <= Place::MemberWorkspaces || c.place == Place::Invite;
  const Page page = people ? Page::People : c.place == Place::Machines ? Page::Machines : Page::Workspace;
  app->ShowSection(page);
  pump.RunUntil([&] {
    return app->EnvLoadsRunning == 0 && app->SettingsTasks == 0 && app->PeopleTasks == 0 && !app->MachinesFetchBusy &&
           (page != Page::People || drv::FindByText(app->RootGrid, L"Organization"));
  });
  pump.RunUntilIdle();
  const auto* org = app->CurrentOrg();
  ASSERT_TRUE(org);
  pelora::linux_client::orgs::Person bob;
  for (const auto& p : app->PeopleReply.people)
    if (!p.you) bob = p;
  switch (c.place) {
    case Place::Leave:
      app->LeaveOrg(*org);
      break;
    case Place::DeleteOrg:
      app->ConfirmDeleteOrg(*org);
      break;
    case Place::RemovePerson:
      app->ShowRemovePersonDialog(bob);
      break;
    case Place::Transfer:
      app->ShowTransferDialog(*org);
      break;
    case Place::MemberWorkspaces:
      app->ShowMemberWorkspacesDialog(bob);
      break;
    case Place::Invite:
      app->ShowInviteDialog();
      break;
    case Place::WorkspaceAccess:
      app->ShowWorkspaceAccessDialog(L"ws-design");
      break;
    case Place::NewWorkspace:
      app->ShowCreateWorkstationDialog(app->CurrentOrgId, pelora::platform::to_wide(org->name));
      break;
    case Place::DeleteWorkspace:
      // The dialog names the machines of the workspace's slice: once they are read.
      ASSERT_TRUE(pump.RunUntil([&] {
        auto slice = app->MachineSlices.find(L"ws-design");
        return slice != app->MachineSlices.end() && slice->second.machines.size() == 2 && !app->MachinesFetchBusy;
      }));
      app->ConfirmDeleteWorkspace(L"ws-design");
      break;
    case Place::InstallLog:
      app->ShowInstallLog(L"ws-design", L"op-f");
      break;
    default:
      break;
  }
  const bool over = c.place != Place::OrganizationCard && c.place != Place::Machines;
  if (over) {
    ASSERT_TRUE(pump.RunUntil([&] {
      auto d = drv::OpenDialog(Root());
      return d && app->SettingsTasks == 0 && app->PeopleTasks == 0 &&
             (c.place != Place::InstallLog || drv::FindByText(d, L"The last 64 KB of the install's output."));
    })) << "the dialog opens";
    pump.RunUntilIdle();
  }
  const auto dialog = drv::OpenDialog(Root());
  Root()->UpdateLayout(x::FontTextMeasurer());
  x::ScopedTextMeasurer fonts(x::FontTextMeasurer());
  int texts = 0;
  const x::Ref<x::UIElement> top = dialog ? x::Ref<x::UIElement>(dialog) : x::Ref<x::UIElement>(app->RootGrid);
  std::string problems = CutOrPushedOut(top, c.width, WholeAt(c), texts);
  if (dialog) problems += DialogProblems(dialog, Root(), height);
  EXPECT_GT(texts, 0) << "the place was drawn";
  EXPECT_EQ(problems, "");
}

INSTANTIATE_TEST_SUITE_P(Places, LongNamesEverywhere, ::testing::ValuesIn(NamesCases()),
                         [](const ::testing::TestParamInfo<NamesCase>& info) {
                           return std::string(kPlaceNames[static_cast<int>(info.param.place)]) + "_" +
                                  std::to_string(info.param.width) + "_" + info.param.names.tag;
                         });

// Both People tables with the names: the workspaces text starts at one x in
// every row of both (where it sits beside the role), and within a table
// every row takes one layout, the text beside the role or under it.
class PeopleTablesWithNames : public ScreenFixture, public ::testing::WithParamInterface<std::tuple<int, NameSet>> {};

TEST_P(PeopleTablesWithNames, TheWorkspacesColumnIsOneAndEachTableHasOneLayout) {
  const auto [width, names] = GetParam();
  service->WithState([&](nlohmann::json& state) {
    auto text = [](const std::wstring& w) { return pelora::platform::to_utf8(w); };
    state["orgs"][0]["name"] = text(names.org);
    state["workstations"][0]["name"] = text(WorkspaceOf(names));
    state["users"][1]["name"] = text(names.person);
    // A second invitation that shares two workspaces, beside one that shares none.
    auto second = state["orgs"][0]["invitations"][0];
    second["id"] = "inv-2";
    second["email"] = "dave@example.com";
    second["workspaces"] = nlohmann::json::array(
        {{{"id", "ws-design"}, {"name", text(WorkspaceOf(names))}}, {{"id", "ws-render"}, {"name", "Render farm"}}});
    state["orgs"][0]["invitations"].push_back(second);
  });
  Launch("user-ada");
  SettleStartPage();
  LoadServiceData();
  app->MainWindow->AppWindow()->Resize({width, 700});
  app->ShowSection(Page::People);
  pump.RunUntil([&] { return drv::FindByText(app->RootGrid, L"Invitations") && app->PeopleTasks == 0; });
  pump.RunUntilIdle();
  Root()->UpdateLayout(x::FontTextMeasurer());
  x::ScopedTextMeasurer fonts(x::FontTextMeasurer());
  struct Cell {
    bool invitation, below;
    double x;
    std::wstring text;
  };
  std::vector<Cell> cells;
  bool invitation = false;
  for (auto& e : drv::Walk(app->PeoplePanel, true)) {
    auto t = x::as<x::TextBlock>(e);
    if (t && t->Text() == L"Invitations") invitation = true;
    if (!t || (t->Text() != L"Owner" && t->Text() != L"Member")) continue;
    auto cellsPanel = x::as<x::Panel>(t->Parent());
    ASSERT_TRUE(cellsPanel && cellsPanel->Children().Size() == 2);
    auto spaces = x::as<x::TextBlock>(cellsPanel->Children().GetAt(1));
    ASSERT_TRUE(spaces);
    cells.push_back(
        {invitation, spaces->OffsetInRoot().Y > t->OffsetInRoot().Y + 1, spaces->OffsetInRoot().X, spaces->Text()});
  }
  ASSERT_GE(cells.size(), 4u);
  std::ostringstream where;
  for (const auto& c : cells)
    where << (c.invitation ? "invitation " : "person ") << pelora::platform::to_utf8(c.text) << ": x " << c.x
          << (c.below ? " under the role" : " beside the role") << "\n";
  for (bool table : {false, true}) {
    std::set<bool> layouts;
    for (const auto& c : cells)
      if (c.invitation == table) layouts.insert(c.below);
    EXPECT_EQ(layouts.size(), 1u) << "one layout in the " << (table ? "invitations" : "people") << " table\n"
                                  << where.str();
  }
  std::set<double> besideX;
  for (const auto& c : cells)
    if (!c.below) besideX.insert(std::round(c.x * 2) / 2);
  EXPECT_LE(besideX.size(), 1u) << "one x for the workspaces beside the role\n" << where.str();
}

INSTANTIATE_TEST_SUITE_P(Widths, PeopleTablesWithNames,
                         ::testing::Combine(::testing::Values(880, 1000, 1280, 1920), ::testing::ValuesIn(kNameSets)),
                         [](const auto& info) {
                           return std::to_string(std::get<0>(info.param)) + "_" + std::get<1>(info.param).tag;
                         });

}  // namespace
}  // namespace pelora::ui::testing
