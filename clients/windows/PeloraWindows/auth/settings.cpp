/*
 * Keeps one process-wide settings object behind a mutex; readers take a copy, so a later
 * replacement leaves theirs unchanged.
 */
#include "PeloraWindows/auth/settings.h"

#include <mutex>

namespace pelora::auth {

namespace {
std::mutex g_mu;
// Hold g_mu for as long as the returned reference is used.
AuthSettings& Stored() {
  static AuthSettings settings;
  return settings;
}
}  // namespace

AuthSettings CurrentAuthSettings() {
  std::lock_guard lk(g_mu);
  return Stored();
}

void SetAuthSettings(AuthSettings settings) {
  std::lock_guard lk(g_mu);
  Stored() = std::move(settings);
}

std::wstring RedirectUriForPort(int32_t port) { return L"http://localhost:" + std::to_wstring(port) + L"/callback"; }

}  // namespace pelora::auth
