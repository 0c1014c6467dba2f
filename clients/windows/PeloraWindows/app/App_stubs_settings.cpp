// STAND-IN for the settings page: replace this file when it lands. The
// display name and the appearance control follow their screens' rules, so
// the theme can be chosen here.
#include "PeloraWindows/app/App.h"
#include "PeloraWindows/app/App_stubs_pages.h"
#include "PeloraWindows/app/buttons.h"
#include "PeloraWindows/app/text_blocks.h"

namespace PeloraWindows::implementation {

using namespace pelora::ui;
using xaml::make;

void App::BuildSettingsPage() {
  Stubs.pagesBuilt.push_back(L"settings");
  auto page = make<xaml::StackPanel>();
  page->Spacing(24);
  page->Padding({40, 32, 40, 40});
  page->Children().Append(PageHeader(L"Settings", L""));
  auto stack = make<xaml::StackPanel>();
  stack->Spacing(16);
  stack->Children().Append(Text(L"Appearance", 17, TextColor(), xaml::FontWeights::SemiBold));
  // AppearanceControl also refills AppearanceSegments, so building this page points
  // StyleAppearanceButtons at the new buttons.
  stack->Children().Append(AppearanceControl());
  page->Children().Append(SettingsBox(stack));
  MountPage(page);
}

std::wstring App::DisplayName() const {
  if (!Stubs.profileName.empty()) return Stubs.profileName;
  auto at = Stubs.email.find(L'@');
  if (!Stubs.email.empty() && at != 0) return Stubs.email.substr(0, at);
  return L"Account";
}

Ref<xaml::UIElement> App::AppearanceControl() {
  // The handler holds the App weakly, so the control does not keep it alive and a late click does
  // nothing.
  std::weak_ptr<App> weak = get_weak();
  auto control = Segmented({L"System", L"Light", L"Dark"}, static_cast<int32_t>(ThemePreference), [weak](int32_t i) {
    if (auto app = weak.lock()) app->OnAppearanceChosen(static_cast<uint32_t>(i));
  });
  // Buttons from an earlier build are dropped first, since StyleAppearanceButtons matches position
  // to ThemePreference: 0 System, 1 Light, 2 Dark.
  AppearanceSegments.clear();
  if (auto grid = xaml::as<xaml::Grid>(control->Child()))
    for (auto& c : grid->Children())
      if (auto b = xaml::as<xaml::Button>(c)) AppearanceSegments.push_back(b);
  return control;
}

// Restyles the existing buttons in place; those already destroyed fail to lock and are skipped.
void App::StyleAppearanceButtons() {
  for (size_t i = 0; i < AppearanceSegments.size(); ++i)
    if (auto b = AppearanceSegments[i].lock()) StyleSegment(b, i == ThemePreference);
}

}  // namespace PeloraWindows::implementation
