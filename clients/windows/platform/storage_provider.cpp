/*
 * Plays the shell's part for sync roots on a POSIX system. Registered roots live in a JSON list on
 * disk and are mirrored into the registry module, while notifications and item properties are held
 * in memory and end with the process. One mutex guards the shared state and the list's
 * read-change-write cycle within the process. Register and Unregister call the registry while
 * holding it, so the lock order is this mutex first, then the registry's. Paths of roots and items
 * pass through one normalising function, so different spellings of a path meet at the same entry.
 */
#include "platform/storage_provider.h"

#include <filesystem>
#include <map>
#include <mutex>

#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/error.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/random.h"
#include "platform/registry.h"
#include "platform/strings.h"

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace pelora::platform {

namespace {

// Ends in a backslash so that a root id can be appended directly.
constexpr const wchar_t* kManagerKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\SyncRootManager\\";

std::mutex g_storage_provider_mu;
bool g_supported = true;
// Two levels of optional: the outer one empty means no override, while the outer one set with the
// inner one empty forces an empty SID.
std::optional<std::optional<std::wstring>> g_sid_override;
std::vector<ShellNotification> g_notifications;
// Keyed by the path as normal() gives it; a lookup with a raw path could miss.
std::map<std::wstring, ShellItemProperties> g_props;
bool g_props_fail = false;

fs::path roots_file() { return PerUserDataFolder() / "cloud-files" / "shell-roots.json"; }

// Works on the text alone, without following links or touching the disk. "/home\x\..\y\" becomes
// "/home/x/../y/", then "/home/y/", and at last "/home/y". A lone "/" keeps its slash.
std::wstring normal(std::wstring_view path) {
  std::string s = to_utf8(path);
  for (auto& c : s)
    if (c == '\\') c = '/';
  std::string out = fs::path(s).lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return to_wide(out);
}

// The class id is stored beside the info's own fields because the struct has no place for it.
// Register and Unregister read it back from the raw JSON. The member names must match those in
// from_json.
json to_json(const StorageProviderSyncRootInfo& i, const std::wstring& clsid) {
  return {{"id", to_utf8(i.Id)},
          {"path", to_utf8(i.Path)},
          {"displayName", to_utf8(i.DisplayNameResource)},
          {"icon", to_utf8(i.IconResource)},
          {"hydration", i.HydrationPolicy},
          {"hydrationModifier", i.HydrationPolicyModifier},
          {"population", i.PopulationPolicy},
          {"inSync", i.InSyncPolicy},
          {"hardlink", i.HardlinkPolicy},
          {"siblingsAsGroup", i.ShowSiblingsAsGroup},
          {"version", to_utf8(i.Version)},
          {"providerId", to_utf8(GuidText(i.ProviderId))},
          {"context", i.Context},
          {"namespaceClsid", to_utf8(clsid)}};
}

// A missing member takes the default given here, so entries without some of the fields still load.
// A provider id that does not parse leaves ProviderId as it was constructed.
StorageProviderSyncRootInfo from_json(const json& j) {
  StorageProviderSyncRootInfo i;
  i.Id = to_wide(j.value("id", std::string()));
  i.Path = to_wide(j.value("path", std::string()));
  i.DisplayNameResource = to_wide(j.value("displayName", std::string()));
  i.IconResource = to_wide(j.value("icon", std::string()));
  i.HydrationPolicy = j.value("hydration", 0u);
  i.HydrationPolicyModifier = j.value("hydrationModifier", 0u);
  i.PopulationPolicy = j.value("population", 0u);
  i.InSyncPolicy = j.value("inSync", 0u);
  i.HardlinkPolicy = j.value("hardlink", 0u);
  i.ShowSiblingsAsGroup = j.value("siblingsAsGroup", false);
  i.Version = to_wide(j.value("version", std::string()));
  if (auto g = ParseGuid(to_wide(j.value("providerId", std::string())))) i.ProviderId = *g;
  i.Context = j.value("context", std::string());
  return i;
}

// A missing file, bad JSON or a top level that is not an array counts as no registered roots.
json load() {
  auto text = ReadFileBytes(roots_file());
  if (!text) return json::array();
  json j = json::parse(*text, nullptr, false);
  return j.is_array() ? j : json::array();
}

// Throws when the list cannot be written. Callers save before they touch the registry, so a failed
// save leaves the registry entries unchanged.
void save(const json& j) {
  EnsureDirectory(roots_file().parent_path());
  if (!TryWriteFileAtomic(roots_file(), j.dump(1)))
    throw hresult_error(E_FAIL, L"The sync-root list could not be written.");
}

std::wstring random_clsid() {
  GUID g;
  uint8_t b[16];
  TryFillRandom(b, sizeof b);
  g.Data1 = (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | b[3];
  g.Data2 = static_cast<uint16_t>((b[4] << 8) | b[5]);
  // Sets the version digit of a random (version 4) GUID: bytes AB CD give 0xABCD, masked to
  // 0x0BCD, then 0x4BCD.
  g.Data3 = static_cast<uint16_t>((((b[6] << 8) | b[7]) & 0x0FFF) | 0x4000);
  for (int i = 0; i < 8; ++i) g.Data4[i] = b[8 + i];
  // Sets the top two bits to binary 10, the standard GUID variant: 0xFF becomes 0x3F, then 0xBF.
  g.Data4[0] = static_cast<uint8_t>((g.Data4[0] & 0x3F) | 0x80);
  return GuidText(g);
}

}  // namespace

namespace StorageProviderSyncRootManager {

// Reports only the flag set for tests; Register and Unregister do not consult it.
bool IsSupported() {
  std::lock_guard lk(g_storage_provider_mu);
  return g_supported;
}

void SetSupportedForTests(bool supported) {
  std::lock_guard lk(g_storage_provider_mu);
  g_supported = supported;
}

// Adds a root, or replaces the one with the same id. A replaced root keeps its class id and moves
// to the end of the list.
void Register(const StorageProviderSyncRootInfo& info) {
  // The id becomes one registry key name. A backslash would split it into nested keys, and an
  // empty id would address the manager key itself, because the registry drops empty parts.
  if (info.Id.empty() || info.Id.find(L'\\') != std::wstring::npos)
    throw hresult_error(E_INVALIDARG, L"The sync root id is not valid.");
  struct stat st {};
  if (::stat(to_utf8(normal(info.Path)).c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    throw hresult_error(E_FILE_NOT_FOUND, L"The sync root folder does not exist.");
  std::lock_guard lk(g_storage_provider_mu);
  json roots = load();
  std::wstring clsid;
  json kept = json::array();
  for (auto& r : roots) {
    if (to_wide(r.value("id", std::string())) == info.Id)
      clsid = to_wide(r.value("namespaceClsid", std::string()));
    else
      kept.push_back(r);
  }
  // Also true when the earlier entry had no class id stored, in which case one is made now.
  bool fresh = clsid.empty();
  if (fresh) clsid = random_clsid();
  StorageProviderSyncRootInfo stored = info;
  stored.Path = normal(info.Path);
  kept.push_back(to_json(stored, clsid));
  save(kept);
  // What the shell writes for a registered root: the namespace class under the
  // machine's sync-root manager key, and that class's own (pinned) node.
  registry::SetString(registry::Hive::LocalMachine, std::wstring(kManagerKey) + info.Id, L"NamespaceCLSID", clsid);
  // The class node goes under the current user's hive and is written only for a new class id.
  // Registering again leaves the node alone, so a pinned flag changed in the meantime survives.
  if (fresh) {
    std::wstring cls = L"Software\\Classes\\CLSID\\" + clsid;
    registry::SetString(cls, L"", info.DisplayNameResource);
    registry::SetDword(cls, L"System.IsPinnedToNameSpaceTree", 1);
  }
}

void Unregister(std::wstring_view id) {
  std::lock_guard lk(g_storage_provider_mu);
  json roots = load();
  json kept = json::array();
  std::wstring clsid;
  bool found = false;
  for (auto& r : roots) {
    if (to_wide(r.value("id", std::string())) == id) {
      found = true;
      clsid = to_wide(r.value("namespaceClsid", std::string()));
    } else {
      kept.push_back(r);
    }
  }
  // Thrown before anything is written, so an unknown id changes neither the list nor the registry.
  if (!found) throw hresult_error(E_INVALIDARG, L"The sync root is not registered.");
  save(kept);
  registry::DeleteTree(registry::Hive::LocalMachine, std::wstring(kManagerKey) + std::wstring(id));
  // Without the check an empty class id would leave the path "Software\Classes\CLSID\", whose
  // trailing empty part is dropped, and the whole CLSID key would be deleted.
  if (!clsid.empty()) registry::DeleteTree(L"Software\\Classes\\CLSID\\" + clsid);
}

std::vector<StorageProviderSyncRootInfo> GetCurrentSyncRoots() {
  std::lock_guard lk(g_storage_provider_mu);
  std::vector<StorageProviderSyncRootInfo> out;
  for (auto& r : load()) out.push_back(from_json(r));
  return out;
}

}  // namespace StorageProviderSyncRootManager

// stat follows links, so a link to a folder is accepted, and the result is then the normalised
// path of the link and not of its target.
std::wstring GetFolderFromPath(std::wstring_view path) {
  std::wstring p = normal(path);
  struct stat st {};
  if (::stat(to_utf8(p).c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    throw hresult_error(E_FILE_NOT_FOUND, L"The system cannot find the file specified.");
  return p;
}

// A test override wins, even an empty one. Otherwise the last part is 1000 plus the uid, so uid
// 1000 gives a SID ending in "-2000".
std::wstring CurrentUserSidString() {
  {
    std::lock_guard lk(g_storage_provider_mu);
    if (g_sid_override) return g_sid_override->value_or(L"");
  }
  // A domain-style SID whose last part is the user's id, stable per user.
  return L"S-1-5-21-1004336348-1177238915-682003330-" + std::to_wstring(1000 + ::getuid());
}

// nullopt removes the override, an empty string forces an empty SID, and other text is returned as
// given.
void SetUserSidForTests(std::optional<std::wstring> sid) {
  std::lock_guard lk(g_storage_provider_mu);
  if (sid)
    g_sid_override = std::optional<std::wstring>(sid->empty() ? std::nullopt : std::optional<std::wstring>(*sid));
  else
    g_sid_override.reset();
}

// Records the path as passed, without normalising it, and ignores the flags. The list grows until
// TakeShellNotifications empties it.
void SHChangeNotify(int32_t event, uint32_t, std::wstring_view path) {
  std::lock_guard lk(g_storage_provider_mu);
  g_notifications.push_back({event, std::wstring(path)});
}

std::vector<ShellNotification> TakeShellNotifications() {
  std::lock_guard lk(g_storage_provider_mu);
  return std::exchange(g_notifications, {});
}

// Existence is checked here only; the later setters and Commit do not look at the disk again.
std::unique_ptr<ShellPropertyStore> ShellPropertyStore::Open(std::wstring_view path) {
  if (GetFileAttributesW(path) == INVALID_FILE_ATTRIBUTES) return nullptr;
  auto s = std::unique_ptr<ShellPropertyStore>(new ShellPropertyStore);
  s->path_ = normal(path);
  return s;
}

// Changes only this store's pending values. ShellPropertiesOf does not show them until Commit.
bool ShellPropertyStore::SetTransferProgress(uint32_t completed, uint32_t total) {
  std::lock_guard lk(g_storage_provider_mu);
  if (g_props_fail) return false;
  pending_.transferProgress = std::make_pair(completed, total);
  return true;
}

bool ShellPropertyStore::SetTransferStatus(uint32_t status) {
  std::lock_guard lk(g_storage_provider_mu);
  if (g_props_fail) return false;
  pending_.transferStatus = status;
  return true;
}

// Merges the pending values into the shared entry: a property not set since the last successful
// Commit keeps its earlier value. When writes are made to fail, it returns before clearing, so the
// pending values remain for another try.
bool ShellPropertyStore::Commit() {
  std::lock_guard lk(g_storage_provider_mu);
  if (g_props_fail) return false;
  auto& p = g_props[path_];
  if (pending_.transferStatus) p.transferStatus = pending_.transferStatus;
  if (pending_.transferProgress) p.transferProgress = pending_.transferProgress;
  // Progress has no meaning without a transfer. After status 4 with progress 30 of 100, committing
  // STS_NONE drops the progress, even one set in the same commit. An unset status does not equal
  // STS_NONE, so progress committed alone stays.
  if (p.transferStatus == STS_NONE) p.transferProgress.reset();
  pending_ = {};
  return true;
}

// Returns a copy; a path with nothing committed gives both properties empty.
ShellItemProperties ShellPropertiesOf(std::wstring_view path) {
  std::lock_guard lk(g_storage_provider_mu);
  auto it = g_props.find(normal(path));
  return it == g_props.end() ? ShellItemProperties{} : it->second;
}

void SetShellPropertiesFailForTests(bool fail) {
  std::lock_guard lk(g_storage_provider_mu);
  g_props_fail = fail;
}

}  // namespace pelora::platform
