// Putting local content on the share: a file with one PUT from one open
// handle, checked against a change while it was read and then marked in
// sync with the share's time; a folder with MKCOL; and the early conversion
// of a new plain file into a placeholder.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

#include <openssl/evp.h>

#include "PeloraWindows/files/provider.h"
#include "PeloraWindows/files/provider_kit.h"
#include "platform/strings.h"

namespace pelora::winclient::files {

namespace pf = pelora::platform;
using pelora::client::files::DavClient;
using pelora::client::files::TDavEntry;
using pelora::client::files::TDavResult;

namespace {

std::mutex g_hook_mu;
std::function<void(const std::wstring&)> g_before_mark;

constexpr uint32_t kShareAll = pf::FILE_SHARE_READ | pf::FILE_SHARE_WRITE | pf::FILE_SHARE_DELETE;

// Reads the open file from its current position on, for a PUT.
pelora::client::files::DavSource SourceOf(pf::HANDLE h, const std::atomic<bool>& stopping) {
  return [h, &stopping](char* buffer, uint64_t capacity) -> uint64_t {
    if (stopping) return 0;
    uint32_t got = 0;
    if (!pf::ReadFile(h, buffer, static_cast<uint32_t>(std::min<uint64_t>(capacity, 0xFFFFFFFFu)), &got)) return 0;
    return got;
  };
}

// Removes the copy this side just wrote (seen as `etag`), and no version
// written there since. A share calls a tag weak for a moment after a write
// (Apache for a second) and refuses it then: a refusal while it still lists
// that very version removes it plainly.
TDavResult RemoveOwnCopy(DavClient& client, const std::string& remote, const pelora::client::files::TDavCondition& c) {
  TDavResult r = client.remove(remote, c);
  if (r.status != 412 || c.etag.empty()) return r;
  std::vector<TDavEntry> there;
  const TDavResult look = client.propfind(remote, false, there);
  const TDavEntry* own = Is2xx(look.status) ? OwnEntry(there, remote) : nullptr;
  if (own && SameVersion(own->etag, c.etag)) return client.remove(remote);
  return r;
}

// The SHA-256 of bytes as they go, to know them again on the share.
class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) {
    if (ctx_ && EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) != 1) Drop();
  }
  ~Sha256() { Drop(); }
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void Add(const char* data, size_t size) {
    if (ctx_ && EVP_DigestUpdate(ctx_, data, size) != 1) Drop();
  }
  // Empty when it could not be made.
  std::string Value() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!ctx_ || EVP_DigestFinal_ex(ctx_, md, &length) != 1) return {};
    Drop();
    return std::string(reinterpret_cast<const char*>(md), length);
  }

 private:
  void Drop() {
    EVP_MD_CTX_free(ctx_);
    ctx_ = nullptr;
  }
  EVP_MD_CTX* ctx_;
};

// The SHA-256 of the share's copy `there` of `remote`, read back whole under
// its tag; empty when it cannot be, or holds more than `limit` bytes.
std::string DigestThere(DavClient& client, const std::string& remote, const TDavEntry& there, uint64_t limit) {
  if (there.isCollection || (there.hasSize && there.size > limit)) return {};
  Sha256 digest;
  uint64_t got = 0;
  const TDavResult read = client.getRange(
      remote, 0, pelora::client::files::kDavToEnd,
      [&](const char* data, uint64_t n) {
        got += n;
        if (got > limit) return false;
        digest.Add(data, static_cast<size_t>(n));
        return true;
      },
      there.etag);
  if ((read.status != 200 && read.status != 206) || !read.text.empty() || (there.hasSize && got != there.size))
    return {};
  return digest.Value();
}

}  // namespace

std::string IdentityOf(pf::HANDLE h) {
  std::vector<char> buffer(sizeof(pf::CF_PLACEHOLDER_BASIC_INFO) + 1024);
  uint32_t need = 0;
  pf::HRESULT hr = pf::CfGetPlaceholderInfo(h, pf::CF_PLACEHOLDER_INFO_BASIC, buffer.data(),
                                            static_cast<uint32_t>(buffer.size()), &need);
  if (!pf::succeeded(hr) && need > buffer.size()) {
    buffer.resize(need);
    hr = pf::CfGetPlaceholderInfo(h, pf::CF_PLACEHOLDER_INFO_BASIC, buffer.data(), static_cast<uint32_t>(buffer.size()),
                                  &need);
  }
  if (!pf::succeeded(hr)) return {};
  const auto* info = reinterpret_cast<const pf::CF_PLACEHOLDER_BASIC_INFO*>(buffer.data());
  return std::string(reinterpret_cast<const char*>(info->FileIdentity), info->FileIdentityLength);
}

