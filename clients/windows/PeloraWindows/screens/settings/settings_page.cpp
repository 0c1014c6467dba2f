// The Settings page: its frame, the order of its eight sections, the layout
// builders every settings box uses, and the loads a build starts.
#include <cmath>
#include <limits>

#include "PeloraWindows/app/App.h"
#include "PeloraWindows/app/buttons.h"
#include "PeloraWindows/app/strings.h"
#include "PeloraWindows/app/text_blocks.h"
#include "PeloraWindows/app/update.h"
#include "PeloraWindows/auth/auth_session.h"

namespace PeloraWindows::implementation {

using namespace pelora::ui;
using xaml::make;

namespace {

// A section: its title column on the left, 260 wide where the page has room,
// 40 from the box on the right. In a narrower page the title column gives
// way first, down to kTitleMin, so the box keeps kBoxMin; narrower still the
// titles go above the box, which then has the page's whole width. Every
// section gets the same width, so all of them make the same choice.
class SectionRow final : public xaml::Panel {
 public:
  std::wstring TypeName() const override { return L"SectionRow"; }
  static constexpr double kTitleMax = 260, kTitleMin = 160, kGap = 40, kBoxMin = 480, kBelowGap = 16;

 protected:
  xaml::Size MeasureOverride(xaml::Size available) override {
    const double inf = std::numeric_limits<double>::infinity();
    auto title = Children().Size() > 0 ? Children().GetAt(0) : nullptr;
    auto box = Children().Size() > 1 ? Children().GetAt(1) : nullptr;
    if (!title) return {0, 0};
    Layout(available.Width);
    title->Measure({titleWidth_, inf});
    const xaml::Size t = title->DesiredSize();
    if (!box) return {std::min(available.Width, t.Width), t.Height};
    box->Measure({boxWidth_, inf});
    const xaml::Size b = box->DesiredSize();
    if (beside_) return {std::min(available.Width, titleWidth_ + kGap + b.Width), std::max(t.Height, b.Height)};
    return {std::min(available.Width, std::max(t.Width, b.Width)), t.Height + kBelowGap + b.Height};
  }
  xaml::Size ArrangeOverride(xaml::Size final) override {
    auto title = Children().Size() > 0 ? Children().GetAt(0) : nullptr;
    auto box = Children().Size() > 1 ? Children().GetAt(1) : nullptr;
    if (!title) return final;
    Layout(final.Width);
    const double th = title->DesiredSize().Height;
    title->Arrange({0, 0, titleWidth_, beside_ ? final.Height : th});
    if (box) {
      if (beside_)
        box->Arrange({titleWidth_ + kGap, 0, boxWidth_, final.Height});
      else
        box->Arrange({0, th + kBelowGap, boxWidth_, std::max(0.0, final.Height - th - kBelowGap)});
    }
    return final;
  }

