// Our stand-in for the Cloud Files service and the few file calls a sync
// provider makes on its own folder.
//
// A sync root is a folder the provider registers. Its items live in a hidden
// store (a backing folder per root under the per-user folder, outside the
// root) that keeps the bytes and, per item, whether it is a placeholder, its
// identity, in-sync, partial, the hydrated ranges and whether a folder was
// populated. Connecting mounts the root folder through FUSE, so real programs
// (ls, cat, cp, rm, mv) see the items; what they need and the store lacks is
// asked of the provider through its callbacks, which run on threads of this
// layer, several at once, each blocking the program until CfExecute answers.
// Bytes another program's fetch needs, or a transfer is writing, are waited
// for rather than asked for again. Without FUSE the in-process driver
// (cloud_files::driver) raises the same callbacks.
//
// The provider's own calls below (find, open, read, attributes, delete)
// act on the store and raise no callbacks. Paths may use "\" or "/".
//
// Durability: a program's fsync, a mark of an item in sync and a dehydration
// return once the item's row is on the disk. The row is what says "changed
// here" or "none of its bytes here": one lost in a crash would bring an edit
// back in sync (and the next refresh would replace it with the share's copy),
// or call a file of zeros the share's copy. A dehydration's row reaches the
// disk before its bytes are dropped. Other commits do not wait for the disk.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace pelora::platform {

using HRESULT = int32_t;
using NTSTATUS = int32_t;
using HANDLE = void*;
inline HANDLE const INVALID_HANDLE_VALUE = reinterpret_cast<HANDLE>(~uintptr_t{0});

inline constexpr NTSTATUS STATUS_SUCCESS = 0;
inline constexpr NTSTATUS STATUS_UNSUCCESSFUL = static_cast<NTSTATUS>(0xC0000001u);

// Win32 error codes GetLastError gives.
inline constexpr uint32_t ERROR_SUCCESS = 0;
inline constexpr uint32_t ERROR_FILE_NOT_FOUND = 2;
inline constexpr uint32_t ERROR_PATH_NOT_FOUND = 3;
inline constexpr uint32_t ERROR_ACCESS_DENIED = 5;
inline constexpr uint32_t ERROR_INVALID_PARAMETER = 87;
inline constexpr uint32_t ERROR_SHARING_VIOLATION = 32;
inline constexpr uint32_t ERROR_ALREADY_EXISTS = 183;
inline constexpr uint32_t ERROR_DIR_NOT_EMPTY = 145;
uint32_t GetLastError();

// ---- file attributes, access, sharing ---------------------------------------
inline constexpr uint32_t FILE_ATTRIBUTE_READONLY = 0x1;
inline constexpr uint32_t FILE_ATTRIBUTE_DIRECTORY = 0x10;
inline constexpr uint32_t FILE_ATTRIBUTE_NORMAL = 0x80;
inline constexpr uint32_t FILE_ATTRIBUTE_REPARSE_POINT = 0x400;
inline constexpr uint32_t FILE_ATTRIBUTE_OFFLINE = 0x1000;
inline constexpr uint32_t FILE_ATTRIBUTE_PINNED = 0x80000;
inline constexpr uint32_t FILE_ATTRIBUTE_UNPINNED = 0x100000;
inline constexpr uint32_t FILE_ATTRIBUTE_RECALL_ON_OPEN = 0x40000;
inline constexpr uint32_t FILE_ATTRIBUTE_RECALL_ON_DATA_ACCESS = 0x400000;
inline constexpr uint32_t INVALID_FILE_ATTRIBUTES = 0xFFFFFFFFu;

inline constexpr uint32_t FILE_LIST_DIRECTORY = 0x1;
inline constexpr uint32_t FILE_READ_ATTRIBUTES = 0x80;
inline constexpr uint32_t WRITE_DAC = 0x40000;
inline constexpr uint32_t DELETE = 0x10000;
inline constexpr uint32_t GENERIC_READ = 0x80000000u;
inline constexpr uint32_t GENERIC_WRITE = 0x40000000u;
inline constexpr uint32_t FILE_SHARE_READ = 0x1;
inline constexpr uint32_t FILE_SHARE_WRITE = 0x2;
inline constexpr uint32_t FILE_SHARE_DELETE = 0x4;
inline constexpr uint32_t OPEN_EXISTING = 3;
inline constexpr uint32_t OPEN_ALWAYS = 4;
inline constexpr uint32_t FILE_FLAG_BACKUP_SEMANTICS = 0x02000000;
inline constexpr uint32_t FILE_FLAG_OVERLAPPED = 0x40000000;
inline constexpr uint32_t VOLUME_NAME_NONE = 0x4;