std::string IdentityAt(const std::wstring& fullPath) {
  pf::HANDLE h = pf::CreateFileW(fullPath, pf::FILE_READ_ATTRIBUTES, kShareAll, pf::OPEN_EXISTING, 0);
  if (h == pf::INVALID_HANDLE_VALUE) return {};
  std::string identity = IdentityOf(h);
  pf::CloseHandle(h);
  return identity;
}

// As the store names a file that meets another of its name: the number goes
// before the last extension.
std::wstring NumberedName(const std::wstring& leaf, int n) {
  const auto dot = leaf.rfind(L'.');
  const bool hasExt = dot != std::wstring::npos && dot != 0 && leaf != L"..";
  const std::wstring stem = hasExt ? leaf.substr(0, dot) : leaf;
  const std::wstring ext = hasExt ? leaf.substr(dot) : std::wstring();
  return stem + L" (" + std::to_wstring(n) + L")" + ext;
}

void FilesProvider::SetBeforeMarkForTests(std::function<void(const std::wstring&)> fn) {
  std::lock_guard lk(g_hook_mu);
  g_before_mark = std::move(fn);
}

bool FilesProvider::ConvertNow(const std::wstring& relative, bool createdHere) {
  pf::HANDLE h =
      pf::CreateFileW(FullPath(relative), pf::WRITE_DAC | pf::FILE_READ_ATTRIBUTES, kShareAll, pf::OPEN_EXISTING, 0);
  if (h == pf::INVALID_HANDLE_VALUE) return false;
  const std::string remote = RemotePath(relative);
  const std::string identity = IdentityOfNew(remote);
  const bool ok =
      pf::succeeded(pf::CfConvertToPlaceholder(h, identity.data(), static_cast<uint32_t>(identity.size()), 0, nullptr));
  pf::CloseHandle(h);
  if (ok && createdHere) AddNewHere(remote);
  return ok;
}

std::string FilesProvider::IdentityOfNew(const std::string& remote) const {
  // A file made here at a name whose version the share holds (a save by
  // rename) replaces that version, and its identity says which, so the
  // upload names it after a restart as well.
  const std::optional<std::string> seen = SeenVersion(remote);
  return seen ? MakeIdentity(remote, *seen) : remote;
}

void FilesProvider::TakeSeenVersion(const std::wstring& fullPath, const std::string& remote) {
  if (!SeenVersion(remote)) return;
  pf::HANDLE h = pf::CreateFileW(fullPath, pf::WRITE_DAC | pf::FILE_READ_ATTRIBUTES, kShareAll, pf::OPEN_EXISTING, 0);
  if (h == pf::INVALID_HANDLE_VALUE) return;
  // Only a file that names no version of its own yet: one made here.
  if (const std::string identity = IdentityOf(h); !identity.empty() && identity.find('\0') == std::string::npos) {
    const std::string named = IdentityOfNew(remote);
    pf::CfUpdatePlaceholder(h, nullptr, named.data(), static_cast<uint32_t>(named.size()), 0, nullptr);
  }
  pf::CloseHandle(h);
}

namespace {
// Files at least this large are looked for on the share before they are
// sent: a copy it already holds whole costs no transfer. Smaller ones go at
// once, and a refusal looks.
constexpr uint64_t kLookBeforeSending = 64 * 1024;
}  // namespace

std::optional<TDavEntry> FilesProvider::SameCopyThere(DavClient& client, const std::string& remote,
                                                      const std::wstring& full, const FileStamp& stamp) {
  std::vector<TDavEntry> there;
  const TDavResult look = client.propfind(remote, false, there);
  const TDavEntry* own = Is2xx(look.status) ? OwnEntry(there, remote) : nullptr;
  if (!own || !SameBytes(*own, stamp) || !HoldsTheseBytes(client, remote, *own, full, stamp.size)) return std::nullopt;
  return *own;
}

bool FilesProvider::SameBytes(const TDavEntry& there, const FileStamp& stamp) {
  // What a placeholder shows of the share's copy, and keeps once it is all
  // here: its size and its time, to the second. A write here moves the time.
  // Only the first look: other bytes may well have the same size and time.
  return !there.isCollection && there.hasSize && there.size == stamp.size && there.modified > 0 &&
         static_cast<uint64_t>(FileTimeOf(there.modified)) == stamp.lastWrite;
}

