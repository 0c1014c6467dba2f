/*
 * Gathers the settings of the sentry-native crash reporter and starts and stops it. Start takes
 * the report address and environment name from environment variables, with built-in fallbacks, and
 * derives the handler's path from the running program's folder and the database folder from the
 * user's local data. All options have to be set before sentry_init, which takes ownership of them.
 */
#include "PeloraWindows/app/crash.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "PeloraWindows/app/update.h"
#include "platform/crash_reporter.h"
#include "platform/folders.h"
#include "platform/url_scheme.h"

namespace pelora::crash {

namespace {
constexpr size_t kEnvBuffer = 2048;
constexpr size_t kPathBuffer = 260;
}  // namespace

std::string BuiltInDsn() { return "https://5f0c1d2e3a4b4c6d8e9f0a1b2c3d4e5f@crash.pelora.net/2"; }

// A value of 2,048 characters or more is dropped for the fallback, not cut short: half an address
// would be worse than the default.
std::string EnvironmentOr(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr) return fallback;
  const size_t n = std::strlen(v);
  if (n == 0 || n > kEnvBuffer - 1) return fallback;
  return v;
}

std::string ReleaseText(const std::string& version) {
  return "pelora-windows@" + (version.empty() ? std::string("prod") : version);
}

// For C:\Apps\Pelora\app.exe this gives C:\Apps\Pelora, without a trailing separator.
std::wstring HandlerPath() {
  wchar_t buf[kPathBuffer];
  const uint32_t n = platform::GetModuleFileNameW(buf, kPathBuffer);
  if (n == 0) return {};
  std::wstring name(buf, n);
  // Drop the last component and the separators before it.
  size_t cut = name.find_last_of(L"\\/");
  if (cut == std::wstring::npos) return {};
  while (cut > 0 && (name[cut - 1] == L'\\' || name[cut - 1] == L'/')) --cut;
  return name.substr(0, cut);
}

std::wstring DatabaseDir() {
  namespace fs = std::filesystem;
  fs::path root;
  const char* local = std::getenv("LOCALAPPDATA");
  // An unset, empty or overlong variable (260 characters or more) counts as missing.
  if (local != nullptr && *local != '\0' && std::strlen(local) < kPathBuffer) {
    root = local;
  } else {
    // The user's own data folder, never the shared temporary folder, where
    // another user could make the folder first or plant links in it.
    root = platform::UserDataFolder();
  }
  return (root / "Pelora" / "sentry-native").wstring();
}

void Start() {
  // The setters copy their strings, so the temporaries passed below may end with their statements.
  sentry_options_t* options = sentry_options_new();
  sentry_options_set_dsn(options, EnvironmentOr("SENTRY_DSN", BuiltInDsn()).c_str());
  sentry_options_set_release(options, ReleaseText(update::CurrentVersion()).c_str());
  sentry_options_set_environment(options, EnvironmentOr("SENTRY_ENVIRONMENT", "production").c_str());
  const std::wstring handler = (std::filesystem::path(HandlerPath()) / "crashpad_handler.exe").wstring();
  sentry_options_set_handler_pathw(options, handler.c_str());
  sentry_options_set_database_pathw(options, DatabaseDir().c_str());
  (void)sentry_init(options);  // without reporting the program runs on
}

void Close() { sentry_close(); }

}  // namespace pelora::crash
