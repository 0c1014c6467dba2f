#include "platform/folders.h"

#include <cstdlib>
#include <system_error>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/error.h"
#include "platform/strings.h"

namespace pelora::platform {

namespace {
const char* env(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? v : nullptr;
}
}  // namespace

std::filesystem::path TemporaryFolder() {
  std::error_code ec;
  auto p = std::filesystem::temp_directory_path(ec);
  if (ec) throw hresult_error(hresult_from_errno(ec.value()), L"No temporary folder: " + to_wide(ec.message()));
  return p;
}

std::filesystem::path UserProfileFolder() {
  if (const char* home = env("HOME")) return home;
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && *pw->pw_dir) return pw->pw_dir;
  return TemporaryFolder();
}

std::filesystem::path LocalAppDataFolder() {
  if (const char* v = env("LOCALAPPDATA")) return v;
  if (const char* xdg = env("XDG_DATA_HOME"); xdg && xdg[0] == '/') return xdg;
  if (const char* home = env("HOME")) return std::filesystem::path(home) / ".local" / "share";
  return TemporaryFolder();
}

std::filesystem::path PerUserDataFolder() {
  auto dir = LocalAppDataFolder() / "Pelora";
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec)) {
    std::filesystem::create_directories(dir, ec);
    if (!ec) ::chmod(dir.c_str(), 0700);
  }
  return dir;
}

}  // namespace pelora::platform