struct FILETIME {
  uint32_t dwLowDateTime = 0;
  uint32_t dwHighDateTime = 0;
};

// One directory entry as FindFirstFileW gives it. dwReserved0 carries what the
// placeholder state is read from (CfGetPlaceholderStateFromFindData).
struct WIN32_FIND_DATAW {
  uint32_t dwFileAttributes = 0;
  FILETIME ftCreationTime, ftLastAccessTime, ftLastWriteTime;
  uint32_t nFileSizeHigh = 0;
  uint32_t nFileSizeLow = 0;
  uint32_t dwReserved0 = 0;
  uint32_t dwReserved1 = 0;
  std::wstring cFileName;
};

struct BY_HANDLE_FILE_INFORMATION {
  uint32_t dwFileAttributes = 0;
  FILETIME ftCreationTime, ftLastAccessTime, ftLastWriteTime;
  uint32_t dwVolumeSerialNumber = 0;
  uint32_t nFileSizeHigh = 0;
  uint32_t nFileSizeLow = 0;
  uint32_t nNumberOfLinks = 0;
  uint32_t nFileIndexHigh = 0;
  uint32_t nFileIndexLow = 0;
};

// Creates one folder; its parent must exist. False with ERROR_ALREADY_EXISTS
// or ERROR_PATH_NOT_FOUND.
bool CreateDirectoryW(std::wstring_view path);
// Opens a file or (with FILE_FLAG_BACKUP_SEMANTICS) a folder. Inside a sync
// root the share modes are checked against the opens made through the mount:
// asking for read access without FILE_SHARE_WRITE fails with
// ERROR_SHARING_VIOLATION while the file is open for writing there.
HANDLE CreateFileW(std::wstring_view path, uint32_t access, uint32_t share, uint32_t disposition, uint32_t flags);
bool CloseHandle(HANDLE handle);
// Reads at the handle's position (advancing it); store bytes only, no callbacks.
bool ReadFile(HANDLE handle, void* buffer, uint32_t size, uint32_t* read);
bool GetFileInformationByHandle(HANDLE handle, BY_HANDLE_FILE_INFORMATION* info);
// The path from the volume's root on ("\tmp\x\root"); 0 on failure, else the length.
uint32_t GetFinalPathNameByHandleW(HANDLE handle, std::wstring* path, uint32_t flags);
// Finds the entry at the path itself (no patterns); a search handle or INVALID_HANDLE_VALUE.
HANDLE FindFirstFileW(std::wstring_view path, WIN32_FIND_DATAW* data);
bool FindClose(HANDLE search);
// The entries of a folder ("." and ".." left out), in name order; nothing when it cannot be read.
std::optional<std::vector<WIN32_FIND_DATAW>> ListDirectory(std::wstring_view folder);
uint32_t GetFileAttributesW(std::wstring_view path);
// A file a program has open through the mount is not deleted: false with
// ERROR_SHARING_VIOLATION, and the file goes when its last open closes
// (unless it was changed through the mount meanwhile).
bool DeleteFileW(std::wstring_view path);
bool RemoveDirectoryW(std::wstring_view path);

// ---- Cloud Files ----------------------------------------------------------------
struct CF_CONNECTION_KEY {
  int64_t Internal = 0;
};
using CF_TRANSFER_KEY = int64_t;
using CF_REQUEST_KEY = int64_t;

enum CF_CALLBACK_TYPE : int32_t {
  CF_CALLBACK_TYPE_FETCH_DATA = 0,
  CF_CALLBACK_TYPE_VALIDATE_DATA = 1,
  CF_CALLBACK_TYPE_CANCEL_FETCH_DATA = 2,
  CF_CALLBACK_TYPE_FETCH_PLACEHOLDERS = 3,
  CF_CALLBACK_TYPE_NOTIFY_DELETE = 9,
  CF_CALLBACK_TYPE_NOTIFY_RENAME = 11,
  CF_CALLBACK_TYPE_NONE = -1,
};

