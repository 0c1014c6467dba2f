// The mount of a sync root: libfuse3's path interface over the store's
// operations. libfuse headers stay in this file.
#define FUSE_USE_VERSION 312

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <fuse.h>
#include <fuse_lowlevel.h>
#include <linux/fuse.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/cloud_files.h"
#include "platform/detail/cloud_files_store.h"

namespace pelora::platform {

namespace cf_detail {

// What the kernel is to forget, sent by a thread of the mount's own. The
// kernel's invalidation of a file's pages waits for every page a program is
// reading in (the page stays locked until our read answers), and that read
// may wait for the store's lock or for the provider: sent by the thread that
// changed the store, under its lock or before the provider has answered, it
// would wait for ever. This thread holds nothing a request needs.
//
// A file a read through the mount is serving now is not invalidated until
// that read has answered: the kernel marks the file's attributes stale
// before it waits for the page, and a read that then answers short (the
// file shrank on the share meanwhile) no longer sets the file's new size,
// so the program would get the old length with zeros for the missing bytes.
// Such a read tells the kernel itself (see op_read).
struct Invalidations {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::pair<uint64_t, std::string>> queue;  // in the order asked
  std::map<std::string, uint64_t> queued;              // rel -> its place, while queued
  std::map<std::string, int> reading;                  // rel -> reads being served, not yet answered
  uint64_t next = 1;                                   // the place of the next one asked for
  uint64_t sending = 0;                                // the place being sent now
  bool stopping = false;
  // Names the kernel is to look up again, by their folder's node: sent
  // apart, as soon as the request that asked has been answered (the kernel
  // holds the folder meanwhile).
  std::deque<std::pair<uint64_t, std::string>> entries;

