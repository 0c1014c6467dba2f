/*
 * Builds the headers sent with requests and the environment block for child processes, both
 * following the analytics switch. With analytics on, requests carry the install id and no block is
 * built; with it off, the id is left out, a telemetry header says so, and the block passes the
 * choice on to the child.
 */
#include "PeloraWindows/app/request_headers.h"

#include <algorithm>

#include "PeloraWindows/app/analytics_state.h"
#include "platform/process.h"

namespace pelora::analytics {

namespace {

// The name of an entry: up to the first "=" after its first character, so
// hidden entries that begin with "=" keep it.
std::wstring_view entry_name(std::wstring_view entry) {
  // "=C:=C:\dir" has the name "=C:". An entry without a further "=" is its own name.
  size_t eq = entry.size() > 1 ? entry.find(L'=', 1) : std::wstring_view::npos;
  return eq == std::wstring_view::npos ? entry : entry.substr(0, eq);
}

wchar_t fold(wchar_t c) { return c >= L'a' && c <= L'z' ? c - L'a' + L'A' : c; }

// Ordinal comparison ignoring case: <0, 0, >0.
int compare_ci(std::wstring_view a, std::wstring_view b) {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    wchar_t x = fold(a[i]), y = fold(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  // A name that is a prefix of the other sorts first, as "PATH" before "PATHEXT".
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

}  // namespace

HeaderList RequestHeaders() {
  auto& s = State();
  // Read once, so the install id and the telemetry-off header cannot both appear if the switch
  // changes during the call.
  const bool on = s.enabled.load();
  HeaderList h;
  h.emplace_back(L"X-Pelora-Platform", L"windows");
  h.emplace_back(L"X-Pelora-Version", s.version);
  if (on) {
    std::wstring id;
    {
      std::lock_guard lk(s.install_id_lock);
      // Fetched on first use, under the lock because requests may share the state. An id that
      // comes back empty is left out and asked for again next time.
      if (s.install_id.empty()) s.install_id = InstallId();
      id = s.install_id;
    }
    if (!id.empty()) h.emplace_back(L"X-Pelora-Install", id);
  }
  h.emplace_back(L"X-Pelora-Session", s.session_id);
  if (!on) h.emplace_back(L"X-Pelora-Telemetry", L"off");
  return h;
}

std::wstring ChildEnvironmentFrom(bool analytics_on, const std::vector<std::wstring>& entries) {
  if (analytics_on) return {};
  std::vector<std::wstring> kept;
  for (const auto& e : entries)
    if (compare_ci(entry_name(e), L"PELORA_TELEMETRY") != 0) kept.push_back(e);
  kept.emplace_back(L"PELORA_TELEMETRY=0");
  // Windows expects the block sorted by name, ignoring case and locale; "b=1" therefore comes
  // after "A=2".
  std::stable_sort(kept.begin(), kept.end(), [](const std::wstring& a, const std::wstring& b) {
    return compare_ci(entry_name(a), entry_name(b)) < 0;
  });
  std::wstring block;
  for (const auto& e : kept) {
    block += e;
    block.push_back(L'\0');
  }
  // Each entry ends with a null character, and this extra one ends the block.
  block.push_back(L'\0');
  return block;
}

std::wstring ChildEnvironment() {
  if (State().enabled.load()) return {};
  return ChildEnvironmentFrom(false, platform::CurrentEnvironment());
}

}  // namespace pelora::analytics
