// App notifications (toasts). Headless: a shown notification is kept in the
// manager's history (tests read it), and written to the debugger output.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace pelora::platform {

class AppNotification {
 public:
  std::vector<std::wstring> Texts() const { return texts_; }

 private:
  friend class AppNotificationBuilder;
  std::vector<std::wstring> texts_;
};

class AppNotificationBuilder {
 public:
  AppNotificationBuilder& AddText(std::wstring text) {
    n_.texts_.push_back(std::move(text));
    return *this;
  }
  AppNotification BuildNotification() const { return n_; }

 private:
  AppNotification n_;
};

class AppNotificationManager {
 public:
  static AppNotificationManager& Default();

  // Raises hresult_error when registration is refused (see SetRegistrationRefusedForTesting).
  void Register();
  void Unregister();
  bool IsRegistered() const;
  // Raises hresult_illegal_method_call when not registered.
  void Show(const AppNotification& notification);
  int64_t NotificationInvoked(std::function<void(const std::wstring& argument)> handler);
  void NotificationInvoked(int64_t token);

  std::vector<AppNotification> ShownForTesting() const;
  void SetRegistrationRefusedForTesting(bool refused);
  void ResetForTesting();

 private:
  AppNotificationManager() = default;
  struct State;
  State& state() const;
};

}  // namespace pelora::platform
