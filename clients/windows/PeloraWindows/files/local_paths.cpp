/*
 * Turns what Windows reports about a local item into a kind, a path form or a stamp, and turns
 * transfer progress into what Explorer shows. Find data gives a kind, and the reparse check then
 * separates foreign links from plain items. Paths pass between the relative backslash form and the
 * rooted slash form, and the prefix and ancestor helpers work on the results, as the pending
 * records do when they count folders. For progress, the throttle decides when to report and the
 * scaler fits the numbers to 32 bits before the shell property store takes them.
 */
#include "PeloraWindows/files/local_paths.h"

#include <algorithm>

#include "core/files/dav_paths.h"
#include "platform/storage_provider.h"
#include "platform/strings.h"

namespace pelora::winclient::files {

namespace pf = pelora::platform;

TLocalKind ClassifyFindData(const pf::WIN32_FIND_DATAW& data) {
  uint32_t state = pf::CfGetPlaceholderStateFromFindData(&data);
  // INVALID has all bits set, so it must be ruled out before the bit tests below, which it would
  // pass.
  bool placeholder = state != pf::CF_PLACEHOLDER_STATE_NO_STATES && state != pf::CF_PLACEHOLDER_STATE_INVALID;
  if (!(data.dwFileAttributes & pf::FILE_ATTRIBUTE_DIRECTORY)) {
    if (!placeholder) return TLocalKind::PlainFile;
    return (state & pf::CF_PLACEHOLDER_STATE_IN_SYNC) ? TLocalKind::FileInSync : TLocalKind::FileNotInSync;
  }
  if (!placeholder) return TLocalKind::PlainFolder;
  if ((state & pf::CF_PLACEHOLDER_STATE_PARTIAL) ||
      (data.dwFileAttributes & (pf::FILE_ATTRIBUTE_RECALL_ON_OPEN | pf::FILE_ATTRIBUTE_RECALL_ON_DATA_ACCESS)))
    return TLocalKind::PartialFolderPlaceholder;
  return TLocalKind::FolderPlaceholder;
}

// Placeholders are reparse points too, so the attribute alone proves nothing; only an item
// classified as plain counts as foreign. The kind must come from the same find data.
bool IsForeignReparsePoint(const pf::WIN32_FIND_DATAW& data, TLocalKind kind) {
  return (data.dwFileAttributes & pf::FILE_ATTRIBUTE_REPARSE_POINT) &&
         (kind == TLocalKind::PlainFolder || kind == TLocalKind::PlainFile);
}

TLocalKind ClassifyPath(const std::wstring& fullPath) {
  pf::WIN32_FIND_DATAW data;
  pf::HANDLE h = pf::FindFirstFileW(fullPath, &data);
  // A missing item and a foreign reparse point both give None, so callers can't tell them apart.
  if (h == pf::INVALID_HANDLE_VALUE) return TLocalKind::None;
  pf::FindClose(h);
  TLocalKind kind = ClassifyFindData(data);
  return IsForeignReparsePoint(data, kind) ? TLocalKind::None : kind;
}

std::wstring JoinLocal(const std::wstring& folder, const std::wstring& name) {
  return folder.empty() ? name : folder + L"\\" + name;
}

std::wstring LeafName(const std::wstring& path) {
  auto p = path.rfind(L'\\');
  return p == std::wstring::npos ? path : path.substr(p + 1);
}

std::string RemotePath(const std::wstring& relative) {
  std::wstring w = relative;
  std::replace(w.begin(), w.end(), L'\\', L'/');
  // Leading separators go before the single "/" is added, and trailing ones after: "\a\b\" becomes
  // "/a/b", and "" becomes "/".
  size_t lead = w.find_first_not_of(L'/');
  w = lead == std::wstring::npos ? std::wstring() : w.substr(lead);
  std::string out = "/" + pf::name_to_utf8(w);
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

// Expects no trailing slash: "/a/b" gives "/a" and "/a" gives "/", but "/a/" would give "/a".
std::string ParentOf(const std::string& remote) {
  auto slash = remote.find_last_of('/');
  return slash == 0 || slash == std::string::npos ? std::string("/") : remote.substr(0, slash);
}

std::string JoinRemote(const std::string& folder, const std::string& name) {
  return folder == "/" || folder.empty() ? "/" + name : folder + "/" + name;
}

std::optional<std::wstring> LocalRelativePath(const std::string& remote) {
  size_t a = remote.find_first_not_of('/');
  // The root is an engaged empty string, distinct from the nullopt of a refused path.
  if (a == std::string::npos) return std::wstring();  // the share's root
  size_t b = remote.find_last_not_of('/');
  std::string inner = remote.substr(a, b - a + 1);
  // Each segment must be a name the share may give us: never "", "." or
  // "..", never a backslash (a separator here) or a control character.
  if (!pelora::client::files::isSafePath("/" + inner)) return std::nullopt;
  std::wstring w = pf::name_to_wide(inner);
  // Runs after the check, because from here on a backslash inside a name would look like a
  // separator.
  std::replace(w.begin(), w.end(), L'/', L'\\');
  return w;
}

template <class S, class C>
static bool same_or_under(S path, S prefix, C sep) {
  if (prefix.empty()) return true;
  if (prefix.size() == 1 && prefix[0] == sep) return true;
  if (path == prefix) return true;
  // The separator test keeps siblings apart: "ab" starts with "a" but isn't under it, while "a\b"
  // is.
  return path.size() > prefix.size() && path.compare(0, prefix.size(), prefix) == 0 && path[prefix.size()] == sep;
}

bool IsSameOrUnder(std::wstring_view path, std::wstring_view prefix, wchar_t separator) {
  return same_or_under(path, prefix, separator);
}
bool IsSameOrUnder(std::string_view path, std::string_view prefix, char separator) {
  return same_or_under(path, prefix, separator);
}

// "a\b\c" gives "a\b", "a", ""; the root itself has no ancestors. Marking and clearing a pending
// file both walk this list, so their counts per folder match.
std::vector<std::wstring> Ancestors(const std::wstring& relative) {
  std::vector<std::wstring> out;
  if (relative.empty()) return out;
  std::wstring p = relative;
  for (;;) {
    auto i = p.rfind(L'\\');
    if (i == std::wstring::npos) break;
    p = p.substr(0, i);
    out.push_back(p);
  }
  out.push_back(L"");
  return out;
}

template <class S>
static bool temp_upload_name(const S& name, const S& marker) {
  if (name.size() < 2 || name[0] != '.') return false;
  auto m = name.find(marker);
  // The marker must start at index 2 or later, which leaves at least one character of the original
  // name after the dot.
  if (m == S::npos || m < 2) return false;
  size_t i = m + marker.size();
  size_t digits = 0;
  while (i < name.size() && name[i] >= '0' && name[i] <= '9') ++i, ++digits;
  if (digits == 0 || i >= name.size() || name[i] != '-') return false;
  ++i;
  if (name.size() - i != 8) return false;
  for (; i < name.size(); ++i) {
    auto c = name[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool IsTempUploadName(std::string_view name) { return temp_upload_name(name, std::string_view(".pelora-put-")); }
bool IsTempUploadName(std::wstring_view name) { return temp_upload_name(name, std::wstring_view(L".pelora-put-")); }

FileStamp FileStampOf(pf::HANDLE handle) {
  pf::BY_HANDLE_FILE_INFORMATION info;
  // A failed query gives the all-zero stamp, so two failed reads compare equal.
  if (!pf::GetFileInformationByHandle(handle, &info)) return {};
  FileStamp s;
  // The cast comes first because shifting a 32-bit value by 32 is undefined; high 1 and low 5 make
  // 4294967301.
  s.size = (uint64_t(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  s.lastWrite = (uint64_t(info.ftLastWriteTime.dwHighDateTime) << 32) | info.ftLastWriteTime.dwLowDateTime;
  s.index = (uint64_t(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  return s;
}

FileStamp FileStampOf(const std::wstring& fullPath) {
  // Asks for attributes only and shares everything, so it neither needs read access to the data
  // nor blocks a program that is writing, renaming or deleting the file.
  pf::HANDLE h = pf::CreateFileW(fullPath, pf::FILE_READ_ATTRIBUTES,
                                 pf::FILE_SHARE_READ | pf::FILE_SHARE_WRITE | pf::FILE_SHARE_DELETE, pf::OPEN_EXISTING,
                                 pf::FILE_ATTRIBUTE_NORMAL);
  if (h == pf::INVALID_HANDLE_VALUE) return {};
  FileStamp s = FileStampOf(h);
  pf::CloseHandle(h);
  return s;
}

bool SetExplorerStatus(const std::wstring& fullPath, uint32_t state, uint32_t completed, uint32_t total) {
  bool ok = false;
  if (auto store = pf::ShellPropertyStore::Open(fullPath)) {
    bool progressOk = true;
    if (state == 1 && total != 0) progressOk = store->SetTransferProgress(completed, total);
    uint32_t status = state == 1 ? pf::STS_TRANSFERRING : state == 2 ? pf::STS_HASERROR : pf::STS_NONE;
    bool statusOk = store->SetTransferStatus(status);
    // Commits even when a setter failed, so the part that was accepted still shows; the result is
    // true only if all steps worked.
    bool committed = store->Commit();
    ok = progressOk && statusOk && committed;
  }
  // Sent even if the store didn't open, so Explorer rereads the item either way.
  pf::SHChangeNotify(pf::SHCNE_UPDATEITEM, pf::SHCNF_PATHW, fullPath);
  return ok;
}

void TransferThrottle::Start(uint64_t totalBytes) {
  total = totalBytes;
  intervalMs = 500;
  stepThousandths = 10;
  started = false;
  lastCount = 0;
  lastNs = 0;
}

bool TransferThrottle::ShouldReport(uint64_t done, int64_t nowNs) {
  if (!started) {
    started = true;
    lastCount = done;
    lastNs = nowNs;
    return true;
  }
  // A count that hasn't grown is never reported again, however much time has passed.
  if (done <= lastCount) return false;
  // For 8388608 bytes the step is 10 * 8388 = 83880. Totals under 1000 divide to 0, so the floor
  // of 1 applies.
  uint64_t step = std::max<uint64_t>(1, stepThousandths * (total / 1000));
  bool due =
      done >= total || done - lastCount >= step || nowNs - lastNs >= static_cast<int64_t>(intervalMs) * 1'000'000;
  if (!due) return false;
  lastCount = done;
  lastNs = nowNs;
  return true;
}

// Takes the total first but returns completed first, the order SetExplorerStatus expects. A total
// of 4294967296 with 3221225472 done is halved once, to 1610612736 of 2147483648.
std::pair<uint32_t, uint32_t> ScaleProgress(uint64_t total, uint64_t completed) {
  completed = std::min(completed, total);
  while (total > 0xFFFFFFFFull) {
    total >>= 1;
    completed >>= 1;
  }
  return {static_cast<uint32_t>(completed), static_cast<uint32_t>(total)};
}

std::wstring UploadFailureText(const std::wstring& leaf) {
  return L"Couldn't upload " + leaf + L". It will try again.";
}

// Needs the whole name: LeafName would cut "a\b" down to "b".
std::wstring UnsendableNameText(const std::wstring& name) {
  return L"Couldn't upload " + name + L": a name with a backslash can't go to the share. Rename it to upload it.";
}

}  // namespace pelora::winclient::files
