// What the provider's engine and callbacks say about local items: the kind
// of a local path, the three path forms and the conversions between them,
// the temporary upload names of earlier versions, the file stamp, and the
// Explorer state of a transfer. Stateless; callable from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/cloud_files.h"

namespace pelora::winclient::files {

// The numbers appear in log lines and keep these values.
enum class TLocalKind : int32_t {
  None = 0,
  PlainFolder = 1,
  FolderPlaceholder = 2,
  PartialFolderPlaceholder = 3,
  PlainFile = 4,
  FileInSync = 5,
  FileNotInSync = 6,
};

// The kind of one entry, without the reparse-point rule (1 to 6).
TLocalKind ClassifyFindData(const platform::WIN32_FIND_DATAW& data);
// A link, a junction or another provider's reparse point: skipped.
bool IsForeignReparsePoint(const platform::WIN32_FIND_DATAW& data, TLocalKind kind);
TLocalKind ClassifyPath(const std::wstring& fullPath);

// Relative local paths: "a\b", "" for the root. Remote paths: "/a/b", "/" for the root.
std::wstring JoinLocal(const std::wstring& folder, const std::wstring& name);
std::wstring LeafName(const std::wstring& path);
std::string RemotePath(const std::wstring& relative);
std::string JoinRemote(const std::string& folder, const std::string& name);
// The remote folder that holds a remote path ("/" for the root's items).
std::string ParentOf(const std::string& remote);
// The relative local path of a remote one; nothing when a segment is empty,
// "." or "..", or holds a character a local name cannot (a backslash, a
// control character), so a name from the share never leaves the root.
std::optional<std::wstring> LocalRelativePath(const std::string& remote);
// True when the prefix is empty or the separator alone, when the path equals
// it, or when the path continues it after the separator.
bool IsSameOrUnder(std::wstring_view path, std::wstring_view prefix, wchar_t separator);
bool IsSameOrUnder(std::string_view path, std::string_view prefix, char separator);
// The enclosing folders, nearest first, ending with the root ("").
std::vector<std::wstring> Ancestors(const std::wstring& relative);

// ".<name>.pelora-put-<digits>-<8 lower-case hex>".
bool IsTempUploadName(std::string_view name);
bool IsTempUploadName(std::wstring_view name);

struct FileStamp {
  uint64_t size = 0;
  uint64_t lastWrite = 0;
  uint64_t index = 0;
  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};
FileStamp FileStampOf(const std::wstring& fullPath);
FileStamp FileStampOf(platform::HANDLE handle);

// State 0 clears, 1 shows a transfer (with progress when total is not 0), 2 an error.
bool SetExplorerStatus(const std::wstring& fullPath, uint32_t state, uint32_t completed, uint32_t total);
inline bool SetExplorerStatus(const std::wstring& fullPath, uint32_t state, std::pair<uint32_t, uint32_t> progress) {
  return SetExplorerStatus(fullPath, state, progress.first, progress.second);
}
inline constexpr uint64_t kLargeTransfer = 8ull * 1024 * 1024;
inline bool IsLargeTransfer(uint64_t size) { return size >= kLargeTransfer; }

// When a transfer's Explorer progress is worth reporting: the first call,
// the end, every step of 1 % of the total, or 500 ms since the last report.
struct TransferThrottle {
  uint64_t total = 0;
  uint64_t intervalMs = 500;
  uint64_t stepThousandths = 10;
  bool started = false;
  uint64_t lastCount = 0;
  int64_t lastNs = 0;

  void Start(uint64_t totalBytes);
  bool ShouldReport(uint64_t done, int64_t nowNs);
};
// (completed, total) clamped and halved together until the total fits 32 bits.
std::pair<uint32_t, uint32_t> ScaleProgress(uint64_t total, uint64_t completed);
std::wstring UploadFailureText(const std::wstring& leaf);
// The status of a file whose own name holds a backslash: it cannot be named
// on the share (nor told apart from a path here), so it is never sent.
std::wstring UnsendableNameText(const std::wstring& name);

}  // namespace pelora::winclient::files
