/*
 * Checks the Velopack feed for a newer release, downloads it for a later launch, reads the
 * installed version, and runs the uninstall clean-up at start-up. StartupHook looks the clean-up
 * up once, so it has to be registered before that call. Framework failures during the check are
 * raised as UpdateError and end inside CheckAndDownload as debug lines, so the delayed check
 * completes either way.
 */
#include "PeloraWindows/app/update.h"

#include <cstdlib>
#include <mutex>
#include <stdexcept>

#include "platform/debug.h"
#include "platform/update_framework.h"

namespace pelora::update {

namespace {

std::mutex g_cleanup_mu;
std::function<void()> g_cleanup;

// Asks twice: the call without a buffer gives the length, the second fills a string of that size.
std::string last_error() {
  size_t n = vpkc_get_last_error(nullptr, 0);
  std::string text(n, '\0');
  if (n > 0) vpkc_get_last_error(text.data(), n);
  return text;
}

// An error of the update path with the framework's text.
struct UpdateError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

}  // namespace

std::string UpdateHost() {
  const char* v = std::getenv("PELORA_UPDATE_HOST");
  if (v != nullptr && *v != '\0') return v;
  return "https://updates.pelora.net";
}

std::string FeedAddress() { return UpdateHost() + "/desktop/velopack"; }

bool IsUninstallStart(const std::vector<std::wstring>& arguments) {
  for (const auto& a : arguments)
    if (a == kUninstallSwitch) return true;
  return false;
}

void SetUninstallCleanup(std::function<void()> cleanup) {
  std::lock_guard lk(g_cleanup_mu);
  g_cleanup = std::move(cleanup);
}

void StartupHook(const std::vector<std::wstring>& arguments) {
  if (IsUninstallStart(arguments)) {
    std::function<void()> cleanup;
    {
      // Copied under the lock but run after it is released, so a clean-up that itself calls
      // SetUninstallCleanup does not deadlock on the non-recursive mutex.
      std::lock_guard lk(g_cleanup_mu);
      cleanup = g_cleanup;
    }
    try {
      if (cleanup)
        cleanup();
      else
        platform::OutputDebugStringA("[start] uninstall: no clean-up registered\n");
    } catch (...) {
      // Start-up always goes on.
      platform::log_current_exception(L"[start] uninstall clean-up failed");
    }
  }
  // Set before vpkc_app_run so that what the start-up routine logs already reaches Log.
  vpkc_set_logger(&Log, nullptr);
  vpkc_app_run(nullptr);
}

void Log(void*, const char* level, const char* message) {
  std::string line = "[velopack] ";
  line += level ? level : "?";
  line += ": ";
  line += message ? message : "";
  line += "\n";
  platform::OutputDebugStringA(line);
}

void Download(vpkc_update_manager_t* manager, vpkc_update_info_t* info) {
  if (!vpkc_download_updates(manager, info, nullptr, nullptr)) throw UpdateError(last_error());
}

void CheckAndDownload() {
  // Declared outside the try so that the one free at the end is reached after success and failure
  // alike.
  vpkc_update_manager_t* manager = nullptr;
  try {
    const std::string feed = FeedAddress();
    if (!vpkc_new_update_manager(feed.c_str(), nullptr, nullptr, &manager)) throw UpdateError(last_error());
    vpkc_update_info_t* found = nullptr;
    const auto result = vpkc_check_for_updates(manager, &found);
    // The cast makes the test independent of the result type's sign: -1 and 255 both become 255.
    if (static_cast<uint8_t>(result) == 255) throw UpdateError(last_error());
    if (result == VPKC_UPDATE_AVAILABLE && found != nullptr) {
      // Our own copy; the framework's record is freed at once.
      std::string version = found->version ? found->version : "";
      std::string file = found->package_file ? found->package_file : "";
      const uint64_t size = found->size;
      vpkc_free_update_info(found);
      // Points into version and file, so both strings must stay alive and unchanged until Download
      // returns.
      vpkc_update_info_t mine{version.data(), file.data(), size};
      Download(manager, &mine);
      platform::OutputDebugStringA("[velopack] update downloaded; will apply on next launch\n");
    } else if (found != nullptr) {
      vpkc_free_update_info(found);
    }
  } catch (const std::exception& e) {
    if (*e.what() != '\0')
      platform::OutputDebugStringA(std::string("[velopack] update check skipped: ") + e.what() + "\n");
  } catch (...) {
    platform::log_current_exception(L"[velopack] update check skipped");
  }
  vpkc_free_update_manager(manager);
}

std::string ReadCurrentVersion() {
  vpkc_update_manager_t* manager = nullptr;
  const std::string feed = FeedAddress();
  if (!vpkc_new_update_manager(feed.c_str(), nullptr, nullptr, &manager)) return {};
  std::string text;
  // Length first, then text, as in last_error. NULs counted in the length are trimmed below:
  // "1.2.0" plus one NUL goes from 6 characters to 5.
  const size_t n = vpkc_get_current_version(manager, nullptr, 0);
  if (n > 0) {
    text.assign(n, '\0');
    vpkc_get_current_version(manager, text.data(), n);
  }
  while (!text.empty() && text.back() == '\0') text.pop_back();
  vpkc_free_update_manager(manager);
  return text;
}

std::string CurrentVersion() {
  // Initialised once even when several threads call first; an empty text from a failed read is
  // kept too.
  static const std::string version = ReadCurrentVersion();
  return version;
}

platform::IAsyncAction DelayedUpdateCheck() {
  platform::resume_after wait(kUpdateCheckDelay);
  co_await wait;
  CheckAndDownload();
}

}  // namespace pelora::update
