// Two of the engine's threads: the local change watcher (what must not wait
// happens at once, the rest is queued once the path has been quiet for 2 s)
// and the change-feed poller with the folder refresh it drives.
#include <algorithm>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include "PeloraWindows/files/engine_wait.h"
#include "PeloraWindows/files/provider.h"
#include "PeloraWindows/files/provider_kit.h"
#include "platform/strings.h"

namespace pelora::winclient::files {

namespace pf = pelora::platform;
using pelora::client::files::DavClient;
using pelora::client::files::TDavChanges;
using pelora::client::files::TDavEntry;
using pelora::client::files::TDavResult;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

constexpr int64_t kSettleNs = 2'000'000'000;
// How many times a folder refresh asks the share for one file alone (a
// mark here came while it asked) before it leaves the file for the next
// refresh.
constexpr int kLooksAlone = 3;
constexpr uint32_t kWatchBufferBytes = 1u << 20;
std::mutex g_refresh_hook_mu;
std::function<void(const std::wstring&)> g_before_refresh_open;
std::function<void(const std::string&)> g_after_refresh_listing;
// Runs a test's hook as it stands now, outside the hooks' lock.
template <class T>
void RunRefreshHook(const std::function<void(const T&)>& set, const T& arg) {
  std::function<void(const T&)> hook;
  {
    std::lock_guard lk(g_refresh_hook_mu);
    hook = set;
  }
  if (hook) hook(arg);
}
constexpr uint32_t kFilter = pf::FILE_NOTIFY_CHANGE_FILE_NAME | pf::FILE_NOTIFY_CHANGE_DIR_NAME |
                             pf::FILE_NOTIFY_CHANGE_SIZE | pf::FILE_NOTIFY_CHANGE_LAST_WRITE;

// A record's name is UTF-16, and wchar_t is wider here: a surrogate pair
// must become one character, or the path names nothing on disk and matches
// no pending or failure record.
std::wstring NameOf(const pf::FILE_NOTIFY_INFORMATION* rec) {
  std::u16string units(rec->FileNameLength / 2, u'\0');
  std::memcpy(units.data(), rec->FileName, units.size() * 2);
  return pf::name_from_utf16(units);
}

// Paths waiting to be quiet for long enough, with their due times kept in
// order too: a listing of a big folder puts thousands of paths here at once,
// and each wake-up looks only at those due, not at all of them.
class TSettleMap {
 public:
  void Touch(const std::wstring& path, int64_t dueNs, bool moved) {
    auto [it, fresh] = paths_.try_emplace(path);
    if (!fresh) due_.erase({it->second.dueNs, path});
    it->second.dueNs = dueNs;
    it->second.moved = it->second.moved || moved;
    due_.emplace(dueNs, path);
  }
  void Erase(const std::wstring& path) {
    auto it = paths_.find(path);
    if (it == paths_.end()) return;
    due_.erase({it->second.dueNs, path});
    paths_.erase(it);
  }
  std::optional<int64_t> NextDue() const {
    if (due_.empty()) return std::nullopt;
    return due_.begin()->first;
  }
  // Hands every path due by `nowNs` to fn (path, moved) and drops it.
  template <class Fn>
  void TakeDue(int64_t nowNs, Fn fn) {
    while (!due_.empty() && due_.begin()->first <= nowNs) {
      auto node = due_.extract(due_.begin());
      auto it = paths_.find(node.value().second);
      const bool moved = it->second.moved;
      paths_.erase(it);
      fn(node.value().second, moved);
    }
  }

 private:
  struct TEntry {
    int64_t dueNs = 0;
    bool moved = false;
  };
  std::map<std::wstring, TEntry> paths_;
  std::set<std::pair<int64_t, std::wstring>> due_;
};

}  // namespace

void FilesProvider::SetBeforeRefreshOpenForTests(std::function<void(const std::wstring&)> fn) {
  std::lock_guard lk(g_refresh_hook_mu);
  g_before_refresh_open = std::move(fn);
}