bool FilesProvider::HoldsTheseBytes(DavClient& client, const std::string& remote, const TDavEntry& there, pf::HANDLE f,
                                    uint64_t size) {
  if (there.isCollection || (there.hasSize && there.size != size)) return false;
  std::vector<char> mine;
  uint64_t compared = 0;
  bool same = true;
  const TDavResult read = client.getRange(
      remote, 0, pelora::client::files::kDavToEnd,
      [&](const char* data, uint64_t n) {
        same = compared + n <= size;
        mine.resize(static_cast<size_t>(n));
        for (uint64_t filled = 0; same && filled < n;) {
          uint32_t got = 0;
          same = pf::ReadFile(f, mine.data() + filled, static_cast<uint32_t>(n - filled), &got) && got > 0;
          filled += got;
        }
        same = same && std::memcmp(mine.data(), data, static_cast<size_t>(n)) == 0;
        compared += n;
        return same;
      },
      there.etag);
  return same && (read.status == 200 || read.status == 206) && read.text.empty() && compared == size;
}

bool FilesProvider::HoldsTheseBytes(DavClient& client, const std::string& remote, const TDavEntry& there,
                                    const std::wstring& full, uint64_t size) {
  // Only bytes held here count: reading a part not fetched yet would fetch
  // it from the very copy it is compared with.
  pf::WIN32_FIND_DATAW fd;
  pf::HANDLE found = pf::FindFirstFileW(full, &fd);
  if (found == pf::INVALID_HANDLE_VALUE) return false;
  pf::FindClose(found);
  const uint32_t state = pf::CfGetPlaceholderStateFromFindData(&fd);
  if (state != pf::CF_PLACEHOLDER_STATE_INVALID && (state & pf::CF_PLACEHOLDER_STATE_PARTIAL)) return false;
  pf::HANDLE f = pf::CreateFileW(full, pf::GENERIC_READ, kShareAll, pf::OPEN_EXISTING, 0);
  if (f == pf::INVALID_HANDLE_VALUE) return false;
  const bool same = HoldsTheseBytes(client, remote, there, f, size);
  pf::CloseHandle(f);
  return same;
}

FilesProvider::TUploadResult FilesProvider::AdoptCopyThere(pf::HANDLE h, const std::wstring& relative, bool placeholder,
                                                           const FileStamp& stamp, const TDavEntry& there) {
  const std::wstring full = FullPath(relative);
  const std::string remote = RemotePath(relative);
  const std::string identity = MakeIdentity(remote, there.etag);
  pf::HRESULT hr = pf::E_FAIL;
  ++OwnVersions;  // before the mark: see RefreshContainer
  if (FileStampOf(full) == stamp)
    hr = placeholder ? pf::CfUpdatePlaceholder(h, nullptr, identity.data(), static_cast<uint32_t>(identity.size()),
                                               pf::CF_UPDATE_FLAG_MARK_IN_SYNC, nullptr)
                     : pf::CfConvertToPlaceholder(h, identity.data(), static_cast<uint32_t>(identity.size()),
                                                  pf::CF_CONVERT_FLAG_MARK_IN_SYNC, nullptr);
  // A write that came meanwhile is in no copy: the mark is taken back and
  // the file goes up as usual.
  const FileStamp now = FileStampOf(full);
  const bool kept = pf::succeeded(hr) && now.size == stamp.size && now.index == stamp.index &&
                    ClassifyPath(full) == TLocalKind::FileInSync;
  if (pf::succeeded(hr) && !kept) pf::CfSetInSyncState(h, pf::CF_IN_SYNC_STATE_NOT_IN_SYNC, 0, nullptr);
  pf::CloseHandle(h);
  if (!kept) {
    Log(L"upload %hs: changed here while the box's copy of it was adopted; goes up", remote.c_str());
    return TUploadResult::Changed;
  }
  Log(L"upload %hs: the box holds these very bytes (%llu, at %lld); adopted, nothing sent", remote.c_str(),
      static_cast<unsigned long long>(stamp.size), static_cast<long long>(there.modified));
  NoteSeen(remote, there.etag);
  RemoveNewHere(remote);
  ClearUploadFailure(relative);
  ClearPending(relative);
  return TUploadResult::Done;
}

