// The four callbacks the service raises on a connected root: list a folder,
// fetch part of a file, and carry a local delete or rename to the share.
// Each ends with exactly one answer, so the waiting program never hangs.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>

#include <malloc.h>

#include "PeloraWindows/files/provider.h"
#include "PeloraWindows/files/provider_kit.h"
#include "platform/strings.h"

namespace pelora::winclient::files {

namespace pf = pelora::platform;
using pelora::client::files::TDavEntry;
using pelora::client::files::TDavResult;

namespace {

// Listings of at least this many entries give their freed heap back.
constexpr size_t kTrimAfterListing = 1000;

// What the client says when a reply's ETag is not the listed one.
constexpr const char* kChangedText = "the file changed on the host while it was being read";

std::mutex g_execute_mu;
FilesProvider::ExecuteFn g_execute;

pf::HRESULT Execute(const pf::CF_OPERATION_INFO* op, pf::CF_OPERATION_PARAMETERS* params) {
  FilesProvider::ExecuteFn fn;
  {
    std::lock_guard lk(g_execute_mu);
    fn = g_execute;
  }
  return fn ? fn(op, params) : pf::CfExecute(op, params);
}

FilesProvider* ProviderOf(const pf::CF_CALLBACK_INFO* info) {
  return info ? static_cast<FilesProvider*>(info->CallbackContext) : nullptr;
}

pf::CF_OPERATION_INFO AnswerTo(const pf::CF_CALLBACK_INFO& info, pf::CF_OPERATION_TYPE type) {
  pf::CF_OPERATION_INFO op;
  op.Type = type;
  op.ConnectionKey = info.ConnectionKey;
  op.TransferKey = info.TransferKey;
  op.RequestKey = info.RequestKey;
  return op;
}

// The identity of the callback's item: its path and the version it was
// listed or last uploaded as.
std::string_view IdentityOfCallback(const pf::CF_CALLBACK_INFO& info) {
  if (!info.FileIdentity || !info.FileIdentityLength) return {};
  return std::string_view(static_cast<const char*>(info.FileIdentity), info.FileIdentityLength);
}

}  // namespace

void FilesProvider::SetExecuteForTests(ExecuteFn fn) {
  std::lock_guard lk(g_execute_mu);
  g_execute = std::move(fn);
}

std::string MakeIdentity(const std::string& remote, const std::string& etag) {
  std::string id = remote;
  id.push_back('\0');
  id += etag;
  return id;
}
std::string IdentityPath(std::string_view identity) {
  return std::string(identity.substr(0, std::min(identity.find('\0'), identity.size())));
}
bool SameVersion(std::string_view a, std::string_view b) {
  auto opaque = [](std::string_view t) { return t.substr(0, 2) == "W/" ? t.substr(2) : t; };
  return !a.empty() && opaque(a) == opaque(b);
}
const TDavEntry* OwnEntry(const std::vector<TDavEntry>& entries, const std::string& remote) {
  const std::string_view leaf = std::string_view(remote).substr(remote.find_last_of('/') + 1);
  const TDavEntry* own = nullptr;
  for (const TDavEntry& e : entries) {
    if (e.name != leaf) continue;
    if (own) return nullptr;
    own = &e;
  }
  return own;
}
std::string IdentityEtag(std::string_view identity) {
  auto zero = identity.find('\0');
  return zero == std::string_view::npos ? std::string() : std::string(identity.substr(zero + 1));
}

std::optional<std::string> FilesProvider::CallbackRemotePath(const pf::CF_CALLBACK_INFO& info) const {
  if (auto r = RemotePathOfVolumePath(info.NormalizedPath)) return *r;
  if (info.FileIdentity && info.FileIdentityLength) {
    std::string path =
        IdentityPath(std::string_view(static_cast<const char*>(info.FileIdentity), info.FileIdentityLength));
    // An identity names an item below the root, never the root itself.
    if (path.size() > 1 && path[0] == '/') return path;
  }
  return std::nullopt;
}

// ---- entry points -------------------------------------------------------------------

struct FilesProvider::CallbackScope {
  explicit CallbackScope(FilesProvider* p) : p(p) { p->ActiveCallbacks++; }
  ~CallbackScope() {
    std::lock_guard lk(p->CallbacksMutex);
    if (--p->ActiveCallbacks == 0) p->CallbacksDone.notify_all();
  }
  FilesProvider* p;
};

void FilesProvider::OnFetchPlaceholders(const pf::CF_CALLBACK_INFO* info, const pf::CF_CALLBACK_PARAMETERS* p) {
  if (FilesProvider* self = ProviderOf(info)) {
    CallbackScope scope(self);
    // A big listing's records are freed by now: the heap they took goes
    // back to the system, not kept for a next one that may never come.
    if (self->FetchPlaceholders(*info, *p) >= kTrimAfterListing) malloc_trim(0);
  }
}
void FilesProvider::OnFetchData(const pf::CF_CALLBACK_INFO* info, const pf::CF_CALLBACK_PARAMETERS* p) {
  if (FilesProvider* self = ProviderOf(info)) {
    CallbackScope scope(self);
    self->FetchData(*info, *p);
  }
}
void FilesProvider::OnNotifyDelete(const pf::CF_CALLBACK_INFO* info, const pf::CF_CALLBACK_PARAMETERS* p) {
  if (FilesProvider* self = ProviderOf(info)) {
    CallbackScope scope(self);
    self->NotifyDelete(*info, *p);
  }
}
void FilesProvider::OnNotifyRename(const pf::CF_CALLBACK_INFO* info, const pf::CF_CALLBACK_PARAMETERS* p) {
  if (FilesProvider* self = ProviderOf(info)) {
    CallbackScope scope(self);
    self->NotifyRename(*info, *p);
  }
}

// ---- listing --------------------------------------------------------------------------

size_t FilesProvider::FetchPlaceholders(const pf::CF_CALLBACK_INFO& info, const pf::CF_CALLBACK_PARAMETERS&) {
  pf::CF_OPERATION_INFO op = AnswerTo(info, pf::CF_OPERATION_TYPE_TRANSFER_PLACEHOLDERS);
  pf::CF_OPERATION_PARAMETERS params;
  // Only the root's own listing asks for "/": an item that maps nowhere is
  // not listed as if it were the root.
  const std::optional<std::string> remote = CallbackRemotePath(info);
  std::vector<TDavEntry> entries;
  TDavResult result;
  if (remote) {
    DavTurn turn(*this, {*remote}, TTurnKind::Look);
    result = turn->propfind(*remote, true, entries);
  }
  if (!remote || !Is2xx(result.status)) {
    params.TransferPlaceholders.CompletionStatus = pf::STATUS_UNSUCCESSFUL;
    Execute(&op, &params);
    return entries.size();
  }
  std::vector<std::wstring> names;
  std::vector<std::string> identities;
  std::vector<pf::CF_PLACEHOLDER_CREATE_INFO> records;
  names.reserve(entries.size());
  identities.reserve(entries.size());
  records.reserve(entries.size());
  // MakeIdentity (JoinRemote (remote, name), etag), built in place: a big
  // listing makes one string an entry, not four.
  const std::string prefix = JoinRemote(*remote, std::string());
  for (const TDavEntry& e : entries) {
    if (IsTempUploadName(e.name)) continue;
    names.push_back(pf::name_to_wide(e.name));
    const std::string_view etag = e.isCollection ? std::string_view() : std::string_view(e.etag);
    std::string& id = identities.emplace_back();
    id.reserve(prefix.size() + e.name.size() + (etag.empty() ? 0 : 1 + etag.size()));
    id.append(prefix).append(e.name);
    if (!e.isCollection) id.append(1, '\0').append(etag);
    pf::CF_PLACEHOLDER_CREATE_INFO r;
    r.RelativeFileName = names.back().c_str();
    int64_t ft = FileTimeOf(e.modified);
    r.FsMetadata.BasicInfo.CreationTime = r.FsMetadata.BasicInfo.LastAccessTime = ft;
    r.FsMetadata.BasicInfo.LastWriteTime = r.FsMetadata.BasicInfo.ChangeTime = ft;
    r.FsMetadata.BasicInfo.FileAttributes = e.isCollection ? pf::FILE_ATTRIBUTE_DIRECTORY : pf::FILE_ATTRIBUTE_NORMAL;
    r.FsMetadata.FileSize = e.isCollection ? 0 : static_cast<int64_t>(e.size);
    r.FileIdentity = identities.back().data();
    r.FileIdentityLength = static_cast<uint32_t>(identities.back().size());
    r.Flags = pf::CF_PLACEHOLDER_CREATE_FLAG_MARK_IN_SYNC |
              (e.isCollection ? 0 : pf::CF_PLACEHOLDER_CREATE_FLAG_DISABLE_ON_DEMAND_POPULATION);
    records.push_back(r);
  }
  params.TransferPlaceholders.Flags = pf::CF_OPERATION_TRANSFER_PLACEHOLDERS_FLAG_DISABLE_ON_DEMAND_POPULATION;
  params.TransferPlaceholders.PlaceholderTotalCount = static_cast<int64_t>(records.size());
  params.TransferPlaceholders.PlaceholderCount = static_cast<uint32_t>(records.size());
  params.TransferPlaceholders.PlaceholderArray = records.empty() ? nullptr : records.data();
  // The watcher is told which names these are, so their change records
  // cost it no look each.
  std::optional<std::wstring> folder;
  if (const std::wstring local = LocalPathOfCallback(info); !local.empty() && !records.empty()) {
    folder = local.substr(std::min(local.size(), Config.rootFolder.size()));
    if (!folder->empty() && folder->front() == L'\\') folder->erase(0, 1);
    ExpectMadeHere(*folder, names);
  }
  const pf::HRESULT answered = Execute(&op, &params);
  if (folder) SettleMadeHere(*folder, names, records.data(), pf::succeeded(answered));
  // The versions this side now holds placeholders of.
  if (pf::succeeded(answered)) NoteSeenListed(identities, records.data());
  return entries.size();
}

// ---- hydration --------------------------------------------------------------------------

struct THydration {
  const pf::CF_CALLBACK_INFO* info = nullptr;
  uint64_t size = 0;
  uint64_t offset = 0;
  uint64_t length = 0;
  uint64_t cur = 0;
  uint64_t fill = 0;
  bool cancelled = false;
  bool large = false;
  std::wstring local;
  TransferThrottle throttle;
};

void FilesProvider::ReportHydrationProgress(THydration& h) {
  const uint64_t done = h.cur - h.offset + h.fill;
  pf::CfReportProviderProgress(ConnectionKey, h.info->TransferKey, static_cast<int64_t>(h.length),
                               static_cast<int64_t>(std::min(done, h.length)));
  if (!h.large) return;
  const uint64_t position = std::min(h.offset + done, h.size);
  const int64_t now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
  if (h.throttle.ShouldReport(position, now)) SetExplorerStatus(h.local, 1, ScaleProgress(h.size, position));
}

void FilesProvider::FetchData(const pf::CF_CALLBACK_INFO& info, const pf::CF_CALLBACK_PARAMETERS& p) {
  THydration h;
  h.info = &info;
  h.size = static_cast<uint64_t>(std::max<int64_t>(info.FileSize, 0));
  uint64_t offset = static_cast<uint64_t>(std::max<int64_t>(p.FetchData.RequiredFileOffset, 0));
  uint64_t length = static_cast<uint64_t>(std::max<int64_t>(p.FetchData.RequiredLength, 0));
  if (length == 0 || offset + length > h.size) length = offset >= h.size ? 0 : h.size - offset;
  // Data goes over in whole pages: a range that starts or ends inside one
  // is fetched from the page's start to its end (or the file's).
  h.offset = offset / kPage * kPage;
  const uint64_t end = length == 0 ? h.offset : std::min(h.size, (offset + length + kPage - 1) / kPage * kPage);
  h.length = end - h.offset;

  pf::CF_OPERATION_INFO op = AnswerTo(info, pf::CF_OPERATION_TYPE_TRANSFER_DATA);
  h.cur = h.offset;
  const std::optional<std::string> remote = CallbackRemotePath(info);
  const std::string etag =
      info.FileIdentity && info.FileIdentityLength
          ? IdentityEtag(std::string_view(static_cast<const char*>(info.FileIdentity), info.FileIdentityLength))
          : std::string();
  h.local = LocalPathOfCallback(info);
  h.large = !h.local.empty() && IsLargeTransfer(h.length);

  TDavResult result{0, "nothing to fetch"};
  bool ok = false;
  if (remote && h.length > 0) {
    Log(L"hydrate %hs [%llu, +%llu) of %llu", remote->c_str(), static_cast<unsigned long long>(h.offset),
        static_cast<unsigned long long>(h.length), static_cast<unsigned long long>(h.size));
    h.throttle.Start(h.size);
    // Each piece goes over as it arrives, so a slow link answers the read
    // with its first bytes and progress shows all along. The stream is
    // conditional on the listed version, so one file is never assembled
    // from two versions of it.
    auto deliver = [&](const char* data, uint64_t at, uint64_t n) {
      pf::CF_OPERATION_PARAMETERS params;
      params.TransferData.Buffer = data;
      params.TransferData.Offset = static_cast<int64_t>(at);
      params.TransferData.Length = static_cast<int64_t>(n);
      if (!pf::succeeded(Execute(&op, &params))) return false;
      h.cur = at + n;
      ReportHydrationProgress(h);
      return true;
    };
    const HydrationStreams::TServed served = Streams->Serve(*remote, etag, h.size, h.offset, end, deliver);
    ok = served.ok;
    h.cancelled = served.refused;
    result = served.result;
  }
  if (ok) {
    Log(L"hydrate %hs done", remote->c_str());
  } else {
    Log(L"hydrate %hs ended at %llu: status=%d %hs%ls", remote ? remote->c_str() : "(unmapped)",
        static_cast<unsigned long long>(h.cur), result.status, result.text.c_str(),
        h.cancelled ? L" (cancelled)" : L"");
    // The share holds another version now: its folder is listed again, which
    // gives the placeholder the new size, time and ETag. A range the share
    // calls past the end (416), though it lies within the size listed here,
    // says the same of a file that has shrunk there. Done before the fetch
    // is answered, so the read that asked fetches the new version at once
    // instead of failing.
    if (remote && ((result.status == 0 && result.text == kChangedText) || result.status == 416)) {
      {
        std::lock_guard lk(StateMutex);
        StaleFiles.insert(*remote);
      }
      RefreshContainer(ParentOf(*remote));
    }
    pf::CF_OPERATION_PARAMETERS params;
    params.TransferData.CompletionStatus = pf::STATUS_UNSUCCESSFUL;
    params.TransferData.Offset = static_cast<int64_t>(h.cur);
    params.TransferData.Length = static_cast<int64_t>(end > h.cur ? end - h.cur : 0);
    Execute(&op, &params);
  }
  if (h.large) SetExplorerStatus(h.local, 0, 0, 0);
}

// ---- deletes and renames --------------------------------------------------------------

FilesProvider::TFolderThere FilesProvider::LookInFolderThere(const std::string& remote, std::string* unseen) {
  // The folder itself first: a listing of its children alone cannot tell an
  // empty folder from a file put there in its place.
  std::vector<TDavEntry> self;
  TDavResult look;
  {
    DavTurn turn(*this, {remote}, TTurnKind::Look);
    look = turn->propfind(remote, false, self);
  }
  if (look.status == 404) return TFolderThere::Gone;
  if (!Is2xx(look.status)) return TFolderThere::Unknown;
  const TDavEntry* own = OwnEntry(self, remote);
  if (!own) return TFolderThere::Unknown;
  if (!own->isCollection) {
    *unseen = remote;
    return TFolderThere::NotAFolder;
  }
  std::vector<TDavEntry> children;
  {
    DavTurn turn(*this, {remote}, TTurnKind::Look);
    look = turn->propfind(remote, true, children);
  }
  if (look.status == 404) return TFolderThere::Gone;
  if (!Is2xx(look.status)) return TFolderThere::Unknown;
  for (const TDavEntry& e : children) {
    // What an upload of an older build left behind holds no one's work.
    if (!e.isCollection && IsTempUploadName(e.name)) continue;
    const std::string child = JoinRemote(remote, e.name);
    // A file at the very version this side saw may go with the folder; a
    // folder, or a file this side never saw or saw at another version, was
    // put there by someone else since the folder was listed here.
    if (!e.isCollection)
      if (const auto seen = SeenVersion(child); seen && SameVersion(*seen, e.etag)) continue;
    *unseen = child;
    return TFolderThere::HoldsUnseen;
  }
  return TFolderThere::Clear;
}

TDavResult FilesProvider::RemoveIfUnchanged(const std::string& remote, std::string_view identity, bool folder) {
  const pelora::client::files::TDavCondition condition = WriteCondition(remote, identity, folder);
  const std::string& etag = condition.etag;
  TDavResult r;
  {
    DavTurn turn(*this, {remote});
    r = turn->remove(remote, condition);
  }
  if (Is2xx(r.status) || r.status == 404) ForgetSeen(remote);
  if (r.status != 412 || etag.empty()) return r;
  // Refused: is it another version, or the one listed under a tag the share
  // calls weak for a moment after a write (Apache does so for a second)?
  std::vector<TDavEntry> there;
  TDavResult look;
  {
    DavTurn turn(*this, {remote}, TTurnKind::Look);
    look = turn->propfind(remote, false, there);
  }
  const TDavEntry* own = Is2xx(look.status) ? OwnEntry(there, remote) : nullptr;
  if (!own || !SameVersion(own->etag, etag)) return r;
  {
    DavTurn turn(*this, {remote});
    r = turn->remove(remote);
  }
  if (Is2xx(r.status) || r.status == 404) ForgetSeen(remote);
  return r;
}

void FilesProvider::NotifyDelete(const pf::CF_CALLBACK_INFO& info, const pf::CF_CALLBACK_PARAMETERS& p) {
  bool ok = false;
  bool keptThere = false;
  bool refreshFolder = false;  // a folder kept: what the share holds in it is listed here
  std::string refreshAt;       // the folder that is listed then (empty: the one kept)
  // An item that maps to no path below the root is refused: it must never
  // become a DELETE of the share's root.
  const std::optional<std::string> remote = CallbackRemotePath(info);
  if (remote && *remote != "/") {
    const bool created = TakeNewHere(*remote);
    const std::string leaf = remote->substr(remote->find_last_of('/') + 1);
    ok = IsTempUploadName(leaf) || created;
    const bool isDir = p.Delete.Flags & pf::CF_CALLBACK_DELETE_FLAG_IS_DIRECTORY;
    std::string unseen;
    const TFolderThere there = ok || !isDir ? TFolderThere::Clear : LookInFolderThere(*remote, &unseen);
    if (there == TFolderThere::Gone) {
      ok = true;
      ForgetSeen(*remote);
      RemoveNewHereUnder(*remote);
      Log(L"delete %hs: gone from the box already", remote->c_str());
    } else if (there != TFolderThere::Clear) {
      // Empty here, but not there: the folder stays on both sides, and it is
      // listed again, which brings in what the share holds.
      if (there == TFolderThere::Unknown) {
        Log(L"delete %hs: refused: what the box holds in it could not be seen", remote->c_str());
      } else {
        Log(L"delete %hs: refused: the box holds %hs, which was never seen here", remote->c_str(), unseen.c_str());
        refreshFolder = true;
      }
      if (there == TFolderThere::NotAFolder) refreshAt = ParentOf(*remote);
    } else if (!ok) {
      const TDavResult r = RemoveIfUnchanged(*remote, IdentityOfCallback(info), isDir);
      ok = Is2xx(r.status) || r.status == 404;
      if (ok) RemoveNewHereUnder(*remote);
      Log(L"delete %hs: status=%d %hs", remote->c_str(), r.status, r.text.c_str());
      // The share's copy changed since this one was fetched: the local copy
      // goes as asked, the share's newer one stays and is listed here again.
      if (r.status == 412) {
        Log(L"delete %hs: the box has another version since this one was fetched; kept there", remote->c_str());
        ok = true;
        keptThere = true;
      }
    }
  }
  pf::CF_OPERATION_INFO op = AnswerTo(info, pf::CF_OPERATION_TYPE_ACK_DELETE);
  pf::CF_OPERATION_PARAMETERS params;
  params.AckDelete.CompletionStatus = ok ? pf::STATUS_SUCCESS : pf::STATUS_UNSUCCESSFUL;
  Execute(&op, &params);
  if (keptThere) RefreshWhenGone(*remote);
  if (refreshFolder) RequestRefresh(refreshAt.empty() ? *remote : refreshAt);
}

void FilesProvider::NotifyRename(const pf::CF_CALLBACK_INFO& info, const pf::CF_CALLBACK_PARAMETERS& p) {
  bool ok = false;
  bool keptThere = false;
  std::string keptAs;         // the name the share got the file under, beside its own at the target
  std::string refreshTarget;  // a folder kept at the target: listed again here
  const std::optional<std::string> source = CallbackRemotePath(info);
  const bool isDir = p.Rename.Flags & pf::CF_CALLBACK_RENAME_FLAG_IS_DIRECTORY;
  const bool inScope = p.Rename.Flags & pf::CF_CALLBACK_RENAME_FLAG_TARGET_IN_SCOPE;
  std::optional<std::string> target;
  if (inScope) target = RemotePathOfVolumePath(p.Rename.TargetPath);
  // The item the rename replaces here, if any: the version of the share it
  // stands for is what the share may lose at that name, and no other.
  std::string targetIdentity;
  if (target && !isDir)
    if (const auto local = LocalPathOfRemote(*target)) targetIdentity = IdentityAt(*local);
  if (const std::string etag = IdentityEtag(targetIdentity); !etag.empty()) NoteSeen(*target, etag);
  if (source && *source != "/") {
    bool created = false;
    {
      std::lock_guard lk(StateMutex);
      // What replaces a version the share holds is no new file there.
      if (target && Seen.Get(*target)) NewHere.erase(*target);
      if (NewHere.count(*source)) {
        created = true;
        if (target) {
          std::vector<std::string> moved;
          for (const auto& e : NewHere)
            if (IsSameOrUnder(std::string_view(e), std::string_view(*source), '/')) moved.push_back(e);
          for (const auto& e : moved) {
            NewHere.erase(e);
            const std::string to = *target + e.substr(source->size());
            if (!Seen.Get(to)) NewHere.insert(to);
          }
        } else {
          for (auto it = NewHere.begin(); it != NewHere.end();)
            it = IsSameOrUnder(std::string_view(*it), std::string_view(*source), '/') ? NewHere.erase(it) : ++it;
        }
      }
    }
    if (created) {
      ok = true;
      if (target && !isDir) TakeSeenVersion(LocalPathOfCallback(info), *target);
    } else if (!inScope) {
      // Moving out deletes the share's copy, so the local one must be whole:
      // a folder or a file not fully fetched would then exist nowhere.
      bool whole = false;
      const std::wstring local = LocalPathOfCallback(info);
      pf::WIN32_FIND_DATAW fd;
      pf::HANDLE h = local.empty() ? pf::INVALID_HANDLE_VALUE : pf::FindFirstFileW(local, &fd);
      if (h != pf::INVALID_HANDLE_VALUE) {
        pf::FindClose(h);
        const uint32_t state = pf::CfGetPlaceholderStateFromFindData(&fd);
        const bool placeholder =
            state != pf::CF_PLACEHOLDER_STATE_NO_STATES && state != pf::CF_PLACEHOLDER_STATE_INVALID;
        whole = !(fd.dwFileAttributes & pf::FILE_ATTRIBUTE_DIRECTORY) &&
                (!placeholder || !(state & pf::CF_PLACEHOLDER_STATE_PARTIAL));
      }
      if (whole && !isDir) {
        const TDavResult r = RemoveIfUnchanged(*source, IdentityOfCallback(info));
        ok = Is2xx(r.status);
        if (ok) RemoveNewHereUnder(*source);
        // As for a delete: the share's newer copy stays and is listed again.
        if (r.status == 412) {
          Log(L"move out %hs: the box has another version since this one was fetched; kept there", source->c_str());
          ok = true;
          keptThere = true;
        }
      } else {
        Log(L"move out of the root refused for %hs: not held here in full", source->c_str());
      }
    } else if (target) {
      {
        std::lock_guard lk(StateMutex);
        Renaming.insert(*source);
      }
      // Onto a name the share holds another version at than the one seen
      // here (or holds anything at, for a name never seen), the rename is
      // refused there (412).
      // A folder renamed over an empty one here replaces it there too.
      const auto targetHere = LocalPathOfRemote(*target);
      const uint32_t targetAttrs = targetHere ? pf::GetFileAttributesW(*targetHere) : pf::INVALID_FILE_ATTRIBUTES;
      const bool ontoFolder =
          isDir && targetAttrs != pf::INVALID_FILE_ATTRIBUTES && (targetAttrs & pf::FILE_ATTRIBUTE_DIRECTORY);
      pelora::client::files::TDavCondition onto = WriteCondition(*target, targetIdentity, ontoFolder);
      // The item as this side knows it, which a move whose answer was lost
      // finds at the target when the share made it.
      const pelora::client::files::TDavItem item{isDir, IdentityEtag(IdentityOfCallback(info))};
      TDavResult r{0, "the folder it replaces holds what was never seen here"};
      // The folder it replaces is empty here; there, it may hold what
      // another client put in since: then nothing moves, and that folder is
      // listed again here.
      std::string unseen;
      const TFolderThere replaced = ontoFolder ? LookInFolderThere(*target, &unseen) : TFolderThere::Clear;
      if (replaced == TFolderThere::Gone) onto = pelora::client::files::TDavCondition{"", true};
      if (replaced == TFolderThere::Gone || replaced == TFolderThere::Clear) {
        DavTurn turn(*this, {*source, *target});
        r = turn->move(*source, *target, onto, item);
      } else if (replaced == TFolderThere::Unknown) {
        r.text = "what the box holds in the folder it replaces could not be seen";
      } else {
        Log(L"move %hs -> %hs: refused: the box holds %hs, which was never seen here", source->c_str(), target->c_str(),
            unseen.c_str());
        refreshTarget = replaced == TFolderThere::NotAFolder ? ParentOf(*target) : *target;
      }
      if (r.status == 412 && !onto.etag.empty()) {
        // Refused: another version there, none at all, or the one seen
        // under a tag the share calls weak for a moment after a write?
        std::vector<TDavEntry> there;
        TDavResult look;
        {
          DavTurn turn(*this, {*target}, TTurnKind::Look);
          look = turn->propfind(*target, false, there);
        }
        std::optional<pelora::client::files::TDavCondition> again;
        if (look.status == 404) again = pelora::client::files::TDavCondition{"", true};
        const TDavEntry* own = Is2xx(look.status) ? OwnEntry(there, *target) : nullptr;
        if (own && SameVersion(own->etag, onto.etag)) again = pelora::client::files::TDavCondition{};
        if (again) {
          DavTurn turn(*this, {*source, *target});
          r = turn->move(*source, *target, *again, item);
        }
      }
      if (r.status == 412 && !isDir) {
        // Both are kept: the share's file keeps the name, this one goes
        // there under the first free "name (n)", and once the rename is
        // done here the folder is listed again, so both show.
        const std::string folder = ParentOf(*target);
        const std::wstring leaf = pf::name_to_wide(target->substr(target->find_last_of('/') + 1));
        for (int n = 2; n < 1000 && !Stopping; ++n) {
          const std::string candidate = JoinRemote(folder, pf::name_to_utf8(NumberedName(leaf, n)));
          const auto local = LocalPathOfRemote(candidate);
          if (!local || pf::GetFileAttributesW(*local) != pf::INVALID_FILE_ATTRIBUTES) continue;
          TDavResult moved;
          {
            DavTurn turn(*this, {*source, candidate});
            moved = turn->move(*source, candidate, pelora::client::files::TDavCondition{"", true}, item);
          }
          if (moved.status == 412) continue;
          if (Is2xx(moved.status)) keptAs = candidate;
          r = moved;
          break;
        }
      }
      if (!Is2xx(r.status)) {
        std::lock_guard lk(StateMutex);
        Renaming.erase(*source);
      }
      if (Is2xx(r.status) && !keptAs.empty()) {
        ok = true;
        RenameNewHere(*source, keptAs);
        MoveSeen(*source, keptAs);
        {
          std::lock_guard lk(StateMutex);
          StaleFiles.insert(*target);
        }
        Log(L"move %hs -> %hs: the box has another file there; this one went there as %hs", source->c_str(),
            target->c_str(), keptAs.c_str());
      } else if (Is2xx(r.status)) {
        ok = true;
        RenameNewHere(*source, *target);
        MoveSeen(*source, *target);
      } else if (r.status == 404 && !isDir) {
        const std::wstring local = LocalPathOfCallback(info);
        pf::WIN32_FIND_DATAW fd;
        pf::HANDLE h = local.empty() ? pf::INVALID_HANDLE_VALUE : pf::FindFirstFileW(local, &fd);
        if (h != pf::INVALID_HANDLE_VALUE) {
          pf::FindClose(h);
          ok = ClassifyFindData(fd) == TLocalKind::FileNotInSync;
        }
      }
      Log(L"move %hs -> %hs: status=%d %hs", source->c_str(), target->c_str(), r.status, r.text.c_str());
    }
  }
  pf::CF_OPERATION_INFO op = AnswerTo(info, pf::CF_OPERATION_TYPE_ACK_RENAME);
  pf::CF_OPERATION_PARAMETERS params;
  params.AckRename.CompletionStatus = ok ? pf::STATUS_SUCCESS : pf::STATUS_UNSUCCESSFUL;
  Execute(&op, &params);
  if (keptThere) RefreshWhenGone(*source);
  // Once the old name is gone here, the target's folder shows both versions.
  if (!keptAs.empty()) RefreshWhenGone(*source, ParentOf(*target));
  if (!refreshTarget.empty()) RequestRefresh(refreshTarget);
}

}  // namespace pelora::winclient::files
