// Putting local content on the share: a file with one PUT from one open
// handle, checked against a change while it was read and then marked in
// sync with the share's time; a folder with MKCOL; and the early conversion
// of a new plain file into a placeholder.
#include <mutex>

#include "PeloraWindows/files/provider.h"
#include "platform/strings.h"

namespace pelora::winclient::files {

namespace pf = pelora::platform;
using pelora::client::files::DavClient;
using pelora::client::files::TDavEntry;
using pelora::client::files::TDavResult;

namespace {

bool Is2xx(int32_t status) { return status >= 200 && status <= 299; }
int64_t FileTimeOf(int64_t unixSeconds) { return (unixSeconds + 11644473600ll) * 10000000ll; }

std::mutex g_hook_mu;
std::function<void(const std::wstring&)> g_before_mark;

constexpr uint32_t kShareAll = pf::FILE_SHARE_READ | pf::FILE_SHARE_WRITE | pf::FILE_SHARE_DELETE;

}  // namespace

void FilesProvider::SetBeforeMarkForTests(std::function<void(const std::wstring&)> fn) {
  std::lock_guard lk(g_hook_mu);
  g_before_mark = std::move(fn);
}

bool FilesProvider::ConvertNow(const std::wstring& relative, bool createdHere) {
  pf::HANDLE h =
      pf::CreateFileW(FullPath(relative), pf::WRITE_DAC | pf::FILE_READ_ATTRIBUTES, kShareAll, pf::OPEN_EXISTING, 0);
  if (h == pf::INVALID_HANDLE_VALUE) return false;
  const std::string remote = RemotePath(relative);
  const bool ok =
      pf::succeeded(pf::CfConvertToPlaceholder(h, remote.data(), static_cast<uint32_t>(remote.size()), 0, nullptr));
  pf::CloseHandle(h);
  if (ok && createdHere) AddNewHere(remote);
  return ok;
}

FilesProvider::TUploadResult FilesProvider::CreateFolder(const std::wstring& relative) {
  const std::string remote = RemotePath(relative);
  TDavResult r;
  {
    std::lock_guard lk(DavMutex);
    r = Dav->mkcol(remote);
  }
  Log(L"mkcol %hs: status=%d %hs", remote.c_str(), r.status, r.text.c_str());
  if (!Is2xx(r.status) && r.status != 405) return TUploadResult::Failed;
  pf::HANDLE h = pf::CreateFileW(FullPath(relative), pf::WRITE_DAC | pf::FILE_READ_ATTRIBUTES, kShareAll,
                                 pf::OPEN_EXISTING, pf::FILE_FLAG_BACKUP_SEMANTICS);
  if (h != pf::INVALID_HANDLE_VALUE) {
    {
      std::lock_guard lk(StateMutex);
      const uint32_t flags = PendingBelow.count(relative) ? 0 : pf::CF_CONVERT_FLAG_MARK_IN_SYNC;
      pf::CfConvertToPlaceholder(h, remote.data(), static_cast<uint32_t>(remote.size()), flags, nullptr);
    }
    pf::CloseHandle(h);
    ScanFolder(relative, true);
  }
  return TUploadResult::Done;
}

FilesProvider::TUploadResult FilesProvider::Upload(const std::wstring& relative, TLocalKind kind) {
  const std::wstring full = FullPath(relative);
  const std::string remote = RemotePath(relative);

  // Another program writing the file keeps it out of the queue's way for now.
  pf::HANDLE probe =
      pf::CreateFileW(full, pf::GENERIC_READ, pf::FILE_SHARE_READ | pf::FILE_SHARE_DELETE, pf::OPEN_EXISTING, 0);
  if (probe == pf::INVALID_HANDLE_VALUE && pf::GetLastError() == pf::ERROR_SHARING_VIOLATION)
    return TUploadResult::NotReady;
  if (probe != pf::INVALID_HANDLE_VALUE) pf::CloseHandle(probe);

  const auto parent = relative.find_last_of(L'\\');
  if (parent != std::wstring::npos && LocalKindOf(relative.substr(0, parent)) == TLocalKind::PlainFolder) {
    Enqueue(relative.substr(0, parent), false);
    return TUploadResult::NotReady;
  }
  bool wasNew = false;
  {
    std::lock_guard lk(StateMutex);
    wasNew = NewHere.count(remote) > 0;
  }

  bool writeDac = true;
  pf::HANDLE h = pf::CreateFileW(full, pf::GENERIC_READ | pf::WRITE_DAC, kShareAll, pf::OPEN_EXISTING, 0);
  if (h == pf::INVALID_HANDLE_VALUE) {
    writeDac = false;
    h = pf::CreateFileW(full, pf::GENERIC_READ, kShareAll, pf::OPEN_EXISTING, 0);
  }
  if (h == pf::INVALID_HANDLE_VALUE) {
    const uint32_t err = pf::GetLastError();
    if (err == pf::ERROR_FILE_NOT_FOUND || err == pf::ERROR_PATH_NOT_FOUND) {
      ForgetLocal(relative);
      return TUploadResult::Done;
    }
    return TUploadResult::Busy;
  }

  bool placeholder = kind == TLocalKind::FileNotInSync;
  if (!placeholder && writeDac)
    placeholder =
        pf::succeeded(pf::CfConvertToPlaceholder(h, remote.data(), static_cast<uint32_t>(remote.size()), 0, nullptr));
  MarkPending(relative);
  const FileStamp first = FileStampOf(h);
  const uint64_t size = first.size;
  pf::CF_TRANSFER_KEY transferKey = 0;
  const bool keyed = placeholder && pf::succeeded(pf::CfGetTransferKey(h, &transferKey));
  const bool large = IsLargeTransfer(size);
  TransferThrottle throttle;
  throttle.Start(size);

  DavClient client(Config.dav);
  TClientScope scope(this, &client);
  uint64_t readSoFar = 0;
  TDavResult put = client.put(remote, size, [&](char* buffer, uint64_t capacity) -> uint64_t {
    if (Stopping) return 0;
    uint32_t got = 0;
    if (!pf::ReadFile(h, buffer, static_cast<uint32_t>(std::min<uint64_t>(capacity, 0xFFFFFFFFu)), &got)) return 0;
    readSoFar += got;
    const uint64_t completed = std::min(readSoFar, size);
    if (keyed)
      pf::CfReportProviderProgress(ConnectionKey, transferKey, static_cast<int64_t>(size),
                                   static_cast<int64_t>(completed));
    if (large && throttle.ShouldReport(completed, std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                      std::chrono::steady_clock::now().time_since_epoch())
                                                      .count()))
      SetExplorerStatus(full, 1, ScaleProgress(size, completed));
    return got;
  });
  if (keyed) pf::CfReleaseTransferKey(h, &transferKey);

