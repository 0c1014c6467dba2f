// The mount's operations of the Cloud Files stand-in: what each request
// through the FUSE mount (cloud_files_fuse.cpp) does to the store, as
// declared in detail/cloud_files_store.h.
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

namespace pelora::platform {

// ---- the mount's operations --------------------------------------------------------

namespace cf_detail {

namespace {
Root* mounted_root(State& s, const std::string& root) {
  Root* r = root_by_path(s, root);
  return r;
}

// Raises the delete or rename of `rel` (NOTIFY_DELETE or NOTIFY_RENAME) and
// waits for its answer, the item counting as open meanwhile (see
// Root::leaving). Returns the root as it is after the answer, null when it
// was unmounted; the mark goes with that root's lock held, so nothing opens
// the item before the caller has done the change or given up.
Root* raise_leaving(std::unique_lock<std::mutex>& lk, State& s, const std::string& root, Root& r, CF_CALLBACK_TYPE type,
                    const std::string& rel, const CF_CALLBACK_PARAMETERS& p, const std::wstring& target, bool* raised,
                    bool* ok) {
  r.leaving[rel]++;
  *ok = raise(lk, r, type, rel, p, 0, 0, target, raised);
  if (*raised) {
    lk.unlock();
    after_notify_answer(type, rel);
    lk.lock();
  }
  // Mounted again meanwhile: the new root has no mark.
  Root* now = mounted_root(s, root);
  if (now) {
    auto it = now->leaving.find(rel);
    if (it != now->leaving.end() && --it->second <= 0) now->leaving.erase(it);
  }
  return now;
}

// A change of the file's status through the mount: it shows its own change
// time from now on.
void own_ctime(Root& r, const std::string& rel) {
  Item* it = item_of(r, rel);
  if (!it || it->ctimeNs == 0 || it->stub) return;
  it->ctimeNs = 0;
  r.save(rel);
}

// Lists a folder placeholder not listed yet, so what the share holds in it
// counts before anything asks whether it is empty. False when the listing
// failed; `r` is the root after it (null: unmounted meanwhile).
bool populated_for_check(std::unique_lock<std::mutex>& lk, State& s, const std::string& root, Root*& r,
                         const std::string& rel) {
  Item* it = item_of(*r, rel);
  if (!it || !it->placeholder || it->populated || !r->conn) return true;
  CF_CALLBACK_PARAMETERS p;
  bool raised = false;
  const bool ok = raise(lk, *r, CF_CALLBACK_TYPE_FETCH_PLACEHOLDERS, rel, p, 0, 0, std::wstring(), &raised);
  r = mounted_root(s, root);
  return r && (ok || !raised);
}

bool folder_empty(const Root& r, const std::string& rel) {
  if (const auto* stubs = r.folder_stubs(rel); stubs && !stubs->empty()) return false;
  DIR* d = ::opendir(r.data(rel).c_str());
  if (!d) return true;
  bool empty = true;
  while (dirent* e = ::readdir(d)) {
    const std::string n = e->d_name;
    if (n != "." && n != "..") {
      empty = false;
      break;
    }
  }
  ::closedir(d);
  return empty;
}

// The file kept by the hidden name rel (see Orphan), or null.
Orphan* hidden_file(Root& r, const std::string& rel) {
  auto it = r.hidden.find(rel);
  return it == r.hidden.end() ? nullptr : it->second.get();
}

// The live file a hidden name stands for while the rename that made it is
// undecided or was refused (see Root::aliases), else rel itself.
std::string live_name(const Root& r, const std::string& rel) {
  auto it = r.aliases.find(rel);
  return it == r.aliases.end() ? rel : it->second;
}

std::string parent_of(const std::string& rel) {
  const size_t slash = rel.rfind('/');
  return slash == std::string::npos ? std::string() : rel.substr(0, slash);
}
}  // namespace

int OpGetattr(const std::string& root, const std::string& name, struct stat* st) {
  auto& s = g();
  std::unique_lock lk(s.mu);
  Root* r = mounted_root(s, root);
  if (!r) return -ENOENT;
  if (Orphan* o = hidden_file(*r, name)) {
    if (::fstat(o->fd, st) != 0) return -errno;
    st->st_nlink = 0;
    return 0;
  }
  const std::string rel = live_name(*r, name);
  if (stat_of(*r, rel, st)) return 0;
  if (errno != ENOENT || rel.empty()) return -errno;
  // A name below folders not listed yet: list them, from the root down, as
  // opening a path does.
  std::string folder;
  for (size_t i = 0;;) {
    Item* it = item_of(*r, folder);
    if (it && it->placeholder && !it->populated && r->conn) {
      CF_CALLBACK_PARAMETERS p;
      bool raised = false;
      if (!raise(lk, *r, CF_CALLBACK_TYPE_FETCH_PLACEHOLDERS, folder, p, 0, 0, std::wstring(), &raised) && raised)
        return -EIO;
      r = mounted_root(s, root);
      if (!r) return -ENOENT;
    }
    size_t j = rel.find('/', i);
    if (j == std::string::npos) break;
    folder = rel.substr(0, j);
    i = j + 1;
  }
  if (!stat_of(*r, rel, st)) return -errno;
  return 0;
}

int OpList(const std::string& root, const std::string& rel, std::vector<std::string>* names,
           std::vector<struct stat>* stats) {
  auto& s = g();
  std::unique_lock lk(s.mu);
  Root* r = mounted_root(s, root);
  if (!r) return -ENOENT;
  Item* it = item_of(*r, rel);
  if (it && it->placeholder && !it->populated && r->conn) {
    bool raised = false;
    CF_CALLBACK_PARAMETERS p;
    bool ok = raise(lk, *r, CF_CALLBACK_TYPE_FETCH_PLACEHOLDERS, rel, p, 0, 0, std::wstring(), &raised);
    if (raised && !ok) return -EIO;
  }
  DIR* d = ::opendir(r->data(rel).c_str());
  if (!d) return -errno;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names->push_back(n);
  }
  const size_t onDisk = names->size();
  std::sort(names->begin(), names->end());
  if (stats) {
    stats->resize(onDisk);
    for (size_t i = 0; i < onDisk; ++i)
      if (::fstatat(::dirfd(d), (*names)[i].c_str(), &(*stats)[i], AT_SYMLINK_NOFOLLOW) != 0)
        (*stats)[i] = {};  // gone meanwhile: left for the kernel to look up
      else if (const Item* item = r->lookup(join_rel(rel, (*names)[i])))
        shown_ctime(*item, &(*stats)[i]);
  }
  ::closedir(d);
  // The stubs, merged in name order; a name on disk as well is listed once.
  const auto* folderStubs = r->folder_stubs(rel);
  if (!folderStubs) return 0;
  std::vector<std::string> merged;
  std::vector<struct stat> mergedStats;
  merged.reserve(onDisk + folderStubs->size());
  if (stats) mergedStats.reserve(onDisk + folderStubs->size());
  size_t i = 0;
  auto takeDisk = [&] {
    merged.push_back(std::move((*names)[i]));
    if (stats) mergedStats.push_back((*stats)[i]);
    ++i;
  };
  for (const auto& [name, attrs] : *folderStubs) {
    while (i < onDisk && (*names)[i] < name) takeDisk();
    if (i < onDisk && (*names)[i] == name) continue;
    merged.push_back(name);
    if (stats) {
      mergedStats.emplace_back();
      stub_stat(attrs.size, attrs.mtimeNs, attrs.ctimeNs, &mergedStats.back());
    }
  }
  while (i < onDisk) takeDisk();
  names->swap(merged);
  if (stats) stats->swap(mergedStats);
  return 0;
}

int OpOpen(const std::string& root, const std::string& name, int flags, uint64_t* id, bool* uncached) {
  auto& s = g();
  std::unique_lock lk(s.mu);
  Root* r = mounted_root(s, root);
  if (!r) return -ENOENT;
  bool write = (flags & O_ACCMODE) != O_RDONLY;
  const std::string& rel = name;
  if (auto h = r->hidden.find(rel); h != r->hidden.end()) {
    // Opened again by what the kernel still knows it as (/proc/…/fd/N):
    // another open of the same kept file.
    const int fd =
        ::open(("/proc/self/fd/" + std::to_string(h->second->fd)).c_str(), (write ? O_RDWR : O_RDONLY) | O_CLOEXEC);
    if (fd < 0) return -errno;
    *id = s.nextOpen++;
    State::MountOpen open;
    open.root = r;
    open.rel = rel;
    open.write = write;
    open.fd = fd;
    open.owner = std::make_shared<const OwnedFd>(fd);
    open.gone = h->second;
    s.mountOpens[*id] = std::move(open);
    return 0;
  }
  if (r->aliases.count(name)) {
    // Opened by the name the kernel still knows the file by: the live file.
    const std::string live = live_name(*r, name);
    lk.unlock();
    return OpOpen(root, live, flags, id, uncached);
  }
  if (!materialize(*r, rel)) return -errno;
  struct stat st {};
  if (!stat_of(*r, rel, &st)) return -ENOENT;
  if (write && !S_ISDIR(st.st_mode)) {
    if (flags & O_TRUNC) {
      if (!r->keeping()) return -ENOSPC;
      // A transfer's piece on its way lands before the cut, not past it.
      if (settle_transfers(lk, r->data(rel))) {
        r = mounted_root(s, root);
        if (!r) return -ENOENT;
        if (!materialize(*r, rel)) return -errno;
      }
      if (::truncate(r->data(rel).c_str(), 0) != 0) return -errno;
      r->deleteOnClose.erase(rel);
      r->hold_failed_write(rel, false);
      if (Item* it = item_of(*r, rel)) {
        it->hydrated = {{0, kAllBytes}};
        it->inSync = false;
        changed_here(*it);
        r->save(rel);
      }
      notify(s, *r, rel, FILE_ACTION_MODIFIED, false);
    } else if (!hydrate(lk, *r, rel, 0, ~uint64_t{0})) {
      // A file opened for writing is filled first, as the service does.
      return -EIO;
    }
  }
  r = mounted_root(s, root);
  if (!r) return -ENOENT;
  if (Item* it = item_of(*r, rel);
      write && it && !S_ISDIR(st.st_mode) && !(it->hydrated.size() == 1 && it->hydrated[0].b == kAllBytes)) {
    // All of it is here now and what the program writes is its own.
    it->hydrated = {{0, kAllBytes}};
    r->save(rel);
  }
  int fd = S_ISDIR(st.st_mode) ? -1 : ::open(r->data(rel).c_str(), (write ? O_RDWR : O_RDONLY) | O_CLOEXEC);
  if (fd < 0 && !S_ISDIR(st.st_mode)) return -errno;
  r->opens[rel]++;
  if (write) r->writeOpens[rel]++;
  *id = s.nextOpen++;
  State::MountOpen open;
  open.root = r;
  open.rel = rel;
  open.write = write;
  open.fd = fd;
  if (fd >= 0) open.owner = std::make_shared<const OwnedFd>(fd);
  s.mountOpens[*id] = std::move(open);
  if (uncached)
    *uncached = fd >= 0 && std::any_of(s.mountOpens.begin(), s.mountOpens.end(), [&](const auto& o) {
                  return o.second.root == r && o.second.sharesName && o.second.rel == rel;
                });
  return 0;
}

int OpCreate(const std::string& root, const std::string& rel, unsigned mode, uint64_t* id) {
  auto& s = g();
  std::unique_lock lk(s.mu);
  Root* r = mounted_root(s, root);
  if (!r) return -ENOENT;
  if (!materialize(*r, rel)) return -errno;
  int fd = ::open(r->data(rel).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, mode & 0777);
  if (fd < 0) return -errno;
  notify(s, *r, rel, FILE_ACTION_ADDED, false);
  r->opens[rel]++;
  r->writeOpens[rel]++;
  *id = s.nextOpen++;
  State::MountOpen open;
  open.root = r;
  open.rel = rel;
  open.write = true;
  open.fd = fd;
  open.owner = std::make_shared<const OwnedFd>(fd);
  s.mountOpens[*id] = std::move(open);
  return 0;
}

namespace {
void release_open(State& s, std::map<uint64_t, State::MountOpen>::iterator it) {
  Root* r = it->second.root;
  const std::string rel = it->second.rel;
  const bool write = it->second.write;
  const bool unreported = it->second.writtenSinceReport;
  const std::shared_ptr<Orphan> gone = std::move(it->second.gone);
  s.mountOpens.erase(it);
  // Its name no longer counts it (see orphan_opens), and its bytes go with
  // the last close. So does its hidden name: the unlink libfuse sends for it
  // then does not come when its folder has gone meanwhile.
  if (gone) {
    if (std::none_of(s.mountOpens.begin(), s.mountOpens.end(), [&](const auto& o) { return o.second.gone == gone; }))
      std::erase_if(r->hidden, [&](const auto& h) { return h.second == gone; });
    return;
  }
  struct stat st {};
  if (unreported && stat_of(*r, rel, &st)) notify(s, *r, rel, FILE_ACTION_MODIFIED, false);
  if (count_of(r->opens, rel) > 1) {
    --r->opens[rel];
  } else {
    r->opens.erase(rel);
    r->readSince.erase(rel);
  }
  if (write) count_down(r->writeOpens, rel);
  if (r->opens.count(rel) || !r->deleteOnClose.erase(rel)) return;
  // The provider's delete that had to wait for this close.
  if (::unlink(r->data(rel).c_str()) != 0) return;
  drop_items(*r, rel);
  notify(s, *r, rel, FILE_ACTION_REMOVED, false);
}
}  // namespace

void OpRelease(uint64_t id) {
  before_release();
  auto& s = g();
  {
    std::lock_guard lk(s.mu);
    auto it = s.mountOpens.find(id);
    if (it == s.mountOpens.end()) return;
    release_open(s, it);
  }
  s.cv.notify_all();  // an exclusive open may wait for this one's release
}

void OpFlush(uint64_t id) {
  auto& s = g();
  std::lock_guard lk(s.mu);
  if (auto it = s.mountOpens.find(id); it != s.mountOpens.end()) it->second.closing = true;
}

void release_mount_opens(State& s, Root& r) {
  for (auto it = s.mountOpens.begin(); it != s.mountOpens.end();) {
    auto next = std::next(it);
    if (it->second.root == &r) release_open(s, it);
    it = next;
  }
  // Nor does the unlink of a hidden name come.
  r.hidden.clear();
  r.aliases.clear();
}

namespace {
// The length of an open's file as it stands now.
uint64_t open_size(const State::MountOpen& open) {
  struct stat st {};
  return open.fd >= 0 && ::fstat(open.fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// Copies a read's bytes from the blocks held for it, and the rest (here
// before) from the file; the bytes read, or -errno.
int read_from_blocks(int fd, char* out, uint64_t offset, const BlockRead& blocks) {
  int rc = static_cast<int>(blocks.end - offset);
  uint64_t at = offset;
  auto read_file = [&](uint64_t to) {
    while (at < to && rc >= 0) {
      const ssize_t n = ::pread(fd, out + (at - offset), to - at, static_cast<off_t>(at));
      if (n <= 0) rc = n < 0 ? -errno : -EIO;
      at += n > 0 ? static_cast<uint64_t>(n) : 0;
    }
  };
  for (const BlockRead::Part& p : blocks.parts) {
    read_file(p.a);
    std::memcpy(out + (p.a - offset), p.from->data + (p.a - p.from->a), p.b - p.a);
    at = p.b;
  }
  read_file(blocks.end);
  return rc;
}
}  // namespace

int OpRead(uint64_t id, uint64_t offset, uint64_t size, char* out, int reader, bool* grew) {
  if (grew) *grew = false;
  auto& s = g();
  std::unique_lock lk(s.mu);
  auto open = s.mountOpens.find(id);
  if (open == s.mountOpens.end() || open->second.fd < 0) return -EBADF;
  open->second.closing = false;  // a descriptor of it is still in use
  const std::shared_ptr<const OwnedFd> file = open->second.owner;
  BlockRead blocks;
  Root* const file_root = open->second.root;
  const std::string file_rel = open->second.rel;
  // The item is the one the open holds, whatever its name is now: a path
  // names whatever lies there at the moment (another file renamed over it,
  // nothing after a delete).
  if (!open->second.gone) {
    Root& r = *open->second.root;
    const std::string rel = open->second.rel;
    // The kernel's page-by-page read of what it read ahead and got an error
    // for: the same answer, so a failed fetch is not asked for twice (nor a
    // fetch that timed out waited for twice). Any other read asks anew.
    if (auto f = r.failedReads.find(rel); f != r.failedReads.end()) {
      const bool again = reader != 0 && f->second.reader == reader && f->second.a <= offset && offset < f->second.b;
      r.failedReads.erase(f);
      if (again) return -EIO;
    }
    const uint64_t sizeBefore = file_size(r, rel);
    const bool here = hydrate(lk, r, rel, offset, offset + size, &blocks);
    if (grew && here && item_of(r, rel) && file_size(r, rel) > sizeBefore) *grew = true;
    // Its item may have gone while the bytes were waited for, or the open
    // itself, released by a disconnect (the bytes that came are still read).
    open = s.mountOpens.find(id);
    if (open == s.mountOpens.end() && !here) return -EIO;
    if (!here && !open->second.gone) {
      if (reader != 0) r.failedReads[rel] = {offset, offset + size, reader};
      return -EIO;
    }
    // The kernel may now hold pages of this version for every open of it.
    if (here && !open->second.gone) r.readSince[rel]++;
  }
  const int fd = file->fd;
  if (open != s.mountOpens.end() && open->second.gone) {
    // The blocks are the item's, which is no longer what this open reads.
    blocks.let_go(s.cv);
    // Bytes not here were the share's copy of an item that has gone: they
    // cannot be had any more, and the hole in the file is no data.
    const uint64_t end = std::min(offset + size, open_size(open->second));
    if (offset < end && !covers(open->second.gone->hydrated, offset, end)) return -EIO;
  }
  // The bytes read are here, or in blocks held for this read: the store's
  // lock is not needed to read them.
  lk.unlock();
  if (blocks.parts.empty()) {
    ssize_t n = ::pread(fd, out, size, static_cast<off_t>(offset));
    return n < 0 ? -errno : static_cast<int>(n);
  }
  const int n = read_from_blocks(fd, out, offset, blocks);
  lk.lock();
  blocks.let_go(s.cv);
  // Should a piece not land (a failure, another version), the read is
  // served again as any other.
  if (blocks_landed(lk, *file_root, file_rel, offset, blocks)) return n;
  lk.unlock();
  return OpRead(id, offset, size, out, reader, grew);
}

int OpWrite(uint64_t id, uint64_t offset, const char* data, uint64_t size) {
  auto& s = g();
  std::unique_lock lk(s.mu);
  auto open = s.mountOpens.find(id);
  if (open == s.mountOpens.end() || open->second.fd < 0) return -EBADF;
  open->second.closing = false;  // a descriptor of it is still in use
  // A transfer's piece on its way into the file lands first, never over these bytes.
  if (const std::shared_ptr<const OwnedFd> file = open->second.owner; settle_transfers(lk, file->fd)) {
    open = s.mountOpens.find(id);
    if (open == s.mountOpens.end() || open->second.fd < 0) return -EBADF;
  }
  // A write past the end makes the bytes between the end and it: zeros of
  // this side's own, never bytes of the share's copy still to be fetched.
  // The end is looked at only while some of the file's bytes are not here:
  // a file all here (or one with no item) records nothing of it.
  const Item* item = open->second.gone ? nullptr : item_of(*open->second.root, open->second.rel);
  const std::vector<Range>* ranges = open->second.gone ? &open->second.gone->hydrated
                                     : item            ? &item->hydrated
                                                       : nullptr;
  const uint64_t end = ranges && !covers(*ranges, 0, kAllBytes) ? open_size(open->second) : offset;
  if (!open->second.gone && !open->second.root->keeping()) return -ENOSPC;
  ssize_t n = ::pwrite(open->second.fd, data, size, static_cast<off_t>(offset));
  if (n < 0) {
    const int e = errno;
    if (!open->second.gone) open->second.root->hold_failed_write(open->second.rel, true);
    return -e;
  }
  const uint64_t first = std::min(offset, end), last = offset + static_cast<uint64_t>(n);
  if (open->second.gone) {
    add_range(open->second.gone->hydrated, first, last);
    return static_cast<int>(n);
  }
  Root* r = open->second.root;
  const std::string& rel = open->second.rel;
  r->deleteOnClose.erase(rel);
  r->hold_failed_write(rel, false);
  if (Item* it = item_of(*r, rel)) {
    // One row written, and only when the write changed what it records
    // (a write within bytes already here changes nothing of it).
    bool changed = it->inSync || it->ctimeNs != 0 || r->arrived.count(rel);
    if (!covers(it->hydrated, first, last)) {
      add_range(it->hydrated, first, last);
      changed = true;
    }
    it->inSync = false;
    changed_here(*it);
    if (changed) r->save(rel);
  }
  if (open->second.writeReported) {
    open->second.writtenSinceReport = true;
  } else {
    open->second.writeReported = true;
    notify(s, *r, rel, FILE_ACTION_MODIFIED, false);
  }
  return static_cast<int>(n);
}

// A program's fsync returns once its bytes and the item's row are on the
// disk: the row is what says the file was changed here (not in sync, its
// bytes its own), and without it a power cut would bring the item back as
// the share's copy, which the next refresh replaces, edit and all.
int OpFsync(uint64_t id, bool dataOnly) {
  auto& s = g();
  std::unique_lock lk(s.mu);
  auto open = s.mountOpens.find(id);
  if (open == s.mountOpens.end() || open->second.fd < 0) return 0;  // a folder: nothing of its own to write
  open->second.closing = false;                                     // a descriptor of it is still in use
  const std::shared_ptr<const OwnedFd> file = open->second.owner;
  const int fd = file->fd;
  // The open (and with it the root's connection) stays until this call
  // returns, its close comes after: the disk is waited for without the
  // store's lock.
  const std::shared_ptr<ItemStore> db = open->second.root->db;
  lk.unlock();
  if ((dataOnly ? ::fdatasync(fd) : ::fsync(fd)) != 0) return -errno;
  if (db && !db->Sync()) return -EIO;
  return 0;
}

// A program that saves by renaming a new file over the old one syncs the
// folder after the rename: the rename's rows (the item that now holds the
// new bytes as changed here) must be on the disk by then, as the names are.
int OpFsyncDir(const std::string& root, const std::string& rel) {
  auto& s = g();
  std::unique_lock lk(s.mu);
  Root* r = mounted_root(s, root);
  if (!r) return -ENOENT;
  const std::string folder = r->data(rel);
  // The root stays connected while the kernel waits for this request.
  const std::shared_ptr<ItemStore> db = r->db;
  lk.unlock();
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -errno;
  const int rc = ::fsync(fd) == 0 ? 0 : -errno;
  ::close(fd);
  if (rc != 0) return rc;
  if (db && !db->Sync()) return -EIO;
  return 0;
}

int OpTruncate(const std::string& root, const std::string& name, uint64_t size) {
  auto& s = g();
  std::unique_lock lk(s.mu);
  Root* r = mounted_root(s, root);
  if (!r) return -ENOENT;
  if (Orphan* o = hidden_file(*r, name)) {
    if (settle_transfers(lk, o->fd)) {
      lk.unlock();
      return OpTruncate(root, name, size);  // looked up again
    }
    struct stat st {};
    if (::fstat(o->fd, &st) != 0 || ::ftruncate(o->fd, static_cast<off_t>(size)) != 0) return -errno;
    clip_ranges(o->hydrated, size);
    if (size > static_cast<uint64_t>(st.st_size)) add_range(o->hydrated, static_cast<uint64_t>(st.st_size), size);
    return 0;
  }
  const std::string rel = live_name(*r, name);
  if (!r->keeping()) return -ENOSPC;
  if (!materialize(*r, rel)) return -errno;
  uint64_t old = file_size(*r, rel);
  if (size > 0 && !hydrate(lk, *r, rel, 0, std::min(old, size))) return -EIO;
  // A transfer's piece on its way lands before the cut, not past it.
  if (settle_transfers(lk, r->data(rel))) {
    r = mounted_root(s, root);
    if (!r) return -ENOENT;
    if (!materialize(*r, rel)) return -errno;
    old = file_size(*r, rel);
  }
  if (::truncate(r->data(rel).c_str(), static_cast<off_t>(size)) != 0) return -errno;
  r->deleteOnClose.erase(rel);
  r->hold_failed_write(rel, false);
  if (Item* it = item_of(*r, rel)) {
    clip_ranges(it->hydrated, size);
    if (size > old) add_range(it->hydrated, old, size);
    it->inSync = false;
    changed_here(*it);
    r->save(rel);
  }
  notify(s, *r, rel, FILE_ACTION_MODIFIED, false);
  return 0;
}

int OpMkdir(const std::string& root, const std::string& rel, unsigned mode) {
  auto& s = g();
  std::lock_guard lk(s.mu);
  Root* r = mounted_root(s, root);
  if (!r) return -ENOENT;
  if (r->stub_of(rel)) return -EEXIST;
  if (::mkdir(r->data(rel).c_str(), mode & 0777) != 0) return -errno;
  notify(s, *r, rel, FILE_ACTION_ADDED, true);
  return 0;
}

namespace {
// `hiddenAs`: the mount keeps the file open by that name until its last
// close (see Orphan); empty for a plain delete.
int remove_item(const std::string& root, const std::string& rel, bool dir, const std::string& hiddenAs = {}) {
  auto& s = g();
  std::unique_lock lk(s.mu);
  Root* r = mounted_root(s, root);
  if (!r || rel.empty()) return -EACCES;
  struct stat st {};
  if (!stat_of(*r, rel, &st)) return -ENOENT;
  if (!r->keeping()) return -ENOSPC;
  if (dir && !S_ISDIR(st.st_mode)) return -ENOTDIR;
  if (!dir && S_ISDIR(st.st_mode)) return -EISDIR;
  if (dir) {
    // Only an empty folder is removed: ask nothing for one that is not,
    // counting what the share holds in one not listed yet.
    if (!populated_for_check(lk, s, root, r, rel)) return r ? -EIO : -ENOENT;
    if (!stat_of(*r, rel, &st) || !S_ISDIR(st.st_mode)) return -ENOENT;
    if (!folder_empty(*r, rel)) return -ENOTEMPTY;
  }
  Item* it = item_of(*r, rel);
  bool raised = false;
  if (it && it->placeholder) {
    CF_CALLBACK_PARAMETERS p;
    p.Delete.Flags = dir ? CF_CALLBACK_DELETE_FLAG_IS_DIRECTORY : 0;
    bool ok = false;
    r = raise_leaving(lk, s, root, *r, CF_CALLBACK_TYPE_NOTIFY_DELETE, rel, p, std::wstring(), &raised, &ok);
    if (raised && !ok) return -EACCES;
    if (!r) return -ENOENT;
  }
  // The opens keep the file they hold, taken before its name goes.
  std::shared_ptr<Orphan> kept = dir ? nullptr : orphan_opens(s, *r, rel);
  if (kept && !hiddenAs.empty()) r->hidden[hiddenAs] = kept;
  // A stub has no file to remove.
  int rc = dir ? ::rmdir(r->data(rel).c_str()) : r->stub_of(rel) ? 0 : ::unlink(r->data(rel).c_str());
  // A delete the provider agreed to stands even when another caller (the
  // provider's own refresh, seeing the share's copy gone) removed the item
  // while the callback was out: the item is gone, as asked.
  if (rc != 0 && errno == ENOENT && raised) return 0;
  if (rc != 0) return -errno;
  drop_items(*r, rel);
  notify(s, *r, rel, FILE_ACTION_REMOVED, dir);
  return 0;
}
}  // namespace

int OpHide(const std::string& root, const std::string& rel, const std::string& hidden, bool deleting) {
  if (deleting) return remove_item(root, rel, false, hidden);
  // A file about to be replaced by a rename, which the provider may still
  // refuse: until the rename is done its opens go on with the live file, and
  // the hidden name stands for it. The rename that goes through makes them
  // keep what they hold (see orphan_opens); a refused one leaves them be.
  auto& s = g();
  std::lock_guard lk(s.mu);
  Root* r = mounted_root(s, root);
  if (!r) return -ENOENT;
  r->aliases[hidden] = live_name(*r, rel);
  return 0;
}

int OpUnlink(const std::string& root, const std::string& rel) {
  {
    auto& s = g();
    std::lock_guard lk(s.mu);
    // The last close of a file kept by its hidden name: it goes with it.
    if (Root* r = mounted_root(s, root); r && (r->hidden.erase(rel) || r->aliases.erase(rel))) return 0;
  }
  return remove_item(root, rel, false);
}

int OpRmdir(const std::string& root, const std::string& rel) { return remove_item(root, rel, true); }

int OpRename(const std::string& root, const std::string& from, const std::string& to, unsigned flags) {
  auto& s = g();
  std::unique_lock lk(s.mu);
  Root* r = mounted_root(s, root);
  if (!r || from.empty() || to.empty()) return -EACCES;
  struct stat st {};
  if (!stat_of(*r, from, &st)) return -ENOENT;
  if (flags != 0) return -EINVAL;
  if (!r->keeping()) return -ENOSPC;
  bool dir = S_ISDIR(st.st_mode);
  // What rename(2) would refuse is refused before the provider hears of
  // it: a rename it has been told of is done on the share, so the local one
  // must not fail after it.
  if (under(to, from, nullptr)) return -EINVAL;
  struct stat pst {};
  if (!stat_of(*r, parent_of(to), &pst)) return -ENOENT;
  if (!S_ISDIR(pst.st_mode)) return -ENOTDIR;
  struct stat tst {};
  if (stat_of(*r, to, &tst)) {
    if (dir && !S_ISDIR(tst.st_mode)) return -ENOTDIR;
    if (!dir && S_ISDIR(tst.st_mode)) return -EISDIR;
    if (dir) {
      if (!populated_for_check(lk, s, root, r, to)) return r ? -EIO : -ENOENT;
      if (!folder_empty(*r, to)) return -ENOTEMPTY;
    }
  }
  Item* it = item_of(*r, from);
  if (it && it->placeholder) {
    CF_CALLBACK_PARAMETERS p;
    p.Rename.Flags = CF_CALLBACK_RENAME_FLAG_TARGET_IN_SCOPE | (dir ? CF_CALLBACK_RENAME_FLAG_IS_DIRECTORY : 0);
    bool raised = false;
    bool ok = false;
    r = raise_leaving(lk, s, root, *r, CF_CALLBACK_TYPE_NOTIFY_RENAME, from, p, volume_path(*r, to), &raised, &ok);
    if (raised && !ok) return -EACCES;
    if (!r) return -ENOENT;
  }
  // Both ends as files: rename(2) then does what it does for any file.
  if (!materialize(*r, from) || !materialize(*r, to)) return -errno;
  bool replaced = stat_of(*r, to, &tst);
  if (::rename(r->data(from).c_str(), r->data(to).c_str()) != 0) return -errno;
  if (replaced) {
    orphan_opens(s, *r, to);
    drop_items(*r, to);
  }
  move_items(*r, from, to);
  move_opens(s, *r, from, to);
  if (replaced) notify(s, *r, to, FILE_ACTION_REMOVED, S_ISDIR(tst.st_mode));
  notify(s, *r, from, FILE_ACTION_RENAMED_OLD_NAME, dir);
  notify(s, *r, to, FILE_ACTION_RENAMED_NEW_NAME, dir);
  return 0;
}

int OpUtimens(const std::string& root, const std::string& name, const struct timespec tv[2]) {
  auto& s = g();
  std::lock_guard lk(s.mu);
  Root* r = mounted_root(s, root);
  if (!r) return -ENOENT;
  if (Orphan* o = hidden_file(*r, name)) return ::futimens(o->fd, tv) == 0 ? 0 : -errno;
  const std::string rel = live_name(*r, name);
  if (!materialize(*r, rel)) return -errno;
  if (::utimensat(AT_FDCWD, r->data(rel).c_str(), tv, AT_SYMLINK_NOFOLLOW) != 0) return -errno;
  // The time a program sets is the file's own from now on: a transfer of
  // bytes still missing keeps it.
  if (Item* it = item_of(*r, rel)) {
    record_write_time(*r, rel, *it);
    r->save(rel);
  }
  own_ctime(*r, rel);
  return 0;
}

int OpChmod(const std::string& root, const std::string& name, unsigned mode) {
  auto& s = g();
  std::lock_guard lk(s.mu);
  Root* r = mounted_root(s, root);
  if (!r) return -ENOENT;
  if (Orphan* o = hidden_file(*r, name)) return ::fchmod(o->fd, mode & 07777) == 0 ? 0 : -errno;
  const std::string rel = live_name(*r, name);
  if (!materialize(*r, rel)) return -errno;
  if (::chmod(r->data(rel).c_str(), mode & 07777) != 0) return -errno;
  own_ctime(*r, rel);
  return 0;
}

namespace {
// The open `id` of a program, as a copy taken under the lock.
std::optional<State::MountOpen> open_of(uint64_t id) {
  auto& s = g();
  std::lock_guard lk(s.mu);
  auto it = s.mountOpens.find(id);
  if (it == s.mountOpens.end()) return std::nullopt;
  return it->second;
}
}  // namespace

int OpGetattrOpen(uint64_t id, struct stat* st) {
  auto open = open_of(id);
  if (!open) return -EBADF;
  if (!open->gone) return OpGetattr(open->root->path, open->rel, st);
  // The kernel's node is the name's, which shows the share's new version.
  if (open->sharesName && OpGetattr(open->root->path, open->rel, st) == 0) return 0;
  // No name leads to it: what its own file says, with no links left.
  if (::fstat(open->fd, st) != 0) return -errno;
  st->st_nlink = 0;
  return 0;
}

int OpTruncateOpen(uint64_t id, uint64_t size) {
  auto& s = g();
  std::unique_lock lk(s.mu);
  auto open = s.mountOpens.find(id);
  if (open == s.mountOpens.end()) return -EBADF;
  if (!open->second.gone) {
    const std::string root = open->second.root->path, rel = open->second.rel;
    lk.unlock();
    return OpTruncate(root, rel, size);
  }
  if (!open->second.write) return -EBADF;
  if (const std::shared_ptr<const OwnedFd> file = open->second.owner; settle_transfers(lk, file->fd)) {
    open = s.mountOpens.find(id);
    if (open == s.mountOpens.end() || !open->second.gone) return -EBADF;
  }
  const uint64_t old = open_size(open->second);
  if (::ftruncate(open->second.fd, static_cast<off_t>(size)) != 0) return -errno;
  clip_ranges(open->second.gone->hydrated, size);
  if (size > old) add_range(open->second.gone->hydrated, old, size);
  return 0;
}

int OpUtimensOpen(uint64_t id, const struct timespec tv[2]) {
  auto open = open_of(id);
  if (!open) return -EBADF;
  if (!open->gone) return OpUtimens(open->root->path, open->rel, tv);
  return ::futimens(open->fd, tv) == 0 ? 0 : -errno;
}

int OpChmodOpen(uint64_t id, unsigned mode) {
  auto open = open_of(id);
  if (!open) return -EBADF;
  if (!open->gone) return OpChmod(open->root->path, open->rel, mode);
  return ::fchmod(open->fd, mode & 07777) == 0 ? 0 : -errno;
}

}  // namespace cf_detail

}  // namespace pelora::platform
