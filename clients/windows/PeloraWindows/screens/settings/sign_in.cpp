// The sign-in screen: what a signed-out user sees in the main window, the
// browser sign-in its button starts, and what showing it forgets of the
// account that was signed in.
#include "PeloraWindows/app/App.h"
#include "PeloraWindows/app/analytics.h"
#include "PeloraWindows/app/buttons.h"
#include "PeloraWindows/app/strings.h"
#include "PeloraWindows/app/text_blocks.h"
#include "PeloraWindows/auth/auth_session.h"
#include "platform/debug.h"
#include "platform/ui/window.h"

namespace PeloraWindows::implementation {

using namespace pelora::ui;
using xaml::make;

namespace {

// A rounded square in the sunken surface colour holding a crimson dot.
Ref<xaml::Border> BrandMark(double size) {
  auto mark = make<xaml::Border>();
  mark->Width(size);
  mark->Height(size);
  mark->CornerRadius(xaml::CornerRadiusUniform(0.27 * size));
  mark->Background(Brush(SunkenSurface()));
  mark->HorizontalAlignment(xaml::HorizontalAlignment::Center);
  auto dot = make<xaml::Ellipse>();
  dot->Width(0.5 * size);
  dot->Height(0.5 * size);
  dot->Fill(Brush(Accent()));
  dot->HorizontalAlignment(xaml::HorizontalAlignment::Center);
  dot->VerticalAlignment(xaml::VerticalAlignment::Center);
  mark->Child(dot);
  return mark;
}

// A soft crimson glow that fades out towards its edge; it takes no clicks.
Ref<xaml::Ellipse> Glow(double size, uint8_t alpha, xaml::HorizontalAlignment h, xaml::VerticalAlignment v,
                        xaml::Thickness margin) {
  auto glow = make<xaml::Ellipse>();
  glow->Width(size);
  glow->Height(size);
  glow->HorizontalAlignment(h);
  glow->VerticalAlignment(v);
  glow->Margin(margin);
  auto fill = make<xaml::RadialGradientBrush>();
  Color centre = Accent();
  centre.A = alpha;
  Color edge = Accent();
  edge.A = 0;
  fill->GradientStops().push_back({centre, 0});
  fill->GradientStops().push_back({edge, 1});
  glow->Fill(fill);
  glow->IsHitTestVisible(false);
  return glow;
}

Ref<xaml::Hyperlink> FooterLink(const std::wstring& text, const std::string& path, Color color) {
  auto link = make<xaml::Hyperlink>();
  link->Inlines().push_back(make<xaml::Run>(text));
  link->NavigateUri(pelora::util::WebsiteBase() + pelora::util::FromUtf8(path));
  link->UnderlineStyle(xaml::UnderlineStyle::None);
  link->Foreground(Brush(color));
  return link;
}

}  // namespace

void App::ShowSignIn() {
  NoteScreen(L"sign_in");
  ClearWatchers();

  // What the next account must not see of this one. The current organization
  // and its file stay: the next sign-in starts there while it is still listed.
  WorkspaceCards.clear();
  MachineSlices.clear();
  MachineCredits.clear();
  EnvEntries.clear();
  EnvSaving.clear();
  EnvSaveNotes.clear();
  OrgList.orgs.clear();
  OrgList.default_org_id.clear();
  OrgList.loaded = false;
  PeopleReply = {};
  ResetSettingsState();
  // Else the switcher shows the last account's workspace (and its notice)
  // until the new account's list has loaded.
  RememberedWorkspace.reset();
  Workspaces.clear();
  SelectedWorkspaceId.clear();
  WorkspaceRegions.clear();

  ShellState = 0;
  RootGrid->Children().Clear();
  RootGrid->Children().Append(
      Glow(720, 85, xaml::HorizontalAlignment::Right, xaml::VerticalAlignment::Top, {0, -260, -160, 0}));
  RootGrid->Children().Append(
      Glow(520, 68, xaml::HorizontalAlignment::Left, xaml::VerticalAlignment::Center, {-200, 120, 0, 0}));

  auto brand = make<xaml::StackPanel>();
  brand->Orientation(xaml::Orientation::Horizontal);
  brand->Spacing(12);
  brand->HorizontalAlignment(xaml::HorizontalAlignment::Left);
  brand->VerticalAlignment(xaml::VerticalAlignment::Top);
  brand->Margin({40, 32, 40, 0});
  brand->Children().Append(BrandMark(28));
  auto product = Text(L"Pelora", 18, TextColor(), xaml::FontWeights::SemiBold);
  product->VerticalAlignment(xaml::VerticalAlignment::Center);
  brand->Children().Append(product);
  RootGrid->Children().Append(brand);

  auto card = Card();
  card->CornerRadius(xaml::CornerRadiusUniform(16));
  card->Padding({40, 40, 40, 32});
  card->Width(440);
  card->HorizontalAlignment(xaml::HorizontalAlignment::Center);
  card->VerticalAlignment(xaml::VerticalAlignment::Center);
  auto column = make<xaml::StackPanel>();
  column->Spacing(24);
  column->HorizontalAlignment(xaml::HorizontalAlignment::Stretch);
  auto header = make<xaml::StackPanel>();
  header->Spacing(8);
  header->HorizontalAlignment(xaml::HorizontalAlignment::Stretch);
  header->Children().Append(BrandMark(56));
  auto spacer = make<xaml::Border>();
  spacer->Height(12);
  header->Children().Append(spacer);
  auto title = Text(L"Sign in to Pelora", 22, TextColor(), xaml::FontWeights::SemiBold);
  title->HorizontalAlignment(xaml::HorizontalAlignment::Center);
  title->TextAlignment(xaml::TextAlignment::Center);
  header->Children().Append(title);
  auto subtitle = Text(L"Your GPU workspace in the cloud", 14, MutedText(), xaml::FontWeights::Normal);
  subtitle->HorizontalAlignment(xaml::HorizontalAlignment::Center);
  subtitle->TextAlignment(xaml::TextAlignment::Center);
  header->Children().Append(subtitle);
  column->Children().Append(header);

  SignInError = make<xaml::TextBlock>();
  SignInError->HorizontalAlignment(xaml::HorizontalAlignment::Center);
  SignInError->TextAlignment(xaml::TextAlignment::Center);
  SignInError->TextWrapping(xaml::TextWrapping::Wrap);
  SignInError->Foreground(Brush(Danger()));
  SignInError->Visibility(xaml::Visibility::Collapsed);
  column->Children().Append(SignInError);

  auto button = PrimaryButton(L"Sign in");
  button->HorizontalAlignment(xaml::HorizontalAlignment::Stretch);
  button->CornerRadius(xaml::CornerRadiusUniform(12));
  button->Padding(xaml::ThicknessUniform(14));
  button->FontSize(14);
  button->FontWeight(xaml::FontWeights::SemiBold);
  if (auto label = xaml::as<xaml::TextBlock>(button->Content())) {
    label->FontSize(14);
    label->FontWeight(xaml::FontWeights::SemiBold);
  }
  std::weak_ptr<App> weak = get_weak();
  button->Click([weak](const Ref<xaml::Object>& sender, const xaml::RoutedEventArgs&) {
    auto app = weak.lock();
    if (!app) return;
    try {
      auto clicked = xaml::as<xaml::Button>(sender);
      if (!clicked) return;
      clicked->IsEnabled(false);
      if (app->SignInError) app->SignInError->Visibility(xaml::Visibility::Collapsed);
      app->DoSignIn(clicked);
    } catch (...) {
      pelora::platform::log_current_exception(L"settings: sign-in button", pelora::platform::ErrorDetail::CodeOnly);
      // Returned to the platform; nothing is shown.
    }
  });
  column->Children().Append(button);
  card->Child(column);
  RootGrid->Children().Append(card);

  auto legal = make<xaml::TextBlock>();
  legal->FontSize(11);
  const Color faint = FaintText();
  legal->Foreground(Brush(faint));
  legal->TextWrapping(xaml::TextWrapping::Wrap);
  legal->TextAlignment(xaml::TextAlignment::Center);
  legal->MaxWidth(440);
  legal->HorizontalAlignment(xaml::HorizontalAlignment::Center);
  legal->VerticalAlignment(xaml::VerticalAlignment::Bottom);
  legal->Margin({0, 0, 0, 24});
  legal->Inlines().push_back(make<xaml::Run>(L"By continuing you agree to the "));
  legal->Inlines().push_back(FooterLink(L"Terms of Service", "/terms", faint));
  legal->Inlines().push_back(make<xaml::Run>(L" and "));
  legal->Inlines().push_back(FooterLink(L"Privacy Policy", "/privacy", faint));
  RootGrid->Children().Append(legal);
}

fire_and_forget App::DoSignIn(Ref<xaml::Button> button) {
  auto self = get_strong();
  pelora::auth::SignInResult result;
  try {
    std::wstring text = co_await self->Auth->SignInAsync();
    result = pelora::auth::ParseSignInResult(text);
  } catch (const std::exception&) {
    result = {};  // ok false, empty error: "Sign-in failed."
  }
  co_await self->ResumeOnUi();
  try {
    self->FinishSignIn(button, result);
  } catch (...) {
    pelora::platform::log_current_exception(L"settings: finish sign-in", pelora::platform::ErrorDetail::CodeOnly);
    // Returned to the platform; nothing is shown.
  }
}

void App::FinishSignIn(const Ref<xaml::Button>& button, const pelora::auth::SignInResult& result) {
  if (result.ok) {
    pelora::analytics::Track(L"sign_in", {});
    pelora::analytics::Flush();
    if (!MainWindowClosed) {
      ActivateMainWindow();
      ShowSection(Page::Workspace);
    }
    auto setup = RunSshSetup();
    (void)setup;  // runs on its own
    return;       // the button stays disabled: the screen is gone
  }
  if (button) button->IsEnabled(true);
  if (result.error == L"canceled") return;
  if (!SignInError) return;
  SignInError->Text(result.error.empty() ? L"Sign-in failed." : result.error);
  SignInError->Visibility(xaml::Visibility::Visible);
}

void App::ActivateMainWindow() {
  if (MainWindow && !MainWindowClosed) MainWindow->Activate();
}

}  // namespace PeloraWindows::implementation
