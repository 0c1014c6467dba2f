// The Cf* calls of the Cloud Files stand-in: registering and connecting
// sync roots, a provider's answers to callbacks (CfExecute), placeholders
// and their states, and transfer keys. The state they work on and the rest
// of the stand-in are in the cloud_files_*.cpp files beside this one.
#include "platform/cloud_files.h"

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
#include <unordered_set>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/clock.h"
#include "platform/detail/cloud_files_items.h"
#include "platform/detail/cloud_files_state.h"
#include "platform/detail/cloud_files_store.h"
#include "platform/detail/kept_threads.h"
#include "platform/error.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/strings.h"

namespace fs = std::filesystem;

namespace pelora::platform {

using namespace cf_detail;

// ---- Cloud Files -----------------------------------------------------------------

HRESULT CfRegisterSyncRoot(std::wstring_view root, const CF_SYNC_REGISTRATION* registration, const CF_SYNC_POLICIES*,
                           uint32_t flags) {
  if (!registration || !registration->ProviderName) return E_INVALIDARG;
  std::string p = normal_path(root);
  struct stat st {};
  if (p.empty() || p[0] != '/') return hr_of(ERROR_FILE_NOT_FOUND);
  int found = ::stat(p.c_str(), &st);
  // The folder may still carry the mount of a run that crashed: it is ours,
  // and it goes before the folder is looked at again.
  if (found != 0 && errno == ENOTCONN && cf_detail::ClearDeadMount(p)) found = ::stat(p.c_str(), &st);
  if (found != 0 || !S_ISDIR(st.st_mode)) return hr_of(ERROR_FILE_NOT_FOUND);
  auto& s = g();
  std::lock_guard lk(s.mu);
  ensure_loaded(s);
  Root* r = root_by_path(s, p);
  // A live process of ours serves the folder (this one would have it
  // connected): its registration is not this process's to change.
  if (!(r && r->conn && r->conn->mount) && cf_detail::ServedByLiveMount(p)) return hr_of(ERROR_CLOUD_FILE_IN_USE);
  if (!r) {
    std::string rel;
    if (Root* outer = find_root(s, p, &rel); outer && outer->path != p) return hr_of(ERROR_ACCESS_DENIED);
    for (auto& [q, other] : s.roots)
      if (under(other->path, p, nullptr)) return hr_of(ERROR_ACCESS_DENIED);  // a root inside this one
  } else if (!(flags & CF_REGISTER_FLAG_UPDATE)) {
    return hr_of(ERROR_ALREADY_EXISTS);
  }
  bool fresh = !r;
  if (fresh) {
    auto nr = std::make_unique<Root>();
    nr->path = p;
    std::error_code ec;
    nr->canon = fs::canonical(p, ec).string();
    if (ec) nr->canon = p;
    nr->backing = (store_folder() / hex64(fnv(p))).string();
    r = nr.get();
    s.roots[p] = std::move(nr);
  }
  r->providerName = registration->ProviderName;
  r->providerVersion = registration->ProviderVersion ? registration->ProviderVersion : L"";
  r->providerId = registration->ProviderId;
  r->identity.assign(static_cast<const char*>(registration->SyncRootIdentity), registration->SyncRootIdentityLength);
  if (fresh) {
    EnsureDirectory(r->data(""));
    r->open_store();
    if (!item_of(*r, "")) {
      import_folder(*r);
      Item rootItem;
      rootItem.placeholder = true;
      rootItem.inSync = true;
      r->items[""] = rootItem;
      r->save("");
    }
  }
  save_roots(s);
  return S_OK;
}

HRESULT CfUnregisterSyncRoot(std::wstring_view root) {
  std::string p = normal_path(root);
  auto& s = g();
  std::lock_guard lk(s.mu);
  ensure_loaded(s);
  Root* r = root_by_path(s, p);
  if (!r) {
    for (auto& [q, other] : s.roots)
      if (other->canon == p) r = other.get();
  }
  if (!r) return hr_of(ERROR_NOT_A_CLOUD_FILE);
  if (r->conn) return hr_of(ERROR_CLOUD_FILE_IN_USE);
  // Connected by another live process of ours: its store is not this one's to drop.
  if (cf_detail::ServedByLiveMount(r->path)) return hr_of(ERROR_CLOUD_FILE_IN_USE);
  // The items stay in the folder as plain files, as the platform leaves
  // them. A file placeholder whose bytes are not all here goes: its copy is
  // the share's, and a plain file could only show zeros where bytes are
  // missing. Everything made or changed here stays, and so do folders
  // that still hold something.
  // Every row, below an item before its own, the items in memory (newer)
  // in place of their rows.
  const auto leave = [&](const std::string& rel, const Item& item) {
    struct stat st {};
    if (rel.empty() || !item.placeholder) return;
    if (item.stub) {
      // Left as a plain file only when the file it stands for would be.
      if (!(item.inSync && item_partial(*r, rel, item, false, item.size))) make_stub_file(*r, rel, item);
      return;
    }
    if (::lstat(r->data(rel).c_str(), &st) != 0) return;
    if (S_ISDIR(st.st_mode))
      ::rmdir(r->data(rel).c_str());  // only when empty
    else if (item.inSync && item_partial(*r, rel, item, false, static_cast<uint64_t>(st.st_size)))
      ::unlink(r->data(rel).c_str());
  };
  if (r->db) {
    r->save_items();
    r->db->ForEachLastFirst(leave);
  } else {
    for (auto it = r->items.rbegin(); it != r->items.rend(); ++it) leave(it->first, it->second);
  }
  if (!move_tree(r->data(""), r->path)) return hr_of(ERROR_ACCESS_DENIED);  // the rest stays registered
  r->arrived.clear();
  r->db.reset();
  std::error_code ec;
  fs::remove_all(r->backing, ec);
  s.roots.erase(r->path);
  save_roots(s);
  return S_OK;
}

HRESULT CfGetSyncRootInfoByPath(std::wstring_view path, uint32_t infoClass, CF_SYNC_ROOT_STANDARD_INFO* info,
                                uint32_t bufferSize) {
  if (infoClass != CF_SYNC_ROOT_INFO_STANDARD || !info) return E_INVALIDARG;
  std::string p = normal_path(path);
  auto& s = g();
  std::lock_guard lk(s.mu);
  std::string rel;
  Root* r = find_root(s, p, &rel);
  if (!r) return hr_of(ERROR_NOT_A_CLOUD_FILE);
  // The record as the service lays it out: ids and identity (up to 4 KiB) after a fixed header.
  uint32_t need = 40 + static_cast<uint32_t>(r->identity.size());
  if (bufferSize < need) return hr_of(122);  // ERROR_INSUFFICIENT_BUFFER
  info->SyncRootFileId = 1;
  info->ProviderName = r->providerName;
  info->ProviderVersion = r->providerVersion;
  info->ProviderId = r->providerId;
  info->SyncRootIdentity = r->identity;
  return S_OK;
}

HRESULT CfConnectSyncRoot(std::wstring_view root, const CF_CALLBACK_REGISTRATION* table, const void* context, uint32_t,
                          CF_CONNECTION_KEY* key) {
  if (!table || !key) return E_INVALIDARG;
  std::string p = normal_path(root);
  auto& s = g();
  std::unique_lock lk(s.mu);
  Root* r = root_by_path(s, p);
  if (!r) return hr_of(ERROR_NOT_A_CLOUD_FILE);
  if (r->conn) return hr_of(ERROR_CLOUD_FILE_IN_USE);
  // Another process of ours serves the folder: a second mount on top would
  // hide it, and two providers would sync the one folder.
  if (cf_detail::ServedByLiveMount(p)) return hr_of(ERROR_CLOUD_FILE_IN_USE);
  auto c = std::make_unique<Conn>();
  c->key = s.nextKey++;
  c->root = r;
  c->context = const_cast<void*>(context);
  for (const CF_CALLBACK_REGISTRATION* e = table; e->Type != CF_CALLBACK_TYPE_NONE; ++e)
    c->table[e->Type] = e->Callback;
  Conn* conn = c.get();
  r->conn = conn;
  s.conns[conn->key] = std::move(c);
  if (cf_detail::FuseAvailable(nullptr)) {
    // The bare folder is seen once a mount a crash left is gone; what lies
    // in it goes into the store before the new mount covers it.
    cf_detail::ClearDeadMount(p);
    take_in_bare_folder(*r);
    // Mounting waits for the kernel, which may ask this process (getattr of
    // the root) before it returns: the lock is not held meanwhile.
    lk.unlock();
    std::string why;
    cf_detail::Mount* m = cf_detail::MountRoot(p, &why);
    lk.lock();
    if (!m) {
      r->conn = nullptr;
      s.conns.erase(conn->key);
      return E_FAIL;
    }
    conn->mount = m;
  }
  key->Internal = conn->key;
  return S_OK;
}

HRESULT CfDisconnectSyncRoot(CF_CONNECTION_KEY key) {
  auto& s = g();
  std::unique_lock lk(s.mu);
  auto it = s.conns.find(key.Internal);
  if (it == s.conns.end()) return E_INVALIDARG;
  Conn* c = it->second.get();
  if (c->draining) return E_INVALIDARG;
  // No new callback starts; the running ones finish first (their answers
  // still count); then the requests still waiting fail.
  c->draining = true;
  s.cv.wait(lk, [&] { return c->running == 0; });
  c->closing = true;
  // Fetches whose programs have their answer take no more data.
  for (auto r = c->requests.begin(); r != c->requests.end();) {
    auto next = std::next(r);
    if (!r->second.waiting) drop_request(s, *c, r->first);
    r = next;
  }
  s.cv.notify_all();
  cf_detail::Mount* m = c->mount;
  c->mount = nullptr;
  if (m) {
    lk.unlock();
    cf_detail::UnmountRoot(m);
    lk.lock();
  }
  s.cv.wait(lk, [&] { return c->running == 0 && c->requests.empty(); });
  // A program that still had a file open, or whose close the kernel had not
  // handed over yet, is cut off: without this its open would be counted
  // for the rest of the run, refusing every exclusive open and dehydration
  // of the file.
  cf_detail::release_mount_opens(s, *c->root);
  c->root->save_arrivals();
  // A clean stop leaves the rows in the database and the log empty.
  if (c->root->db) c->root->db->Fold();
  c->root->conn = nullptr;
  s.conns.erase(it);
  return S_OK;
}

HRESULT CfExecute(const CF_OPERATION_INFO* op, CF_OPERATION_PARAMETERS* params) {
  if (!op || !params) return E_INVALIDARG;
  auto& s = g();
  std::unique_lock lk(s.mu);
  auto cit = s.conns.find(op->ConnectionKey.Internal);
  if (cit == s.conns.end()) return hr_of(ERROR_CLOUD_FILE_PROVIDER_NOT_RUNNING);
  Conn* c = cit->second.get();
  auto rit = c->requests.find(op->RequestKey);
  if (rit == c->requests.end() || c->closing) return E_INVALIDARG;
  Request& req = rit->second;
  // A fetch takes data until it lapses; every other request one answer.
  if (req.type == CF_CALLBACK_TYPE_FETCH_DATA ? req.lapsed : req.done) return E_INVALIDARG;
  Root& r = *c->root;
  HRESULT hr = S_OK;
  switch (op->Type) {
    case CF_OPERATION_TYPE_TRANSFER_DATA: {
      if (req.type != CF_CALLBACK_TYPE_FETCH_DATA) return E_INVALIDARG;
      auto& t = params->TransferData;
      if (t.CompletionStatus != STATUS_SUCCESS) {
        // The rest of the range failed: the program waiting for it (if it
        // still waits) gets the failure, and the request takes no more.
        if (req.waiting && !req.done) req.done = true, req.ok = false;
        req.lapsed = true;
        if (!req.waiting) drop_request(s, *c, op->RequestKey);
        break;
      }
      uint64_t size = file_size(r, req.rel);
      if (t.Offset < 0 || t.Length <= 0 || !t.Buffer || static_cast<uint64_t>(t.Offset + t.Length) > size)
        return E_INVALIDARG;
      // Blocks land on 4 KiB boundaries except at the end of the file.
      if (t.Offset % kPage != 0 || (t.Length % kPage != 0 && static_cast<uint64_t>(t.Offset + t.Length) != size))
        return E_INVALIDARG;
      Item* item = item_of(r, req.rel);
      if (!item) return E_INVALIDARG;
      const std::string rel = req.rel;
      const int64_t key = c->key;
      const uint64_t gen = item->gen;
      // Bytes for the version the fetch was raised for: once the item is
      // another (the share's new version dropped its bytes), none lands.
      if (gen != req.gen) return hr_of(ERROR_OPERATION_ABORTED);
      const uint64_t first = static_cast<uint64_t>(t.Offset), end = first + static_cast<uint64_t>(t.Length);
      // Only what is not here yet is written: bytes already hydrated (or
      // changed here) stay as they are. A transfer is not a change of the
      // file, so its time stays the share's.
      std::vector<Range> gaps;
      for (uint64_t cur = first; cur < end;) {
        auto gap = first_gap(item->hydrated, cur, end);
        if (!gap) break;
        gaps.push_back(*gap);
        cur = gap->b;
      }
      if (!gaps.empty()) {
        // The file the fetch's last transfer wrote into serves while it is
        // still the one at the item's data path; a file put there since
        // (the item dehydrated and written again, say) is opened afresh.
        struct stat before {};
        std::shared_ptr<TransferFile> file = req.file;
        if (file &&
            (::lstat(r.data(rel).c_str(), &before) != 0 || before.st_ino != file->ino || before.st_dev != file->dev))
          file.reset();
        if (!file) {
          if (!materialize(r, rel)) return hresult_from_errno(errno);
          file = std::make_shared<TransferFile>();
          file->fd = ::open(r.data(rel).c_str(), O_WRONLY | O_CLOEXEC);
          if (file->fd < 0) return hresult_from_errno(errno);
          ::fstat(file->fd, &before);
          file->dev = before.st_dev;
          file->ino = before.st_ino;
          req.file = file;
        }
        const int fd = file->fd;
        // While the block is written, reads of its bytes wait for it (see
        // hydrate); they look again once this call has let the lock go for
        // good, when the block is marked as here or has been refused. A read
        // all of whose missing bytes the block brings copies them from it
        // meanwhile: the block stays until no read copies from it.
        struct Writing {
          Root& r;
          std::multimap<std::string, Root::Writing>::iterator at;
          ~Writing() {
            r.writing.erase(at);
            g().cv.notify_all();
          }
        } writing{r, r.writing.emplace(rel, Root::Writing{first, end, gen, static_cast<const char*>(t.Buffer), gaps})};
        s.cv.notify_all();
        // From the first bytes on, the file shows the change time it had
        // before them (see shown_ctime).
        if (item->ctimeNs == 0) item->ctimeNs = ns_of(before.st_ctim);
        // Each piece is written after a look under the store's lock that the
        // item is still the version the gaps were found in: once it is
        // truncated, rewritten, dehydrated or replaced (a new generation, or
        // another file at its name), not one more byte of this transfer
        // lands in it. The bytes themselves go in with the lock let go, so
        // reads and other files' transfers go on meanwhile; a change of this
        // file's bytes waits for the piece on its way and holds the next one
        // back (see settle_transfers), so it is never overtaken by one.
        auto same_version = [&]() -> HRESULT {
          cit = s.conns.find(key);
          if (cit == s.conns.end() || cit->second->closing) return E_INVALIDARG;
          c = cit->second.get();
          item = item_of(r, rel);
          struct stat now {};
          if (!item || item->gen != gen || item->stub || ::lstat(r.data(rel).c_str(), &now) != 0 ||
              now.st_ino != before.st_ino || now.st_dev != before.st_dev)
            return hr_of(ERROR_OPERATION_ABORTED);  // these bytes are of an earlier version
          return S_OK;
        };
        const auto fileKey = std::make_pair(before.st_dev, before.st_ino);
        HRESULT written = S_OK;
        bool sameVersion = true;
        for (const Range& gap : gaps) {
          for (uint64_t at = gap.a; at < gap.b && written == S_OK; at += kTransferPiece) {
            const size_t n = static_cast<size_t>(std::min(gap.b - at, kTransferPiece));
            lk.unlock();
            before_transfer_write();
            lk.lock();
            s.gateCv.wait(lk, [&] {
              auto gate = s.gates.find(fileKey);
              return gate == s.gates.end() || gate->second.waiting == 0;
            });
            written = same_version();
            sameVersion = written == S_OK;
            if (written != S_OK) break;
            ++s.gates[fileKey].writing;
            lk.unlock();
            during_transfer_write();
            const ssize_t put =
                ::pwrite(fd, static_cast<const char*>(t.Buffer) + (at - first), n, static_cast<off_t>(at));
            lk.lock();
            auto gate = s.gates.find(fileKey);
            if (--gate->second.writing == 0) {
              if (gate->second.waiting > 0)
                s.gateCv.notify_all();
              else
                s.gates.erase(gate);
            }
            if (put != static_cast<ssize_t>(n)) written = E_FAIL;
            // What happened meanwhile is looked at again: the item, or the
            // connection, may have gone with the lock let go.
            if (const HRESULT still = same_version(); still != S_OK) {
              sameVersion = false;
              if (written == S_OK) written = still;
            } else if (written == S_OK) {
              // The piece is in the file: a read of its bytes is answered
              // now, not once the whole block has landed.
              add_range(item->hydrated, at, at + n);
              r.arrived.insert(rel);
              s.cv.notify_all();
            }
          }
          if (written != S_OK) break;
        }
        if (writing.at->second.readers > 0) {
          s.cv.wait(lk, [&] { return writing.at->second.readers == 0; });
          if (const HRESULT still = sameVersion ? same_version() : S_OK; still != S_OK) {
            sameVersion = false;
            if (written == S_OK) written = still;
          }
        }
        // The share's time stays, unless a newer version has its own. It is
        // the time the item records, not the one the file showed when this
        // transfer began: another transfer of the same file may have been
        // writing then, and the file's time was its writes'.
        if (sameVersion) {
          const struct timespec times[2] = {{0, UTIME_OMIT},
                                            item->mtimeNs != 0 ? timespec_of(item->mtimeNs) : before.st_mtim};
          ::futimens(fd, times);
        }
        if (written != S_OK) return written;
      }
      add_range(item->hydrated, first, end);
      r.arrived.insert(rel);
      note_activity(*c, rel);
      // Every program waiting for these bytes has them now, whichever
      // request it raised.
      for (auto& [other, wait] : c->requests)
        if (wait.type == CF_CALLBACK_TYPE_FETCH_DATA && wait.rel == rel && wait.waiting && !wait.done &&
            covers(item->hydrated, wait.needA, std::min<uint64_t>(wait.needB, size)))
          wait.done = wait.ok = true;
      // A fetch all of whose offered range is here is over.
      for (auto it = c->requests.begin(); it != c->requests.end();) {
        auto next = std::next(it);
        Request& other = it->second;
        if (other.type == CF_CALLBACK_TYPE_FETCH_DATA && other.rel == rel &&
            covers(item->hydrated, other.needA, std::min<uint64_t>(other.offerEnd, size))) {
          other.lapsed = true;
          if (!other.waiting) drop_request(s, *c, it->first);
        }
        it = next;
      }
      // Nothing for the kernel to forget: a transfer changes no byte it can
      // hold (a read of missing bytes waits for them) nor any attribute but
      // the blocks, and its pages may be the very ones a read is filling.
      notify(s, r, rel, FILE_ACTION_MODIFIED, false, false);
      break;
    }
    case CF_OPERATION_TYPE_TRANSFER_PLACEHOLDERS: {
      if (req.type != CF_CALLBACK_TYPE_FETCH_PLACEHOLDERS) return E_INVALIDARG;
      auto& t = params->TransferPlaceholders;
      req.done = true;
      req.ok = t.CompletionStatus == STATUS_SUCCESS;
      if (req.ok) {
        if (t.PlaceholderCount && t.PlaceholderArray) {
          uint32_t done = 0;
          create_placeholders(s, r, req.rel, t.PlaceholderArray, t.PlaceholderCount, &done);
          t.EntriesProcessed = done;
        }
        if (t.Flags & CF_OPERATION_TRANSFER_PLACEHOLDERS_FLAG_DISABLE_ON_DEMAND_POPULATION)
          if (Item* it = item_of(r, req.rel)) {
            it->populated = true;
            r.save(req.rel);
          }
      }
      break;
    }
    case CF_OPERATION_TYPE_ACK_DELETE:
      if (req.type != CF_CALLBACK_TYPE_NOTIFY_DELETE) return E_INVALIDARG;
      req.done = true;
      req.ok = params->AckDelete.CompletionStatus == STATUS_SUCCESS;
      break;
    case CF_OPERATION_TYPE_ACK_RENAME:
      if (req.type != CF_CALLBACK_TYPE_NOTIFY_RENAME) return E_INVALIDARG;
      req.done = true;
      req.ok = params->AckRename.CompletionStatus == STATUS_SUCCESS;
      break;
    default:
      return E_NOTIMPL;
  }
  s.cv.notify_all();
  return hr;
}

HRESULT CfReportProviderProgress(CF_CONNECTION_KEY key, CF_TRANSFER_KEY transfer, int64_t total, int64_t completed) {
  auto& s = g();
  std::lock_guard lk(s.mu);
  auto cit = s.conns.find(key.Internal);
  if (cit == s.conns.end()) return E_INVALIDARG;
  auto it = s.transferPaths.find(transfer);
  if (it == s.transferPaths.end()) return E_INVALIDARG;
  s.recorded[it->second].providerProgress = std::make_pair(total, completed);
  // Progress on a callback's transfer is a sign of life: its answer limit
  // starts again.
  if (auto req = cit->second->requests.find(transfer); req != cit->second->requests.end())
    note_activity(*cit->second, req->second.rel);
  return S_OK;
}

HRESULT CfReportSyncStatus(std::wstring_view root, const CF_SYNC_STATUS* status) {
  std::string p = normal_path(root);
  auto& s = g();
  std::lock_guard lk(s.mu);
  Root* r = root_by_path(s, p);
  if (!r) return hr_of(ERROR_NOT_A_CLOUD_FILE);
  auto& rec = s.recorded[p];
  if (!status) {
    rec.syncStatusText.reset();
    rec.syncStatusCode = 0;
    return S_OK;
  }
  if (status->StructSize < sizeof(CF_SYNC_STATUS) ||
      status->DescriptionOffset + status->DescriptionLength > status->StructSize)
    return E_INVALIDARG;
  const char* base = reinterpret_cast<const char*>(status);
  std::u16string text;
  for (uint32_t i = 0; i + 1 < status->DescriptionLength; i += 2) {
    char16_t ch;
    std::memcpy(&ch, base + status->DescriptionOffset + i, 2);
    if (ch == 0) break;
    text += ch;
  }
  rec.syncStatusText = from_utf16(text);
  rec.syncStatusCode = status->Code;
  return S_OK;
}

HRESULT CfCreatePlaceholders(std::wstring_view baseDirectory, CF_PLACEHOLDER_CREATE_INFO* array, uint32_t count,
                             uint32_t, uint32_t* entriesProcessed) {
  std::string p = normal_path(baseDirectory);
  KernelToldOnReturn told;
  auto& s = g();
  std::lock_guard lk(s.mu);
  std::string rel;
  Root* r = find_root(s, p, &rel);
  if (!r) return hr_of(ERROR_NOT_A_CLOUD_FILE);
  struct stat st {};
  if (!stat_of(*r, rel, &st) || !S_ISDIR(st.st_mode)) return hr_of(ERROR_PATH_NOT_FOUND);
  return create_placeholders(s, *r, rel, array, count, entriesProcessed);
}

namespace {
// The store item behind a handle, under the lock.
Item* handle_item(HandleObj* h, bool create) {
  if (!h || !h->root) return nullptr;
  Item* it = item_of(*h->root, h->rel);  // a miss is no row: its folder's rows are in memory
  if (!it && create) it = &h->root->items[h->rel];
  return it;
}
}  // namespace

namespace {
// A provider marks an item in sync once the share holds its bytes, and from
// then on a refresh may replace or dehydrate it: the mark is on the disk
// before the call returns, as a program's fsync is, so a crash never brings
// back a row the provider was told had been written. Waited for without
// the store's lock.
HRESULT sync_rows(std::unique_lock<std::mutex>& lk, std::shared_ptr<ItemStore> db) {
  lk.unlock();
  if (db && !db->Sync()) return hresult_from_errno(EIO);
  return S_OK;
}
}  // namespace

HRESULT CfConvertToPlaceholder(HANDLE handle, const void* identity, uint32_t identityLength, uint32_t flags, int64_t*) {
  HandleObj* h = obj(handle);
  KernelToldOnReturn told;
  auto& s = g();
  std::unique_lock lk(s.mu);
  if (!h || !h->root) return hr_of(ERROR_NOT_A_CLOUD_FILE);
  struct stat st {};
  if (!stat_of(*h->root, h->rel, &st)) return hr_of(ERROR_FILE_NOT_FOUND);
  Item* it = handle_item(h, true);
  bool was = it->placeholder;
  it->placeholder = true;
  if (identity && identityLength) it->identity.assign(static_cast<const char*>(identity), identityLength);
  if (!was) {
    it->hydrated.clear();
    if (S_ISDIR(st.st_mode))
      it->populated = true;
    else
      it->hydrated = {{0, kAllBytes}};  // a plain file's bytes are all here
  }
  it->inSync = flags & CF_CONVERT_FLAG_MARK_IN_SYNC;
  record_write_time(*h->root, h->rel, *it);
  changed_here(*it);
  h->root->save(h->rel);
  notify(s, *h->root, h->rel, FILE_ACTION_MODIFIED, S_ISDIR(st.st_mode));
  if (!(flags & CF_CONVERT_FLAG_MARK_IN_SYNC)) return S_OK;
  return sync_rows(lk, h->root->db);
}

HRESULT CfUpdatePlaceholder(HANDLE handle, const CF_FS_METADATA* metadata, const void* identity,
                            uint32_t identityLength, uint32_t flags, int64_t*) {
  HandleObj* h = obj(handle);
  KernelToldOnReturn told;
  auto& s = g();
  std::unique_lock lk(s.mu);
  Item* it = handle_item(h, false);
  if (!it || !it->placeholder) return hr_of(ERROR_NOT_A_CLOUD_FILE);
  Root& r = *h->root;
  struct stat st {};
  if (!stat_of(r, h->rel, &st)) return hr_of(ERROR_FILE_NOT_FOUND);
  bool dir = S_ISDIR(st.st_mode);
  // Dropping the bytes or cutting the file to a new length with a row that
  // would not be kept would bring the old row back after a restart, over a
  // file without those bytes.
  if (!dir && (metadata || (flags & CF_UPDATE_FLAG_DEHYDRATE)) && !r.keeping()) return hr_of(ERROR_DISK_FULL);
  // A transfer's piece on its way into the file lands before the cuts
  // below, not past them. The lock stays held from here to the end, and the
  // change stops the rest of every transfer into the file.
  if (!dir && (metadata || (flags & CF_UPDATE_FLAG_DEHYDRATE)) && settle_transfers(lk, r.data(h->rel))) {
    lk.unlock();
    return CfUpdatePlaceholder(handle, metadata, identity, identityLength, flags, nullptr);  // looked up again
  }
  if ((flags & CF_UPDATE_FLAG_DEHYDRATE) && !dir) {
    if (!it->inSync && !(flags & CF_UPDATE_FLAG_MARK_IN_SYNC)) return hr_of(ERROR_CLOUD_FILE_NOT_IN_SYNC);
    // A program writing the file through the mount would lose its bytes.
    // Readers do not stop it (nor does the platform check for them): one
    // that read some of the old version goes on with that version alone,
    // and opens made from now on read the new one.
    if (count_of(r.writeOpens, h->rel) > 0) return hr_of(ERROR_SHARING_VIOLATION);
    if (!keep_version_for_opens(s, r, h->rel)) return hresult_from_errno(errno);
  }
  if (identity && identityLength) it->identity.assign(static_cast<const char*>(identity), identityLength);
  if (metadata && !dir) {
    uint64_t size = static_cast<uint64_t>(metadata->FileSize);
    // What grows here is not brought in: all bytes up to today's end.
    clip_ranges(it->hydrated, static_cast<uint64_t>(st.st_size));
    if (::truncate(r.data(h->rel).c_str(), static_cast<off_t>(size)) != 0) return hresult_from_errno(errno);
    clip_ranges(it->hydrated, size);
  }
  if (flags & CF_UPDATE_FLAG_MARK_IN_SYNC) it->inSync = true;
  if (flags & CF_UPDATE_FLAG_CLEAR_IN_SYNC) it->inSync = false;
  if ((flags & CF_UPDATE_FLAG_DEHYDRATE) && !dir) {
    // Drop the bytes: the file keeps its size with nothing on disk. The row
    // that says none of them is here is on the disk first: a crash between
    // the two then leaves bytes that are fetched again, never a row that
    // calls a file of zeros the share's copy. The lock stays held, so no
    // read takes the bytes meanwhile as here.
    it->hydrated.clear();
    changed_here(*it);
    r.save(h->rel);
    if (r.db && !r.db->Sync()) return hresult_from_errno(EIO);
    uint64_t size = file_size(r, h->rel);
    ::truncate(r.data(h->rel).c_str(), 0);
    ::truncate(r.data(h->rel).c_str(), static_cast<off_t>(size));
  }
  // Set last: the truncations above move the time.
  if (metadata) set_write_time(r.data(h->rel), metadata->BasicInfo.LastWriteTime);
  record_write_time(r, h->rel, *it);
  changed_here(*it);
  r.save(h->rel);
  notify(s, r, h->rel, FILE_ACTION_MODIFIED, dir);
  // Reads waiting on a fetch raised for the version before ask anew.
  s.cv.notify_all();
  if (!(flags & (CF_UPDATE_FLAG_MARK_IN_SYNC | CF_UPDATE_FLAG_DEHYDRATE))) return S_OK;
  return sync_rows(lk, r.db);
}

HRESULT CfSetInSyncState(HANDLE handle, CF_IN_SYNC_STATE state, uint32_t, int64_t*) {
  HandleObj* h = obj(handle);
  KernelToldOnReturn told;
  auto& s = g();
  std::unique_lock lk(s.mu);
  Item* it = handle_item(h, false);
  if (!it || !it->placeholder) return hr_of(ERROR_NOT_A_CLOUD_FILE);
  it->inSync = state == CF_IN_SYNC_STATE_IN_SYNC;
  h->root->save(h->rel);
  if (!it->inSync) return S_OK;
  return sync_rows(lk, h->root->db);
}

HRESULT CfGetPlaceholderInfo(HANDLE handle, CF_PLACEHOLDER_INFO_CLASS infoClass, void* info, uint32_t length,
                             uint32_t* returned) {
  constexpr uint32_t kMoreData = 234;  // ERROR_MORE_DATA
  if (infoClass != CF_PLACEHOLDER_INFO_BASIC || !info) return hr_of(ERROR_INVALID_PARAMETER);
  HandleObj* h = obj(handle);
  auto& s = g();
  std::lock_guard lk(s.mu);
  Item* it = handle_item(h, false);
  if (!it || !it->placeholder) return hr_of(ERROR_NOT_A_CLOUD_FILE);
  const CF_PLACEHOLDER_BASIC_INFO probe;
  const uint32_t head =
      static_cast<uint32_t>(reinterpret_cast<const char*>(probe.FileIdentity) - reinterpret_cast<const char*>(&probe));
  const uint32_t need = head + static_cast<uint32_t>(it->identity.size());
  if (returned) *returned = need;
  if (length < sizeof(CF_PLACEHOLDER_BASIC_INFO) || length < need) return hr_of(kMoreData);
  auto* out = static_cast<CF_PLACEHOLDER_BASIC_INFO*>(info);
  out->PinState = 0;
  out->InSyncState = it->inSync ? CF_IN_SYNC_STATE_IN_SYNC : CF_IN_SYNC_STATE_NOT_IN_SYNC;
  out->FileId = 0;
  out->SyncRootFileId = 0;
  out->FileIdentityLength = static_cast<uint32_t>(it->identity.size());
  std::memcpy(reinterpret_cast<char*>(out) + head, it->identity.data(), it->identity.size());
  return S_OK;
}

uint32_t CfGetPlaceholderStateFromFindData(const WIN32_FIND_DATAW* data) {
  if (!data) return CF_PLACEHOLDER_STATE_INVALID;
  if (!(data->dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) || data->dwReserved0 != IO_REPARSE_TAG_CLOUD)
    return CF_PLACEHOLDER_STATE_NO_STATES;
  return data->dwReserved1;
}

HRESULT CfOpenFileWithOplock(std::wstring_view path, uint32_t flags, HANDLE* handle) {
  if (!handle) return E_POINTER;
  *handle = INVALID_HANDLE_VALUE;
  std::string p = normal_path(path);
  {
    auto& s = g();
    std::unique_lock lk(s.mu);
    std::string rel;
    Root* r = find_root(s, p, &rel);
    if (!r) return hr_of(ERROR_NOT_A_CLOUD_FILE);
    if (flags & CF_OPEN_FILE_FLAG_EXCLUSIVE) {
      auto held = [&] {
        return count_of(r->opens, rel) > 0 || count_of(r->exclusive, rel) > 0 || count_of(r->leaving, rel) > 0;
      };
      // A program's close reaches the store in two steps, and the second
      // (the release) comes a moment after its close has returned: a file
      // whose every open has been closed so is no longer open for this.
      // An open that stays (a descriptor duplicated, a mapping) holds it
      // once the release is overdue.
      auto closing = [&] {
        return count_of(r->exclusive, rel) == 0 && count_of(r->leaving, rel) == 0 &&
               std::all_of(s.mountOpens.begin(), s.mountOpens.end(), [&](const auto& o) {
                 return o.second.root != r || o.second.rel != rel || o.second.gone || o.second.closing;
               });
      };
      if (held() && closing()) {
        on_exclusive_wait();
        s.cv.wait_for(lk, kReleaseGrace, [&] { return find_root(s, p, &rel) != r || !held() || !closing(); });
        if (find_root(s, p, &rel) != r) return hr_of(ERROR_NOT_A_CLOUD_FILE);
      }
      if (held()) return hr_of(ERROR_SHARING_VIOLATION);
    }
  }
  HANDLE h =
      CreateFileW(path, (flags & CF_OPEN_FILE_FLAG_WRITE_ACCESS) ? GENERIC_READ | GENERIC_WRITE : GENERIC_READ,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
  if (h == INVALID_HANDLE_VALUE) return hr_of(GetLastError());
  if (flags & CF_OPEN_FILE_FLAG_EXCLUSIVE) {
    auto& s = g();
    std::lock_guard lk(s.mu);
    HandleObj* o = obj(h);
    o->exclusive = true;
    o->root->exclusive[o->rel]++;
  }
  *handle = h;
  return S_OK;
}

void CfCloseHandle(HANDLE handle) { CloseHandle(handle); }

HRESULT CfGetTransferKey(HANDLE handle, CF_TRANSFER_KEY* key) {
  HandleObj* h = obj(handle);
  if (!h || !h->root || !key) return E_INVALIDARG;
  auto& s = g();
  std::lock_guard lk(s.mu);
  *key = s.nextRequest++;
  h->transferKeys.insert(*key);
  s.transferPaths[*key] = h->root->path + (h->rel.empty() ? "" : "/" + h->rel);
  return S_OK;
}

void CfReleaseTransferKey(HANDLE handle, CF_TRANSFER_KEY* key) {
  HandleObj* h = obj(handle);
  if (!h || !key) return;
  auto& s = g();
  std::lock_guard lk(s.mu);
  h->transferKeys.erase(*key);
  s.transferPaths.erase(*key);
}

}  // namespace pelora::platform
