// Analytics, toasts, crash reporting and deep-link delivery call into their
// services and record what they were asked in App::Trace for the shell's
// tests. The sign-in session is in App_session.cpp; the command-line bridge
// in screens/bridge/App_bridge.cpp.
#include <cstdlib>
#include <mutex>

#include "PeloraWindows/app/App.h"
#include "PeloraWindows/app/analytics.h"
#include "PeloraWindows/app/crash.h"
#include "PeloraWindows/app/deeplink.h"
#include "PeloraWindows/app/entry.h"
#include "PeloraWindows/app/toasts.h"

namespace PeloraWindows::implementation {

// Usage analytics.
void App::TrackEvent(const std::wstring& name, std::vector<std::pair<std::wstring, std::wstring>> params) {
  std::vector<pelora::analytics::Param> event;
  for (const auto& [key, value] : params) event.emplace_back(key, value);
  pelora::analytics::Track(name, std::move(event));
  Trace.tracked.push_back({name, std::move(params)});
}
// Takes the queued events and the access token at once, so events tracked
// just before a sign-out leave with the session they belong to.
void App::FlushAnalytics() {
  ++Trace.analyticsFlushes;
  auto flush = pelora::analytics::FlushAsync();
  (void)flush;  // not awaited
}

// Toasts.
void App::RegisterToasts() { pelora::notify::RegisterToasts(); }
void App::ShowToast(const std::wstring& title, const std::wstring& body) {
  Trace.toasts.emplace_back(title, body);
  pelora::notify::ShowToast(title, body);
}

// Crash reporting and deep links.
void App::StartCrashReporting() {
  pelora::crash::Start();
  static std::once_flag exit_hook;
  std::call_once(exit_hook, [] { std::atexit(&pelora::entry::ExitHook); });
}
void App::InstallDeepLinkDelivery() {
  std::weak_ptr<App> weak = get_weak();
  pelora::deeplink::SetDelivery(UiDispatcher, [weak](const std::wstring& link) {
    if (auto app = weak.lock()) app->OnDeepLink(link);
  });
}

}  // namespace PeloraWindows::implementation
