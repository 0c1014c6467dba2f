/*
 * Registers the synced folder with the Cloud Files API and the Windows shell, keeps a
 * navigation-pane entry in the registry, and takes all of this away again. A provider registers
 * its own root through both routes, but only the Cloud Files result decides success; the id the
 * shell accepted is kept for its later removal. The free functions clean up roots left by other
 * runs, matching them by provider name and user. The navigation-pane entry is built as a list of
 * registry writes and applied through a sink, so what is written stays separate from how.
 */
#include "PeloraWindows/files/registration.h"

#include "PeloraWindows/files/provider.h"
#include "PeloraWindows/files/roots.h"
#include "platform/cloud_files.h"
#include "platform/registry.h"
#include "platform/storage_provider.h"
#include "platform/strings.h"
#include "platform/url_scheme.h"

namespace pelora::winclient::files {

namespace pf = pelora::platform;
namespace reg = pelora::platform::registry;

namespace {
// The paths that end in a backslash get a class or root id appended. kHideIcons has none, because
// there the class id is the name of a value and not a subkey.
const std::wstring kClassesClsid = L"Software\\Classes\\CLSID\\";
const std::wstring kNameSpace = L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Desktop\\NameSpace\\";
const std::wstring kHideIcons =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\HideDesktopIcons\\NewStartPanel";
const std::wstring kSyncRootManager = L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\SyncRootManager\\";
}  // namespace

// Dereferences the parse result unchecked, so kProviderIdText must stay a well-formed GUID.
pf::GUID ProviderId() { return *pf::ParseGuid(kProviderIdText); }

// Joins three parts with exclamation marks. Any character of the name other than ASCII letters,
// digits, hyphen, dot and underscore becomes an underscore, so the name cannot add a separator:
// "My Files!" turns into "My_Files_". An empty name becomes a single underscore, so the last part
// is never empty.
std::wstring MakeSyncRootId(const std::wstring& prefix, const std::wstring& sid, const std::wstring& name) {
  std::wstring clean = name;
  for (auto& c : clean) {
    bool ok = (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z') || (c >= L'0' && c <= L'9') || c == L'-' ||
              c == L'.' || c == L'_';
    if (!ok) c = L'_';
  }
  if (clean.empty()) clean = L"_";
  return prefix + L"!" + sid + L"!" + clean;
}

std::wstring UserSidString() { return pf::CurrentUserSidString(); }

std::wstring SyncRootCallFailedText(const wchar_t* call, pf::HRESULT hr) {
  // ERROR_CLOUD_FILE_IN_USE: a live connection to the folder, here or in
  // another process.
  constexpr pf::HRESULT kInUse = pf::hresult_from_win32(0x187);
  wchar_t text[160];
  std::swprintf(text, sizeof text / sizeof text[0], L"%ls%ls failed (hr=0x%08x)",
                hr == kInUse ? L"another running copy of Pelora already serves this folder: " : L"", call,
                static_cast<uint32_t>(hr));
  return text;
}

std::wstring ModuleFilePath() {
  std::wstring buf(260, L'\0');
  for (;;) {
    uint32_t n = pf::GetModuleFileNameW(buf.data(), static_cast<uint32_t>(buf.size()));
    if (n == 0) return std::wstring();
    // On a buffer that is too small the call returns the buffer's size, so only a smaller result
    // is a whole path. Otherwise the buffer doubles, from 260 to 520 and on, and the call is made
    // again.
    if (n < buf.size()) return buf.substr(0, n);
    buf.assign(buf.size() * 2, L'\0');
  }
}

// ---- the provider's own registrations ---------------------------------------------

bool FilesProvider::RegisterSyncRoot(std::wstring* error) {
  // The result is ignored on purpose: a failed shell registration is not a reason to refuse the
  // folder, and the call below decides.
  RegisterWithShell();
  pf::CF_SYNC_REGISTRATION r;
  r.ProviderName = kProviderName;
  r.ProviderVersion = kProviderVersion;
  r.SyncRootIdentity = "/";
  // Counts the single byte of the identity without its terminating null.
  r.SyncRootIdentityLength = 1;
  r.FileIdentity = nullptr;
  r.FileIdentityLength = 0;
  r.ProviderId = ProviderId();
  pf::CF_SYNC_POLICIES policies;  // every policy 0: partial hydration and population
  // The update flag lets a root that is already registered, by an earlier run or by the shell step
  // above, be registered again with the current values.
  pf::HRESULT hr = pf::CfRegisterSyncRoot(Config.rootFolder, &r, &policies, pf::CF_REGISTER_FLAG_UPDATE);
  if (pf::succeeded(hr)) {
    Registered = true;
    return true;
  }
  if (error) *error = SyncRootCallFailedText(L"CfRegisterSyncRoot", hr);
  return false;
}

// Registers the root with the shell under an id made from the provider name, the user's SID and
// the workspace id, or the folder name if there is no workspace id. Returns false without a SID,
// on a system lacking support, or when a call throws; the exception does not leave this method.
bool FilesProvider::RegisterWithShell() {
  std::wstring sid = UserSidString();
  if (sid.empty()) return false;
  std::wstring id =
      MakeSyncRootId(kProviderName, sid, Config.workspaceId.empty() ? Config.folderName : Config.workspaceId);
  try {
    if (!pf::StorageProviderSyncRootManager::IsSupported()) return false;
    pf::StorageProviderSyncRootInfo info;
    info.Id = id;
    info.Path = pf::GetFolderFromPath(Config.rootFolder);
    info.DisplayNameResource = Config.folderName;
    std::wstring module = ModuleFilePath();
    // Without a module path the icon is left unset rather than pointing at ",0" alone.
    if (!module.empty()) info.IconResource = module + L",0";
    info.HydrationPolicy = 0;
    info.HydrationPolicyModifier = 0;
    info.PopulationPolicy = 1;
    info.InSyncPolicy = 0;
    info.HardlinkPolicy = 0;
    info.ShowSiblingsAsGroup = false;
    info.Version = kProviderVersion;
    info.ProviderId = ProviderId();
    info.Context = "/";
    pf::StorageProviderSyncRootManager::Register(info);
    // Stored only once Register has returned, because Unregister takes a non-empty id to mean
    // there is a shell registration to remove.
    SyncRootId = id;
    HideShellNode(id);
  } catch (const pf::hresult_error& e) {
    Log(L"shell register %ls failed: 0x%08x %ls", id.c_str(), static_cast<uint32_t>(e.code()), e.message().c_str());
    return false;
  }
  Log(L"shell register %ls ok", id.c_str());
  return true;
}

// Unpins the navigation node the shell makes for the root, whose class id is looked up under the
// root's registration.
void FilesProvider::HideShellNode(const std::wstring& id) {
  auto clsid = reg::GetString(reg::Hive::LocalMachine, kSyncRootManager + id, L"NamespaceCLSID");
  // The value becomes part of a registry path, so one that is missing, empty, over 64 characters
  // or not starting with a brace is left alone.
  if (!clsid || clsid->size() > 64 || clsid->empty() || clsid->front() != L'{') return;
  std::wstring key = kClassesClsid + *clsid;
  auto pinned = reg::GetDword(key, L"System.IsPinnedToNameSpaceTree");
  // Already unpinned: no write, and no change notice for the shell to react to.
  if (pinned && *pinned == 0) return;
  if (!reg::KeyExists(key)) return;  // a missing key is not created
  if (reg::SetDword(key, L"System.IsPinnedToNameSpaceTree", 0))
    pf::SHChangeNotify(pf::SHCNE_ASSOCCHANGED, pf::SHCNF_IDLIST);
}

// Takes back both registrations. A failure in the shell part is logged and caught so that the
// Cloud Files part still runs.
void FilesProvider::Unregister() {
  if (!SyncRootId.empty()) {
    try {
      pf::StorageProviderSyncRootManager::Unregister(SyncRootId);
    } catch (const pf::hresult_error& e) {
      Log(L"shell unregister %ls failed: 0x%08x", SyncRootId.c_str(), static_cast<uint32_t>(e.code()));
    }
  }
  pf::CfUnregisterSyncRoot(Config.rootFolder);
  // The versions seen stay with the folder: the files left here are plain
  // ones now, and an edit made in one while the folder was not attached
  // replaces the version the store names for it, should the folder be
  // attached again. The store goes with the folder (see Start).
  std::lock_guard lk(StateMutex);
  // Closes the store under StateMutex, which is taken only here, after the system calls, so they
  // do not hold it.
  Seen.Close();
}

// ---- registrations left by other runs ---------------------------------------------

void UnregisterSyncRootAt(const std::wstring& folder) {
  pf::CF_SYNC_ROOT_STANDARD_INFO info;
  // The name check keeps a folder registered by another provider from being unregistered.
  if (pf::succeeded(pf::CfGetSyncRootInfoByPath(folder, pf::CF_SYNC_ROOT_INFO_STANDARD, &info, 2088)) &&
      info.ProviderName == kProviderName) {
    // The stored versions are dropped only when the registration is really gone; after a failure
    // they stay with the folder.
    if (pf::succeeded(pf::CfUnregisterSyncRoot(folder))) SeenVersions::Drop(folder);
  }
}

// Works in two passes: shell registrations by id prefix, then Cloud Files registrations by the
// recorded list of roots. The first may fail or find nothing without stopping the second.
void UnregisterAllSyncRoots() {
  std::wstring sid = UserSidString();
  if (!sid.empty()) {
    // The closing exclamation mark matters: without it a SID ending in -100 would also match one
    // ending in -1001.
    const std::wstring prefix = std::wstring(kProviderName) + L"!" + sid + L"!";
    try {
      for (const auto& root : pf::StorageProviderSyncRootManager::GetCurrentSyncRoots()) {
        if (root.Id.compare(0, prefix.size(), prefix) != 0) continue;
        // Caught per root, so one that cannot be removed does not keep the rest from being tried;
        // the outer catch covers the listing itself.
        try {
          pf::StorageProviderSyncRootManager::Unregister(root.Id);
        } catch (const pf::hresult_error&) {
        }
      }
    } catch (const pf::hresult_error&) {
    }
  }
  // The Cloud Files registrations too, of every root this program made; a
  // folder of another provider is left alone.
  for (const auto& [id, name] : ReadFilesRoots(FilesRootsPath())) UnregisterSyncRootAt(FilesRootFolder(name));
}

void UninstallCleanup() {
  UnregisterNavigationPaneEntry();
  UnregisterAllSyncRoots();
}

// ---- the navigation-pane entry --------------------------------------------------

std::vector<TRegistryWrite> NavigationPaneWrites(const std::wstring& targetFolder, const std::wstring& icon) {
  using T = TRegistryWrite::Type;
  // Writes to the same key must stay next to each other, since ApplyRegistryWrites creates a key
  // once per run: the first three share one run, and the twelve writes make eight. The NameSpace
  // key comes last because RegisterNavigationPaneEntry reads its presence as a sign that an entry
  // exists.
  const std::wstring cls = kClassesClsid + kNavigationPaneClsid;
  return {
      {cls, L"", T::String, L"Pelora", 0},
      {cls, L"System.IsPinnedToNameSpaceTree", T::Dword, L"", 1},
      {cls, L"SortOrderIndex", T::Dword, L"", 0x42},
      {cls + L"\\DefaultIcon", L"", T::String, icon, 0},
      {cls + L"\\InProcServer32", L"", T::ExpandString, L"%SystemRoot%\\system32\\shell32.dll", 0},
      {cls + L"\\Instance", L"CLSID", T::String, kShellFolderClass, 0},
      {cls + L"\\Instance\\InitPropertyBag", L"Attributes", T::Dword, L"", 0x11},
      {cls + L"\\Instance\\InitPropertyBag", L"TargetFolderPath", T::ExpandString, targetFolder, 0},
      {cls + L"\\ShellFolder", L"FolderValueFlags", T::Dword, L"", 0x28},
      {cls + L"\\ShellFolder", L"Attributes", T::Dword, L"", 0xF080004D},
      {kHideIcons, kNavigationPaneClsid, T::Dword, L"", 1},
      {kNameSpace + kNavigationPaneClsid, L"", T::String, L"Pelora", 0},
  };
}

// The sink that really writes. Each function reports success as a bool, which ApplyRegistryWrites
// uses to decide whether to go on with a key.
RegistrySink RegistryOfCurrentUser() {
  RegistrySink sink;
  sink.createKey = [](const std::wstring& key) { return reg::CreateKey(key); };
  sink.setValue = [](const TRegistryWrite& w) {
    switch (w.type) {
      case TRegistryWrite::Type::String:
        return reg::SetString(w.key, w.name, w.text);
      case TRegistryWrite::Type::ExpandString:
        return reg::SetExpandString(w.key, w.name, w.text);
      case TRegistryWrite::Type::Dword:
        return reg::SetDword(w.key, w.name, w.number);
    }
    return false;
  };
  return sink;
}

// Applies the list run by run. If a key cannot be created its values are skipped, and a value that
// fails ends its own run; later keys are still tried, and nothing already written is undone.
void ApplyRegistryWrites(const std::vector<TRegistryWrite>& writes, const RegistrySink& sink) {
  size_t i = 0;
  while (i < writes.size()) {
    // One run of writes to the same key.
    size_t end = i;
    while (end < writes.size() && writes[end].key == writes[i].key) ++end;
    if (sink.createKey(writes[i].key)) {
      for (size_t k = i; k < end; ++k)
        if (!sink.setValue(writes[k])) break;
    }
    i = end;
  }
}

void RegisterNavigationPaneEntry(const std::wstring& targetFolder) {
  RegisterNavigationPaneEntry(targetFolder, RegistryOfCurrentUser());
}

// Writes the entry only when it is missing or when its target folder or icon differs, so an
// ordinary start does not disturb the shell. Only those two values are compared: a change to
// another value in NavigationPaneWrites does not reach an entry that matches on both. The
// comparison reads the registry directly, not through the sink.
void RegisterNavigationPaneEntry(const std::wstring& targetFolder, const RegistrySink& sink) {
  wchar_t buf[260];
  uint32_t n = pf::GetModuleFileNameW(buf, 260);
  // A result of 260 means the path was cut off; no entry is written then, rather than one with a
  // broken icon path.
  if (n == 0 || n >= 260) return;
  const std::wstring icon = std::wstring(buf, n) + L",0";
  const std::wstring cls = kClassesClsid + kNavigationPaneClsid;
  if (reg::KeyExists(kNameSpace + kNavigationPaneClsid)) {
    auto target = reg::GetString(cls + L"\\Instance\\InitPropertyBag", L"TargetFolderPath");
    auto iconNow = reg::GetString(cls + L"\\DefaultIcon", L"");
    if (target && *target == targetFolder && iconNow && *iconNow == icon) return;  // current
  }
  ApplyRegistryWrites(NavigationPaneWrites(targetFolder, icon), sink);
  pf::SHChangeNotify(pf::SHCNE_ASSOCCHANGED, pf::SHCNF_IDLIST);
}

void UnregisterNavigationPaneEntry() {
  // The key that lists the entry goes first and the class it refers to last, so the shell is not
  // left with a listing for a class already deleted. The notice follows once all three are done.
  reg::DeleteTree(kNameSpace + kNavigationPaneClsid);
  reg::DeleteValue(kHideIcons, kNavigationPaneClsid);
  reg::DeleteTree(kClassesClsid + kNavigationPaneClsid);
  pf::SHChangeNotify(pf::SHCNE_ASSOCCHANGED, pf::SHCNF_IDLIST);
}

}  // namespace pelora::winclient::files