void FilesProvider::SetAfterRefreshListingForTests(std::function<void(const std::string&)> fn) {
  std::lock_guard lk(g_refresh_hook_mu);
  g_after_refresh_listing = std::move(fn);
}

// ---- the local change watcher ------------------------------------------------------------

void FilesProvider::WatchDirectory() {
  TSettleMap settle;
  // A watch that cannot be opened or read is opened again after a pause that
  // grows to a minute, so local changes are never left unwatched for good.
  int64_t backoffMs = 1000;
  bool lostEvents = false;
  while (!Stopping) {
    auto watcher = pf::DirectoryWatcher::Open(Config.rootFolder);
    // Room for the records of a whole listing of a big folder (thousands of
    // placeholders at once): an overflow costs a rescan of the whole root.
    std::vector<uint32_t> buffer(kWatchBufferBytes / 4);
    pf::Event readDone;
    if (watcher) {
      readDone.Reset();
      if (!watcher->Read(buffer.data(), kWatchBufferBytes, true, kFilter, &readDone)) watcher.reset();
    }
    if (!watcher) {
      Log(L"watch %ls failed; again in %llds", Config.rootFolder.c_str(), static_cast<long long>(backoffMs / 1000));
      if (engine::WaitOn({WatcherStopEvent.get()}, milliseconds(backoffMs)) == 0 || Stopping) break;
      backoffMs = std::min<int64_t>(backoffMs * 2, 60000);
      lostEvents = true;
      continue;
    }
    backoffMs = 1000;
    // Changes made while no watch was open are found by a rescan.
    if (lostEvents) {
      lostEvents = false;
      LoseMadeHere();
      Rescan();
      GoneHere(nullptr);
    }
    bool failed = false;
    while (!Stopping && !failed) {
      std::optional<std::chrono::nanoseconds> limit;
      int64_t now = engine::NowNs();
      if (const auto due = settle.NextDue()) limit = std::chrono::nanoseconds(std::max<int64_t>(0, *due - now));
      const int which = engine::WaitOn({WatcherStopEvent.get(), &readDone}, limit);
      if (Stopping) break;
      if (which == 1) {
        uint32_t bytes = 0;
        if (watcher->Result(&bytes)) {
          if (bytes == 0) {
            // The records did not fit: what changed is unknown, so look at everything.
            Log(L"watch: events lost; rescanning");
            LoseMadeHere();
            Rescan();
            GoneHere(nullptr);
          }
          size_t offset = 0;
          const char* base = reinterpret_cast<const char*>(buffer.data());
          while (bytes > 0 && offset + 12 <= bytes) {
            const auto* rec = reinterpret_cast<const pf::FILE_NOTIFY_INFORMATION*>(base + offset);
            const std::wstring path = NameOf(rec);
            const uint32_t action = rec->Action;
            if (action == pf::FILE_ACTION_REMOVED || action == pf::FILE_ACTION_RENAMED_OLD_NAME) {
              ForgetLocal(path);
              DropMadeHere(path);
              settle.Erase(path);
              GoneHere(&path);
            } else if (action == pf::FILE_ACTION_ADDED && TakeMadeHere(path)) {
              // A placeholder the provider made itself: in sync, nothing to do.
            } else if (action == pf::FILE_ACTION_ADDED || action == pf::FILE_ACTION_MODIFIED ||
                       action == pf::FILE_ACTION_RENAMED_NEW_NAME) {
              const bool created = action != pf::FILE_ACTION_MODIFIED;
              bool pending = false;
              {
                std::lock_guard lk(StateMutex);
                pending = Pending.count(path) > 0;
              }
              if (!pending) {
                const TLocalKind kind = ClassifyPath(FullPath(path));
                const int detect = kind == TLocalKind::PlainFile ? 1 : kind == TLocalKind::FileNotInSync ? 2 : 0;
                if (detect != 0) {
                  Log(L"detected %ls: kind %d, action %d, created %d", path.c_str(), static_cast<int>(kind), detect,
                      created ? 1 : 0);
                  if (detect == 1) {
                    if (ConvertNow(path, created)) MarkPending(path);
                  } else {
                    MarkPending(path);
                  }
                }
              }
              settle.Touch(path, engine::NowNs() + kSettleNs, action == pf::FILE_ACTION_RENAMED_NEW_NAME);
            }
            if (rec->NextEntryOffset == 0) break;
            offset += rec->NextEntryOffset;
          }
          readDone.Reset();
          if (!watcher->Read(buffer.data(), kWatchBufferBytes, true, kFilter, &readDone)) failed = true;
        }
      }
      settle.TakeDue(engine::NowNs(), [&](const std::wstring& path, bool moved) { Enqueue(path, moved); });
    }
    watcher->Cancel();
    if (failed) {
      Log(L"watch %ls: the next read failed; watching again", Config.rootFolder.c_str());
      lostEvents = true;
    }
  }
}