struct CF_CALLBACK_INFO {
  uint32_t StructSize = sizeof(CF_CALLBACK_INFO);
  CF_CONNECTION_KEY ConnectionKey;
  void* CallbackContext = nullptr;
  int64_t FileSize = 0;
  const void* FileIdentity = nullptr;
  uint32_t FileIdentityLength = 0;
  const wchar_t* NormalizedPath = nullptr;  // path on the volume, from a backslash
  CF_TRANSFER_KEY TransferKey = 0;
  CF_REQUEST_KEY RequestKey = 0;
};

inline constexpr uint32_t CF_CALLBACK_RENAME_FLAG_IS_DIRECTORY = 0x1;
inline constexpr uint32_t CF_CALLBACK_RENAME_FLAG_TARGET_IN_SCOPE = 0x4;
inline constexpr uint32_t CF_CALLBACK_DELETE_FLAG_IS_DIRECTORY = 0x1;

struct CF_CALLBACK_PARAMETERS {
  uint32_t ParamSize = sizeof(CF_CALLBACK_PARAMETERS);
  struct {
    uint32_t Flags = 0;
    int64_t RequiredFileOffset = 0;
    int64_t RequiredLength = 0;
    int64_t OptionalFileOffset = 0;
    int64_t OptionalLength = 0;
  } FetchData;
  struct {
    uint32_t Flags = 0;
  } FetchPlaceholders;
  struct {
    uint32_t Flags = 0;
  } Delete;
  struct {
    uint32_t Flags = 0;
    const wchar_t* TargetPath = nullptr;  // the new path on the volume
  } Rename;
};

using CF_CALLBACK = void (*)(const CF_CALLBACK_INFO* info, const CF_CALLBACK_PARAMETERS* params);
struct CF_CALLBACK_REGISTRATION {
  CF_CALLBACK_TYPE Type;
  CF_CALLBACK Callback;
};

enum CF_OPERATION_TYPE : int32_t {
  CF_OPERATION_TYPE_TRANSFER_DATA = 0,
  CF_OPERATION_TYPE_RETRIEVE_DATA = 1,
  CF_OPERATION_TYPE_ACK_DATA = 2,
  CF_OPERATION_TYPE_RESTART_HYDRATION = 3,
  CF_OPERATION_TYPE_TRANSFER_PLACEHOLDERS = 4,
  CF_OPERATION_TYPE_ACK_DEHYDRATE = 5,
  CF_OPERATION_TYPE_ACK_DELETE = 6,
  CF_OPERATION_TYPE_ACK_RENAME = 7,
};

struct CF_OPERATION_INFO {
  uint32_t StructSize = sizeof(CF_OPERATION_INFO);
  CF_OPERATION_TYPE Type = CF_OPERATION_TYPE_TRANSFER_DATA;
  CF_CONNECTION_KEY ConnectionKey;
  CF_TRANSFER_KEY TransferKey = 0;
  CF_REQUEST_KEY RequestKey = 0;
};

struct FILE_BASIC_INFO {
  int64_t CreationTime = 0;
  int64_t LastAccessTime = 0;
  int64_t LastWriteTime = 0;
  int64_t ChangeTime = 0;
  uint32_t FileAttributes = 0;
};
struct CF_FS_METADATA {
  FILE_BASIC_INFO BasicInfo;
  int64_t FileSize = 0;
};

inline constexpr uint32_t CF_PLACEHOLDER_CREATE_FLAG_NONE = 0x0;
inline constexpr uint32_t CF_PLACEHOLDER_CREATE_FLAG_DISABLE_ON_DEMAND_POPULATION = 0x1;
inline constexpr uint32_t CF_PLACEHOLDER_CREATE_FLAG_MARK_IN_SYNC = 0x2;

struct CF_PLACEHOLDER_CREATE_INFO {
  const wchar_t* RelativeFileName = nullptr;
  CF_FS_METADATA FsMetadata;
  const void* FileIdentity = nullptr;
  uint32_t FileIdentityLength = 0;
  uint32_t Flags = 0;
  HRESULT Result = 0;
  int64_t CreateUsn = 0;
};

inline constexpr uint32_t CF_OPERATION_TRANSFER_PLACEHOLDERS_FLAG_DISABLE_ON_DEMAND_POPULATION = 0x2;