  if (const FileStamp after = FileStampOf(full); after != first) {
    Log(L"upload %hs: changed while it went up (size %llu -> %llu, time %llu -> %llu)", remote.c_str(),
        static_cast<unsigned long long>(first.size), static_cast<unsigned long long>(after.size),
        static_cast<unsigned long long>(first.lastWrite), static_cast<unsigned long long>(after.lastWrite));
    pf::CloseHandle(h);
    if (large) SetExplorerStatus(full, 0, 0, 0);
    if (!Is2xx(put.status)) return TUploadResult::Changed;
    const uint32_t err = pf::GetFileAttributesW(full) == pf::INVALID_FILE_ATTRIBUTES ? pf::GetLastError() : 0;
    if (err == pf::ERROR_FILE_NOT_FOUND || err == pf::ERROR_PATH_NOT_FOUND) {
      TDavResult removed = client.remove(remote);
      Log(L"upload %hs: gone from here while it went up; removed the box's copy: %d", remote.c_str(), removed.status);
      return TUploadResult::Changed;
    }
    if (wasNew) RemoveNewHere(remote);
    return TUploadResult::Changed;
  }
  if (!Is2xx(put.status)) {
    pf::CloseHandle(h);
    Log(L"upload %hs failed: status=%d %hs%ls", remote.c_str(), put.status, put.text.c_str(),
        Stopping ? L" (stopping)" : L"");
    if (Stopping) return TUploadResult::Done;
    NoteUploadFailure(relative);
    return TUploadResult::Failed;
  }