// ---- the change feed ----------------------------------------------------------------------

void FilesProvider::RequestRefresh(const std::string& remoteFolder, const std::string& file) {
  {
    std::lock_guard lk(StateMutex);
    StaleFolders.insert(remoteFolder);
    if (!file.empty()) StaleFiles.insert(file);
  }
  FeedWake->Set();
}

void FilesProvider::RefreshWhenGone(const std::string& remote, const std::string& folder) {
  const std::string listed = folder.empty() ? ParentOf(remote) : folder;
  {
    std::lock_guard lk(StateMutex);
    KeptThere[remote] = listed;
  }
  // Also now: a delete that does not happen after all still shows the share's version.
  RequestRefresh(listed);
}

void FilesProvider::GoneHere(const std::wstring* relative) {
  std::set<std::string> folders;
  {
    std::lock_guard lk(StateMutex);
    if (KeptThere.empty()) return;
    if (!relative) {
      for (const auto& [remote, folder] : KeptThere) folders.insert(folder);
      KeptThere.clear();
    } else if (auto it = KeptThere.find(RemotePath(*relative)); it != KeptThere.end()) {
      folders.insert(it->second);
      KeptThere.erase(it);
    }
  }
  for (const auto& folder : folders) RequestRefresh(folder);
}

void FilesProvider::RefreshStale() {
  std::set<std::string> stale;
  {
    std::lock_guard lk(StateMutex);
    stale.swap(StaleFolders);
    FeedWake->Reset();
  }
  for (const auto& folder : stale) {
    if (Stopping) return;
    RefreshContainer(folder);
  }
}

void FilesProvider::PollChanges() {
  DavClient client(Config.dav, DavTime);
  TClientScope scope(this, &client);
  if (Stopping) return;
  std::string token;
  int64_t lastFull = engine::NowNs() - 600ll * 1000000000ll;
  bool failing = false;
  // Waits on the stop and on folders that hydration found stale; true when stopping.
  auto pause = [&](std::chrono::nanoseconds d) {
    const int64_t until = engine::NowNs() + d.count();
    for (;;) {
      const int64_t left = until - engine::NowNs();
      if (left <= 0) return static_cast<bool>(Stopping);
      const int which = engine::WaitOn({FeedStopEvent.get(), FeedWake.get()}, std::chrono::nanoseconds(left));
      if (which == 0 || Stopping) return true;
      if (which == 1) RefreshStale();
      if (which == -1) return static_cast<bool>(Stopping);
    }
  };
  for (;;) {
    RefreshStale();
    if (Stopping) return;
    const int64_t asked = engine::NowNs();
    TDavChanges changes;
    TDavResult r = client.changes(token, 25, changes, "/");
    if (Stopping) return;
    const bool quick = engine::NowNs() - asked < 1000000000ll;
    if (!Is2xx(r.status)) Log(L"feed: status=%d %hs", r.status, r.text.c_str());
    // A share without the feed (405, or 501 from a server that does not know
    // the request) is kept in step by the periodic full listing instead.
    if (pelora::client::files::noChangeFeed(r.status)) {
      RefreshAll();
      lastFull = engine::NowNs();
      if (pause(milliseconds(600000))) return;
      continue;
    }
    if (Is2xx(r.status)) {
      if (failing) {
        std::lock_guard lk(QueueMutex);
        if (!Waiting.empty()) {
          const int64_t now = engine::NowNs();
          for (auto& [path, w] : Waiting) w.dueNs = now;
          Log(L"box reachable again: %zu waiting uploads tried now", Waiting.size());
          QueueEvent->Set();
          QueueWake.notify_one();
        }
        failing = false;
      }
      token = changes.token;
      if (!changes.containers.empty() || !changes.complete)
        Log(L"feed: %zu containers, complete=%d", changes.containers.size(), changes.complete ? 1 : 0);
      if (!changes.complete && engine::NowNs() - lastFull >= 600ll * 1000000000ll) {
        RefreshAll();
        lastFull = engine::NowNs();
        continue;
      }
      for (const auto& c : changes.containers) {
        if (Stopping) return;
        RefreshContainer(c);
      }
      if (quick && changes.containers.empty() && pause(milliseconds(1000))) return;
      continue;
    }
    failing = true;
    if (pause(milliseconds(20000))) return;
  }
}

