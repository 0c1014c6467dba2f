// The stream settings flyout: the preferences the user can change for the
// streams of this run (never stored), and a note on what is not a choice.
#include "PeloraWindows/app/App.h"
#include "PeloraWindows/app/text_blocks.h"
#include "PeloraWindows/stream/stream_preferences.h"
#include "core/client/host_api.h"
#include "platform/debug.h"
#include "platform/strings.h"

namespace PeloraWindows::implementation {

using namespace pelora::ui;
using xaml::make;

std::wstring App::StreamProfileNote(const std::wstring& resolution) {
  // As the launch reads it: 1920 x 1080 when the text is empty or malformed.
  const auto r = pelora::linux_client::parseResolution(pelora::platform::to_utf8(resolution));
  return L"This stream asks for " + std::to_wstring(r.height) + L"p60 (" + std::to_wstring(r.width) + L"x" +
         std::to_wstring(r.height) + L"); the codec is fixed too.";
}

Ref<xaml::Flyout> App::BuildStreamSettingsFlyout() {
  auto& prefs = pelora::stream::CurrentStreamPreferences();
  auto root = make<xaml::StackPanel>();
  root->Spacing(14);
  root->MinWidth(248);

  auto title = Text(L"Stream settings", 18, TextColor());
  if (auto style = LookupStyle(L"SubtitleTextBlockStyle")) title->Style(style);
  title->FontSize(18);
  root->Children().Append(title);

  // No surround list: the session's audio layout is fixed by the streaming
  // client, so a choice there would change nothing.

  auto swap = make<xaml::ToggleSwitch>();
  swap->Header(xaml::box_value(std::wstring(L"Swap A/B buttons")));
  swap->IsOn(prefs.swapAB);
  // Attached after the state is set, so building changes nothing.
  swap->Toggled([](const Ref<xaml::Object>& sender, const xaml::RoutedEventArgs&) {
    try {
      if (auto s = xaml::as<xaml::ToggleSwitch>(sender)) pelora::stream::CurrentStreamPreferences().swapAB = s->IsOn();
    } catch (...) {
      pelora::platform::log_current_exception(L"stream: swap buttons toggle");
      // Returned to the platform; the preference keeps its value.
    }
  });
  root->Children().Append(swap);

  auto stats = make<xaml::ToggleSwitch>();
  stats->Header(xaml::box_value(std::wstring(L"Stats overlay on start")));
  stats->IsOn(prefs.statsOverlayOnStart);
  stats->Toggled([](const Ref<xaml::Object>& sender, const xaml::RoutedEventArgs&) {
    try {
      if (auto s = xaml::as<xaml::ToggleSwitch>(sender))
        pelora::stream::CurrentStreamPreferences().statsOverlayOnStart = s->IsOn();
    } catch (...) {
      pelora::platform::log_current_exception(L"stream: statistics toggle");
      // Returned to the platform; the preference keeps its value.
    }
  });
  root->Children().Append(stats);

  // The profile the launch asks the host for, not a promise the stream may not keep.
  std::wstring note = StreamProfileNote(StreamResolution);
  auto line = Text(note, 12, TextColor());
  line->Opacity(0.6);
  line->TextWrapping(xaml::TextWrapping::Wrap);
  root->Children().Append(line);

  auto flyout = make<xaml::Flyout>();
  flyout->Content(root);
  // The stream screen, and this flyout with it, is built before the session
  // registration sets the resolution the launch asks for (and a reconnect to
  // a moved workspace registers again): the note is read anew at each opening.
  std::weak_ptr<App> weak = get_weak();
  flyout->Opening([weak, line](const Ref<xaml::Object>&, const xaml::RoutedEventArgs&) {
    try {
      if (auto self = weak.lock()) line->Text(StreamProfileNote(self->StreamResolution));
    } catch (...) {
      pelora::platform::log_current_exception(L"stream: settings opening");
      // Returned to the platform; the note keeps its text.
    }
  });
  return flyout;
}

}  // namespace PeloraWindows::implementation
