// The job e-mails card: four choices of which finished jobs the service
// writes about; a click saves at once and moves the mark back if it fails.
#include "PeloraWindows/app/App.h"
#include "PeloraWindows/app/buttons.h"
#include "PeloraWindows/app/text_blocks.h"
#include "PeloraWindows/orchestrator/orchestrator_client.h"
#include "PeloraWindows/orchestrator/paths.h"
#include "PeloraWindows/screens/settings/settings_kit.h"
#include "platform/debug.h"
#include "platform/json.h"

namespace PeloraWindows::implementation {

using namespace pelora::ui;
using xaml::make;

namespace {
// Shows one setting as a list of rows and keeps the screen ahead of the service. JobEmailSetting
// and JobEmailMessage hold the state; LoadJobEmails and SetJobEmails change them and then call
// RenderJobEmails and RenderJobEmailsNote, which rebuild their host panels from those fields. A
// click on a row goes to SetJobEmails, which marks the new choice before the request is sent and
// restores the old one on failure. The two hosts are separate, so the note can be redrawn without
// touching the rows.
constexpr const wchar_t* kSaveFailed = L"Couldn't save that. Try again.";
// Also works as a marker: LoadJobEmails compares the current message with this text to tell a read
// error from a save error.
constexpr const wchar_t* kReadFailed = L"Couldn't read your choice. Pick one to set it.";
}  // namespace

// The first string of each entry is the value exchanged with the service and compared with
// JobEmailSetting; the other two are only shown. The list is built once, so the returned reference
// stays valid, and its order is the order of the rows.
const std::vector<App::JobEmailChoice>& App::JobEmailChoices() {
  static const std::vector<JobEmailChoice> choices = {
      {L"long", L"Jobs over two minutes", L"And any job that never started. The default."},
      {L"all", L"Every job", L"However short."},
      {L"failures", L"Only failures", L"At any length."},
      {L"none", L"Nothing", L"No job mail at all."},
  };
  return choices;
}

// Each host is created before its render call, since the render methods return at once when their
// host is null. The card first shows whatever the fields already hold.
Ref<xaml::UIElement> App::BuildJobEmailsCard() {
  auto outer = make<xaml::StackPanel>();
  outer->Spacing(12);
  JobEmailChoicesHost = make<xaml::StackPanel>();
  outer->Children().Append(JobEmailChoicesHost);
  RenderJobEmails();
  JobEmailNoteHost = make<xaml::StackPanel>();
  outer->Children().Append(JobEmailNoteHost);
  RenderJobEmailsNote();
  return SettingsBox(outer);
}

void App::RenderJobEmails() {
  if (!JobEmailChoicesHost) return;
  JobEmailChoicesHost->Children().Clear();
  auto rows = make<xaml::StackPanel>();
  const auto& choices = JobEmailChoices();
  for (size_t i = 0; i < choices.size(); ++i) {
    // Dividers go between rows only: four choices give three dividers, with none above the first.
    if (i > 0) rows->Children().Append(Divider());
    rows->Children().Append(JobEmailRow(choices[i]));
  }
  auto frame = make<xaml::Border>();
  frame->BorderBrush(Brush(LineColor()));
  frame->BorderThickness(xaml::ThicknessUniform(1));
  frame->CornerRadius(xaml::CornerRadiusUniform(12));
  frame->Child(rows);
  JobEmailChoicesHost->Children().Append(frame);
}

Ref<xaml::Button> App::JobEmailRow(const JobEmailChoice& choice) {
  // An empty setting, or a value that is not in the list, matches no row, so nothing is marked.
  const bool chosen = JobEmailSetting == choice.value;
  auto grid = make<xaml::Grid>();
  grid->ColumnSpacing(12);
  grid->Padding({12, 10, 12, 10});
  grid->AddColumn(xaml::GridLengthStar(1));
  grid->AddColumn(xaml::GridLengthAuto());
  auto texts = make<xaml::StackPanel>();
  texts->Spacing(2);
  texts->VerticalAlignment(xaml::VerticalAlignment::Center);
  texts->Children().Append(Text(choice.title, 14, TextColor()));
  auto note = Text(choice.note, 12, FaintText());
  note->TextWrapping(xaml::TextWrapping::Wrap);
  texts->Children().Append(note);
  grid->Children().Append(texts);
  if (chosen) {
    auto mark = Icon(L"\xE73E", 16, Accent());
    mark->VerticalAlignment(xaml::VerticalAlignment::Center);
    xaml::Grid::SetColumn(mark, 1);
    grid->Children().Append(mark);
  }
  auto b = make<xaml::Button>();
  b->Content(grid);
  b->HorizontalAlignment(xaml::HorizontalAlignment::Stretch);
  b->HorizontalContentAlignment(xaml::HorizontalAlignment::Stretch);
  // The padding sits on the inner grid instead, so the stretched content fills the button and the
  // whole row can be clicked.
  b->Padding(xaml::ThicknessUniform(0));
  b->BorderThickness(xaml::ThicknessUniform(0));
  b->CornerRadius(xaml::CornerRadiusUniform(0));
  SetButtonColors(b, Transparent(), LineColor(), LineColor(), TextColor(), Transparent());
  std::weak_ptr<App> weak = get_weak();
  const std::wstring value = choice.value;
  b->Click([weak, value](const Ref<xaml::Object>&, const xaml::RoutedEventArgs&) {
    if (auto app = weak.lock()) app->SetJobEmails(value);
  });
  return b;
}

void App::RenderJobEmailsNote() {
  if (!JobEmailNoteHost) return;
  JobEmailNoteHost->Children().Clear();
  if (JobEmailMessage.empty()) return;
  auto line = Text(JobEmailMessage, 12, Danger());
  line->TextWrapping(xaml::TextWrapping::Wrap);
  JobEmailNoteHost->Children().Append(line);
}

// Reads the saved choice and redraws both hosts. Nothing is changed if the user has left the
// settings page by the time the reply arrives.
fire_and_forget App::LoadJobEmails() {
  auto self = get_strong();
  settings_kit::TaskCount counted(*this);
  try {
    pelora::orchestrator::OrchestratorClient client(pelora::orchestrator::DefaultApiBase(), ApiTokenSource());
    const std::wstring reply = co_await client.GetAsync(L"/v1/account/job-emails");
    co_await ResumeOnUi();
    if (CurrentPage != Page::Settings) co_return;
    pelora::platform::JsonObject doc;
    std::wstring setting;
    // An empty reply, text that is not JSON and an object without the setting all leave the string
    // empty, so the three cases share the branch below.
    if (!reply.empty() && pelora::platform::JsonObject::TryParse(reply, doc))
      setting = doc.GetNamedString(L"setting", L"");
    if (setting.empty()) {
      // Unknown is not "long": no row is marked until the user picks one.
      JobEmailSetting.clear();
      JobEmailMessage = kReadFailed;
    } else {
      JobEmailSetting = setting;
      // Only the read error is cleared by a successful read; a save error stays until the next
      // choice is made.
      if (JobEmailMessage == kReadFailed) JobEmailMessage.clear();
    }
    RenderJobEmails();
    RenderJobEmailsNote();
  } catch (...) {
    pelora::platform::log_current_exception(L"settings: load job emails");
  }
}

// Marks the clicked row at once and sends the request afterwards. With "long" marked, a click on
// "none" moves the mark immediately; if that save fails, the mark returns to "long" and the error
// appears below the rows.
fire_and_forget App::SetJobEmails(std::wstring value) {
  auto self = get_strong();
  settings_kit::TaskCount counted(*this);
  try {
    // A click on the marked row sends nothing. After a failed read the setting is empty, so every
    // row, even the default, can be picked and saved.
    if (JobEmailSetting == value) co_return;
    // Saves are not serialised: every click sends its own request, and a failure puts back
    // the choice that was shown just before that click.
    const std::wstring previous = JobEmailSetting;
    JobEmailSetting = value;
    JobEmailMessage.clear();
    RenderJobEmails();
    RenderJobEmailsNote();
    pelora::orchestrator::OrchestratorClient client(pelora::orchestrator::DefaultApiBase(), ApiTokenSource());
    // Starts as Failed, so an exception from the request, swallowed below, is handled like a
    // refusal and the mark still moves back.
    auto result = pelora::orchestrator::ApiResult(pelora::orchestrator::Failed);
    try {
      result = co_await client.SetJobEmailsAsync(value);
    } catch (const std::exception&) {
    }
    co_await ResumeOnUi();
    if (CurrentPage != Page::Settings) co_return;
    if (result != pelora::orchestrator::Ok) {
      JobEmailSetting = previous;
      JobEmailMessage = kSaveFailed;
      RenderJobEmails();
      RenderJobEmailsNote();
    }
  } catch (...) {
    pelora::platform::log_current_exception(L"settings: set job emails");
  }
}

}  // namespace PeloraWindows::implementation
