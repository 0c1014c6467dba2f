// The shell and Cloud Files registrations of the sync roots that outlive a
// provider, and the one Explorer navigation-pane entry for all of them.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/cloud_files.h"

namespace pelora::winclient::files {

inline constexpr const wchar_t* kProviderName = L"Pelora";
inline constexpr const wchar_t* kProviderVersion = L"1";
inline constexpr const wchar_t* kProviderIdText = L"{6F5F2C8A-51D4-4A3E-9B1E-C28F1A77305D}";
inline constexpr const wchar_t* kNavigationPaneClsid = L"{9859FE7F-68EA-4F3D-863A-E9A410626FFA}";
inline constexpr const wchar_t* kShellFolderClass = L"{0E5AAE11-A475-4c5b-AB00-C66DE400274E}";
platform::GUID ProviderId();

// prefix + "!" + sid + "!" + name, every character of name outside
// A-Z a-z 0-9 - . _ made "_" ("_" for an empty name).
std::wstring MakeSyncRootId(const std::wstring& prefix, const std::wstring& sid, const std::wstring& name);
std::wstring UserSidString();
std::wstring ModuleFilePath();

// The error text of a failed registration or connection of the sync root:
// the call's name and its HRESULT, said plainly first when the folder is
// served already by another running copy of the program.
std::wstring SyncRootCallFailedText(const wchar_t* call, platform::HRESULT hr);

// Every shell registration of this provider and user, then the Cloud Files
// registration of every folder named in files-roots.json that is ours.
void UnregisterAllSyncRoots();
// Removes the folder's Cloud Files registration when its provider is "Pelora".
void UnregisterSyncRootAt(const std::wstring& folder);
// The uninstall clean-up: the Explorer entry, then the sync roots.
void UninstallCleanup();

// One registry write of the navigation-pane entry.
struct TRegistryWrite {
  enum class Type { String, ExpandString, Dword };
  std::wstring key;
  std::wstring name;  // empty: the key's default value
  Type type = Type::String;
  std::wstring text;
  uint32_t number = 0;
};
// The writes, in order, for a target folder and icon.
std::vector<TRegistryWrite> NavigationPaneWrites(const std::wstring& targetFolder, const std::wstring& icon);
// Where the writes go (the registry unless a test says otherwise).
struct RegistrySink {
  std::function<bool(const std::wstring& key)> createKey;
  std::function<bool(const TRegistryWrite& write)> setValue;
};
RegistrySink RegistryOfCurrentUser();
// Applies the writes: a key that cannot be created is skipped, and within a
// key the values after a failed one.
void ApplyRegistryWrites(const std::vector<TRegistryWrite>& writes, const RegistrySink& sink);
void RegisterNavigationPaneEntry(const std::wstring& targetFolder);
void RegisterNavigationPaneEntry(const std::wstring& targetFolder, const RegistrySink& sink);
void UnregisterNavigationPaneEntry();

}  // namespace pelora::winclient::files