struct CF_OPERATION_PARAMETERS {
  uint32_t ParamSize = sizeof(CF_OPERATION_PARAMETERS);
  struct {
    uint32_t Flags = 0;
    NTSTATUS CompletionStatus = STATUS_SUCCESS;
    const void* Buffer = nullptr;
    int64_t Offset = 0;
    int64_t Length = 0;
  } TransferData;
  struct {
    uint32_t Flags = 0;
    NTSTATUS CompletionStatus = STATUS_SUCCESS;
    int64_t PlaceholderTotalCount = 0;
    CF_PLACEHOLDER_CREATE_INFO* PlaceholderArray = nullptr;
    uint32_t PlaceholderCount = 0;
    uint32_t EntriesProcessed = 0;
  } TransferPlaceholders;
  struct {
    uint32_t Flags = 0;
    NTSTATUS CompletionStatus = STATUS_SUCCESS;
  } AckDelete;
  struct {
    uint32_t Flags = 0;
    NTSTATUS CompletionStatus = STATUS_SUCCESS;
  } AckRename;
};

// Registration.
inline constexpr uint32_t CF_REGISTER_FLAG_NONE = 0x0;
inline constexpr uint32_t CF_REGISTER_FLAG_UPDATE = 0x1;

struct GUID {
  uint32_t Data1 = 0;
  uint16_t Data2 = 0, Data3 = 0;
  uint8_t Data4[8] = {};
  friend bool operator==(const GUID&, const GUID&) = default;
};
// "{6F5F2C8A-51D4-4A3E-9B1E-C28F1A77305D}" (upper case).
std::wstring GuidText(const GUID& guid);
std::optional<GUID> ParseGuid(std::wstring_view text);

struct CF_SYNC_REGISTRATION {
  uint32_t StructSize = sizeof(CF_SYNC_REGISTRATION);
  const wchar_t* ProviderName = nullptr;
  const wchar_t* ProviderVersion = nullptr;
  const void* SyncRootIdentity = nullptr;
  uint32_t SyncRootIdentityLength = 0;
  const void* FileIdentity = nullptr;
  uint32_t FileIdentityLength = 0;
  GUID ProviderId;
};
struct CF_SYNC_POLICIES {
  uint32_t StructSize = sizeof(CF_SYNC_POLICIES);
  uint16_t HydrationPrimary = 0, HydrationModifier = 0;
  uint16_t PopulationPrimary = 0, PopulationModifier = 0;
  uint32_t InSync = 0;
  uint32_t HardLink = 0;
  uint32_t PlaceholderManagement = 0;
};

// Registers the folder (which must exist) as a sync root. An existing
// registration is refused unless CF_REGISTER_FLAG_UPDATE is given.
HRESULT CfRegisterSyncRoot(std::wstring_view root, const CF_SYNC_REGISTRATION* registration,
                           const CF_SYNC_POLICIES* policies, uint32_t flags);
// Forgets the registration and the root's store; fails while the root is
// connected. The items stay in the folder as plain files, except file
// placeholders whose bytes are not all here (their copy is the share's).
HRESULT CfUnregisterSyncRoot(std::wstring_view root);

inline constexpr uint32_t CF_SYNC_ROOT_INFO_STANDARD = 1;
struct CF_SYNC_ROOT_STANDARD_INFO {
  int64_t SyncRootFileId = 0;
  std::wstring ProviderName;
  std::wstring ProviderVersion;
  GUID ProviderId;
  std::string SyncRootIdentity;
};
// The registration of the sync root that holds `path`. `bufferSize` must be
// at least the size the call needs (a short buffer fails as it would there).
HRESULT CfGetSyncRootInfoByPath(std::wstring_view path, uint32_t infoClass, CF_SYNC_ROOT_STANDARD_INFO* info,
                                uint32_t bufferSize);

inline constexpr uint32_t CF_CONNECT_FLAG_NONE = 0x0;
// Connects the callbacks (the table ends with CF_CALLBACK_TYPE_NONE) and mounts
// the root when FUSE is present.
HRESULT CfConnectSyncRoot(std::wstring_view root, const CF_CALLBACK_REGISTRATION* table, const void* context,
                          uint32_t flags, CF_CONNECTION_KEY* key);
// Waits for the callbacks that are running, fails the requests still waiting
// for an answer, then unmounts. The mount serves until the kernel has ended the
// connection (a close it had queued is still answered); what the mount still
// held open then is closed by the store, as no close comes for it afterwards.
// No callback arrives after it returns.
HRESULT CfDisconnectSyncRoot(CF_CONNECTION_KEY key);
// The one answer to a callback (and, for TRANSFER_DATA, one block of it).
HRESULT CfExecute(const CF_OPERATION_INFO* op, CF_OPERATION_PARAMETERS* params);
HRESULT CfReportProviderProgress(CF_CONNECTION_KEY key, CF_TRANSFER_KEY transfer, int64_t total, int64_t completed);

