/*
 * Keeps app notifications in memory for the whole process. A single manager works on one State,
 * whose mutex each operation takes. Show needs a Register before it; it adds to the history and
 * then writes the texts to the debugger output. Handlers are kept under tokens that remove them
 * again.
 */
#include "platform/notifications.h"

#include <map>
#include <mutex>

#include "platform/debug.h"
#include "platform/error.h"

namespace pelora::platform {

struct AppNotificationManager::State {
  mutable std::mutex mu;
  bool registered = false;
  bool refused = false;
  std::vector<AppNotification> shown;
  std::map<int64_t, std::function<void(const std::wstring&)>> handlers;
  // Not restarted by ResetForTesting, so a token from before a reset cannot remove a handler added
  // after it.
  int64_t next = 1;
};

AppNotificationManager::State& AppNotificationManager::state() const {
  static State* s = new State;  // lives for the process, exit hooks included
  return *s;
}

AppNotificationManager& AppNotificationManager::Default() {
  static AppNotificationManager* m = new AppNotificationManager;
  return *m;
}

void AppNotificationManager::Register() {
  std::lock_guard lk(state().mu);
  // A refusal stops new registrations only; one made earlier stays in force until Unregister.
  if (state().refused) throw hresult_access_denied(L"App notifications are not available to this program.");
  state().registered = true;
}

void AppNotificationManager::Unregister() {
  std::lock_guard lk(state().mu);
  state().registered = false;
}

bool AppNotificationManager::IsRegistered() const {
  std::lock_guard lk(state().mu);
  return state().registered;
}

void AppNotificationManager::Show(const AppNotification& n) {
  {
    std::lock_guard lk(state().mu);
    if (!state().registered) throw hresult_illegal_method_call(L"App notifications are not registered.");
    state().shown.push_back(n);
  }
  // Built after the lock is released, from the caller's object; texts A and B give "notification:
  // A B".
  std::wstring line = L"notification:";
  for (const auto& t : n.Texts()) line += L" " + t;
  OutputDebugString(line);
}

int64_t AppNotificationManager::NotificationInvoked(std::function<void(const std::wstring&)> handler) {
  std::lock_guard lk(state().mu);
  int64_t t = state().next++;
  state().handlers.emplace(t, std::move(handler));
  return t;
}

void AppNotificationManager::NotificationInvoked(int64_t token) {
  std::lock_guard lk(state().mu);
  // Erasing an unknown or already removed token does nothing.
  state().handlers.erase(token);
}

std::vector<AppNotification> AppNotificationManager::ShownForTesting() const {
  std::lock_guard lk(state().mu);
  // Returns a copy, so the caller can read it while other threads go on showing.
  return state().shown;
}

void AppNotificationManager::SetRegistrationRefusedForTesting(bool refused) {
  std::lock_guard lk(state().mu);
  state().refused = refused;
}

void AppNotificationManager::ResetForTesting() {
  std::lock_guard lk(state().mu);
  state().registered = false;
  state().refused = false;
  state().shown.clear();
  state().handlers.clear();
}

}  // namespace pelora::platform
