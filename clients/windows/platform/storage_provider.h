// Our stand-in for the shell side of sync roots: the sync-root manager that
// lists roots in Explorer, the user's security identifier, the per-item
// transfer and error properties, and shell change notifications. The manager
// writes the values the shell would (the root's "NamespaceCLSID" under the
// machine hive, its own pinned navigation node under the user's classes).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/cloud_files.h"

namespace pelora::platform {

struct StorageProviderSyncRootInfo {
  std::wstring Id;
  std::wstring Path;  // the root folder
  std::wstring DisplayNameResource;
  std::wstring IconResource;
  uint32_t HydrationPolicy = 0;
  uint32_t HydrationPolicyModifier = 0;
  uint32_t PopulationPolicy = 0;
  uint32_t InSyncPolicy = 0;
  uint32_t HardlinkPolicy = 0;
  bool ShowSiblingsAsGroup = false;
  std::wstring Version;
  GUID ProviderId;
  std::string Context;
};

// Raises hresult_error as the Windows Runtime would (a folder that does not
// exist, an id that is not registered).
namespace StorageProviderSyncRootManager {
bool IsSupported();
void Register(const StorageProviderSyncRootInfo& info);
void Unregister(std::wstring_view id);
std::vector<StorageProviderSyncRootInfo> GetCurrentSyncRoots();
// Tests: make IsSupported false, or make the next calls raise.
void SetSupportedForTests(bool supported);
}  // namespace StorageProviderSyncRootManager

// The folder the shell resolves for StorageFolder.GetFolderFromPathAsync:
// raises hresult_error(E_FILE_NOT_FOUND) when it is not a folder.
std::wstring GetFolderFromPath(std::wstring_view path);

// The user's security identifier in text form, made from the uid:
// "S-1-5-21-" + three fixed sub-authorities + "-" + (1000 + uid) style. Empty
// when it cannot be made (tests can force that).
std::wstring CurrentUserSidString();
void SetUserSidForTests(std::optional<std::wstring> sid);

// Shell notifications, recorded in order.
inline constexpr int32_t SHCNE_UPDATEITEM = 0x2000;
inline constexpr int32_t SHCNE_ASSOCCHANGED = 0x08000000;
inline constexpr uint32_t SHCNF_IDLIST = 0x0;
inline constexpr uint32_t SHCNF_PATHW = 0x5;
void SHChangeNotify(int32_t event, uint32_t flags, std::wstring_view path = {});
struct ShellNotification {
  int32_t event;
  std::wstring path;
};
std::vector<ShellNotification> TakeShellNotifications();

// The volatile per-item properties the shell shows (transfer status and
// progress), kept per path. Writes fail for a path that does not exist.
inline constexpr uint32_t STS_NONE = 0;
inline constexpr uint32_t STS_TRANSFERRING = 4;
inline constexpr uint32_t STS_HASERROR = 16;
struct ShellItemProperties {
  std::optional<uint32_t> transferStatus;
  std::optional<std::pair<uint32_t, uint32_t>> transferProgress;  // completed, total
};
class ShellPropertyStore {
 public:
  // Null when the item cannot be made (the path does not exist).
  static std::unique_ptr<ShellPropertyStore> Open(std::wstring_view path);
  bool SetTransferProgress(uint32_t completed, uint32_t total);
  bool SetTransferStatus(uint32_t status);
  bool Commit();

 private:
  std::wstring path_;
  ShellItemProperties pending_;
};
ShellItemProperties ShellPropertiesOf(std::wstring_view path);
// Tests: make property writes fail.
void SetShellPropertiesFailForTests(bool fail);

}  // namespace pelora::platform