struct CF_SYNC_STATUS {
  uint32_t StructSize = 0;
  uint32_t Code = 0;
  uint32_t DescriptionOffset = 0;
  uint32_t DescriptionLength = 0;
  uint32_t DeviceIdOffset = 0;
  uint32_t DeviceIdLength = 0;
};
// Sets (or, with null, clears) the provider's status on the root. `status`
// points at the whole block: the header, then the UTF-16 description.
HRESULT CfReportSyncStatus(std::wstring_view root, const CF_SYNC_STATUS* status);

// Placeholders.
HRESULT CfCreatePlaceholders(std::wstring_view baseDirectory, CF_PLACEHOLDER_CREATE_INFO* array, uint32_t count,
                             uint32_t flags, uint32_t* entriesProcessed);
inline constexpr uint32_t CF_CONVERT_FLAG_MARK_IN_SYNC = 0x1;
HRESULT CfConvertToPlaceholder(HANDLE handle, const void* identity, uint32_t identityLength, uint32_t flags,
                               int64_t* usn);
inline constexpr uint32_t CF_UPDATE_FLAG_MARK_IN_SYNC = 0x2;
inline constexpr uint32_t CF_UPDATE_FLAG_DEHYDRATE = 0x4;
inline constexpr uint32_t CF_UPDATE_FLAG_CLEAR_IN_SYNC = 0x20;
// Updates metadata and identity (either may be null); dehydrating is refused
// (E_ACCESSDENIED-like failure) for a file that is not in sync.
HRESULT CfUpdatePlaceholder(HANDLE handle, const CF_FS_METADATA* metadata, const void* identity,
                            uint32_t identityLength, uint32_t flags, int64_t* usn);
enum CF_IN_SYNC_STATE : int32_t { CF_IN_SYNC_STATE_NOT_IN_SYNC = 0, CF_IN_SYNC_STATE_IN_SYNC = 1 };
HRESULT CfSetInSyncState(HANDLE handle, CF_IN_SYNC_STATE state, uint32_t flags, int64_t* usn);

inline constexpr uint32_t CF_PLACEHOLDER_STATE_NO_STATES = 0x0;
inline constexpr uint32_t CF_PLACEHOLDER_STATE_PLACEHOLDER = 0x1;
inline constexpr uint32_t CF_PLACEHOLDER_STATE_SYNC_ROOT = 0x2;
inline constexpr uint32_t CF_PLACEHOLDER_STATE_ESSENTIAL_PROP_PRESENT = 0x4;
inline constexpr uint32_t CF_PLACEHOLDER_STATE_IN_SYNC = 0x8;
inline constexpr uint32_t CF_PLACEHOLDER_STATE_PARTIAL = 0x10;
inline constexpr uint32_t CF_PLACEHOLDER_STATE_PARTIALLY_ON_DISK = 0x20;
inline constexpr uint32_t CF_PLACEHOLDER_STATE_INVALID = 0xFFFFFFFFu;
uint32_t CfGetPlaceholderStateFromFindData(const WIN32_FIND_DATAW* data);

// What a placeholder is, read from an open handle: its in-sync state and the
// identity it was made or last updated with. With a buffer too small for the
// identity the call fails with ERROR_MORE_DATA; `returned` then says how much
// the whole record needs.
enum CF_PLACEHOLDER_INFO_CLASS : int32_t { CF_PLACEHOLDER_INFO_BASIC = 0 };
struct CF_PLACEHOLDER_BASIC_INFO {
  int32_t PinState = 0;
  CF_IN_SYNC_STATE InSyncState = CF_IN_SYNC_STATE_NOT_IN_SYNC;
  int64_t FileId = 0;
  int64_t SyncRootFileId = 0;
  uint32_t FileIdentityLength = 0;
  uint8_t FileIdentity[1] = {0};
};
HRESULT CfGetPlaceholderInfo(HANDLE handle, CF_PLACEHOLDER_INFO_CLASS infoClass, void* info, uint32_t length,
                             uint32_t* returned);