  // The first queued one whose file no read is serving now.
  std::deque<std::pair<uint64_t, std::string>>::iterator ready() {
    return std::find_if(queue.begin(), queue.end(), [&](const auto& e) { return !reading.count(e.second); });
  }
  // Whether `place` is still to be sent, and not held for a read in progress.
  bool awaited(uint64_t place) {
    if (sending == place) return true;
    return std::any_of(queue.begin(), queue.end(),
                       [&](const auto& e) { return e.first == place && !reading.count(e.second); });
  }
};

struct Listing;

// The folders programs hold open, by the listing each has. The kernel
// releases a folder only after its program's close has returned, so an
// unmount may come while the release is still on its way (see UnmountRoot).
struct OpenFolders {
  std::mutex mu;
  std::condition_variable cv;
  std::set<Listing*> listings;
};

struct Mount {
  std::string root;
  struct fuse* fuse = nullptr;
  std::thread loop;
  dev_t device = 0;
  std::shared_ptr<Invalidations> inval = std::make_shared<Invalidations>();
  std::thread invalidator;
  OpenFolders folders;
};

namespace {

std::mutex g_tools_mu;

// How long an unmount waits for the releases of folders programs closed.
constexpr auto kFolderReleaseWait = std::chrono::milliseconds(200);
std::atomic<uint64_t> g_folders_left{0};  // listings unmounts freed with no release
std::string g_device = "/dev/fuse";
std::string g_fusermount = "fusermount3";

std::string tool_path(const std::string& name) {
  if (name.find('/') != std::string::npos) return ::access(name.c_str(), X_OK) == 0 ? name : std::string();
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  size_t i = 0;
  while (i <= dirs.size()) {
    size_t j = dirs.find(':', i);
    if (j == std::string::npos) j = dirs.size();
    std::string cand = dirs.substr(i, j - i) + "/" + name;
    if (j > i && ::access(cand.c_str(), X_OK) == 0) return cand;
    i = j + 1;
  }
  return std::string();
}

const std::string& root_of_request() { return static_cast<Mount*>(fuse_get_context()->private_data)->root; }

// A path from the kernel. libfuse gives none for a file that is open but no
// longer has a name (deleted while open): those requests are served from
// the open they come with, and never taken as the root's own.
std::string rel_of(const char* path) {
  std::string p = path;
  while (!p.empty() && p.front() == '/') p.erase(p.begin());
  return p;
}

// The request the calling thread serves: its opcode, and the name it
// removes (an unlink's name, a rename's new name), so a rename libfuse makes
// to hide a file still open is told from a program's own (see op_rename).
thread_local uint32_t t_opcode = 0;
thread_local uint64_t t_nodeid = 0;
thread_local uint64_t t_removed_dir = 0;  // the node of the removed name's folder
thread_local std::string t_removed;

void note_request(const struct fuse_buf& b) {
  t_opcode = 0;
  t_nodeid = 0;
  t_removed_dir = 0;
  t_removed.clear();
  if ((b.flags & FUSE_BUF_IS_FD) || b.size < sizeof(struct fuse_in_header)) return;
  const auto* h = static_cast<const struct fuse_in_header*>(b.mem);
  const char* body = static_cast<const char*>(b.mem) + sizeof *h;
  const size_t len = std::min<size_t>(b.size, h->len) - sizeof *h;
  t_opcode = h->opcode;
  t_nodeid = h->nodeid;
  auto name_at = [&](size_t at) {
    if (at >= len) return std::string();
    return std::string(body + at, strnlen(body + at, len - at));
  };
  if (h->opcode == FUSE_UNLINK) {
    t_removed = name_at(0);
    t_removed_dir = h->nodeid;
  } else if (h->opcode == FUSE_RENAME || h->opcode == FUSE_RENAME2) {
    const size_t at = h->opcode == FUSE_RENAME ? sizeof(struct fuse_rename_in) : sizeof(struct fuse_rename2_in);
    if (len < at) return;
    const std::string old = name_at(at);
    t_removed = name_at(at + old.size() + 1);
    // fuse_rename_in and fuse_rename2_in both begin with the new folder.
    std::memcpy(&t_removed_dir, body, sizeof t_removed_dir);
  }
}

// A rename libfuse makes on its own to keep a file a program holds open
// after its name goes: to ".fuse_hidden…" in the same folder, of the very
// name the request removes.
bool hides(const char* from, const char* to) {
  if (!from || !to || (t_opcode != FUSE_UNLINK && t_opcode != FUSE_RENAME && t_opcode != FUSE_RENAME2)) return false;
  const std::string f = from, t = to;
  const size_t fs = f.rfind('/'), ts = t.rfind('/');
  return fs != std::string::npos && ts != std::string::npos && f.compare(0, fs, t, 0, ts) == 0 && fs == ts &&
         f.substr(fs + 1) == t_removed && t.compare(ts + 1, 12, ".fuse_hidden") == 0;
}

// Set while a request the kernel itself applies (a write, a rename through
// the mount...) runs: what the store changes for it needs no invalidation.
thread_local bool t_kernel_knows = false;

struct KernelKnows {
  KernelKnows() { t_kernel_knows = true; }
  ~KernelKnows() { t_kernel_knows = false; }
};

// The invalidations the calling thread asked for last (the queue and the
// place of its last one), waited for by AwaitInvalidations.
thread_local std::shared_ptr<Invalidations> t_asked;
thread_local uint64_t t_asked_place = 0;

void run_invalidator(struct fuse* f, Invalidations& q) {
  std::unique_lock lk(q.mu);
  for (;;) {
    q.cv.wait(lk, [&] { return q.stopping || !q.entries.empty() || q.ready() != q.queue.end(); });
    if (q.stopping) break;
    if (!q.entries.empty()) {
      auto [folder, name] = std::move(q.entries.front());
      q.entries.pop_front();
      lk.unlock();
      fuse_lowlevel_notify_inval_entry(fuse_get_session(f), folder, name.c_str(), name.size());
      lk.lock();
      continue;
    }
    const auto next = q.ready();
    auto [place, rel] = std::move(*next);
    q.queue.erase(next);
    q.queued.erase(rel);
    q.sending = place;
    lk.unlock();
    // Only what the kernel has looked up is known to it (anything else is
    // asked for when a program names it); an unknown path is no error.
    fuse_invalidate_path(f, ("/" + rel).c_str());
    lk.lock();
    q.sending = 0;
    q.cv.notify_all();
  }
  // Nothing more is sent: whoever waits is let go.
  q.entries.clear();
  q.queue.clear();
  q.queued.clear();
  q.cv.notify_all();
}

void* op_init(struct fuse_conn_info* conn, struct fuse_config* cfg) {
  // Every chunk of a listing carries the attributes, not only the first:
  // ls -l reads all the names before it looks at any, so a kernel that
  // guessed from lookups would send one a file for the rest.
  conn->want &= ~FUSE_CAP_READDIRPLUS_AUTO;
  // Files go through the kernel's page cache, so programs can map them
  // shared (a database's shared memory, a program's own pages): the kernel
  // refuses a shared map of a file opened for direct I/O. A page in the
  // cache is always bytes that are here (a read of missing bytes waits for
  // them), so hydration is still asked for exactly when a program needs
  // bytes; the pages are dropped at every open, and whenever the store
  // changes a file behind the kernel's back (see InvalidatePath).
  cfg->direct_io = 0;
  cfg->kernel_cache = 0;
  // Names and attributes are kept for a moment (ls -l of a big folder would
  // otherwise cost several round trips a file): the store invalidates an
  // item whenever it changes it behind the kernel's back, and a name the
  // kernel has not seen is always asked for, so a new item shows at once.
  cfg->attr_timeout = 5.0;
  cfg->entry_timeout = 5.0;
  cfg->negative_timeout = 0;
  // A file deleted while open is kept by a hidden name until its last
  // close, so the calls that come by name for it (fstat, ftruncate, fchmod
  // once the kernel's attributes have lapsed) find it (see OpHide); with no
  // name they could not be served at all.
  cfg->hard_remove = 0;
  return fuse_get_context()->private_data;
}

int op_getattr(const char* path, struct stat* st, struct fuse_file_info* fi) {
  if (fi) return OpGetattrOpen(fi->fh, st);
  if (!path) return -ENOENT;
  return OpGetattr(root_of_request(), rel_of(path), st);
}

}  // namespace

// A folder's listing, taken when a program starts reading it (or reads it
// again from the start) and handed out in as many chunks as the kernel asks
// for. Every entry goes with its offset, so the library passes each chunk's
// entries to the kernel with their attributes and inode numbers (it cannot
// for a listing handed over whole), and ls -l needs no lookup a file. Out
// of this file's own namespace, as a mount keeps those of its open folders.
struct Listing {
  bool taken = false;
  std::vector<std::string> names;
  std::vector<struct stat> stats;
};

namespace {

int op_opendir(const char*, struct fuse_file_info* fi) {
  OpenFolders& open = static_cast<Mount*>(fuse_get_context()->private_data)->folders;
  auto l = std::make_unique<Listing>();
  {
    std::lock_guard lk(open.mu);
    open.listings.insert(l.get());
  }
  fi->fh = reinterpret_cast<uint64_t>(l.release());
  return 0;
}

int op_releasedir(const char*, struct fuse_file_info* fi) {
  OpenFolders& open = static_cast<Mount*>(fuse_get_context()->private_data)->folders;
  auto* l = reinterpret_cast<Listing*>(fi->fh);
  {
    std::lock_guard lk(open.mu);
    open.listings.erase(l);
  }
  open.cv.notify_all();
  delete l;
  return 0;
}

int op_readdir(const char* path, void* buf, fuse_fill_dir_t filler, off_t off, struct fuse_file_info* fi,
               enum fuse_readdir_flags flags) {
  auto* l = reinterpret_cast<Listing*>(fi->fh);
  if (!l) return -EBADF;
  if (!path) return -ENOENT;  // a folder removed while open has no entries
  if (off == 0 || !l->taken) {
    l->names.clear();
    l->stats.clear();
    int rc = OpList(root_of_request(), rel_of(path), &l->names, &l->stats);
    if (rc != 0) return rc;
    l->taken = true;
  }
  const bool plus = flags & FUSE_READDIR_PLUS;
  // Offsets: "." is 0, ".." 1, the names from 2; each entry carries the
  // offset of the one after it.
  const off_t count = static_cast<off_t>(l->names.size()) + 2;
  for (off_t i = std::max<off_t>(off, 0); i < count; ++i) {
    if (i < 2) {
      if (filler(buf, i == 0 ? "." : "..", nullptr, i + 1, static_cast<fuse_fill_dir_flags>(0))) break;
      continue;
    }
    const struct stat& st = l->stats[static_cast<size_t>(i - 2)];
    // An entry gone meanwhile has no attributes: the kernel looks it up.
    const bool have = st.st_mode != 0;
    if (filler(buf, l->names[static_cast<size_t>(i - 2)].c_str(), have ? &st : nullptr, i + 1,
               have && plus ? FUSE_FILL_DIR_PLUS : static_cast<fuse_fill_dir_flags>(0)))
      break;
  }
  return 0;
}

// An open that can only write goes past the kernel's pages: nothing can map
// it or read through it, and a program's small writes then cost no page of
// the cache each (pages the next open would only drop again). The kernel
// drops whatever pages other opens hold of the bytes written.
bool write_only(const struct fuse_file_info* fi) { return (fi->flags & O_ACCMODE) == O_WRONLY; }

int op_open(const char* path, struct fuse_file_info* fi) {
  uint64_t id = 0;
  bool uncached = false;
  int rc = OpOpen(root_of_request(), rel_of(path), fi->flags, &id, &uncached);
  if (rc == 0) fi->fh = id;
  // Another open of this node still reads the version it began on through
  // the kernel's pages: this one's reads bypass them both ways.
  if (rc == 0 && (uncached || write_only(fi))) fi->direct_io = 1;
  return rc;
}

int op_create(const char* path, mode_t mode, struct fuse_file_info* fi) {
  KernelKnows known;
  uint64_t id = 0;
  int rc = OpCreate(root_of_request(), rel_of(path), mode, &id);
  if (rc == 0) fi->fh = id;
  if (rc == 0 && write_only(fi)) fi->direct_io = 1;
  return rc;
}

int op_release(const char*, struct fuse_file_info* fi) {
  OpRelease(fi->fh);
  return 0;
}

// The read the calling thread serves, until its answer has gone to the
// kernel (see Invalidations).
thread_local std::shared_ptr<Invalidations> t_reading;
thread_local std::string t_reading_rel;

// A name the kernel is to look up again once the calling thread's request
// has been answered (see op_rename).
thread_local std::shared_ptr<Invalidations> t_relook;
thread_local std::pair<uint64_t, std::string> t_relook_entry;

void request_answered() {
  std::shared_ptr<Invalidations> q = std::move(t_relook);
  if (!q) return;
  std::lock_guard lk(q->mu);
  if (q->stopping) return;
  q->entries.push_back(std::move(t_relook_entry));
  q->cv.notify_all();
}

void reading_answered() {
  std::shared_ptr<Invalidations> q = std::move(t_reading);
  if (!q) return;
  std::lock_guard lk(q->mu);
  if (auto it = q->reading.find(t_reading_rel); it != q->reading.end() && --it->second == 0) {
    q->reading.erase(it);
    // Only an invalidation held back for this file waits for its reads.
    if (q->queued.count(t_reading_rel)) q->cv.notify_all();
  }
}

int op_read(const char* path, char* buf, size_t size, off_t off, struct fuse_file_info* fi) {
  auto* m = static_cast<Mount*>(fuse_get_context()->private_data);
  if (path && !t_reading) {
    t_reading = m->inval;
    t_reading_rel = rel_of(path);
    std::lock_guard lk(m->inval->mu);
    m->inval->reading[t_reading_rel]++;
  }
  bool grew = false;
  const int n = OpRead(fi->fh, static_cast<uint64_t>(off), size, buf, static_cast<int>(fuse_get_context()->pid), &grew);
  // The share's new version is larger than the size the kernel holds, and
  // the kernel cuts the program's read to that size: it is told to ask for
  // the attributes again before the answer goes, which does not wait for
  // the pages this read fills (an invalidation of the pages would).
  if (grew && t_nodeid != 0) {
    fuse_lowlevel_notify_inval_inode(fuse_get_session(m->fuse), t_nodeid, -1, 0);
    // What the update asked for is done so: the kernel, finding the new
    // size, drops the file's pages itself. Sent later, it could land while
    // the program's own look at the attributes is on its way, which the
    // kernel would then discard, and the program would stop at the old size.
    Invalidations& q = *m->inval;
    std::lock_guard lk(q.mu);
    if (auto it = q.queued.find(t_reading_rel); it != q.queued.end()) {
      const uint64_t place = it->second;
      q.queue.erase(std::find_if(q.queue.begin(), q.queue.end(), [&](const auto& e) { return e.first == place; }));
      q.queued.erase(it);
      q.cv.notify_all();
    }
  }
  return n;
}

int op_write(const char*, const char* buf, size_t size, off_t off, struct fuse_file_info* fi) {
  KernelKnows known;
  return OpWrite(fi->fh, static_cast<uint64_t>(off), buf, size);
}

int op_truncate(const char* path, off_t size, struct fuse_file_info* fi) {
  KernelKnows known;
  if (fi) return OpTruncateOpen(fi->fh, static_cast<uint64_t>(size));
  if (!path) return -ENOENT;
  return OpTruncate(root_of_request(), rel_of(path), static_cast<uint64_t>(size));
}

int op_mkdir(const char* path, mode_t mode) {
  KernelKnows known;
  return OpMkdir(root_of_request(), rel_of(path), mode);
}
int op_unlink(const char* path) {
  KernelKnows known;
  return OpUnlink(root_of_request(), rel_of(path));
}
int op_rmdir(const char* path) {
  KernelKnows known;
  return OpRmdir(root_of_request(), rel_of(path));
}
int op_rename(const char* from, const char* to, unsigned int flags) {
  KernelKnows known;
  if (!hides(from, to)) return OpRename(root_of_request(), rel_of(from), rel_of(to), flags);
  const bool deleting = t_opcode == FUSE_UNLINK;
  const int rc = OpHide(root_of_request(), rel_of(from), rel_of(to), deleting);
  // Hidden before a rename onto it, which the provider may refuse: the
  // kernel's entry of the name still leads to the hidden node, so it is to
  // look the name up again once the rename is decided and answered, finding
  // whatever the name holds then (the live file when it was refused).
  if (rc == 0 && !deleting && t_removed_dir != 0) {
    t_relook = static_cast<Mount*>(fuse_get_context()->private_data)->inval;
    t_relook_entry = {t_removed_dir, t_removed};
  }
  return rc;
}
int op_utimens(const char* path, const struct timespec tv[2], struct fuse_file_info* fi) {
  KernelKnows known;
  if (fi) return OpUtimensOpen(fi->fh, tv);
  if (!path) return -ENOENT;
  return OpUtimens(root_of_request(), rel_of(path), tv);
}
int op_chmod(const char* path, mode_t mode, struct fuse_file_info* fi) {
  KernelKnows known;
  if (fi) return OpChmodOpen(fi->fh, mode);
  if (!path) return -ENOENT;
  return OpChmod(root_of_request(), rel_of(path), mode);
}
int op_chown(const char*, uid_t, gid_t, struct fuse_file_info*) { return 0; }
int op_flush(const char*, struct fuse_file_info* fi) {
  OpFlush(fi->fh);
  return 0;
}
int op_fsync(const char*, int datasync, struct fuse_file_info* fi) { return OpFsync(fi->fh, datasync != 0); }
int op_fsyncdir(const char* path, int, struct fuse_file_info*) {
  return path ? OpFsyncDir(root_of_request(), rel_of(path)) : -ENOENT;
}

const struct fuse_operations* operations() {
  static struct fuse_operations ops = [] {
    struct fuse_operations o;
    std::memset(&o, 0, sizeof o);
    o.init = op_init;
    o.getattr = op_getattr;
    o.opendir = op_opendir;
    o.readdir = op_readdir;
    o.releasedir = op_releasedir;
    o.open = op_open;
    o.create = op_create;
    o.release = op_release;
    o.read = op_read;
    o.write = op_write;
    o.truncate = op_truncate;
    o.mkdir = op_mkdir;
    o.unlink = op_unlink;
    o.rmdir = op_rmdir;
    o.rename = op_rename;
    o.utimens = op_utimens;
    o.chmod = op_chmod;
    o.chown = op_chown;
    o.flush = op_flush;
    o.fsync = op_fsync;
    o.fsyncdir = op_fsyncdir;
    return o;
  }();
  return &ops;
}

// The request loop. One thread at a time reads the device; the others wait
// to take its place. A request that needs nothing of the provider and never
// waits for another request or the disk (a write, flush, release or forget,
// arriving while no other request is being served) is served by the reader
// itself, which then looks for the next request for a moment before it
// sleeps: a program's loop of small writes costs one wake-up a write (the
// program's) instead of two, and always meets the same warm thread. Every
// other request is served by the reader after it has handed the device to
// another thread (started when none waits, up to kMaxThreads), so a request
// that waits for the provider never holds up the rest.
constexpr int kMaxThreads = 16;
constexpr auto kLookAgain = std::chrono::microseconds(50);

struct Loop {
  struct fuse_session* se = nullptr;
  int fd = -1;
  std::mutex mu;
  std::condition_variable cv;
  bool reading = false;  // a thread holds the device
  bool exiting = false;
  int serving = 0;  // requests served by threads that handed the device on
  int threads = 1;
  std::vector<std::thread> spawned;
};

bool served_by_reader(const struct fuse_buf& b) {
  if ((b.flags & FUSE_BUF_IS_FD) || b.size < sizeof(struct fuse_in_header)) return false;
  switch (static_cast<const struct fuse_in_header*>(b.mem)->opcode) {
    case FUSE_WRITE:
    case FUSE_FLUSH:
    case FUSE_RELEASE:
    case FUSE_FORGET:
    case FUSE_BATCH_FORGET:
      return true;
    default:
      return false;
  }
}

// A write, answered past the library's dispatch by path: it names its open,
// and the library would only find a path for it, lock its node and copy the
// answer. False for anything else, and for a write in a form this does not
// read (the library serves those).
bool answered_write(const Loop& l, const struct fuse_buf& b) {
  if ((b.flags & FUSE_BUF_IS_FD) || b.size < sizeof(struct fuse_in_header) + sizeof(struct fuse_write_in)) return false;
  struct fuse_in_header h;
  struct fuse_write_in in;
  std::memcpy(&h, b.mem, sizeof h);
  std::memcpy(&in, static_cast<const char*>(b.mem) + sizeof h, sizeof in);
  const size_t at = sizeof h + sizeof in;
  if (h.opcode != FUSE_WRITE || h.len > b.size || h.len != at + in.size) return false;
  int rc;
  {
    KernelKnows known;
    rc = OpWrite(in.fh, in.offset, static_cast<const char*>(b.mem) + at, in.size);
  }
  struct fuse_out_header out {};
  struct fuse_write_out written {};
  out.unique = h.unique;
  out.error = rc < 0 ? rc : 0;
  written.size = rc < 0 ? 0 : static_cast<uint32_t>(rc);
  struct iovec iov[2] = {{&out, sizeof out}, {&written, sizeof written}};
  const int parts = rc < 0 ? 1 : 2;
  out.len = static_cast<uint32_t>(sizeof out + (parts == 2 ? sizeof written : 0));
  // Refused only when the program gave up waiting (a signal) or the
  // connection ended: nothing is left to do.
  (void)!::writev(l.fd, iov, parts);
  return true;
}

void process(Loop& l, const struct fuse_buf& b) {
  if (answered_write(l, b)) return;
  note_request(b);
  fuse_session_process_buf(l.se, &b);
}

// The next request (> 0), or 0 when the session ends; looks for one for a
// moment before it sleeps when `eager`.
int next_request(Loop& l, struct fuse_buf* buf, bool eager) {
  const auto until = std::chrono::steady_clock::now() + kLookAgain;
  for (;;) {
    const int res = fuse_session_receive_buf(l.se, buf);
    if (res > 0) return res;
    if (res == 0 || fuse_session_exited(l.se)) return 0;
    if (res == -EINTR) continue;
    if (res != -EAGAIN) return 0;
    if (eager && std::chrono::steady_clock::now() < until) continue;
    eager = false;
    struct pollfd p {};
    p.fd = l.fd;
    p.events = POLLIN;
    // The wait ends now and then, so an ended session is always noticed.
    if (::poll(&p, 1, 1000) < 0 && errno != EINTR) return 0;
    if (fuse_session_exited(l.se)) return 0;
  }
}

void serve(Loop& l) {
  struct fuse_buf buf {};
  std::unique_lock lk(l.mu);
  while (!l.exiting) {
    if (l.reading) {
      l.cv.wait(lk);
      continue;
    }
    l.reading = true;
    lk.unlock();
    bool eager = false;
    for (;;) {
      const int res = next_request(l, &buf, eager);
      lk.lock();
      if (res <= 0) {
        l.exiting = true;
        l.cv.notify_all();
        break;
      }
      if (l.serving == 0 && served_by_reader(buf)) {
        lk.unlock();
        process(l, buf);
        reading_answered();
        request_answered();
        eager = true;
        continue;
      }
      l.reading = false;
      if (l.threads < kMaxThreads && l.threads - l.serving <= 1) {
        // Nobody waits to read: one more thread.
        l.threads++;
        l.spawned.emplace_back([&l] { serve(l); });
      } else {
        l.cv.notify_one();
      }
      l.serving++;
      lk.unlock();
      process(l, buf);
      reading_answered();
      request_answered();
      lk.lock();
      l.serving--;
      break;
    }
  }
  lk.unlock();
  std::free(buf.mem);
}

void run_loop(struct fuse* f) {
  Loop l;
  l.se = fuse_get_session(f);
  l.fd = fuse_session_fd(l.se);
  // Only the reader reads the device, and sleeps in poll() when it is empty.
  ::fcntl(l.fd, F_SETFL, ::fcntl(l.fd, F_GETFL) | O_NONBLOCK);
  serve(l);
  // Nothing starts a thread once the loop is ending.
  for (auto& t : l.spawned) t.join();
}

// Ends the kernel side of the mount, so the loop's reads fail and it returns.
void kernel_unmount(const Mount& m) {
  if (::geteuid() == 0) {
    if (::umount2(m.root.c_str(), 0) == 0) return;
    // Something still holds the folder: abort the connection, then detach.
    std::string abort = "/sys/fs/fuse/connections/" + std::to_string(minor(m.device)) + "/abort";
    int fd = ::open(abort.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd >= 0) {
      (void)!::write(fd, "1", 1);
      ::close(fd);
    }
    ::umount2(m.root.c_str(), MNT_DETACH);
    return;
  }
  std::string tool;
  {
    std::lock_guard lk(g_tools_mu);
    tool = tool_path(g_fusermount);
  }
  for (const char* mode : {"-u", "-uz"}) {
    pid_t pid = ::fork();
    if (pid == 0) {
      int null = ::open("/dev/null", O_RDWR);
      if (null >= 0) {
        ::dup2(null, 1);
        ::dup2(null, 2);
      }
      ::execl(tool.c_str(), tool.c_str(), mode, "-q", m.root.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    int status = 0;
    if (pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0) return;
  }
}

// A mount point as /proc/self/mountinfo writes it: blanks, tabs, line
// breaks and backslashes as three octal digits after a backslash.
std::string unescape_mountinfo(const std::string& field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      const std::string digits = field.substr(i + 1, 3);
      if (std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '7'; })) {
        out += static_cast<char>(std::stoi(digits, nullptr, 8));
        i += 3;
        continue;
      }
    }
    out += field[i];
  }
  return out;
}

// True when `root` is the mount point of one of our mounts (the file system
// type our mounts carry, fuse.pelora).
bool mounted_by_us(const std::string& root) {
  FILE* f = std::fopen("/proc/self/mountinfo", "re");
  if (!f) return false;
  bool found = false;
  char* line = nullptr;
  size_t cap = 0;
  while (!found && ::getline(&line, &cap, f) > 0) {
    // "id parent major:minor root mount-point options [optional...] - type source super-options"
    std::vector<std::string> fields;
    std::string cur;
    for (const char* c = line; *c && *c != '\n'; ++c) {
      if (*c == ' ') {
        fields.push_back(cur);
        cur.clear();
      } else {
        cur += *c;
      }
    }
    fields.push_back(cur);
    auto dash = std::find(fields.begin(), fields.end(), "-");
    if (fields.size() < 5 || dash == fields.end() || dash + 1 == fields.end()) continue;
    found = unescape_mountinfo(fields[4]) == root && *(dash + 1) == "fuse.pelora";
  }
  std::free(line);
  std::fclose(f);
  return found;
}

// The path as the kernel lists its mount point: the folder's own name in its
// parent's canonical path (the folder itself cannot be resolved while its
// mount is dead).
std::string mount_point_of(const std::string& root) {
  const size_t slash = root.rfind('/');
  if (slash == std::string::npos || slash + 1 == root.size()) return root;
  char* parent = ::realpath(slash == 0 ? "/" : root.substr(0, slash).c_str(), nullptr);
  if (!parent) return root;
  std::string p = parent;
  std::free(parent);
  return (p == "/" ? std::string() : p) + root.substr(slash);
}

bool dead(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) != 0 && errno == ENOTCONN;
}