FilesProvider::TUploadResult FilesProvider::CreateFolder(const std::wstring& relative) {
  const std::string remote = RemotePath(relative);
  TDavResult r;
  {
    DavTurn turn(*this, {remote});
    r = turn->mkcol(remote);
  }
  Log(L"mkcol %hs: status=%d %hs", remote.c_str(), r.status, r.text.c_str());
  // 409: a folder above is gone from the share; it is made again first.
  if (r.status == 409 && !Stopping && RemakeFolders(relative)) return TUploadResult::NotReady;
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
  if (!placeholder && writeDac) {
    const std::string identity = IdentityOfNew(remote);
    placeholder = pf::succeeded(
        pf::CfConvertToPlaceholder(h, identity.data(), static_cast<uint32_t>(identity.size()), 0, nullptr));
  }
  MarkPending(relative);
  const FileStamp first = FileStampOf(h);
  const uint64_t size = first.size;

  // The version these bytes replace: the PUT goes ahead only while the
  // share still holds it (or, for a name never seen there, holds nothing),
  // so an edit or a new file made there since is never overwritten unseen.
  const pelora::client::files::TDavCondition condition =
      WriteCondition(remote, placeholder ? IdentityOf(h) : std::string());
  const std::string& seenEtag = condition.etag;

  DavClient client(Config.dav, DavTime);
  TClientScope scope(this, &client);
  // A file may hold the share's very bytes: one fetched here under an
  // earlier registration of the folder, which kept the files (at a name the
  // store has seen, or one never seen when the store was made anew). A look
  // costs little beside such a transfer, and bytes are read back only when
  // the size and the time are the share's.
  if (writeDac && size >= kLookBeforeSending)
    if (const auto there = SameCopyThere(client, remote, full, first))
      return AdoptCopyThere(h, relative, placeholder, first, *there);

  pf::CF_TRANSFER_KEY transferKey = 0;
  const bool keyed = placeholder && pf::succeeded(pf::CfGetTransferKey(h, &transferKey));
  const bool large = IsLargeTransfer(size);
  TransferThrottle throttle;
  throttle.Start(size);
  uint64_t readSoFar = 0;
  Sha256 sent;
  TDavResult put = client.put(
      remote, size,
      [&](char* buffer, uint64_t capacity) -> uint64_t {
        if (Stopping) return 0;
        uint32_t got = 0;
        if (!pf::ReadFile(h, buffer, static_cast<uint32_t>(std::min<uint64_t>(capacity, 0xFFFFFFFFu)), &got)) return 0;
        sent.Add(buffer, got);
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
      },
      condition);
  if (keyed) pf::CfReleaseTransferKey(h, &transferKey);
  if (put.status == 0 && size > 0 && readSoFar == size) {
    // All of it went and no answer came: the share may hold these bytes as
    // this side's version, which a refusal of the next try must know again.
    // (Of an empty body nothing tells that it went at all.)
    NoteUnsureWrite(remote, size, sent.Value());
    Log(L"upload %hs: no answer came to all %llu bytes sent; the box may hold them", remote.c_str(),
        static_cast<unsigned long long>(size));
  }

  if (put.status == 412 && (!seenEtag.empty() || condition.absent)) {
    if (large) SetExplorerStatus(full, 0, 0, 0);
    std::vector<TDavEntry> there;
    const TDavResult look = client.propfind(remote, false, there);
    const TDavEntry* own = Is2xx(look.status) ? OwnEntry(there, remote) : nullptr;
    if (condition.absent && writeDac && own && SameBytes(*own, first) &&
        HoldsTheseBytes(client, remote, *own, full, size))
      return AdoptCopyThere(h, relative, placeholder, first, *own);
    // The version there may be this side's own: an earlier try whose answer
    // never came. It is then the one these bytes replace.
    if (own && !own->isCollection) {
      const std::vector<SeenVersions::TUnsureWrite> unsure = UnsureWrites(remote);
      bool ofItsSize = false;
      uint64_t limit = 0;
      for (const auto& w : unsure) {
        if (own->hasSize && w.size != own->size) continue;
        ofItsSize = true;
        limit = std::max(limit, w.size);
      }
      const std::string digest = ofItsSize ? DigestThere(client, remote, *own, limit) : std::string();
      const auto ours = [&](const SeenVersions::TUnsureWrite& w) { return w.digest == digest; };
      if (!digest.empty() && std::any_of(unsure.begin(), unsure.end(), ours)) {
        Log(L"upload %hs: the box holds an earlier save of this side's whose answer never came; this one goes over it",
            remote.c_str());
        SettleUnsureWrites(remote);
        NoteSeen(remote, own->etag);
        if (placeholder && writeDac) {
          const std::string identity = MakeIdentity(remote, own->etag);
          pf::CfUpdatePlaceholder(h, nullptr, identity.data(), static_cast<uint32_t>(identity.size()), 0, nullptr);
        }
        pf::CloseHandle(h);
        return TUploadResult::Changed;
      }
    }
    const bool sameVersion = !seenEtag.empty() && own && SameVersion(own->etag, seenEtag);
    if (sameVersion && NoteTagRefused(remote)) {
      // The share keeps refusing the tag it lists itself (it calls it weak
      // for good: a time ahead of its clock), and was seen just now still
      // holding the version these bytes replace: this upload, and only
      // this one, goes without a condition.
      Log(L"upload %hs: the box refuses the version it lists itself; this upload goes without a condition",
          remote.c_str());
      pf::HANDLE again = pf::CreateFileW(full, pf::GENERIC_READ, kShareAll, pf::OPEN_EXISTING, 0);
      if (again == pf::INVALID_HANDLE_VALUE) {
        pf::CloseHandle(h);
        return TUploadResult::Changed;
      }
      // As for the first try: bytes that went whole with no answer are known again.
      Sha256 plainSent;
      uint64_t plainRead = 0;
      const pelora::client::files::DavSource source = SourceOf(again, Stopping);
      put = client.put(
          remote, size,
          [&](char* buffer, uint64_t capacity) {
            const uint64_t n = source(buffer, capacity);
            plainSent.Add(buffer, static_cast<size_t>(n));
            plainRead += n;
            return n;
          },
          pelora::client::files::TDavCondition{});
      pf::CloseHandle(again);
      if (put.status == 0 && size > 0 && plainRead == size) NoteUnsureWrite(remote, size, plainSent.Value());
    } else if (sameVersion) {
      // Still the version this copy came from: the share only refused the
      // tag it calls weak for a moment after a write (Apache does so for a
      // second). The next try names it again.
      pf::CloseHandle(h);
      Log(L"upload %hs: refused, though the box still has the version fetched; again soon", remote.c_str());
      return TUploadResult::Changed;
    } else if (look.status == 404) {
      // Not another version: none at all (it was deleted there, or its
      // folder was). The edit here goes up as the file's only version.
      Log(L"upload %hs: gone from the box since it was fetched; goes up as new", remote.c_str());
      ForgetSeen(remote);
      if (placeholder && writeDac)
        pf::CfUpdatePlaceholder(h, nullptr, remote.data(), static_cast<uint32_t>(remote.size()), 0, nullptr);
      pf::CloseHandle(h);
      return TUploadResult::Changed;
    } else {
      pf::CloseHandle(h);
      if (!placeholder) {
        // Only a placeholder's bytes can be kept beside the share's version.
        Log(L"upload %hs: the box has another version; kept here until it can be kept beside it", remote.c_str());
        NoteUploadFailure(relative);
        return TUploadResult::Failed;
      }
      return KeepBothVersions(relative);
    }
  }
  if (Is2xx(put.status)) {
    ForgetTagRefusals(remote);
    // What the share holds there now is this write's: no earlier one counts.
    SettleUnsureWrites(remote);
  }
  // 409: the file's folder is gone from the share (deleted there) while this
  // side still holds changes in it. The folders are made again, and the file
  // goes up once they are there.
  if (put.status == 409 && !Stopping) {
    pf::CloseHandle(h);
    if (large) SetExplorerStatus(full, 0, 0, 0);
    if (RemakeFolders(relative)) return TUploadResult::NotReady;
    Log(L"upload %hs failed: status=409, and its folders could not be made again", remote.c_str());
    NoteUploadFailure(relative);
    return TUploadResult::Failed;
  }

  // What the share holds now: its time, its ETag, and its size, which must
  // be the one sent. A share that states no size is taken at its word.
  bool listed = false;
  int64_t boxTime = 0;
  std::string etag;
  uint64_t boxSize = size;
  bool boxHasSize = false;
  if (Is2xx(put.status)) {
    std::vector<TDavEntry> entries;
    TDavResult r = client.propfind(remote, false, entries);
    const TDavEntry* own = Is2xx(r.status) ? OwnEntry(entries, remote) : nullptr;
    if (own && !own->isCollection) {
      listed = true;
      boxTime = own->modified;
      etag = own->etag;
      boxSize = own->size;
      boxHasSize = own->hasSize;
    }
  }
  // The share's version is now the one this PUT made: later uploads name it,
  // even when this file is not marked in sync yet.
  auto adoptEtag = [&] {
    if (listed) NoteSeen(remote, etag);
    if (!placeholder || !writeDac || etag.empty()) return;
    const std::string identity = MakeIdentity(remote, etag);
    pf::CfUpdatePlaceholder(h, nullptr, identity.data(), static_cast<uint32_t>(identity.size()), 0, nullptr);
  };

  if (const FileStamp after = FileStampOf(full); after != first) {
    Log(L"upload %hs: changed while it went up (size %llu -> %llu, time %llu -> %llu)", remote.c_str(),
        static_cast<unsigned long long>(first.size), static_cast<unsigned long long>(after.size),
        static_cast<unsigned long long>(first.lastWrite), static_cast<unsigned long long>(after.lastWrite));
    if (Is2xx(put.status)) adoptEtag();
    pf::CloseHandle(h);
    if (large) SetExplorerStatus(full, 0, 0, 0);
    if (!Is2xx(put.status)) return TUploadResult::Changed;
    const uint32_t err = pf::GetFileAttributesW(full) == pf::INVALID_FILE_ATTRIBUTES ? pf::GetLastError() : 0;
    if (err == pf::ERROR_FILE_NOT_FOUND || err == pf::ERROR_PATH_NOT_FOUND) {
      // The copy this PUT made, and no version someone wrote there since.
      TDavResult removed = RemoveOwnCopy(client, remote, WriteCondition(remote, MakeIdentity(remote, etag)));
      if (Is2xx(removed.status)) ForgetSeen(remote);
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

  if (listed && boxHasSize && boxSize != size) {
    pf::CloseHandle(h);
    if (large) SetExplorerStatus(full, 0, 0, 0);
    Log(L"upload %hs: the box holds %llu bytes, %llu went up", remote.c_str(), static_cast<unsigned long long>(boxSize),
        static_cast<unsigned long long>(size));
    NoteUploadFailure(relative);
    return TUploadResult::Failed;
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
    adoptEtag();
    pf::CloseHandle(h);
    if (large) SetExplorerStatus(full, 0, 0, 0);
    RemoveNewHere(remote);
    Log(L"upload %hs: changed here before it was marked; going again", remote.c_str());
    return TUploadResult::Changed;
  }
  // Unlisted, the version is not known: the file claims none.
  const std::string identity = listed ? MakeIdentity(remote, etag) : remote;
  // Counted before the mark: a refresh whose listing began before this PUT
  // then looks at the file again rather than take it back to the version
  // these bytes replaced.
  ++OwnVersions;
  pf::HRESULT marked = pf::S_OK;
  if (writeDac) {
    bool skip = false;
    if (!placeholder) {
      marked = pf::CfConvertToPlaceholder(h, identity.data(), static_cast<uint32_t>(identity.size()),
                                          pf::CF_CONVERT_FLAG_MARK_IN_SYNC, nullptr);
      skip = !pf::succeeded(marked);
      placeholder = !skip;
    }
    if (!skip && (boxTime > 0 || !etag.empty())) {
      // The share's time when it gave one, and its ETag in the identity.
      pf::CF_FS_METADATA meta;
      meta.BasicInfo.LastWriteTime = meta.BasicInfo.ChangeTime = FileTimeOf(boxTime);
      meta.FileSize = static_cast<int64_t>(size);
      marked =
          pf::CfUpdatePlaceholder(h, boxTime > 0 ? &meta : nullptr, identity.data(),
                                  static_cast<uint32_t>(identity.size()), pf::CF_UPDATE_FLAG_MARK_IN_SYNC, nullptr);
      if (pf::succeeded(marked)) {
        skip = true;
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
  if (listed) NoteSeen(remote, etag);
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

bool FilesProvider::RemakeFolders(const std::wstring& relative) {
  // Nearest the root first: each MKCOL needs its parent.
  std::vector<std::wstring> folders = Ancestors(relative);
  std::reverse(folders.begin(), folders.end());
  bool made = false;
  for (const auto& folder : folders) {
    if (folder.empty()) continue;
    const std::string remote = RemotePath(folder);
    TDavResult r;
    {
      DavTurn turn(*this, {remote});
      r = turn->mkcol(remote);
    }
    if (Is2xx(r.status)) {
      made = true;
      Log(L"mkcol %hs: gone from the box while changes here were on their way; made again", remote.c_str());
    } else if (r.status != 405) {
      Log(L"mkcol %hs: status=%d %hs", remote.c_str(), r.status, r.text.c_str());
      return false;
    }
  }
  // Every folder was there already: the 409 meant something else.
  return made;
}

// The share refused the upload because its copy changed since this one was
// fetched: both are kept. The share's version keeps the name (the local
// file becomes its placeholder again), and the local bytes go up as a new
// file under the first free name "name (n).ext", where they show as an in
// sync placeholder. The local bytes are only dropped once the share holds
// them under the new name.
FilesProvider::TUploadResult FilesProvider::KeepBothVersions(const std::wstring& relative) {
  const std::wstring full = FullPath(relative);
  const std::string remote = RemotePath(relative);
  pf::HANDLE x = pf::INVALID_HANDLE_VALUE;
  if (!pf::succeeded(pf::CfOpenFileWithOplock(full, pf::CF_OPEN_FILE_FLAG_EXCLUSIVE, &x))) {
    Log(L"conflict %hs: the box has another version; the file is open here, so both are kept once it closes",
        remote.c_str());
    return TUploadResult::NotReady;
  }
  if (ClassifyPath(full) != TLocalKind::FileNotInSync) {
    pf::CfCloseHandle(x);
    return TUploadResult::Done;
  }
  const auto slash = relative.find_last_of(L'\\');
  const std::wstring folder = slash == std::wstring::npos ? std::wstring() : relative.substr(0, slash);
  const std::wstring leaf = LeafName(relative);
  // The bytes as they are now: they are only dropped here while they are
  // still the ones that went up.
  const FileStamp first = FileStampOf(x);
  const uint64_t size = first.size;

  DavClient client(Config.dav, DavTime);
  TClientScope scope(this, &client);
  std::wstring name;
  std::string target;
  TDavResult put{0, "no free name"};
  for (int n = 2; n < 1000 && !Stopping; ++n) {
    name = NumberedName(leaf, n);
    const std::wstring candidate = JoinLocal(folder, name);
    if (pf::GetFileAttributesW(FullPath(candidate)) != pf::INVALID_FILE_ATTRIBUTES) continue;
    target = RemotePath(candidate);
    std::vector<TDavEntry> there;
    const TDavResult look = client.propfind(target, false, there);
    if (look.status != 404) {
      if (!Is2xx(look.status)) {
        put = look;
        break;
      }
      // A copy sent there by an earlier try whose answer never came holds
      // these very bytes: it is the one kept, not a second beside it.
      const TDavEntry* own = OwnEntry(there, target);
      if (!own || own->isCollection || (own->hasSize && own->size != size)) continue;
      pf::CfCloseHandle(x);
      x = pf::INVALID_HANDLE_VALUE;
      if (!pf::succeeded(pf::CfOpenFileWithOplock(full, pf::CF_OPEN_FILE_FLAG_EXCLUSIVE, &x)))
        return TUploadResult::NotReady;
      if (!HoldsTheseBytes(client, target, *own, x, size)) continue;
      Log(L"conflict %hs: %hs on the box holds these very bytes already; kept as that", remote.c_str(), target.c_str());
      put = {201, {}};
      break;
    }
    // Read from the start: a name taken on the share meanwhile (412) costs
    // a fresh read for the next one.
    pf::CfCloseHandle(x);
    x = pf::INVALID_HANDLE_VALUE;
    if (!pf::succeeded(pf::CfOpenFileWithOplock(full, pf::CF_OPEN_FILE_FLAG_EXCLUSIVE, &x)))
      return TUploadResult::NotReady;
    put = client.put(target, size, SourceOf(x, Stopping), pelora::client::files::TDavCondition{"", true});
    if (put.status != 412) break;
  }
  if (!Is2xx(put.status)) {
    pf::CfCloseHandle(x);
    Log(L"conflict %hs: the box has another version; keeping this one as %hs failed: status=%d %hs", remote.c_str(),
        target.c_str(), put.status, put.text.c_str());
    if (Stopping) return TUploadResult::Done;
    NoteUploadFailure(relative);
    return TUploadResult::Failed;
  }
  // Both versions as the share now has them.
  auto describe = [&](const std::string& path, TDavEntry* out) {
    std::vector<TDavEntry> one;
    const TDavResult r = client.propfind(path, false, one);
    const TDavEntry* own = Is2xx(r.status) ? OwnEntry(one, path) : nullptr;
    if (!own || own->isCollection) return r.status == 404 ? 404 : 0;
    *out = *own;
    return 200;
  };
  TDavEntry mine, theirs;
  if (describe(target, &mine) != 200 || (mine.hasSize && mine.size != size)) {
    pf::CfCloseHandle(x);
    Log(L"conflict %hs: the box does not show this version whole as %hs; the file stays as it is", remote.c_str(),
        target.c_str());
    NoteUploadFailure(relative);
    return TUploadResult::Failed;
  }
  NoteSeen(target, mine.etag);
  const int shared = describe(remote, &theirs);
  if (shared == 0) {
    // The share's version is not to be seen for now: the local bytes are
    // safe under the new name, and the name itself is settled next time.
    pf::CfCloseHandle(x);
    return TUploadResult::Busy;
  }
  {
    std::function<void(const std::wstring&)> hook;
    {
      std::lock_guard lk(g_hook_mu);
      hook = g_before_mark;
    }
    if (hook) hook(relative);
  }
  // A write here since the bytes were read (a program appending while the
  // copy went up) is in no copy: the file keeps it and stays pending, and
  // the copy of the older bytes goes again. The mark in sync comes first,
  // so that a write after the look below unmarks the file and the update
  // that drops the bytes refuses to.
  const bool untouched = FileStampOf(x) == first;
  ++OwnVersions;  // before the mark: see RefreshContainer
  pf::HRESULT hr = untouched ? pf::CfSetInSyncState(x, pf::CF_IN_SYNC_STATE_IN_SYNC, 0, nullptr) : pf::S_OK;
  const FileStamp now = FileStampOf(x);
  const bool unchanged = untouched && pf::succeeded(hr) && now.size == first.size && now.index == first.index &&
                         ClassifyPath(full) == TLocalKind::FileInSync;
  if (unchanged && shared == 200) {
    const std::string identity = MakeIdentity(remote, theirs.etag);
    pf::CF_FS_METADATA meta;
    const int64_t ft = FileTimeOf(theirs.modified);
    meta.BasicInfo.CreationTime = meta.BasicInfo.LastAccessTime = ft;
    meta.BasicInfo.LastWriteTime = meta.BasicInfo.ChangeTime = ft;
    meta.BasicInfo.FileAttributes = pf::FILE_ATTRIBUTE_NORMAL;
    meta.FileSize = static_cast<int64_t>(theirs.size);
    // Without the mark flag the update holds only while the file is in sync.
    hr = pf::CfUpdatePlaceholder(x, &meta, identity.data(), static_cast<uint32_t>(identity.size()),
                                 pf::CF_UPDATE_FLAG_DEHYDRATE, nullptr);
    if (pf::succeeded(hr)) NoteSeen(remote, theirs.etag);
  } else if (unchanged) {
    ForgetSeen(remote);
  }
  if (!unchanged || !pf::succeeded(hr)) {
    pf::CfSetInSyncState(x, pf::CF_IN_SYNC_STATE_NOT_IN_SYNC, 0, nullptr);
    pf::CfCloseHandle(x);
    const TDavResult dropped = RemoveOwnCopy(client, target, WriteCondition(target, MakeIdentity(target, mine.etag)));
    if (Is2xx(dropped.status)) ForgetSeen(target);
    Log(L"conflict %hs: changed here while it was kept as %hs; that copy is dropped (%d) and it goes again",
        remote.c_str(), target.c_str(), dropped.status);
    return TUploadResult::Changed;
  }
  pf::CfCloseHandle(x);
  // The share's version went away too (it was deleted there): so does the name here.
  if (shared == 404) pf::DeleteFileW(full);

  std::vector<std::wstring> names{name};
  const std::string identity = MakeIdentity(target, mine.etag);
  pf::CF_PLACEHOLDER_CREATE_INFO ci;
  ci.RelativeFileName = names[0].c_str();
  ci.FileIdentity = identity.data();
  ci.FileIdentityLength = static_cast<uint32_t>(identity.size());
  ci.FsMetadata.FileSize = static_cast<int64_t>(size);
  ci.FsMetadata.BasicInfo.FileAttributes = pf::FILE_ATTRIBUTE_NORMAL;
  const int64_t ft = FileTimeOf(mine.modified);
  ci.FsMetadata.BasicInfo.CreationTime = ci.FsMetadata.BasicInfo.LastAccessTime = ft;
  ci.FsMetadata.BasicInfo.LastWriteTime = ci.FsMetadata.BasicInfo.ChangeTime = ft;
  ci.Flags = pf::CF_PLACEHOLDER_CREATE_FLAG_MARK_IN_SYNC | pf::CF_PLACEHOLDER_CREATE_FLAG_DISABLE_ON_DEMAND_POPULATION;
  ExpectMadeHere(folder, names);
  uint32_t done = 0;
  const pf::HRESULT made = pf::CfCreatePlaceholders(FullPath(folder), &ci, 1, 0, &done);
  SettleMadeHere(folder, names, &ci, pf::succeeded(made) || done > 0);

  Log(L"conflict %hs: the box has another version since this one was fetched; it keeps the name, this one went up "
      L"as %hs (%llu bytes); kept 0x%08x, shown 0x%08x",
      remote.c_str(), target.c_str(), static_cast<unsigned long long>(size), static_cast<uint32_t>(hr),
      static_cast<uint32_t>(made));
  // The name holds the share's version now, no file new here.
  RemoveNewHere(remote);
  if (!pf::succeeded(hr)) return TUploadResult::Busy;
  ClearUploadFailure(relative);
  ClearPending(relative);
  return TUploadResult::Done;
}

}  // namespace pelora::winclient::files