// The exclusive open a provider takes before it rewrites a file: fails with
// ERROR_SHARING_VIOLATION while the file is open through the mount.
inline constexpr uint32_t CF_OPEN_FILE_FLAG_EXCLUSIVE = 0x1;
inline constexpr uint32_t CF_OPEN_FILE_FLAG_WRITE_ACCESS = 0x2;
HRESULT CfOpenFileWithOplock(std::wstring_view path, uint32_t flags, HANDLE* handle);
void CfCloseHandle(HANDLE handle);
// A transfer key for provider-initiated transfers on an open handle.
HRESULT CfGetTransferKey(HANDLE handle, CF_TRANSFER_KEY* key);
void CfReleaseTransferKey(HANDLE handle, CF_TRANSFER_KEY* key);

// ---- the directory watcher ----------------------------------------------------
inline constexpr uint32_t FILE_NOTIFY_CHANGE_FILE_NAME = 0x1;
inline constexpr uint32_t FILE_NOTIFY_CHANGE_DIR_NAME = 0x2;
inline constexpr uint32_t FILE_NOTIFY_CHANGE_ATTRIBUTES = 0x4;
inline constexpr uint32_t FILE_NOTIFY_CHANGE_SIZE = 0x8;
inline constexpr uint32_t FILE_NOTIFY_CHANGE_LAST_WRITE = 0x10;
inline constexpr uint32_t FILE_ACTION_ADDED = 1;
inline constexpr uint32_t FILE_ACTION_REMOVED = 2;
inline constexpr uint32_t FILE_ACTION_MODIFIED = 3;
inline constexpr uint32_t FILE_ACTION_RENAMED_OLD_NAME = 4;
inline constexpr uint32_t FILE_ACTION_RENAMED_NEW_NAME = 5;

// The record layout of a completed read: records follow each other at
// NextEntryOffset (DWORD-aligned; 0 ends), each with its UTF-16 name of
// FileNameLength bytes right after the header.
struct FILE_NOTIFY_INFORMATION {
  uint32_t NextEntryOffset;
  uint32_t Action;
  uint32_t FileNameLength;
  char16_t FileName[1];
};

// A manual-reset event, waited on with WaitForEvents.
class Event {
 public:
  Event();
  ~Event();
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  void Set();
  void Reset();
  bool IsSet() const;
  struct Impl;
  Impl* impl() const { return impl_; }

 private:
  Impl* impl_;
};
inline constexpr uint32_t WAIT_TIMEOUT = 258;
inline constexpr uint32_t INFINITE = 0xFFFFFFFFu;
// The index of the first set event, or WAIT_TIMEOUT after `timeoutMs` of real time.
uint32_t WaitForEvents(const std::vector<Event*>& events, uint32_t timeoutMs);

// Follows the changes below a folder, as ReadDirectoryChangesW does: one read
// outstanding at a time; a change made through the mount or by the provider
// is recorded while a read is outstanding or queued until the next one. When
// the records do not fit the buffer the read completes with 0 bytes.
class DirectoryWatcher {
 public:
  // Null when the folder cannot be opened.
  static std::unique_ptr<DirectoryWatcher> Open(std::wstring_view folder);
  virtual ~DirectoryWatcher() = default;
  // Starts a read into `buffer` (kept by the caller until it completes or is
  // cancelled); `done` is set when it completes.
  virtual bool Read(void* buffer, uint32_t size, bool subtree, uint32_t filter, Event* done) = 0;
  // The bytes of the completed read; false while it is still running.
  virtual bool Result(uint32_t* bytes) = 0;
  virtual void Cancel() = 0;
};
// Tests replace the watcher with their own; null restores the real one.
using DirectoryWatcherFactory = std::function<std::unique_ptr<DirectoryWatcher>(std::wstring_view folder)>;
void SetDirectoryWatcherFactory(DirectoryWatcherFactory factory);

}  // namespace pelora::platform