bool detach(const std::string& point) {
  if (::geteuid() == 0) return ::umount2(point.c_str(), MNT_DETACH) == 0;
  std::string tool;
  {
    std::lock_guard lk(g_tools_mu);
    tool = tool_path(g_fusermount);
  }
  if (tool.empty()) return false;
  pid_t pid = ::fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      ::dup2(null, 1);
      ::dup2(null, 2);
    }
    ::execl(tool.c_str(), tool.c_str(), "-uz", "-q", point.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

bool ClearDeadMount(const std::string& root) {
  if (!dead(root)) return false;
  const std::string point = mount_point_of(root);
  bool cleared = false;
  // Detached lazily: whatever still holds the dead folder keeps its hold,
  // and the path is the folder beneath again at once. Mounts left by
  // several crashes lie on top of each other: each goes in turn.
  for (int i = 0; i < 8 && dead(root) && mounted_by_us(point); ++i) {
    if (!detach(point)) break;
    cleared = true;
  }
  return cleared && !dead(root);
}

bool ServedByLiveMount(const std::string& root) { return !dead(root) && mounted_by_us(mount_point_of(root)); }

bool FuseAvailable(std::string* why) {
  std::string device, tool;
  {
    std::lock_guard lk(g_tools_mu);
    device = g_device;
    tool = g_fusermount;
  }
  int fd = ::open(device.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    if (why) *why = "FUSE is not available: " + device + " cannot be opened (" + std::strerror(errno) + ")";
    return false;
  }
  ::close(fd);
  if (tool_path(tool).empty()) {
    if (why) *why = "FUSE is not available: " + tool + " is not installed (Debian package fuse3)";
    return false;
  }
  return true;
}

Mount* MountRoot(const std::string& root, std::string* why) {
  // A mount of ours left by a process that crashed would refuse the new one.
  ClearDeadMount(root);
  auto* m = new Mount;
  m->root = root;
  const char* argv[] = {"pelora-files", "-o", "fsname=pelora,subtype=pelora", nullptr};
  struct fuse_args args = FUSE_ARGS_INIT(3, const_cast<char**>(argv));
  m->fuse = fuse_new(&args, operations(), sizeof(struct fuse_operations), m);
  fuse_opt_free_args(&args);
  if (!m->fuse) {
    if (why) *why = "fuse_new failed";
    delete m;
    return nullptr;
  }
  if (fuse_mount(m->fuse, root.c_str()) != 0) {
    if (why) *why = "fuse_mount failed for " + root;
    fuse_destroy(m->fuse);
    delete m;
    return nullptr;
  }
  m->loop = std::thread([m] { run_loop(m->fuse); });
  m->invalidator = std::thread([f = m->fuse, q = m->inval] { run_invalidator(f, *q); });
  struct stat st {};
  if (::stat(root.c_str(), &st) == 0) {
    m->device = st.st_dev;
    // The kernel reads ahead 128 KiB at a time by default, and each of its
    // requests costs a round through the provider and a wake-up of several
    // threads whatever it carries: a cold 16 MiB file read through took
    // twice the CPU of one GET of it. In requests of up to 1 MiB (what the
    // library's buffers take) a sequential read costs an eighth of those
    // rounds; a program reading here and there still gets small ones, as
    // the kernel grows its window only for reads that follow each other.
    // Left as it is where this process may not change it.
    const std::string ra = "/sys/class/bdi/" + std::to_string(major(st.st_dev)) + ":" +
                           std::to_string(minor(st.st_dev)) + "/read_ahead_kb";
    if (const int fd = ::open(ra.c_str(), O_WRONLY | O_CLOEXEC); fd >= 0) {
      [[maybe_unused]] const ssize_t n = ::write(fd, "1024", 4);
      ::close(fd);
    }
  }
  return m;
}

void UnmountRoot(Mount* m) {
  if (!m) return;
  // The end of the connection drops every request the loop has not read
  // yet. A folder's release comes after its program's close has returned,
  // so a program that listed a folder just before would leave the library's
  // handle of it, and its listing, allocated for good: the releases already
  // on their way are let in first. A folder a program still holds open is
  // waited for a moment only, and its listing goes once the loop is done.
  bool listed;
  {
    std::lock_guard lk(m->folders.mu);
    listed = !m->folders.listings.empty();
  }
  if (listed) {
    on_folder_release_wait();
    std::unique_lock lk(m->folders.mu);
    m->folders.cv.wait_for(lk, kFolderReleaseWait, [&] { return m->folders.listings.empty(); });
  }
  // The loop keeps serving until the kernel has ended the connection, so
  // every request it has read is answered (a file's release dropped with the
  // connection is made up for by the disconnect). A folder still held open
  // is only detached, its connection lives on: the session is told to end
  // then, and the loop sees it at its next wake.
  kernel_unmount(*m);
  fuse_exit(m->fuse);
  if (m->loop.joinable()) m->loop.join();
  {
    // No request is served any more: what the kernel never released goes.
    std::lock_guard lk(m->folders.mu);
    g_folders_left += m->folders.listings.size();
    for (Listing* l : m->folders.listings) delete l;
    m->folders.listings.clear();
  }
  {
    std::lock_guard lk(m->inval->mu);
    m->inval->stopping = true;
  }
  m->inval->cv.notify_all();
  // Once the kernel side is gone an invalidation waits for no page: the
  // thread ends before the library's state it reads goes.
  if (m->invalidator.joinable()) m->invalidator.join();
  fuse_unmount(m->fuse);
  fuse_destroy(m->fuse);
  delete m;
}

void InvalidatePath(Mount* m, const std::string& rel) {
  if (!m || !m->fuse || t_kernel_knows) return;
  Invalidations& q = *m->inval;
  std::lock_guard lk(q.mu);
  if (q.stopping) return;
  uint64_t place;
  if (auto it = q.queued.find(rel); it != q.queued.end()) {
    place = it->second;  // still to be sent: once is enough
  } else {
    place = q.next++;
    q.queue.emplace_back(place, rel);
    q.queued.emplace(rel, place);
    q.cv.notify_all();
  }
  t_asked = m->inval;
  t_asked_place = place;
}

void AwaitInvalidations() {
  std::shared_ptr<Invalidations> q = std::move(t_asked);
  if (!q) return;
  // Bounded: a page the kernel must drop may be held by a read that waits
  // for this very thread (a provider that answers fetches on the thread
  // that changes the files). The kernel asks for attributes again after
  // the same time anyway.
  // One held for a read in progress is sent once that read answers, which
  // may be waiting for this very call.
  std::unique_lock lk(q->mu);
  q->cv.wait_for(lk, std::chrono::seconds(5), [&] { return q->stopping || !q->awaited(t_asked_place); });
}

}  // namespace cf_detail

namespace cloud_files {

uint64_t FoldersLeftAtUnmountForTests() { return cf_detail::g_folders_left.load(); }

void SetMountToolsForTests(std::string device, std::string fusermount) {
  std::lock_guard lk(cf_detail::g_tools_mu);
  cf_detail::g_device = device.empty() ? "/dev/fuse" : std::move(device);
  cf_detail::g_fusermount = fusermount.empty() ? "fusermount3" : std::move(fusermount);
}

}  // namespace cloud_files

}  // namespace pelora::platform