void FilesProvider::RefreshAll() {
  std::deque<std::string> folders{"/"};
  size_t count = 0;
  while (!folders.empty()) {
    if (Stopping) return;
    const std::string remote = std::move(folders.front());
    folders.pop_front();
    RefreshContainer(remote);
    if (++count > 4096) return;
    const auto local = LocalPathOfRemote(remote);
    if (!local) continue;
    std::vector<pf::WIN32_FIND_DATAW> entries;
    if (!ListLocal(*local, &entries)) continue;
    for (const auto& fd : entries)
      if (ClassifyFindData(fd) == TLocalKind::FolderPlaceholder)
        folders.push_back(JoinRemote(remote, pf::name_to_utf8(fd.cFileName)));
  }
}

void FilesProvider::RefreshContainer(const std::string& remoteFolder) {
  // A folder the feed names is checked to lie under the root before any
  // local path is made from it.
  const auto full = LocalPathOfRemote(remoteFolder);
  if (!full) {
    Log(L"refresh %hs: not a folder under the root; skipped", remoteFolder.c_str());
    return;
  }
  const uint32_t attrs = pf::GetFileAttributesW(*full);
  if (attrs == pf::INVALID_FILE_ATTRIBUTES || !(attrs & pf::FILE_ATTRIBUTE_DIRECTORY)) return;
  std::vector<TDavEntry> remoteEntries;
  TDavResult r;
  // Taken before the listing: see the update of a file below.
  const uint64_t versionsBefore = OwnVersions.load();
  {
    DavTurn turn(*this, {remoteFolder}, TTurnKind::Look);
    r = turn->propfind(remoteFolder, true, remoteEntries);
  }
  // The folder itself is gone from the share: so is what it held in step here.
  if (r.status == 404 && remoteFolder != "/") PruneGone(remoteFolder, *full);
  if (!Is2xx(r.status)) return;
  RunRefreshHook(g_after_refresh_listing, remoteFolder);
  std::map<std::wstring, pf::WIN32_FIND_DATAW> local;
  {
    std::vector<pf::WIN32_FIND_DATAW> entries;
    if (ListLocal(*full, &entries))
      for (auto& fd : entries) local.emplace(fd.cFileName, fd);
  }
  std::vector<std::wstring> names;
  std::vector<std::string> identities;
  std::vector<pf::CF_PLACEHOLDER_CREATE_INFO> creates;
  names.reserve(remoteEntries.size());
  identities.reserve(remoteEntries.size());
  for (const TDavEntry& e : remoteEntries) {
    if (IsTempUploadName(e.name)) continue;
    const std::wstring wname = pf::name_to_wide(e.name);
    const std::string child = JoinRemote(remoteFolder, e.name);
    // Names from the share were checked by the client; the joined path must
    // still lie under the root.
    const auto childLocal = LocalPathOfRemote(child);
    if (!childLocal) {
      Log(L"refresh %hs: %hs is not under the root; skipped", remoteFolder.c_str(), child.c_str());
      continue;
    }
    auto it = local.find(wname);
    if (it == local.end()) {
      names.push_back(wname);
      identities.push_back(e.isCollection ? child : MakeIdentity(child, e.etag));
      pf::CF_PLACEHOLDER_CREATE_INFO ci;
      ci.RelativeFileName = names.back().c_str();
      ci.FileIdentity = identities.back().data();
      ci.FileIdentityLength = static_cast<uint32_t>(identities.back().size());
      ci.FsMetadata.FileSize = e.isCollection ? 0 : static_cast<int64_t>(e.size);
      ci.FsMetadata.BasicInfo.FileAttributes =
          e.isCollection ? pf::FILE_ATTRIBUTE_DIRECTORY : pf::FILE_ATTRIBUTE_NORMAL;
      const int64_t ft = FileTimeOf(e.modified);
      ci.FsMetadata.BasicInfo.CreationTime = ci.FsMetadata.BasicInfo.LastAccessTime = ft;
      ci.FsMetadata.BasicInfo.LastWriteTime = ci.FsMetadata.BasicInfo.ChangeTime = ft;
      ci.Flags = pf::CF_PLACEHOLDER_CREATE_FLAG_MARK_IN_SYNC |
                 (e.isCollection ? 0 : pf::CF_PLACEHOLDER_CREATE_FLAG_DISABLE_ON_DEMAND_POPULATION);
      creates.push_back(ci);
      continue;
    }
    const pf::WIN32_FIND_DATAW fd = it->second;
    local.erase(it);
    if (e.isCollection) continue;
    const uint32_t state = pf::CfGetPlaceholderStateFromFindData(&fd);
    if (state == 0 || state == pf::CF_PLACEHOLDER_STATE_INVALID || !(state & pf::CF_PLACEHOLDER_STATE_IN_SYNC))
      continue;
    const uint64_t localSize = (uint64_t{fd.nFileSizeHigh} << 32) | fd.nFileSizeLow;
    const int64_t localTime =
        static_cast<int64_t>((uint64_t{fd.ftLastWriteTime.dwHighDateTime} << 32) | fd.ftLastWriteTime.dwLowDateTime);
    // A read found another version on the share than the one this file
    // describes: it is updated, even when size and time say nothing (a
    // rewrite of the same length within the same second).
    bool stale = false;
    {
      std::lock_guard lk(StateMutex);
      stale = StaleFiles.count(child) > 0;
    }
    // A listing begun before the share changed (another refresh of this
    // folder, side by side with the one the read asked for) still shows the
    // version the file describes: it leaves the mark to the listing that
    // shows the newer one, and the file as it is.
    if (stale && SameVersion(IdentityEtag(IdentityAt(*childLocal)), e.etag)) stale = false;
    if (stale) {
      std::lock_guard lk(StateMutex);
      StaleFiles.erase(child);
    }
    if (localSize == e.size && localTime == FileTimeOf(e.modified) && !stale) continue;
    Log(L"refresh %hs/%hs: box has %llu bytes at %lld, here %llu: update and dehydrate", remoteFolder.c_str(),
        e.name.c_str(), static_cast<unsigned long long>(e.size), static_cast<long long>(e.modified),
        static_cast<unsigned long long>(localSize));
    RunRefreshHook(g_before_refresh_open, *childLocal);
    pf::HANDLE h = pf::INVALID_HANDLE_VALUE;
    bool exclusive = true;
    if (!pf::succeeded(pf::CfOpenFileWithOplock(*childLocal, pf::CF_OPEN_FILE_FLAG_EXCLUSIVE, &h))) {
      // Open elsewhere: a reader in the middle of the file keeps the version
      // it began with. Once a read has failed on the share's new version,
      // though, the old one is unreadable: a program that only reads it
      // must not keep it so for as long as it holds the file. The update
      // then goes ahead on a handle that no writer may share, and the
      // readers' next reads fetch the new version.
      if (!stale) {
        Log(L"refresh %hs/%hs: open here; updated once it is closed", remoteFolder.c_str(), e.name.c_str());
        continue;
      }
      exclusive = false;
      h = pf::CreateFileW(*childLocal, pf::GENERIC_READ | pf::WRITE_DAC, pf::FILE_SHARE_READ | pf::FILE_SHARE_DELETE,
                          pf::OPEN_EXISTING, 0);
      if (h == pf::INVALID_HANDLE_VALUE) {
        Log(L"refresh %hs/%hs: open for writing here; updated once it is closed", remoteFolder.c_str(), e.name.c_str());
        continue;
      }
    }
    // Decided again on the handle held exclusively: a write since the
    // listing above makes the file not in sync, and it is then left alone.
    // A file this side marked in sync since the listing began (an upload
    // that went up meanwhile) may name a newer version than the listing
    // shows, which would take it back to the version the upload replaced:
    // the share is asked for that file alone, and the file is left as it is
    // when it names the version the share holds. An answer counts only while
    // no such mark came after it was asked for.
    const auto inSyncNow = [&] {
      pf::WIN32_FIND_DATAW now;
      pf::HANDLE f = pf::FindFirstFileW(*childLocal, &now);
      if (f == pf::INVALID_HANDLE_VALUE) return false;
      pf::FindClose(f);
      return ClassifyFindData(now) == TLocalKind::FileInSync;
    };
    enum class TLook { Update, ChangedHere, Current, Unknown } look = TLook::Unknown;
    TDavEntry there = e;
    uint64_t since = versionsBefore;
    for (int asked = 0;; ++asked) {
      if (!inSyncNow()) {
        look = TLook::ChangedHere;
        break;
      }
      const uint64_t marks = OwnVersions.load();
      if (marks == since) {
        look = asked > 0 && SameVersion(IdentityEtag(IdentityOf(h)), there.etag) ? TLook::Current : TLook::Update;
        break;
      }
      if (asked == kLooksAlone) break;
      since = marks;
      std::vector<TDavEntry> one;
      TDavResult single;
      {
        DavTurn turn(*this, {child}, TTurnKind::Look);
        single = turn->propfind(child, false, one);
      }
      const TDavEntry* own = Is2xx(single.status) ? OwnEntry(one, child) : nullptr;
      if (!own || own->isCollection) break;
      there = *own;
    }
    if (look == TLook::Update) {
      const std::string identity = MakeIdentity(child, there.etag);
      pf::CF_FS_METADATA meta;
      const int64_t ft = FileTimeOf(there.modified);
      meta.BasicInfo.CreationTime = meta.BasicInfo.LastAccessTime = ft;
      meta.BasicInfo.LastWriteTime = meta.BasicInfo.ChangeTime = ft;
      meta.BasicInfo.FileAttributes = pf::FILE_ATTRIBUTE_NORMAL;
      meta.FileSize = static_cast<int64_t>(there.size);
      const pf::HRESULT hr =
          pf::CfUpdatePlaceholder(h, &meta, identity.data(), static_cast<uint32_t>(identity.size()),
                                  pf::CF_UPDATE_FLAG_MARK_IN_SYNC | pf::CF_UPDATE_FLAG_DEHYDRATE, nullptr);
      if (pf::succeeded(hr)) NoteSeen(child, there.etag);
      if (!pf::succeeded(hr))
        Log(L"refresh %hs/%hs: update refused: 0x%08x", remoteFolder.c_str(), e.name.c_str(),
            static_cast<uint32_t>(hr));
      else if (!exclusive)
        Log(L"refresh %hs/%hs: updated while programs here have it open", remoteFolder.c_str(), e.name.c_str());
    } else if (look == TLook::ChangedHere) {
      Log(L"refresh %hs/%hs: changed here meanwhile; left for the upload", remoteFolder.c_str(), e.name.c_str());
    } else if (look == TLook::Current) {
      Log(L"refresh %hs/%hs: marked here since the listing with the version the box holds; kept", remoteFolder.c_str(),
          e.name.c_str());
    } else {
      Log(L"refresh %hs/%hs: marked here since the listing, and the box's version is not known; left for the next "
          L"refresh",
          remoteFolder.c_str(), e.name.c_str());
    }
    if (exclusive)
      pf::CfCloseHandle(h);
    else
      pf::CloseHandle(h);
  }
  if (!creates.empty()) {
    const auto folder = LocalRelativePath(remoteFolder);
    if (folder) ExpectMadeHere(*folder, names);
    uint32_t done = 0;
    const pf::HRESULT hr =
        pf::CfCreatePlaceholders(*full, creates.data(), static_cast<uint32_t>(creates.size()), 0, &done);
    // A failure with nothing processed made nothing, whatever the records say.
    if (folder) SettleMadeHere(*folder, names, creates.data(), pf::succeeded(hr) || done > 0);
    // The versions this side now holds placeholders of.
    if (pf::succeeded(hr) || done > 0) NoteSeenListed(identities, creates.data());
  }
  for (const auto& [name, fd] : local) {
    if (Stopping) return;
    const uint32_t state = pf::CfGetPlaceholderStateFromFindData(&fd);
    const bool dir = fd.dwFileAttributes & pf::FILE_ATTRIBUTE_DIRECTORY;
    // A folder that holds changes here is not in sync, and is still looked
    // at: what it holds in step goes when the share has lost the folder.
    if (state == 0 || state == pf::CF_PLACEHOLDER_STATE_INVALID ||
        (!(state & pf::CF_PLACEHOLDER_STATE_IN_SYNC) && !dir))
      continue;
    const std::wstring path = *full + L"\\" + name;
    if (!dir && IsTempUploadName(std::wstring_view(name))) {
      Log(L"refresh %hs: removing the upload file %ls shown by an older build", remoteFolder.c_str(), name.c_str());
      pf::DeleteFileW(path);
      continue;
    }
    std::vector<TDavEntry> one;
    TDavResult single;
    {
      const std::string child = JoinRemote(remoteFolder, pf::name_to_utf8(name));
      DavTurn turn(*this, {child}, TTurnKind::Look);
      single = turn->propfind(child, false, one);
    }
    if (single.status != 404) continue;
    {
      std::lock_guard lk(StateMutex);
      if (Renaming.count(JoinRemote(remoteFolder, pf::name_to_utf8(name)))) {
        Log(L"refresh %hs: %ls is being renamed here; kept", remoteFolder.c_str(), name.c_str());
        continue;
      }
    }
    ForgetSeen(JoinRemote(remoteFolder, pf::name_to_utf8(name)));
    if (dir) {
      PruneGone(JoinRemote(remoteFolder, pf::name_to_utf8(name)), path);
      pf::RemoveDirectoryW(path);
    } else {
      pf::DeleteFileW(path);
    }
  }
}