 private:
  void Layout(double width) {
    if (!std::isfinite(width)) {
      beside_ = true;
      titleWidth_ = kTitleMax;
      boxWidth_ = width;
      return;
    }
    const double room = width - kGap - kBoxMin;
    beside_ = room >= kTitleMin;
    titleWidth_ = beside_ ? std::min(kTitleMax, room) : width;
    boxWidth_ = beside_ ? std::max(0.0, width - titleWidth_ - kGap) : width;
  }
  bool beside_ = true;
  double titleWidth_ = kTitleMax, boxWidth_ = 0;
};

}  // namespace

void App::BuildSettingsPage() {
  Trace.pagesBuilt.push_back(L"settings");
  auto page = make<xaml::StackPanel>();
  page->Spacing(24);
  page->Padding({40, 32, 40, 40});
  page->Children().Append(PageHeader(L"Settings", L"Profile and account"));

  const bool federated = Auth && Auth->Federated;
  auto sections = make<xaml::StackPanel>();
  sections->Spacing(24);
  struct Row {
    const wchar_t* title;
    const wchar_t* password;
    const wchar_t* federated;  // null: the same for both kinds of account
    std::function<Ref<xaml::UIElement>()> build;
  };
  // Built in this order: the holders a card sets are in place before the
  // loads below start.
  const Row rows[] = {
      {L"Profile", L"Your name, email, and photo.", L"Managed by your sign-in provider",
       [this] { return BuildProfileCard(); }},
      {L"Appearance", L"How this app looks.", nullptr, [this] { return BuildAppearanceCard(); }},
      {L"Security", L"Password, two-factor, and signed-in devices.", L"Devices signed in to your account.",
       [this] { return BuildSecurityCard(); }},
      {L"SSH keys", L"Open a shell on a workspace, at a name that never changes.", nullptr,
       [this] { return BuildSSHKeysCard(); }},
      {L"Connect an assistant", L"Run Pelora from Claude or ChatGPT.", nullptr,
       [this] { return BuildConnectAssistantCard(); }},
      {L"Job emails", L"Which job endings we write to you about.", nullptr, [this] { return BuildJobEmailsCard(); }},
      {L"Usage analytics", L"What this app tells us about how you use it.", nullptr,
       [this] { return BuildAnalyticsCard(); }},
      {L"Delete account", L"Removes your account and everything only you use, for good", nullptr,
       [this] { return BuildDeleteCard(); }},
  };
  for (const Row& row : rows) {
    const wchar_t* description = federated && row.federated ? row.federated : row.password;
    sections->Children().Append(SettingsSection(row.title, description, row.build()));
  }
  page->Children().Append(sections);

  std::wstring version = pelora::util::FromUtf8(pelora::update::CurrentVersion());
  auto line = Text(L"Pelora " + (version.empty() ? std::wstring(L"dev") : version), 12, FaintText());
  line->Margin({0, 24, 0, 0});
  page->Children().Append(line);
  MountPage(page);

  LoadSessions();
  LoadSSHKeys();
  LoadJobEmails();
  CheckAccountDeletion();
}

Ref<xaml::Panel> App::SettingsSection(const std::wstring& title, const std::wstring& description,
                                      const Ref<xaml::UIElement>& content) {
  auto row = make<SectionRow>();
  auto left = make<xaml::StackPanel>();
  left->Spacing(6);
  auto t = Text(title, 16, TextColor(), xaml::FontWeights::SemiBold);
  t->TextWrapping(xaml::TextWrapping::Wrap);
  left->Children().Append(t);
  auto d = Text(description, 13, MutedText());
  d->TextWrapping(xaml::TextWrapping::Wrap);
  left->Children().Append(d);
  row->Children().Append(left);
  if (content) row->Children().Append(content);
  return row;
}

Ref<xaml::Grid> App::SettingsCard(const std::wstring& title, const std::wstring& description,
                                  const Ref<xaml::UIElement>& control) {
  auto grid = make<xaml::Grid>();
  grid->ColumnSpacing(16);
  grid->AddColumn(xaml::GridLengthStar(1));
  grid->AddColumn(xaml::GridLengthAuto());
  auto left = make<xaml::StackPanel>();
  left->Spacing(2);
  left->VerticalAlignment(xaml::VerticalAlignment::Center);
  // The row's lines do not wrap: where the control leaves too little room they
  // end in an ellipsis (the analytics card turns wrapping on for its own).
  auto t = Text(title, 14, TextColor(), xaml::FontWeights::Medium);
  t->TextTrimming(xaml::TextTrimming::CharacterEllipsis);
  left->Children().Append(t);
  auto d = Text(description, 13, MutedText());
  d->TextTrimming(xaml::TextTrimming::CharacterEllipsis);
  left->Children().Append(d);
  grid->Children().Append(left);
  if (control) {
    if (auto fe = xaml::as<xaml::FrameworkElement>(control)) fe->VerticalAlignment(xaml::VerticalAlignment::Center);
    xaml::Grid::SetColumn(control, 1);
    grid->Children().Append(control);
  }
  return grid;
}

Ref<xaml::Button> App::QuietButton(const std::wstring& label) {
  auto b = make<xaml::Button>();
  b->Content(Text(label, 13, MutedText(), xaml::FontWeights::Medium));
  b->Padding({6, 2, 6, 2});
  b->BorderThickness(xaml::ThicknessUniform(0));
  b->CornerRadius(xaml::CornerRadiusUniform(6));
  SetButtonColors(b, Transparent(), LineColor(), LineColor(), MutedText(), Transparent());
  return b;
}

void App::ResetSettingsState() {
  // The next account must see none of these; the page's loads fill them again.
  TwoFactorHost = nullptr;
  DevicesHost = nullptr;
  SshKeys.clear();
  SshKeysLoading = true;
  SshKeyMessage.clear();
  SshKeyNameText.clear();
  SshKeyPasteText.clear();
  SshKeyListHost = nullptr;
  SshKeyMessageHost = nullptr;
  SshKeyNameBox = nullptr;
  SshKeyPasteBox = nullptr;
  AddKeyButton = nullptr;
  JobEmailSetting = L"long";
  JobEmailMessage.clear();
  JobEmailChoicesHost = nullptr;
  JobEmailNoteHost = nullptr;
  DeleteNoteText.clear();
  AccountDeletionAllowed = true;
  DeleteNote = nullptr;
  DeleteButton = nullptr;
}

}  // namespace PeloraWindows::implementation