namespace pelora::platform::cloud_files {

// True when roots can be mounted (/dev/fuse opens and fusermount3 exists);
// otherwise `why` (when given) gets one line that says what is missing.
bool MountAvailable(std::string* why = nullptr);
// Tests: look for another device and tool (empty: the real ones).
void SetMountToolsForTests(std::string device, std::string fusermount);
// Tests: runs `hook` (null: nothing) when an unmount begins to wait for the
// releases of folders programs have open or just closed, before the kernel
// side ends.
void SetOnFolderReleaseWaitForTests(std::function<void()> hook);
// Tests: how many folders' listings unmounts have freed themselves, the
// kernel never having released the folder.
uint64_t FoldersLeftAtUnmountForTests();
// True while the root is mounted through FUSE.
bool IsMounted(std::wstring_view root);

// What the store records of one item (for tests and diagnostics).
struct ItemState {
  bool exists = false;
  bool directory = false;
  bool placeholder = false;
  bool inSync = false;
  bool partial = false;    // a file with ranges not hydrated, a folder not populated
  bool populated = false;  // folders
  std::string identity;
  uint64_t size = 0;
  std::vector<std::pair<uint64_t, uint64_t>> hydrated;  // [first, end) ranges
  int opensThroughMount = 0;
};
ItemState Inspect(std::wstring_view path);

// What was recorded per path by the progress, status and shell calls.
struct Recorded {
  std::optional<std::pair<int64_t, int64_t>> providerProgress;  // total, completed
  std::optional<std::wstring> syncStatusText;                   // root only; cleared: nothing
  uint32_t syncStatusCode = 0;
};
Recorded RecordedFor(std::wstring_view path);
// Callbacks running now for the connection, and whether it is disconnecting.
int RunningCallbacks(CF_CONNECTION_KEY key);
bool Disconnecting(CF_CONNECTION_KEY key);
// How many callbacks of a type were raised on the root since it was registered.
int CallbackCount(std::wstring_view root, CF_CALLBACK_TYPE type);
// Waits (at most `limit`) until at least `count` reads through the mount or
// the driver wait for bytes of the file to arrive, whether from a fetch of
// their own, another program's or a transfer being written; false if not.
bool AwaitWaitingReads(std::wstring_view path, int count, std::chrono::milliseconds limit);

// Changes made while the program was not running: writes into the store
// directly, as the user would have through the folder (no callbacks).
namespace offline {
bool WriteFile(std::wstring_view path, std::string_view bytes);  // plain file, or a placeholder left not in sync
bool Remove(std::wstring_view path);
}  // namespace offline

// The in-process driver: what a program would do through the mount, for
// machines without FUSE. Each call raises the callbacks the mount would.
namespace driver {
std::optional<std::vector<std::wstring>> List(std::wstring_view folder);
std::optional<std::string> Read(std::wstring_view path, uint64_t offset = 0, uint64_t length = ~uint64_t{0});
bool Append(std::wstring_view path, std::string_view bytes);
bool Write(std::wstring_view path, std::string_view bytes);  // creates or replaces
bool Remove(std::wstring_view path);
bool Rename(std::wstring_view from, std::wstring_view to);
// Keeps the file open through the "mount" (as tail -f does) until Close.
int Hold(std::wstring_view path, bool write);
void Release(int hold);
// Runs `hook` (null: nothing) each time a transfer of CfExecute has let the
// store's lock go before it writes a piece of its block, so a test can
// change the file just there.
void SetBeforeTransferWriteForTests(std::function<void()> hook);
// Runs `hook` (null: nothing) while a piece of a transfer's block is on its
// way into the file, after the look that the file is still the version it
// is for and before its bytes land; the store's lock is not held.
void SetDuringTransferWriteForTests(std::function<void()> hook);
// Runs `hook` (null: nothing) when a change of a file's bytes or length
// waits for a transfer's piece on its way into it; the store's lock is held
// (the hook may not call into the store).
void SetOnTransferWaitForTests(std::function<void()> hook);
// While `hold` is set, the kernel's release of an open that a program
// closed waits until an exclusive open waits for it, so a test finds the
// moment between a program's close and its release every time.
void SetHoldReleasesForTests(bool hold);
// Runs `hook` (null: nothing) when a delete or rename through the mount has
// the provider's answer and the file system has not done it yet, with the
// item's path below its root ("a/b.txt"); the store's lock is not held.
void SetAfterNotifyAnswerForTests(std::function<void(CF_CALLBACK_TYPE type, const std::wstring& relative)> hook);
}  // namespace driver

// Drops every in-memory record (registrations are read again from disk), as a
// new process would see them. For tests; nothing may be connected.
void ForgetProcessState();

// How many items of each root the store keeps in memory beyond those in
// use and the folder used last (the rest are read back from the root's
// database when needed). For tests: 0 keeps only those, so every other
// item is read back.
// Returns the number kept before.
size_t SetItemsKeptInMemory(size_t items);
// The items of the root in memory now (tests).
size_t ItemsInMemory(std::wstring_view root);

}  // namespace pelora::platform::cloud_files
