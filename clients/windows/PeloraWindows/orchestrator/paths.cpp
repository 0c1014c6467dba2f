/*
 * Builds request paths and keeps the two API hosts, which can be replaced while the process runs.
 * Both hosts sit in one function-local static behind one mutex, and the getters return copies made
 * under the lock, so a later replacement does not disturb a string already handed out. The path
 * builders pass ids and machine names through EscapeId before joining them with fixed text.
 */
#include "PeloraWindows/orchestrator/paths.h"

#include <mutex>

#include "PeloraWindows/orchestrator/detail/text.h"

namespace pelora::orchestrator {

namespace {
constexpr wchar_t kBuiltInDefault[] = L"https://api.pelora.app";
constexpr wchar_t kBuiltInEu[] = L"https://eu.api.pelora.app";

struct Bases {
  std::mutex mutex;
  std::wstring default_base = kBuiltInDefault;
  std::wstring eu_base = kBuiltInEu;
};
Bases& TheBases() {
  static Bases b;
  return b;
}
}  // namespace

std::wstring DefaultApiBase() {
  std::lock_guard lock(TheBases().mutex);
  return TheBases().default_base;
}

std::wstring EuApiBase() {
  std::lock_guard lock(TheBases().mutex);
  return TheBases().eu_base;
}

void SetApiBaseAddresses(std::wstring default_base, std::wstring eu_base) {
  std::lock_guard lock(TheBases().mutex);
  TheBases().default_base = default_base.empty() ? std::wstring(kBuiltInDefault) : std::move(default_base);
  TheBases().eu_base = eu_base.empty() ? std::wstring(kBuiltInEu) : std::move(eu_base);
}

std::wstring ApiBaseForRegion(std::wstring_view region) {
  return region == L"eu-central-1" ? EuApiBase() : DefaultApiBase();
}

std::wstring EscapeId(std::wstring_view id) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // The loop below lets dots through, so a segment made of nothing but one or two dots must be
  // caught first. An id such as "a.b" keeps its dot.
  if (id == L"." || id == L"..") return id == L"." ? L"%2E" : L"%2E%2E";
  std::string utf8 = detail::Narrow(id);
  std::wstring out;
  out.reserve(utf8.size());
  // The byte must be unsigned: a signed one of 0x80 or more would give a negative index into kHex.
  // For example, U+00E9 is the bytes C3 A9 and comes out as %C3%A9.
  for (unsigned char c : utf8) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                            c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out.push_back(static_cast<wchar_t>(c));
    } else {
      out.push_back(L'%');
      out.push_back(static_cast<wchar_t>(kHex[c >> 4]));
      out.push_back(static_cast<wchar_t>(kHex[c & 0xF]));
    }
  }
  return out;
}

std::wstring WorkspaceAppsPath(std::wstring_view workspace_id) {
  return L"/v1/workspaces/" + EscapeId(workspace_id) + L"/applications";
}

std::wstring OrgPath(std::wstring_view org_id) { return L"/v1/orgs/" + EscapeId(org_id); }

std::wstring OrgQuery(std::wstring_view org_id, wchar_t separator) {
  if (org_id.empty()) return {};
  return std::wstring(1, separator) + L"org=" + EscapeId(org_id);
}

std::wstring SessionPath(std::wstring_view workspace_id, std::wstring_view machine) {
  if (machine.empty()) return L"/v1/workstations/" + EscapeId(workspace_id) + L"/session";
  return L"/v1/workspaces/" + EscapeId(workspace_id) + L"/machines/" + EscapeId(machine) + L"/session";
}

}  // namespace pelora::orchestrator