  // What the share holds now: its time, and its size, which must be the one
  // sent. A share that states no size is taken at its word.
  int64_t boxTime = 0;
  std::string etag;
  {
    std::vector<TDavEntry> entries;
    TDavResult listed = client.propfind(remote, false, entries);
    if (Is2xx(listed.status) && entries.size() == 1 && !entries[0].isCollection) {
      if (entries[0].hasSize && entries[0].size != size) {
        pf::CloseHandle(h);
        if (large) SetExplorerStatus(full, 0, 0, 0);
        Log(L"upload %hs: the box holds %llu bytes, %llu went up", remote.c_str(),
            static_cast<unsigned long long>(entries[0].size), static_cast<unsigned long long>(size));
        NoteUploadFailure(relative);
        return TUploadResult::Failed;
      }
      boxTime = entries[0].modified;
      etag = entries[0].etag;
    }
  }

  {
    std::function<void(const std::wstring&)> hook;
    {
      std::lock_guard lk(g_hook_mu);
      hook = g_before_mark;
    }
    if (hook) hook(relative);
  }
  // The mark states the uploaded size: on a file that has grown since, it
  // would cut the new bytes off. Such a file is not marked but sent again.
  if (FileStampOf(full) != first) {
    pf::CloseHandle(h);
    if (large) SetExplorerStatus(full, 0, 0, 0);
    RemoveNewHere(remote);
    Log(L"upload %hs: changed here before it was marked; going again", remote.c_str());
    return TUploadResult::Changed;
  }
  const std::string identity = MakeIdentity(remote, etag);
  pf::HRESULT marked = pf::S_OK;
  bool timeAdopted = false;
  if (writeDac) {
    bool skip = false;
    if (!placeholder) {
      marked = pf::CfConvertToPlaceholder(h, identity.data(), static_cast<uint32_t>(identity.size()),
                                          pf::CF_CONVERT_FLAG_MARK_IN_SYNC, nullptr);
      skip = !pf::succeeded(marked);
      placeholder = !skip;
    }
    if (!skip && boxTime > 0) {
      pf::CF_FS_METADATA meta;
      meta.BasicInfo.LastWriteTime = meta.BasicInfo.ChangeTime = FileTimeOf(boxTime);
      meta.FileSize = static_cast<int64_t>(size);
      marked = pf::CfUpdatePlaceholder(h, &meta, identity.data(), static_cast<uint32_t>(identity.size()),
                                       pf::CF_UPDATE_FLAG_MARK_IN_SYNC, nullptr);
      if (pf::succeeded(marked)) {
        skip = true;
        timeAdopted = true;
      } else {
        Log(L"upload %hs: adopting the box's time failed: 0x%08x", remote.c_str(), static_cast<uint32_t>(marked));
      }
    }
    if (!skip) marked = pf::CfSetInSyncState(h, pf::CF_IN_SYNC_STATE_IN_SYNC, 0, nullptr);
  }
  // A write that landed between the check above and the mark would now pass
  // for in sync: read the stamp again and take the mark back when it moved.
  bool changedAtMark = false;
  if (writeDac && pf::succeeded(marked)) {
    // The mark itself moves the file's time, so the size and the file tell
    // a write apart (and a write after the mark clears in-sync by itself).
    const FileStamp now = FileStampOf(full);
    if (now.size != first.size || now.index != first.index || ClassifyPath(full) != TLocalKind::FileInSync) {
      changedAtMark = true;
      pf::CfSetInSyncState(h, pf::CF_IN_SYNC_STATE_NOT_IN_SYNC, 0, nullptr);
    }
  }
  pf::CloseHandle(h);
  Log(L"upload %hs: %llu bytes up, box time %lld, marked 0x%08x", remote.c_str(), static_cast<unsigned long long>(size),
      static_cast<long long>(boxTime), static_cast<uint32_t>(marked));
  RemoveNewHere(remote);
  if (large) SetExplorerStatus(full, 0, 0, 0);
  ClearUploadFailure(relative);
  if (changedAtMark) {
    Log(L"upload %hs: changed here while it was marked; going again", remote.c_str());
    return TUploadResult::Changed;
  }
  if (pf::succeeded(marked)) {
    ClearPending(relative);
    return TUploadResult::Done;
  }
  return TUploadResult::Busy;
}

}  // namespace pelora::winclient::files
