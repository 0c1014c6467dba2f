#include "PeloraWindows/app/entry.h"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

#include "PeloraWindows/app/App.h"
#include "PeloraWindows/app/analytics.h"
#include "PeloraWindows/app/crash.h"
#include "PeloraWindows/app/deeplink.h"
#include "PeloraWindows/app/toasts.h"
#include "PeloraWindows/app/update.h"
#include "PeloraWindows/files/registration.h"
#include "platform/app_instance.h"
#include "platform/debug.h"
#include "platform/dispatcher.h"
#include "platform/error.h"
#include "platform/folders.h"
#include "platform/registry.h"
#include "platform/strings.h"
#include "platform/ui/window.h"
#include "platform/url_scheme.h"

namespace pelora::shell {

void RegisterUrlScheme() {
  namespace registry = platform::registry;
  constexpr uint32_t kPathBuffer = 260;
  wchar_t buf[kPathBuffer];
  const uint32_t n = platform::GetModuleFileNameW(buf, kPathBuffer);
  if (n == 0 || n == kPathBuffer) return;
  const std::wstring quoted = L"\"" + std::wstring(buf, n) + L"\"";
  const std::wstring key = platform::UrlSchemeKey(L"net.pelora");
  try {
    if (registry::CreateKey(key) && registry::SetString(key, L"", L"URL:Pelora Protocol"))
      registry::SetString(key, L"URL Protocol", L"");
    const std::wstring icon = key + L"\\DefaultIcon";
    if (registry::CreateKey(icon)) registry::SetString(icon, L"", quoted + L",0");
    const std::wstring command = key + L"\\shell\\open\\command";
    if (registry::CreateKey(command)) registry::SetString(command, L"", quoted + L" \"%1\"");
  } catch (const pelora::platform::hresult_error&) {
    // The program runs without (or with a partial) registration.
  }
}

namespace {
// Hands args to the holder of key; the error the redirect raised, if any.
std::exception_ptr HandOver(const platform::AppInstance& key, platform::AppActivationArguments args) {
  // The hand-off record, owned by the redirect thread.
  struct HandOff {
    platform::AppInstance target;
    platform::AppActivationArguments args;
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::exception_ptr error;
  };
  auto record = std::make_shared<HandOff>();
  record->target = key;
  record->args = std::move(args);
  std::thread([record] {
    std::exception_ptr error;
    try {
      record->target.RedirectActivationToAsync(record->args).get();
    } catch (...) {
      error = std::current_exception();
    }
    std::lock_guard lk(record->mu);
    record->error = error;
    record->done = true;
    record->cv.notify_all();
  }).detach();
  std::unique_lock lk(record->mu);
  record->cv.wait(lk, [&] { return record->done; });
  return record->error;
}

bool HolderQuit(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const platform::hresult_error& e) {
    return e.code() == platform::E_NOT_FOUND;
  } catch (...) {
    return false;
  }
}
}  // namespace

bool SingleInstance() {
  using platform::AppInstance;
  AppInstance current = AppInstance::GetCurrent();
  platform::AppActivationArguments args = current.GetActivatedEventArgs();
  // A holder that quits between this start's look at the key and its
  // hand-off leaves the key free: the start then takes it (a few times at
  // most, should other starts keep taking it first and quitting).
  constexpr int kTries = 3;
  for (int attempt = 1;; ++attempt) {
    AppInstance key = AppInstance::FindOrRegisterForKey(kSingleInstanceKey);
    if (key.IsCurrent()) {
      // The activation that started the main instance causes nothing beyond
      // the normal launch.
      key.Activated([](const platform::AppActivationArguments& a) { deeplink::OnActivated(a); });
      return false;
    }
    std::exception_ptr error = HandOver(key, args);
    if (!error) return true;
    if (attempt == kTries || !HolderQuit(error)) std::rethrow_exception(error);  // nothing handles it: the process ends
    platform::OutputDebugStringA("start: the running instance quit before it took the activation; taking the key");
  }
}

}  // namespace pelora::shell

namespace pelora::entry {

HeadlessQuit HeadlessQuitFromEnvironment() {
  HeadlessQuit q;
  const char* v = std::getenv("PELORA_HEADLESS_QUIT");
  if (v == nullptr) return q;
  const std::string s = v;
  if (s == "start")
    q.after_start = true;
  else if (s.rfind("activation:", 0) == 0)
    q.after_activations = std::max(0, std::atoi(s.c_str() + 11));
  return q;
}

void ExitHook() {
  notify::Unregister();
  crash::Close();
}

int Run(std::vector<std::wstring> arguments) {
  // Every per-user file lives in the data folder: one another user could
  // change (theirs, or writable by others) is not used, and the program says
  // why and ends before anything is read from it or written to it.
  try {
    (void)platform::PerUserDataFolder();
  } catch (const platform::hresult_error& e) {
    std::fprintf(stderr, "PeloraWindows: %s\n", platform::to_utf8(e.message()).c_str());
    return 1;
  }
  update::SetUninstallCleanup(&winclient::files::UninstallCleanup);
  update::StartupHook(arguments);
  shell::RegisterUrlScheme();
  platform::AppInstance::SetCommandLineArguments(arguments);
  if (shell::SingleInstance()) return 0;

  // Detached: the process does not wait for it at exit.
  static platform::IAsyncAction update_check = update::DelayedUpdateCheck();
  analytics::SetVersionSource(&update::CurrentVersion);

  const HeadlessQuit quit = HeadlessQuitFromEnvironment();
  auto controller = platform::DispatcherQueueController::CreateOnCurrentThread();
  auto queue = controller.DispatcherQueue();
  int delivered = 0;
  deeplink::SetDeliveredObserver([&delivered, quit, controller](const std::wstring& link) {
    std::printf("activation: %s\n", platform::to_utf8(link).c_str());
    std::fflush(stdout);
    if (quit.after_activations > 0 && ++delivered >= quit.after_activations) controller.ShutdownQueue();
  });
  platform::xaml::Application::Current()->OnLastWindowClosed = [controller] { controller.ShutdownQueue(); };

  auto app = platform::xaml::make<PeloraWindows::implementation::App>();
  queue.TryEnqueue([app, controller, quit] {
    app->OnLaunched();
    std::printf("started\n");
    std::fflush(stdout);
    if (quit.after_start) controller.ShutdownQueue();
  });
  controller.RunLoop();

  deeplink::SetDeliveredObserver(nullptr);
  analytics::FlushOnQuit();
  return 0;
}

}  // namespace pelora::entry
