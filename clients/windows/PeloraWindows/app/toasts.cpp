#include "PeloraWindows/app/toasts.h"

#include <atomic>

#include "platform/error.h"
#include "platform/notifications.h"

namespace pelora::notify {

namespace {
std::atomic<bool> g_registered{false};
}

void RegisterToasts() {
  if (g_registered.load()) return;
  try {
    auto& manager = platform::AppNotificationManager::Default();
    manager.NotificationInvoked([](const std::wstring&) {});  // a click opens nothing by itself
    manager.Register();
    g_registered = true;
  } catch (const platform::hresult_error&) {
    // Not registered: later toasts are silently not shown.
  }
}

void ShowToast(const std::wstring& title, const std::wstring& body) {
  if (!g_registered.load()) return;
  try {
    platform::AppNotificationBuilder builder;
    builder.AddText(title).AddText(body);
    platform::AppNotificationManager::Default().Show(builder.BuildNotification());
  } catch (const platform::hresult_error&) {
    // A toast the system refuses is not shown; nothing waits on it.
  }
}

void Unregister() {
  if (!g_registered.load()) return;
  try {
    platform::AppNotificationManager::Default().Unregister();
  } catch (const platform::hresult_error&) {
    // Already gone with the system's registration.
  }
  g_registered = false;
}

bool RegisteredForTesting() { return g_registered.load(); }

}  // namespace pelora::notify
