// The pending and failure records: folders above a file that waits for its
// upload are marked not in sync until the last such file below them is done;
// failed uploads show an error on the file and one status text on the root.
#include <algorithm>
#include <cstring>
#include <deque>
#include <vector>

#include "PeloraWindows/files/engine_wait.h"
#include "PeloraWindows/files/provider.h"
#include "platform/strings.h"

namespace pelora::winclient::files {

namespace pf = pelora::platform;

void FilesProvider::SetInSyncFull(const std::wstring& fullPath, bool inSync) {
  pf::HANDLE h = pf::CreateFileW(fullPath, pf::WRITE_DAC | pf::FILE_READ_ATTRIBUTES,
                                 pf::FILE_SHARE_READ | pf::FILE_SHARE_WRITE | pf::FILE_SHARE_DELETE, pf::OPEN_EXISTING,
                                 pf::FILE_FLAG_BACKUP_SEMANTICS);
  if (h == pf::INVALID_HANDLE_VALUE) return;
  pf::CfSetInSyncState(h, inSync ? pf::CF_IN_SYNC_STATE_IN_SYNC : pf::CF_IN_SYNC_STATE_NOT_IN_SYNC, 0, nullptr);
  pf::CloseHandle(h);
}

void FilesProvider::SetInSync(const std::wstring& relative, bool inSync) { SetInSyncFull(FullPath(relative), inSync); }

void FilesProvider::ReportSyncStatus(const std::optional<std::wstring>& text) {
  if (!text) {
    pf::CfReportSyncStatus(Config.rootFolder, nullptr);
    return;
  }
  const uint32_t header = 24;
  // The record carries UTF-16: a name beyond the Basic Multilingual Plane
  // takes a surrogate pair.
  const std::u16string utf16 = pf::to_utf16(*text);
  const uint32_t textBytes = static_cast<uint32_t>((utf16.size() + 1) * 2);
  std::vector<char> block(header + textBytes, 0);
  pf::CF_SYNC_STATUS st;
  st.StructSize = header + textBytes;
  st.Code = 0x80000001u;
  st.DescriptionOffset = header;
  st.DescriptionLength = textBytes;
  st.DeviceIdOffset = 0;
  st.DeviceIdLength = 0;
  std::memcpy(block.data(), &st, sizeof st);
  std::memcpy(block.data() + header, utf16.data(), utf16.size() * 2);
  pf::CfReportSyncStatus(Config.rootFolder, reinterpret_cast<const pf::CF_SYNC_STATUS*>(block.data()));
}

void FilesProvider::MarkPending(const std::wstring& relative) {
  std::lock_guard lk(StateMutex);
  if (!Pending.insert(relative).second) return;
  std::vector<std::wstring> marked;
  for (const auto& folder : Ancestors(relative))
    if (PendingBelow[folder]++ == 0) marked.push_back(folder);
  for (const auto& folder : marked) SetInSync(folder, false);
}

void FilesProvider::ClearPendingLocked(const std::wstring& relative, std::vector<std::wstring>* released) {
  if (Pending.erase(relative) == 0) return;
  for (const auto& folder : Ancestors(relative)) {
    auto it = PendingBelow.find(folder);
    if (it == PendingBelow.end()) continue;
    if (--it->second == 0) {
      PendingBelow.erase(it);
      if (std::find(released->begin(), released->end(), folder) == released->end()) released->push_back(folder);
    }
  }
}

void FilesProvider::ClearPending(const std::wstring& relative) {
  std::lock_guard lk(StateMutex);
  std::vector<std::wstring> released;
  ClearPendingLocked(relative, &released);
  for (const auto& folder : released) SetInSync(folder, true);
}

std::optional<std::wstring> FilesProvider::FailureStatusLocked() const {
  if (Failed.empty()) return std::nullopt;
  const auto unsendable = Unsendable.find(*Failed.begin());
  if (unsendable != Unsendable.end()) return UnsendableNameText(unsendable->second);
  return UploadFailureText(LeafName(*Failed.begin()));
}

void FilesProvider::ForgetLocal(const std::wstring& relative) {
  bool failedChanged = false;
  std::optional<std::wstring> status;
  {
    std::lock_guard lk(StateMutex);
    const std::string remote = RemotePath(relative);
    for (auto it = Renaming.begin(); it != Renaming.end();)
      it = IsSameOrUnder(std::string_view(*it), std::string_view(remote), '/') ? Renaming.erase(it) : ++it;
    std::vector<std::wstring> gone;
    for (const auto& p : Pending)
      if (IsSameOrUnder(std::wstring_view(p), relative, L'\\')) gone.push_back(p);
    std::vector<std::wstring> released;
    for (const auto& p : gone) ClearPendingLocked(p, &released);
    for (const auto& folder : released)
      if (!IsSameOrUnder(std::wstring_view(folder), relative, L'\\')) SetInSync(folder, true);
    for (auto it = Failed.begin(); it != Failed.end();) {
      if (IsSameOrUnder(std::wstring_view(*it), relative, L'\\')) {
        Unsendable.erase(*it);
        it = Failed.erase(it);
        failedChanged = true;
      } else {
        ++it;
      }
    }
    if (failedChanged) status = FailureStatusLocked();
  }
  if (failedChanged) ReportSyncStatus(status);
}

namespace {
// True when something below the folder keeps it from being in sync: a file
// or folder the share does not have yet, or a file changed since.
bool HoldsUnsyncedItem(const std::wstring& fullFolder) {
  auto entries = pf::ListDirectory(fullFolder);
  if (!entries) return false;
  for (const auto& e : *entries) {
    TLocalKind kind = ClassifyFindData(e);
    if (IsForeignReparsePoint(e, kind)) continue;
    if (kind == TLocalKind::PlainFile || kind == TLocalKind::PlainFolder || kind == TLocalKind::FileNotInSync)
      return true;
    if ((kind == TLocalKind::FolderPlaceholder || kind == TLocalKind::PartialFolderPlaceholder) &&
        HoldsUnsyncedItem(fullFolder + L"\\" + e.cFileName))
      return true;
  }
  return false;
}
}  // namespace

void FilesProvider::SettleFolder(const std::wstring& relative) {
  std::lock_guard lk(StateMutex);
  if (PendingBelow.count(relative)) return;
  // A folder with a failed upload below it, or a plain or changed file not
  // yet pending, is not in step with the share either.
  for (const auto& f : Failed)
    if (IsSameOrUnder(std::wstring_view(f), relative, L'\\') && f != relative) return;
  const std::wstring full = FullPath(relative);
  pf::WIN32_FIND_DATAW data;
  pf::HANDLE h = pf::FindFirstFileW(full, &data);
  if (h == pf::INVALID_HANDLE_VALUE) return;
  pf::FindClose(h);
  uint32_t state = pf::CfGetPlaceholderStateFromFindData(&data);
  bool placeholder = state != pf::CF_PLACEHOLDER_STATE_NO_STATES && state != pf::CF_PLACEHOLDER_STATE_INVALID;
  if (!placeholder || (state & pf::CF_PLACEHOLDER_STATE_IN_SYNC)) return;
  if (HoldsUnsyncedItem(full)) return;
  SetInSyncFull(full, true);
}

void FilesProvider::NoteUploadFailure(const std::wstring& relative) {
  {
    std::lock_guard lk(StateMutex);
    Failed.insert(relative);
  }
  SetExplorerStatus(FullPath(relative), 2, 0, 0);
  ReportSyncStatus(UploadFailureText(LeafName(relative)));
}

void FilesProvider::NoteUnsendableName(const std::wstring& relative, const std::wstring& name) {
  std::optional<std::wstring> status;
  {
    std::lock_guard lk(StateMutex);
    if (!Failed.insert(relative).second) return;
    Unsendable[relative] = name;
    status = UnsendableNameText(name);
  }
  Log(L"upload %ls: not sent: its name holds a backslash, which no path on the box can carry", relative.c_str());
  ReportSyncStatus(status);
}

std::optional<std::wstring> FilesProvider::OwnNameWithBackslash(const std::wstring& relative) const {
  // "a\c" may be the item "b\c" in folder "a", or "a\c" in the root:
  // each split is looked up in its folder's listing, the longest folder first.
  std::vector<size_t> cuts;
  for (size_t i = relative.find(L'\\'); i != std::wstring::npos; i = relative.find(L'\\', i + 1)) cuts.push_back(i);
  if (cuts.empty()) return std::nullopt;
  for (size_t k = cuts.size() - 1; k-- > 0;) {
    const std::wstring folder = relative.substr(0, cuts[k]);
    const std::wstring name = relative.substr(cuts[k] + 1);
    const uint32_t attrs = pf::GetFileAttributesW(FullPath(folder));
    if (attrs == pf::INVALID_FILE_ATTRIBUTES || !(attrs & pf::FILE_ATTRIBUTE_DIRECTORY)) continue;
    auto entries = pf::ListDirectory(FullPath(folder));
    if (!entries) continue;
    for (const auto& e : *entries)
      if (name == e.cFileName) return name;
  }
  auto entries = pf::ListDirectory(Config.rootFolder);
  if (entries)
    for (const auto& e : *entries)
      if (relative == e.cFileName) return relative;
  return std::nullopt;
}

void FilesProvider::ClearUploadFailure(const std::wstring& relative) {
  std::optional<std::wstring> status;
  {
    std::lock_guard lk(StateMutex);
    if (Failed.erase(relative) == 0) return;
    Unsendable.erase(relative);
    status = FailureStatusLocked();
  }
  SetExplorerStatus(FullPath(relative), 0, 0, 0);
  ReportSyncStatus(status);
}

void FilesProvider::AddNewHere(const std::string& remote) {
  std::lock_guard lk(StateMutex);
  // A new file at a name the share holds a version of (a save by rename)
  // replaces that version: deleting it here must reach the share.
  if (!Seen.Get(remote)) NewHere.insert(remote);
}

void FilesProvider::NoteSeen(const std::string& remote, const std::string& etag) {
  std::lock_guard lk(StateMutex);
  Seen.Put(remote, etag);
}

void FilesProvider::NoteSeenListed(const std::vector<std::string>& identities,
                                   const pf::CF_PLACEHOLDER_CREATE_INFO* records) {
  std::lock_guard lk(StateMutex);
  Seen.Begin();
  for (size_t i = 0; i < identities.size(); ++i)
    if (!(records[i].FsMetadata.BasicInfo.FileAttributes & pf::FILE_ATTRIBUTE_DIRECTORY) &&
        pf::succeeded(records[i].Result))
      Seen.Put(IdentityPath(identities[i]), IdentityEtag(identities[i]));
  Seen.Commit();
}

void FilesProvider::ForgetSeen(const std::string& remote) {
  std::lock_guard lk(StateMutex);
  Seen.EraseUnder(remote);
  TagRefusals.erase(remote);
}

void FilesProvider::NoteUnsureWrite(const std::string& remote, uint64_t size, const std::string& digest) {
  if (digest.empty()) return;
  std::lock_guard lk(StateMutex);
  Seen.PutUnsureWrite(remote, {size, digest});
}

std::vector<SeenVersions::TUnsureWrite> FilesProvider::UnsureWrites(const std::string& remote) const {
  std::lock_guard lk(StateMutex);
  return Seen.UnsureWrites(remote);
}

void FilesProvider::SettleUnsureWrites(const std::string& remote) {
  std::lock_guard lk(StateMutex);
  Seen.EraseUnsureWrites(remote);
}

void FilesProvider::MoveSeen(const std::string& from, const std::string& to) {
  std::lock_guard lk(StateMutex);
  Seen.MoveUnder(from, to);
}

std::optional<std::string> FilesProvider::SeenVersion(const std::string& remote) const {
  std::lock_guard lk(StateMutex);
  return Seen.Get(remote);
}

namespace {
// Refusals of the version the share itself lists before its tags count as
// ones it will never honour: Apache calls a tag weak only for a second after
// a write, which the first retries outlast.
constexpr int kTagRefusalsBeforePlain = 3;
}  // namespace

void FilesProvider::OpenSeenVersions() {
  bool made = false;
  {
    std::lock_guard lk(StateMutex);
    Seen.Open(Config.rootFolder, &made);
  }
  if (made) NoteSeenVersions();
}

void FilesProvider::NoteSeenVersions() {
  // Only for a store made just now, on a folder an earlier build may have
  // served: each placeholder listed here carries the version it was listed
  // or last sent as in its identity, which the platform keeps, so what an
  // earlier run saw of the share is known again before anything here
  // writes to it. Reading an identity fetches nothing.
  std::deque<std::wstring> folders{L""};
  size_t files = 0;
  while (!folders.empty() && !Stopping) {
    const std::wstring folder = std::move(folders.front());
    folders.pop_front();
    std::vector<pf::WIN32_FIND_DATAW> entries;
    if (!ListLocal(FullPath(folder), &entries)) continue;
    for (const auto& fd : entries) {
      const TLocalKind kind = ClassifyFindData(fd);
      if (IsForeignReparsePoint(fd, kind)) continue;
      const std::wstring child = JoinLocal(folder, fd.cFileName);
      if (kind == TLocalKind::FolderPlaceholder || kind == TLocalKind::PartialFolderPlaceholder) {
        folders.push_back(child);
        continue;
      }
      if (kind != TLocalKind::FileInSync && kind != TLocalKind::FileNotInSync) continue;
      const std::string identity = IdentityAt(FullPath(child));
      // Only a version listed there: a file made here names none yet.
      if (identity.find('\0') == std::string::npos) continue;
      std::lock_guard lk(StateMutex);
      if (files++ == 0) Seen.Begin();
      Seen.Put(RemotePath(child), IdentityEtag(identity));
    }
  }
  if (files > 0) {
    std::lock_guard lk(StateMutex);
    Seen.Commit();
  }
  Log(L"start: the versions of %zu files seen on the box", files);
}

pelora::client::files::TDavCondition FilesProvider::WriteCondition(const std::string& remote, std::string_view identity,
                                                                   bool folder) const {
  if (folder) return {};
  const std::string etag = IdentityEtag(identity);
  // A placeholder of this very name listed without a tag (a share that
  // gives none): nothing to name.
  const bool listedUntagged =
      etag.empty() && identity.find('\0') != std::string_view::npos && IdentityPath(identity) == remote;
  if (!etag.empty()) return {etag};
  std::lock_guard lk(StateMutex);
  if (listedUntagged) return {};
  if (auto seen = Seen.Get(remote)) return {std::move(*seen)};
  return {"", true};
}

bool FilesProvider::NoteTagRefused(const std::string& remote) {
  std::lock_guard lk(StateMutex);
  // Each plain write takes refusals of its own: the next change names its
  // version again.
  if (++TagRefusals[remote] < kTagRefusalsBeforePlain) return false;
  TagRefusals.erase(remote);
  return true;
}

void FilesProvider::ForgetTagRefusals(const std::string& remote) {
  std::lock_guard lk(StateMutex);
  TagRefusals.erase(remote);
}

bool FilesProvider::TakeNewHere(const std::string& remote) {
  std::lock_guard lk(StateMutex);
  return NewHere.erase(remote) > 0;
}

void FilesProvider::RemoveNewHere(const std::string& remote) {
  std::lock_guard lk(StateMutex);
  NewHere.erase(remote);
}

void FilesProvider::RemoveNewHereUnder(const std::string& remote) {
  std::lock_guard lk(StateMutex);
  for (auto it = NewHere.begin(); it != NewHere.end();)
    it = IsSameOrUnder(std::string_view(*it), remote, '/') ? NewHere.erase(it) : std::next(it);
}

void FilesProvider::RenameNewHere(const std::string& from, const std::string& to) {
  std::lock_guard lk(StateMutex);
  std::vector<std::string> moved;
  for (auto it = NewHere.begin(); it != NewHere.end();) {
    if (IsSameOrUnder(std::string_view(*it), from, '/')) {
      moved.push_back(to + it->substr(from.size()));
      it = NewHere.erase(it);
    } else {
      ++it;
    }
  }
  NewHere.insert(moved.begin(), moved.end());
}

namespace {

constexpr int64_t kMadeRecordNs = 60'000'000'000;

// JoinLocal (folder, name) into a buffer kept from one name to the next, so
// a listing of thousands of names costs no string a name to look one up.
const std::wstring& JoinInto(std::wstring& buf, const std::wstring& folder, const std::wstring& name) {
  buf.assign(folder);
  if (!folder.empty()) buf.push_back(L'\\');
  buf.append(name);
  return buf;
}
}  // namespace

void FilesProvider::ExpectMadeHere(const std::wstring& folder, const std::vector<std::wstring>& names) {
  const int64_t now = engine::NowNs();
  std::wstring key;
  std::lock_guard lk(StateMutex);
  for (const auto& name : names)
    MadeHere.insert_or_assign(JoinInto(key, folder, name), TMadeEntry{TMade::Expected, now});
}

void FilesProvider::SettleMadeHere(const std::wstring& folder, const std::vector<std::wstring>& names,
                                   const pf::CF_PLACEHOLDER_CREATE_INFO* records, bool answered) {
  const int64_t now = engine::NowNs();
  std::vector<std::wstring> look;
  std::wstring key;
  {
    std::lock_guard lk(StateMutex);
    for (size_t i = 0; i < names.size(); ++i) {
      auto it = MadeHere.find(JoinInto(key, folder, names[i]));
      if (it == MadeHere.end()) continue;
      const bool made = answered && pf::succeeded(records[i].Result);
      if (made && it->second.state == TMade::Expected) {
        it->second = {TMade::Made, now};
        continue;
      }
      // A record passed over for a name that was not made here was someone
      // else's (a local file of that name, say): the queue looks at it now.
      if (!made && it->second.state == TMade::Met) look.push_back(it->first);
      MadeHere.erase(it);
    }
    for (auto it = MadeHere.begin(); it != MadeHere.end();)
      it = it->second.state == TMade::Made && now - it->second.sinceNs > kMadeRecordNs ? MadeHere.erase(it)
                                                                                       : std::next(it);
  }
  for (const auto& path : look) Enqueue(path, false);
}

bool FilesProvider::TakeMadeHere(const std::wstring& relative) {
  const int64_t now = engine::NowNs();
  std::lock_guard lk(StateMutex);
  auto it = MadeHere.find(relative);
  if (it == MadeHere.end()) return false;
  switch (it->second.state) {
    case TMade::Expected:
      it->second.state = TMade::Met;
      return true;
    case TMade::Made: {
      const bool fresh = now - it->second.sinceNs <= kMadeRecordNs;
      MadeHere.erase(it);
      return fresh;
    }
    case TMade::Met:
    case TMade::Unsure:
      return false;
  }
  return false;
}

void FilesProvider::DropMadeHere(const std::wstring& relative) {
  std::lock_guard lk(StateMutex);
  // The path and every path below it: from "a" through "a\\..." (the
  // character after the backslash is ']').
  auto first = MadeHere.lower_bound(relative);
  auto last = relative.empty() ? MadeHere.end() : MadeHere.lower_bound(relative + L']');
  for (auto it = first; it != last;)
    it = IsSameOrUnder(std::wstring_view(it->first), relative, L'\\') ? MadeHere.erase(it) : std::next(it);
}

void FilesProvider::LoseMadeHere() {
  std::lock_guard lk(StateMutex);
  for (auto it = MadeHere.begin(); it != MadeHere.end();) {
    if (it->second.state == TMade::Made) {
      it = MadeHere.erase(it);
    } else {
      it->second.state = TMade::Unsure;
      ++it;
    }
  }
}

std::set<std::wstring> FilesProvider::PendingPaths() const {
  std::lock_guard lk(StateMutex);
  return Pending;
}
std::map<std::wstring, uint64_t> FilesProvider::PendingBelowCounts() const {
  std::lock_guard lk(StateMutex);
  return PendingBelow;
}
std::set<std::wstring> FilesProvider::FailedPaths() const {
  std::lock_guard lk(StateMutex);
  return Failed;
}
std::set<std::string> FilesProvider::NewHerePaths() const {
  std::lock_guard lk(StateMutex);
  return NewHere;
}

}  // namespace pelora::winclient::files
