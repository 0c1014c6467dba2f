#include "PeloraWindows/screens/settings/settings_kit.h"

#include "PeloraWindows/app/palette.h"

namespace PeloraWindows::implementation::settings_kit {

using xaml::make;

Ref<xaml::ContentDialog> ConfirmDialog(App& app, const std::wstring& title, const std::wstring& text,
                                       const std::wstring& primary) {
  auto d = make<xaml::ContentDialog>();
  if (auto root = app.RootElement()) d->XamlRoot(root->XamlRoot());
  d->RequestedTheme(pelora::ui::g_light ? xaml::ElementTheme::Light : xaml::ElementTheme::Dark);
  d->Title(xaml::box_value(title));
  d->Content(xaml::box_value(text));
  d->PrimaryButtonText(primary);
  d->CloseButtonText(L"Cancel");
  d->DefaultButton(xaml::ContentDialogButton::Close);
  return d;
}

Ref<xaml::StackPanel> InputPanel() {
  auto panel = make<xaml::StackPanel>();
  panel->Spacing(12);
  panel->Width(360);
  return panel;
}

void ShowLine(const Ref<xaml::TextBlock>& line, const std::wstring& text) {
  line->Text(text);
  line->Visibility(xaml::Visibility::Visible);
}

}  // namespace PeloraWindows::implementation::settings_kit
