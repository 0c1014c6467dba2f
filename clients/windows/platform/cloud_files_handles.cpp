// Items and handles of the Cloud Files stand-in: finding, dropping and
// moving a root's item records (with the opens that follow them), the find
// data an item shows to a listing, and the handle objects the file calls
// give out (their type is in detail/cloud_files_state.h).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/clock.h"
#include "platform/cloud_files.h"
#include "platform/detail/cloud_files_items.h"
#include "platform/detail/cloud_files_state.h"
#include "platform/detail/cloud_files_store.h"
#include "platform/detail/kept_threads.h"
#include "platform/error.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/strings.h"

namespace fs = std::filesystem;

namespace pelora::platform::cf_detail {

// ---- items -------------------------------------------------------------------

Item* item_of(Root& r, const std::string& rel) { return r.lookup(rel); }

namespace {
template <class Map>
bool held(const Map& m, const std::string& rel) {
  auto it = m.find(rel);
  return it != m.end() && it->second > 0;
}
}  // namespace

void trim_items(State& s, Root& r) {
  const size_t kept = g_items_kept;
  if (!r.db || r.items.size() <= std::max(kept, r.keptAfterTrim) + kept / 8) return;
  // What refers to an item by its path, other than the maps by path.
  std::set<std::string, std::less<>> used;
  if (r.conn)
    for (const auto& [id, req] : r.conn->requests) used.insert(req.rel);
  for (const auto& [hiddenAs, live] : r.aliases) used.insert(live);
  for (const auto& [id, open] : s.mountOpens)
    if (open.root == &r) used.insert(open.rel);
  for (const auto& [key, path] : s.transferPaths) {
    std::string rel;
    if (under(path, r.path, &rel) || under(path, r.canon, &rel)) used.insert(rel);
  }
  const auto inUse = [&](const std::string& rel) {
    return rel.empty() || used.count(rel) || held(r.opens, rel) || held(r.writeOpens, rel) || held(r.exclusive, rel) ||
           held(r.leaving, rel) || held(r.waitingReads, rel) || r.writing.count(rel) || r.deleteOnClose.count(rel) ||
           r.writeFailed.count(rel) || r.readSince.count(rel) || r.failedReads.count(rel);
  };
  // The folders used last stay while they fit, and the last one whatever
  // its size (a call goes on in it: reading it again for each would cost
  // a query of the whole folder a call); the older ones go.
  std::unordered_map<std::string_view, size_t> counts;
  for (const auto& [rel, item] : r.items) counts[Root::folder_part(rel)]++;
  std::vector<std::string> leaving;
  size_t room = kept;
  bool fits = true;
  for (const std::string& folder : r.recent) {
    const size_t n = std::max<size_t>(1, counts[folder]);
    fits = fits && (folder == r.recent.front() || n <= room);
    if (fits)
      room -= std::min(n, room);
    else
      leaving.push_back(folder);
  }
  for (const std::string& folder : leaving) r.unload(folder);
  r.db->Begin();
  for (auto it = r.items.begin(); it != r.items.end();) {
    if (r.loaded.count(Root::folder_part(it->first)) || inUse(it->first)) {
      ++it;
      continue;
    }
    // Its row as it stands here: what changed only in memory (bytes that
    // arrived, say) is not lost.
    r.arrived.erase(it->first);
    r.db->Put(it->first, it->second);
    it = r.items.erase(it);
  }
  r.db->EndLater();
  r.keptAfterTrim = r.items.size();
}

// Calls fn (which erases the record it is given and returns the next one)
// for rel and every record below it: rel itself, then the keys from "rel/"
// up to "rel0" ('0' follows '/'), so a change costs what it touches.
template <class Fn>
void erase_under(std::map<std::string, Item>& items, const std::string& rel, Fn fn) {
  if (rel.empty()) {
    for (auto it = items.begin(); it != items.end();) it = fn(it);
    return;
  }
  if (auto it = items.find(rel); it != items.end()) fn(it);
  const auto end = items.lower_bound(rel + "0");  // never erased: not below rel
  for (auto it = items.lower_bound(rel + "/"); it != end;) it = fn(it);
}

// Removes the records of rel and below it.
void drop_items(Root& r, const std::string& rel) {
  forget_cached(r.conn, rel);
  erase_under(r.items, rel, [&](auto it) {
    r.arrived.erase(it->first);
    forget_cached(r.conn, it->first);
    if (it->second.stub) r.index_stub(it->first, nullptr);
    return r.items.erase(it);
  });
  for (auto it = r.writeFailed.begin(); it != r.writeFailed.end();)
    it = under(*it, rel, nullptr) ? r.writeFailed.erase(it) : std::next(it);
  if (r.db) r.db->Erase(rel);
}

void move_items(Root& r, const std::string& from, const std::string& to) {
  // The rows of rel's folder are in memory: whether rel has one is known.
  r.lookup(from);
  std::map<std::string, Item> moved;
  forget_cached(r.conn, from);
  forget_cached(r.conn, to);
  erase_under(r.items, from, [&](auto it) {
    std::string sub;
    under(it->first, from, &sub);
    r.arrived.erase(it->first);
    forget_cached(r.conn, it->first);
    if (it->second.stub) r.index_stub(it->first, nullptr);
    moved[sub.empty() ? to : to + "/" + sub] = std::move(it->second);
    return r.items.erase(it);
  });
  // The rows below a folder need not be in memory: the database moves
  // them all, and the items in memory (newer than their rows) are written
  // over them. The folders below either name hold items not in memory now.
  if (r.db) {
    r.db->Begin();
    r.db->Move(from, to);
  }
  r.unload_under(from);
  r.unload_under(to);
  if (!moved.count(to)) r.unload(std::string(Root::folder_part(to)));
  for (auto& [k, v] : moved) {
    if (r.db) r.db->Put(k, v);
    if (v.stub) r.index_stub(k, &v);
    r.items[k] = std::move(v);
  }
  if (r.db) r.db->End();
}

// Keys of rel and below it, renamed to lie under `to`.
static std::string moved_key(const std::string& key, const std::string& from, const std::string& to) {
  std::string sub;
  under(key, from, &sub);
  return sub.empty() ? to : to + "/" + sub;
}

template <class Map>
void move_keys(Map& m, const std::string& from, const std::string& to) {
  Map moved;
  for (auto it = m.begin(); it != m.end();) {
    if (under(it->first, from, nullptr)) {
      moved.emplace(moved_key(it->first, from, to), std::move(it->second));
      it = m.erase(it);
    } else {
      ++it;
    }
  }
  for (auto& kv : moved) m[kv.first] = std::move(kv.second);
}

// A rename through the mount: the opens follow their files, and a delete
// waiting for a close was meant for the old name, so it is dropped.
void move_opens(State& s, Root& r, const std::string& from, const std::string& to) {
  move_keys(r.opens, from, to);
  move_keys(r.writeOpens, from, to);
  move_keys(r.exclusive, from, to);
  for (auto it = r.deleteOnClose.begin(); it != r.deleteOnClose.end();)
    it = under(*it, from, nullptr) ? r.deleteOnClose.erase(it) : std::next(it);
  std::set<std::string> failed;
  for (auto it = r.writeFailed.begin(); it != r.writeFailed.end();)
    if (under(*it, from, nullptr)) {
      failed.insert(moved_key(*it, from, to));
      it = r.writeFailed.erase(it);
    } else {
      ++it;
    }
  r.writeFailed.merge(failed);
  move_keys(r.readSince, from, to);
  // The kernel's nodes below a renamed folder move with it, hidden ones too:
  // their calls come by the new path.
  move_keys(r.hidden, from, to);
  move_keys(r.aliases, from, to);
  for (auto& [hiddenAs, live] : r.aliases)
    if (under(live, from, nullptr)) live = moved_key(live, from, to);
  for (auto& [id, open] : s.mountOpens)
    if (open.root == &r && (!open.gone || open.sharesName) && under(open.rel, from, nullptr))
      open.rel = moved_key(open.rel, from, to);
}

std::shared_ptr<Orphan> orphan_opens(State& s, Root& r, const std::string& rel) {
  std::map<std::string, std::shared_ptr<Orphan>> orphans;
  auto orphan_of = [&](const std::string& at, int fd) {
    auto& o = orphans[at];
    if (o) return o;
    o = std::make_shared<Orphan>();
    o->fd = fd >= 0 ? ::fcntl(fd, F_DUPFD_CLOEXEC, 0) : ::open(r.data(at).c_str(), O_RDWR | O_CLOEXEC);
    if (o->fd < 0) o->fd = ::open(r.data(at).c_str(), O_RDONLY | O_CLOEXEC);
    const Item* item = item_of(r, at);
    // A file with no record is a plain file: all of its bytes are here.
    o->hydrated = item && item->placeholder ? item->hydrated : std::vector<Range>{{0, kAllBytes}};
    return o;
  };
  for (auto& [id, open] : s.mountOpens) {
    if (open.root != &r || open.gone || open.fd < 0 || !under(open.rel, rel, nullptr)) continue;
    open.gone = orphan_of(open.rel, open.fd);
    if (auto it = r.opens.find(open.rel); it != r.opens.end() && --it->second <= 0) r.opens.erase(it);
    if (open.write)
      if (auto it = r.writeOpens.find(open.rel); it != r.writeOpens.end() && --it->second <= 0) r.writeOpens.erase(it);
  }
  for (const auto& [at, o] : orphans) r.readSince.erase(at);
  // A hidden name that stood for the live file now stands for what its
  // opens keep.
  for (auto it = r.aliases.begin(); it != r.aliases.end();) {
    if (!under(it->second, rel, nullptr)) {
      ++it;
      continue;
    }
    if (auto o = orphans.find(it->second); o != orphans.end()) r.hidden[it->first] = o->second;
    it = r.aliases.erase(it);
  }
  if (auto it = orphans.find(rel); it != orphans.end()) return it->second;
  struct stat st {};
  if (r.stub_of(rel) || ::lstat(r.data(rel).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
  return orphan_of(rel, -1);
}

bool keep_version_for_opens(State& s, Root& r, const std::string& rel) {
  // Opens that read nothing have no bytes of the old version, nor can the
  // kernel hold any for them: they follow the item to the new one.
  if (!r.readSince.count(rel)) return true;
  if (!r.opens.count(rel)) {
    r.readSince.erase(rel);
    return true;
  }
  // The opens' file stays theirs: the item's name gets a fresh one, made in
  // the store's folder (where no listing looks, should a crash leave it),
  // or beside the old one when the bytes lie on a disk of their own.
  const std::string data = r.data(rel);
  struct stat st {};
  if (::stat(data.c_str(), &st) != 0) return false;
  const std::string name = "/.pelora-fresh-" + hex64(fnv(rel));
  auto replace_from = [&](const std::string& fresh) {
    const int fd = ::open(fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, st.st_mode & 07777);
    if (fd < 0) return false;
    const bool sized = ::ftruncate(fd, st.st_size) == 0;
    ::close(fd);
    if (sized && ::rename(fresh.c_str(), data.c_str()) == 0) return true;
    const int e = errno;
    ::unlink(fresh.c_str());
    errno = e;
    return false;
  };
  if (!replace_from(r.backing + name) && (errno != EXDEV || !replace_from(data.substr(0, data.rfind('/')) + name)))
    return false;
  const std::shared_ptr<Orphan> kept = orphan_opens(s, r, rel);
  for (auto& [id, open] : s.mountOpens)
    if (open.root == &r && kept && open.gone == kept) open.sharesName = true;
  return true;
}

void find_data_of(const Root* r, const std::string& rel, const std::string& real, const struct stat& st,
                  WIN32_FIND_DATAW* fd) {
  *fd = WIN32_FIND_DATAW{};
  bool dir = S_ISDIR(st.st_mode);
  fd->dwFileAttributes = dir ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_NORMAL;
  if (S_ISLNK(st.st_mode)) {
    struct stat target {};
    if (::stat(real.c_str(), &target) == 0 && S_ISDIR(target.st_mode)) fd->dwFileAttributes = FILE_ATTRIBUTE_DIRECTORY;
    fd->dwFileAttributes |= FILE_ATTRIBUTE_REPARSE_POINT;
    fd->dwReserved0 = IO_REPARSE_TAG_SYMLINK;
  }
  uint64_t size = dir ? 0 : static_cast<uint64_t>(st.st_size);
  fd->nFileSizeHigh = static_cast<uint32_t>(size >> 32);
  fd->nFileSizeLow = static_cast<uint32_t>(size);
  uint64_t ft = (static_cast<uint64_t>(st.st_mtim.tv_sec) + 11644473600ull) * 10000000ull + st.st_mtim.tv_nsec / 100;
  fd->ftLastWriteTime = {static_cast<uint32_t>(ft), static_cast<uint32_t>(ft >> 32)};
  fd->ftCreationTime = fd->ftLastAccessTime = fd->ftLastWriteTime;
  fd->cFileName = name_to_wide(std::string_view(real).substr(real.rfind('/') + 1));
  if (!r) return;
  const Item* found = r->lookup(rel);
  if (!found || !found->placeholder) return;
  const Item& item = *found;
  uint32_t state = CF_PLACEHOLDER_STATE_PLACEHOLDER;
  if (rel.empty()) state |= CF_PLACEHOLDER_STATE_SYNC_ROOT;
  if (item.inSync) state |= CF_PLACEHOLDER_STATE_IN_SYNC;
  bool partial = item_partial(*r, rel, item, dir, size);
  if (partial) {
    state |= CF_PLACEHOLDER_STATE_PARTIAL;
    fd->dwFileAttributes |= dir ? FILE_ATTRIBUTE_RECALL_ON_OPEN : FILE_ATTRIBUTE_RECALL_ON_DATA_ACCESS;
    if (!dir && !item.hydrated.empty()) state |= CF_PLACEHOLDER_STATE_PARTIALLY_ON_DISK;
  }
  fd->dwFileAttributes |= FILE_ATTRIBUTE_REPARSE_POINT;
  fd->dwReserved0 = IO_REPARSE_TAG_CLOUD;
  fd->dwReserved1 = state;
}

// ---- handles -----------------------------------------------------------------------

HandleObj* obj(HANDLE h) {
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return nullptr;
  return static_cast<HandleObj*>(h);
}

}  // namespace pelora::platform::cf_detail
