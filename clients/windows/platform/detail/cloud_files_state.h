// What the files of the Cloud Files stand-in share (cloud_files_state.cpp
// and the files beside it, one per part: watchers, items and handles,
// callbacks, registration, file calls, the Cf* calls, the mount's
// operations, inspection and the driver): the store's state (roots, their
// items and connections, the opens) behind one lock, and the helpers more
// than one part calls. Everything here is called under the store's lock
// unless it says otherwise.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/clock.h"
#include "platform/cloud_files.h"
#include "platform/detail/cloud_files_items.h"
#include "platform/detail/cloud_files_store.h"

namespace pelora::platform::cf_detail {

inline constexpr uint32_t ERROR_CLOUD_FILE_NOT_IN_SYNC = 0x17C;           // 380
inline constexpr uint32_t ERROR_CLOUD_FILE_PROVIDER_NOT_RUNNING = 0x16A;  // 362
inline constexpr uint32_t ERROR_NOT_A_CLOUD_FILE = 0x178;                 // 376
inline constexpr uint32_t ERROR_CLOUD_FILE_IN_USE = 0x187;
inline constexpr uint32_t ERROR_OPERATION_ABORTED = 995;
inline constexpr uint32_t ERROR_DISK_FULL = 112;
inline constexpr uint32_t IO_REPARSE_TAG_CLOUD = 0x9000001Au;
inline constexpr uint32_t IO_REPARSE_TAG_SYMLINK = 0xA000000Cu;
// A callback that gets no answer ends as a failure after this long, as the
// service's own request time-out does, so no program waits for ever. Data
// or progress for the request starts the time again, as it does there.
inline constexpr auto kAnswerLimit = std::chrono::seconds(60);
// How long an exclusive open waits for the release of opens whose programs
// have closed them (see CfOpenFileWithOplock).
inline constexpr auto kReleaseGrace = std::chrono::seconds(2);
// Data moves between the provider and the store in whole pages, except for
// the last, short page of a file.
inline constexpr uint64_t kPage = 4096;
// The end of a range that claims every byte whatever the file's length: a
// file whose bytes are all its own here (made or written here) grows
// without its record changing, so a write loop costs no record at all.
inline constexpr uint64_t kAllBytes = ~uint64_t{0};
// A transfer's block is written in pieces of this size, each after a look
// under the store's lock that the file is still the version it is for.
inline constexpr uint64_t kTransferPiece = 1u << 20;
// The items a root keeps in memory beyond those in use and the folder used
// last: a few folders of thousands of files each (an item costs some
// hundreds of bytes here).
inline constexpr size_t kItemsKept = 16384;

struct Root;
struct Conn;
struct State;
struct Watch;
struct HandleObj;
struct Orphan;

// cloud_files_state.cpp

extern thread_local uint32_t t_last_error;
void set_error(uint32_t e);
HRESULT hr_of(uint32_t win32);
// Tests' hooks, set and read under g_test_hook_mu.
extern std::mutex g_test_hook_mu;
// Tests hold a transfer where it lets the store's lock go (see CfExecute).
extern std::function<void()> g_before_transfer_write;
void before_transfer_write();
// Tests act while a piece is on its way into the file (the store's lock let
// go), and when a change of a file waits for such a piece.
extern std::function<void()> g_during_transfer_write;
void during_transfer_write();
extern std::function<void()> g_on_transfer_wait;
void on_transfer_wait();
// Tests act between a delete's or rename's answer and the change itself.
extern std::function<void(CF_CALLBACK_TYPE, const std::string&)> g_after_notify_answer;
void after_notify_answer(CF_CALLBACK_TYPE type, const std::string& rel);
// Tests act when an unmount begins to wait for folders' releases (see
// on_folder_release_wait).
extern std::function<void()> g_on_folder_release_wait;
// Tests hold a release back until an exclusive open waits for it.
extern std::mutex g_release_hold_mu;
extern std::condition_variable g_release_hold_cv;
extern bool g_hold_releases, g_exclusive_waits;
void before_release();
void on_exclusive_wait();
std::string normal_path(std::wstring_view path);
void add_range(std::vector<Range>& rs, uint64_t a, uint64_t b);
void clip_ranges(std::vector<Range>& rs, uint64_t size);
bool covers(const std::vector<Range>& rs, uint64_t a, uint64_t b);
std::optional<Range> first_gap(const std::vector<Range>& rs, uint64_t a, uint64_t b);
void forget_cached(const Conn* c, const std::string& rel);
State& g();
std::filesystem::path store_folder();
std::string hex64(uint64_t v);
uint64_t fnv(const std::string& s);
void save_roots(State& s);
void ensure_loaded(State& s);
bool under(const std::string& path, const std::string& root, std::string* rel);
// Both drop what of the root's items goes beyond what memory keeps (see
// trim_items): called as a call begins, before it holds any item.
Root* find_root(State& s, const std::string& path, std::string* rel);
Root* root_by_path(State& s, const std::string& root);
std::string join_rel(const std::string& a, const std::string& b);
std::wstring volume_path(const Root& r, const std::string& rel);
struct timespec timespec_of(int64_t ns);
int64_t ns_of(const struct timespec& t);
void stub_stat(uint64_t size, int64_t mtimeNs, int64_t ctimeNs, struct stat* st);
void stub_stat(const Item& it, struct stat* st);
void shown_ctime(const Item& item, struct stat* st);
bool stat_of(const Root& r, const std::string& rel, struct stat* st);
void changed_here(Item& item);
// A value no item's generation had before in this process: an item read
// back from its row gets one, so a fetch raised for the item before it left
// memory never takes it for the version it was raised for.
uint64_t next_generation();
// How many items a root keeps in memory beyond those in use (see
// Root::items); set by tests.
extern size_t g_items_kept;
// Notes the file's last-write time as it stands as the item's own (what a
// transfer into it puts back afterwards).
void record_write_time(const Root& r, const std::string& rel, Item& item);
bool materialize(Root& r, const std::string& rel);
// Makes the file the stub `item` at rel stands for (materialize without
// the record's change); false (errno set) when it cannot be made.
bool make_stub_file(const Root& r, const std::string& rel, const Item& item);
uint64_t file_size(const Root& r, const std::string& rel);
bool write_times_of(int64_t ft, struct timespec tv[2]);
void set_write_time(const std::string& real, int64_t ft);
bool item_partial(const Root& r, const std::string& rel, const Item& it, bool dir,
                  std::optional<uint64_t> size = std::nullopt);
// Before the bytes or the length of a data file change: waits (the lock let
// go) until no transfer's piece is on its way into the file at `path` (or
// open as `fd`), holding new ones back meanwhile. Once it returns, with the
// lock held, no transfer writes into the file until the lock is let go, and
// the change (which makes the item a new version) then stops the rest of
// theirs. True when the lock was let go: what the caller looked up before
// is to be looked up again.
bool settle_transfers(std::unique_lock<std::mutex>& lk, const std::string& path);
bool settle_transfers(std::unique_lock<std::mutex>& lk, int fd);

// How many of `rel`'s opens (or holds) a count map of a root records, 0
// when none: a look never adds an entry, as an entry means "held" to the
// checks that only ask whether there is one (a delete that would wait for
// the last close, a trim that keeps the item).
inline int count_of(const std::map<std::string, int>& m, const std::string& rel) {
  auto it = m.find(rel);
  return it == m.end() ? 0 : it->second;
}
// Takes one off `rel`'s count, and its entry with the last.
inline void count_down(std::map<std::string, int>& m, const std::string& rel) {
  auto it = m.find(rel);
  if (it != m.end() && --it->second <= 0) m.erase(it);
}

// cloud_files_watch.cpp

void notify(State& s, Root& r, const std::string& rel, uint32_t action, bool dir, bool known = true);

// cloud_files_handles.cpp

Item* item_of(Root& r, const std::string& rel);
// Drops from memory the items of the folders used longest ago, beyond
// g_items_kept, except items in use (open through the mount or by a
// handle's exclusive open, with a request, transfer or read on its way, a
// delete or rename waiting, a held write, ...): each row is written first.
// Called only where no caller holds an item (see find_root).
void trim_items(State& s, Root& r);
void drop_items(Root& r, const std::string& rel);
void move_items(Root& r, const std::string& from, const std::string& to);
void move_opens(State& s, Root& r, const std::string& from, const std::string& to);
// The item at rel (and everything below it) is about to go while programs
// may hold it open through the mount: those opens keep what they hold and no
// longer follow the name (see Orphan). The orphan of rel itself (a file
// opened anew when nothing holds it open), null for a folder or no file.
std::shared_ptr<Orphan> orphan_opens(State& s, Root& r, const std::string& rel);
// The share's new version is about to drop the bytes of the file at rel.
// Opens through the mount that may have been handed bytes of the version
// they began on keep that version (their bytes stay theirs, see Orphan), and
// the item gets a fresh data file; opens that read nothing yet follow the
// item. False (errno set) when the fresh file cannot be made.
bool keep_version_for_opens(State& s, Root& r, const std::string& rel);
void find_data_of(const Root* r, const std::string& rel, const std::string& real, const struct stat& st,
                  WIN32_FIND_DATAW* fd);
HandleObj* obj(HANDLE h);

// cloud_files_ops.cpp

// Closes what the mount still holds open of `r` as the kernel's closes
// would: once the mount has ended no close comes for them. Under the lock.
void release_mount_opens(State& s, Root& r);

// cloud_files_callbacks.cpp

void drop_request(State& s, Conn& c, int64_t id);
void note_activity(Conn& c, const std::string& rel);
// `enough`: the program stops waiting once it holds (its bytes are on their
// way in a block it can read): a fetch is then kept as one answered.
bool raise(std::unique_lock<std::mutex>& lk, Root& r, CF_CALLBACK_TYPE type, const std::string& rel,
           CF_CALLBACK_PARAMETERS params, uint64_t needA = 0, uint64_t needB = 0,
           const std::wstring& target = std::wstring(), bool* raised = nullptr,
           const std::function<bool()>& enough = nullptr);
struct BlockRead;
// With `blocks`, a read of bytes transfers have on their way may end before
// they land: hydrate then returns true with the blocks to copy them from,
// held for the caller until it lets them go (see BlockRead).
bool hydrate(std::unique_lock<std::mutex>& lk, Root& r, const std::string& rel, uint64_t a, uint64_t b,
             BlockRead* blocks = nullptr);
// Whether every byte of [a, b) the item lacks is in a block a transfer has
// on its way for the item's version; if so, with `out`, those blocks are
// held for the read and it is told what to copy from each.
bool in_blocks(Root& r, const std::string& rel, uint64_t a, uint64_t b, BlockRead* out);
// Once a read has copied its bytes from blocks: waits until they are in the
// file, as on the platform a read answered is bytes here. False when a
// piece of them will not land (the transfer failed, or the item is another
// version now).
bool blocks_landed(std::unique_lock<std::mutex>& lk, Root& r, const std::string& rel, uint64_t a,
                   const BlockRead& blocks);
int create_placeholders(State& s, Root& r, const std::string& base, CF_PLACEHOLDER_CREATE_INFO* array, uint32_t count,
                        uint32_t* processed);

// cloud_files_registration.cpp

void import_folder(Root& r);
// What lies in the root's folder itself while no mount covers it (put there
// while no process of ours served it: a script, a download) becomes items of
// the store before the mount hides it, as the plain items the platform shows
// such files as: nothing is hidden, and the provider's start finds them. A
// name the store has already (an item, or a stub without a file of its own)
// takes a free name beside it, "a (2).txt", so neither side's bytes go;
// folders met on both sides are merged.
void take_in_bare_folder(Root& r, const std::string& rel = std::string());
bool move_tree(const std::filesystem::path& from, const std::filesystem::path& to);

// The state's types.

// The data file a fetch's transfers write into, open for as long as the
// fetch lasts rather than for each piece; shared, so a transfer writing
// with the store's lock let go keeps it open though the request goes.
struct TransferFile {
  int fd = -1;
  dev_t dev = 0;
  ino_t ino = 0;
  TransferFile() = default;
  TransferFile(const TransferFile&) = delete;
  TransferFile& operator=(const TransferFile&) = delete;
  ~TransferFile() {
    if (fd >= 0) ::close(fd);
  }
};

struct Request {
  CF_CALLBACK_TYPE type = CF_CALLBACK_TYPE_NONE;
  std::string rel;
  bool done = false;  // the waiting program has its answer
  bool ok = false;
  bool waiting = true;                 // the program that raised it still waits
  bool lapsed = false;                 // takes no more answers: failed, timed out, or all it offered is here
  uint64_t needA = 0, needB = 0;       // FETCH_DATA: what the program needs
  uint64_t offerEnd = 0;               // FETCH_DATA: the end of the optional range
  std::shared_ptr<TransferFile> file;  // FETCH_DATA: where its transfers write
  uint64_t gen = 0;                    // FETCH_DATA: the item's generation it was raised for
  // The answer limit runs from the last sign of life on this clock.
  std::shared_ptr<Clock> clock;
  Clock::time_point lastActivity;
  Clock::TimerId timer = 0;
};

struct Root;

struct Conn {
  int64_t key = 0;
  Root* root = nullptr;
  std::map<int32_t, CF_CALLBACK> table;
  void* context = nullptr;
  int running = 0;
  bool draining = false;  // disconnecting: no new callback starts
  bool closing = false;   // running callbacks have ended: answers are refused
  std::map<int64_t, Request> requests;
  cf_detail::Mount* mount = nullptr;
};

// A provider's call that changes items declares this before it takes the
// store's lock: after the lock is gone, the call returns once the kernel
// has forgotten what it changed, so the change shows through the mount at
// once. (Requests through the mount and callbacks' answers never wait.)
struct KernelToldOnReturn {
  KernelToldOnReturn() = default;
  KernelToldOnReturn(const KernelToldOnReturn&) = delete;
  KernelToldOnReturn& operator=(const KernelToldOnReturn&) = delete;
  ~KernelToldOnReturn() { cf_detail::AwaitInvalidations(); }
};

struct Root {
  std::string path;     // as registered, normal
  std::string canon;    // its canonical form
  std::string backing;  // the store folder; bytes under backing/data
  std::wstring providerName, providerVersion;
  GUID providerId;
  std::string identity;
  // The items in memory: every item of the folders in `loaded` (so an
  // item not here in such a folder has no row), and, loose, the items
  // something still uses (an open, a request, a held write: see
  // trim_items) whose folder left memory. The rest is read from the
  // database on demand, a folder's rows at a time (see lookup), and
  // trim_items drops what goes beyond g_items_kept, the folders used
  // longest ago first. Without a database every item stays here.
  mutable std::map<std::string, Item> items;
  // The folders whose items are all in memory, by when they were last used
  // (the front most recently), and where each stands in that list.
  mutable std::list<std::string> recent;
  mutable std::map<std::string, std::list<std::string>::iterator, std::less<>> loaded;
  // How many items stayed in memory after the last trim (those in use, and
  // the folders used last): the next trim waits until there are more.
  size_t keptAfterTrim = 0;
  // The items' rows (null when the database could not be opened: the
  // records then last as long as the process). Shared, so a call that waits
  // for the disk can do so without the store's lock.
  std::shared_ptr<ItemStore> db;
  // Items whose only change since their row was written is bytes that
  // arrived: written together later (see save_arrivals). Losing these in a
  // crash only means fetching the bytes again.
  std::set<std::string> arrived;
  Conn* conn = nullptr;
  std::map<std::string, int> opens, writeOpens;  // opens through the mount
  std::map<std::string, int> exclusive;          // exclusive opens of the provider
  // Items a program is deleting or renaming through the mount, from the
  // callback until the file system has done it: the program holds the item
  // open meanwhile, as it does on the platform, so no exclusive open of the
  // provider (a refresh about to update it) succeeds.
  std::map<std::string, int> leaving;
  // Files the provider deleted while a program had them open through the
  // mount: they go when the last such open closes, unless changed meanwhile.
  std::set<std::string> deleteOnClose;
  // Files a write through the mount failed on (a full disk, say) since they
  // were last written or cut to a length: what they hold now is not what
  // the program meant to save, so they count as still being written (the
  // provider waits to send them) until a write or truncation succeeds.
  // Each is also kept in its item's row (see hold_failed_write), so the
  // hold outlives the run: these are the rows that say so.
  std::set<std::string> writeFailed;
  std::map<int32_t, int> callbackCounts;
  // The blocks transfers are writing now, by item. A transfer lets the lock
  // go between its pieces and marks each piece's bytes as here once it is
  // in the file, so a read of bytes on their way waits for their piece
  // rather than asking for them again. One whose missing bytes are all in
  // such blocks of the item's version copies them from there meanwhile, and
  // is answered as soon as they have landed (see BlockRead).
  struct Writing {
    uint64_t a = 0, b = 0;
    uint64_t gen = 0;            // the item's version the bytes are of
    const char* data = nullptr;  // byte a, in the provider's buffer, until the transfer returns
    std::vector<Range> gaps;     // what of [a, b) it brings: the rest was here already and stays
    int readers = 0;             // reads copying from data now, the lock let go
  };
  std::multimap<std::string, Writing> writing;
  // Reads waiting now for bytes of an item to arrive, by item.
  std::map<std::string, int> waitingReads;
  // The last read through the mount that failed, per file (see OpRead).
  struct FailedRead {
    uint64_t a = 0, b = 0;
    int reader = 0;
  };
  std::map<std::string, FailedRead> failedReads;
  // Files that went while open, by the hidden name the mount knows them by
  // until their last close (see Orphan).
  std::map<std::string, std::shared_ptr<Orphan>> hidden;
  // Hidden names of files a rename is about to replace (libfuse hides an
  // open target before it asks for the rename): until that rename is done,
  // and for good when it is refused, each is only another name of the live
  // file, by hidden name.
  std::map<std::string, std::string> aliases;
  // Files read through the mount since the oldest of their opens began, with
  // the reads served: the kernel's pages of them may be bytes of the version
  // those opens began on.
  std::map<std::string, uint64_t> readSince;
  // The stubs (see Item) of each folder in `loaded` by name, with what a
  // listing shows of them (which does not change while they are stubs).
  // Read them through folder_stubs.
  struct StubAttrs {
    uint64_t size = 0;
    int64_t mtimeNs = 0, ctimeNs = 0;
  };
  mutable std::map<std::string, std::map<std::string, StubAttrs>> stubs;

