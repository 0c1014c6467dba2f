/*
 * Reports the running program's path, which a test can override, and reads the command registered
 * for a URL scheme. GetModuleFileNameW is a buffer-filling wrapper around ModuleFileName, so both
 * see the same override.
 */
#include "platform/url_scheme.h"

#include <climits>
#include <mutex>

#include <unistd.h>

#include "platform/registry.h"
#include "platform/strings.h"

namespace pelora::platform {

namespace {
std::mutex g_url_scheme_mu;
std::optional<std::wstring> g_override;

std::wstring real_module_file_name() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  // readlink writes no terminator, so the text is bounded by the count it returns.
  if (n <= 0) return {};
  return to_wide(std::string_view(buf, static_cast<size_t>(n)));
}
}  // namespace

std::wstring ModuleFileName() {
  {
    std::lock_guard lk(g_url_scheme_mu);
    if (g_override) return *g_override;
  }
  return real_module_file_name();
}

uint32_t GetModuleFileNameW(wchar_t* buffer, uint32_t capacity) {
  if (buffer == nullptr || capacity == 0) return 0;
  const std::wstring path = ModuleFileName();
  if (path.empty()) {
    buffer[0] = L'\0';
    return 0;
  }
  // The terminator needs a place too: a path of 10 characters with capacity 10 is cut to 9 and
  // returns 10, whereas capacity 11 holds it whole.
  if (path.size() >= capacity) {
    path.copy(buffer, capacity - 1);
    buffer[capacity - 1] = L'\0';
    return capacity;
  }
  path.copy(buffer, path.size());
  buffer[path.size()] = L'\0';
  return static_cast<uint32_t>(path.size());
}

void SetModuleFileNameForTesting(std::optional<std::wstring> path) {
  std::lock_guard lk(g_url_scheme_mu);
  g_override = std::move(path);
}

std::wstring UrlSchemeKey(std::wstring_view scheme) { return L"Software\\Classes\\" + std::wstring(scheme); }

std::optional<std::wstring> UrlSchemeCommand(std::wstring_view scheme) {
  return registry::GetString(UrlSchemeKey(scheme) + L"\\shell\\open\\command", L"");
}

// Returns only the text between the first pair of quotes; an unquoted command, a missing closing
// quote or an empty name gives nullopt.
std::optional<std::wstring> UrlSchemeProgram(std::wstring_view command) {
  if (command.size() < 2 || command.front() != L'"') return std::nullopt;
  const size_t end = command.find(L'"', 1);
  if (end == std::wstring_view::npos || end == 1) return std::nullopt;
  return std::wstring(command.substr(1, end - 1));
}

}  // namespace pelora::platform
