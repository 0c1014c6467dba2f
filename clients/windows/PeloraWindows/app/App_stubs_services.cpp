// STAND-IN for the sign-in session, the command-line bridge, usage analytics,
// toasts, crash reporting and deep-link delivery: replace each function here
// with a call into its area when that lands.
#include "PeloraWindows/app/App.h"

namespace PeloraWindows::implementation {

// Sign-in session.
void App::CreateAuthSession() {}
bool App::SignedIn() const { return Stubs.signedIn; }
std::wstring App::SignedInEmail() const { return Stubs.email; }
void App::SignOutSession() {
  ++Stubs.signOuts;
  Stubs.signedIn = false;
}

// Command-line bridge.
IAsyncAction App::RunSshSetup() {
  ++Stubs.sshSetupStarted;
  co_return;
}
void App::WatchAppTunnels() {}
void App::CloseAllTunnels() { ++Stubs.tunnelsClosed; }

// Usage analytics.
void App::TrackEvent(const std::wstring& name, std::vector<std::pair<std::wstring, std::wstring>> params) {
  Stubs.tracked.push_back({name, std::move(params)});
}
void App::AttachAnalytics() {}
void App::FlushAnalytics() { ++Stubs.analyticsFlushes; }

// Toasts.
void App::RegisterToasts() {}
void App::ShowToast(const std::wstring& title, const std::wstring& body) { Stubs.toasts.emplace_back(title, body); }

// Crash reporting and deep links.
void App::StartCrashReporting() {}
void App::InstallDeepLinkDelivery() {}

}  // namespace PeloraWindows::implementation