  std::string data(const std::string& rel) const { return rel.empty() ? backing + "/data" : backing + "/data/" + rel; }

  // Whether a change made now is kept, in its row or, while the disk
  // refuses rows, beside them (see ItemStore::Keeping). A program's change
  // whose row protects its bytes (a write, a cut, a rename, a delete) is
  // refused with ENOSPC before it is made when it would not be.
  bool keeping() const { return !db || db->Keeping(); }

  // Writes the item's row (or removes it when the item is gone).
  void save(const std::string& rel) {
    arrived.erase(rel);
    forget_cached(conn, rel);
    if (!db) return;
    auto it = items.find(rel);
    if (it != items.end())
      db->Put(rel, it->second);
    else
      db->Erase(rel);
  }
  // Holds back rel's bytes after a write failed on them, or lets them go
  // once one succeeded. The row is written before this returns, so a crash
  // right after keeps the hold; a plain file gets a row for it alone.
  void hold_failed_write(const std::string& rel, bool held) {
    if (held == (writeFailed.count(rel) > 0)) return;
    lookup(rel);  // its folder's rows in memory: a miss below is no row
    auto it = items.find(rel);
    if (held) {
      if (it == items.end()) it = items.emplace(rel, Item{}).first;
      it->second.writeFailed = true;
      writeFailed.insert(rel);
    } else {
      writeFailed.erase(rel);
      if (it == items.end()) return;
      it->second.writeFailed = false;
      const Item& item = it->second;
      if (!item.placeholder && !item.stub && item.identity.empty()) items.erase(it);
    }
    save(rel);
  }
  void save_arrivals() {
    if (!db || arrived.empty()) return;
    db->Begin();
    for (const std::string& rel : arrived)
      if (auto it = items.find(rel); it != items.end()) db->Put(rel, it->second);
    db->EndLater();
    arrived.clear();
  }
  // Writes the row of every item in memory as it stands here.
  void save_items() {
    if (!db) return;
    db->Begin();
    for (const auto& [rel, item] : items) db->Put(rel, item);
    db->End();
    arrived.clear();
  }
  void open_store() {
    items.clear();
    stubs.clear();
    loaded.clear();
    recent.clear();
    writeFailed.clear();
    keptAfterTrim = 0;
    db = ItemStore::Open(backing);
    if (db)
      for (std::string& rel : db->HeldWrites()) writeFailed.insert(std::move(rel));
  }
  static std::string_view folder_part(std::string_view rel) {
    const size_t slash = rel.rfind('/');
    return slash == std::string_view::npos ? std::string_view() : rel.substr(0, slash);
  }
  // The item at rel, or null when it has none. Reads the rows of its folder
  // when they are not in memory (one query for the folder, not one an item).
  Item* lookup(const std::string& rel) const {
    const std::string_view folder = folder_part(rel);
    auto it = items.find(rel);
    if (it != items.end()) {
      if (auto f = loaded.find(folder); f != loaded.end()) recent.splice(recent.begin(), recent, f->second);
      return &it->second;
    }
    if (!load_folder(folder)) return nullptr;
    it = items.find(rel);
    return it == items.end() ? nullptr : &it->second;
  }
  // Makes the rows of the items directly in `folder` the items in memory
  // (an item already here is newer than its row and stays as it is), with
  // the folder's stubs; marks the folder as used now. False when they were
  // in memory already (or there is no database).
  bool load_folder(std::string_view folder) const {
    if (auto f = loaded.find(folder); f != loaded.end()) {
      recent.splice(recent.begin(), recent, f->second);
      return false;
    }
    if (!db) return false;
    const std::string name(folder);
    std::map<std::string, StubAttrs>* folderStubs = nullptr;
    for (auto& [rel, row] : db->Children(name)) {
      auto [it, fresh] = items.try_emplace(std::move(rel), std::move(row));
      if (fresh) it->second.gen = next_generation();
      if (!it->second.stub || it->first == name) continue;
      if (!folderStubs) folderStubs = &stubs[name];
      folderStubs->insert_or_assign(it->first.substr(name.empty() ? 0 : name.size() + 1), attrs_of(it->second));
    }
    recent.push_front(name);
    loaded.emplace(name, recent.begin());
    return true;
  }
  // The stubs of `folder` by name (null: none), its rows read when they
  // are not in memory.
  const std::map<std::string, StubAttrs>* folder_stubs(const std::string& folder) const {
    load_folder(folder);
    auto it = stubs.find(folder);
    return it == stubs.end() ? nullptr : &it->second;
  }
  // The folder's items may no longer all be in memory: what is here stays
  // (loose), and the next look reads the folder's rows again.
  void unload(const std::string& folder) const {
    auto f = loaded.find(folder);
    if (f == loaded.end()) return;
    recent.erase(f->second);
    loaded.erase(f);
    stubs.erase(folder);
  }
  // Unloads rel and every folder below it ("a/..."; the keys from "a/" up
  // to "a0", as '0' follows '/'; below the root lies everything).
  void unload_under(const std::string& rel) const {
    if (rel.empty()) {
      loaded.clear();
      recent.clear();
      stubs.clear();
      return;
    }
    unload(rel);
    const auto end = loaded.lower_bound(rel + "0");
    for (auto f = loaded.lower_bound(rel + "/"); f != end;) {
      recent.erase(f->second);
      stubs.erase(f->first);
      f = loaded.erase(f);
    }
  }
  static StubAttrs attrs_of(const Item& item) { return {item.size, item.mtimeNs, item.ctimeNs}; }
  // Notes the stub `item` at rel, or (null) that rel is no stub. Only the
  // folders in memory have an index: another's is made when it is read.
  void index_stub(const std::string& rel, const Item* item) {
    const size_t slash = rel.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string() : rel.substr(0, slash);
    const std::string name = slash == std::string::npos ? rel : rel.substr(slash + 1);
    if (!loaded.count(folder)) return;
    if (item) {
      stubs[folder].insert_or_assign(name, attrs_of(*item));
    } else if (auto it = stubs.find(folder); it != stubs.end()) {
      it->second.erase(name);
      if (it->second.empty()) stubs.erase(it);
    }
  }
  const Item* stub_of(const std::string& rel) const {
    const Item* item = lookup(rel);
    return item && item->stub ? item : nullptr;
  }
  ~Root() { save_arrivals(); }
};

struct Watch;

// The parts of a read that come from transfers' blocks rather than from the
// data file: each block is held (its transfer does not return) until the
// reader has copied from it and let it go, under the store's lock.
struct BlockRead {
  struct Part {
    uint64_t a = 0, b = 0;
    Root::Writing* from = nullptr;
  };
  std::vector<Part> parts;
  uint64_t end = 0;  // the read's end within the file
  uint64_t gen = 0;  // the item's version the blocks are of
  void let_go(std::condition_variable& cv) {
    for (const Part& p : parts) --p.from->readers;
    if (!parts.empty()) cv.notify_all();
    parts.clear();
  }
};

struct OwnedFd {
  int fd = -1;
  explicit OwnedFd(int f) : fd(f) {}
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd() {
    if (fd >= 0) ::close(fd);
  }
};

// A file programs hold open through the mount after its item went (deleted,
// or another file renamed over its name): no name leads to it any more, so
// nothing more of it can be fetched, and its opens keep the bytes they had
// (their files stay open). `hydrated` is what of them is here, and grows
// with the opens' own writes; a read of anything else fails. While the
// kernel still names it (by the hidden name libfuse gives such a file until
// its last close), `fd` serves the calls that come by that name.
struct Orphan {
  int fd = -1;
  std::vector<Range> hydrated;
  Orphan() = default;
  Orphan(const Orphan&) = delete;
  Orphan& operator=(const Orphan&) = delete;
  ~Orphan() {
    if (fd >= 0) ::close(fd);
  }
};

struct State {
  std::mutex mu;
  std::condition_variable cv;
  bool loaded = false;
  std::map<std::string, std::unique_ptr<Root>> roots;  // by path
  std::map<int64_t, std::unique_ptr<Conn>> conns;
  int64_t nextKey = 1;
  int64_t nextRequest = 1;
  std::set<Watch*> watches;
  std::map<std::string, cloud_files::Recorded> recorded;  // by normal path
  struct MountOpen {
    Root* root = nullptr;
    std::string rel;
    bool write = false;
    int fd = -1;  // the item's bytes, open for the program's whole use of them
    // Closes fd once the open is released and no call that let the lock go
    // (a read, an fsync) uses it any more: a disconnect may release the
    // mount's opens while such a call still finishes.
    std::shared_ptr<const OwnedFd> owner;
    // Writes through an open are reported as the platform's file system
    // reports them: the first one at once, the rest when the file is closed,
    // so a loop of small writes is not a change record each.
    bool writeReported = false;
    bool writtenSinceReport = false;
    // Set once the item was deleted, or another file renamed over its name,
    // while this open lasted (see Orphan).
    std::shared_ptr<Orphan> gone;
    // Gone because the share's new version replaced its bytes: the kernel
    // still reaches it by the item's name (see keep_version_for_opens).
    bool sharesName = false;
    // Its program closed a descriptor of it (the kernel's flush) and made
    // no call through it since: unless another descriptor still holds it,
    // its release is on its way (the kernel sends it a moment after the
    // close has returned).
    bool closing = false;
  };
  std::map<uint64_t, MountOpen> mountOpens;
  uint64_t nextOpen = 1;
  std::map<int64_t, std::string> transferPaths;  // transfer key -> normal full path
  // Transfers write their pieces with the lock let go, so that reads and
  // other files' transfers go on meanwhile. By data file (device, inode):
  // the pieces on their way into it now, and the changes of its bytes
  // waiting for them (see settle_transfers). A file with neither has no
  // entry.
  struct TransferGate {
    int writing = 0;
    int waiting = 0;
  };
  std::map<std::pair<dev_t, ino_t>, TransferGate> gates;
  std::condition_variable gateCv;
};

// Keeps a folder's last-write time across what the store makes in it for a
// listing or a fetch (a subfolder's placeholder, the file a stub stands
// for): these are no change of the folder.
class FolderTimeKept {
 public:
  explicit FolderTimeKept(std::string folder) : folder_(std::move(folder)) {
    had_ = ::stat(folder_.c_str(), &before_) == 0;
  }
  ~FolderTimeKept() {
    struct stat now {};
    if (!had_ || ::stat(folder_.c_str(), &now) != 0 || ns_of(now.st_mtim) == ns_of(before_.st_mtim)) return;
    const struct timespec times[2] = {{0, UTIME_OMIT}, before_.st_mtim};
    ::utimensat(AT_FDCWD, folder_.c_str(), times, 0);
  }
  FolderTimeKept(const FolderTimeKept&) = delete;
  FolderTimeKept& operator=(const FolderTimeKept&) = delete;

 private:
  std::string folder_;
  struct stat before_ {};
  bool had_ = false;
};

struct HandleObj {
  bool search = false;
  Root* root = nullptr;  // store handle when set
  std::string rel;
  std::string real;  // path on disk (the store's data or the real path)
  std::string normal;
  int fd = -1;
  uint64_t pos = 0;
  bool exclusive = false;
  std::set<int64_t> transferKeys;
};

}  // namespace pelora::platform::cf_detail