void FilesProvider::PruneGone(const std::string& remoteFolder, const std::wstring& fullFolder) {
  {
    // A folder this side is renaming on the share is missing there for a moment.
    std::lock_guard lk(StateMutex);
    for (const auto& moving : Renaming)
      if (IsSameOrUnder(std::string_view(remoteFolder), std::string_view(moving), '/')) return;
  }
  // What this side saw there is gone with the folder: changes kept here go
  // up as new files.
  ForgetSeen(remoteFolder);
  std::vector<pf::WIN32_FIND_DATAW> entries;
  if (!ListLocal(fullFolder, &entries)) return;
  size_t removed = 0, kept = 0;
  for (const auto& fd : entries) {
    if (Stopping) return;
    const std::wstring path = fullFolder + L"\\" + fd.cFileName;
    const TLocalKind kind = ClassifyFindData(fd);
    if (IsForeignReparsePoint(fd, kind)) continue;
    if (kind == TLocalKind::FileInSync) {
      if (pf::DeleteFileW(path)) ++removed;
    } else if (kind == TLocalKind::FolderPlaceholder || kind == TLocalKind::PartialFolderPlaceholder) {
      PruneGone(JoinRemote(remoteFolder, pf::name_to_utf8(fd.cFileName)), path);
      if (pf::RemoveDirectoryW(path)) ++removed;
    } else {
      ++kept;  // changed or made here: the upload queue carries it to the share
    }
  }
  Log(L"refresh %hs: gone from the box; %zu items removed here, %zu with changes kept", remoteFolder.c_str(), removed,
      kept);
}

}  // namespace pelora::winclient::files
