#include "platform/detail/cloud_files_items.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/detail/cloud_files_kept.h"
#include "platform/files.h"

namespace pelora::platform::cf_detail {

namespace {

namespace fs = std::filesystem;

// Log pages after which the log is folded back into the database.
constexpr int kCheckpointPages = 1000;

// The room kept on the store's disk for the database: its log's growth
// through a few hundred rows, and the log's index at a start.
constexpr uint64_t kRoom = 256 * 1024;
// What of the kept slot a change may take at most (see keeping).
constexpr size_t kKeptMargin = 8 * 1024;

// Waits until what was written to `path` is on the disk; false when the
// file cannot be opened or synced (ENOENT: there is no such file).
bool sync_file(const std::string& path, bool directory) {
  const int fd = ::open(path.c_str(), (directory ? O_DIRECTORY : 0) | O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

std::string from_hex(const std::string& hex) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    int hi = nibble(hex[i]), lo = nibble(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::string();
    out += static_cast<char>(hi * 16 + lo);
  }
  return out;
}

}  // namespace

// The folder a row's item lies in, as SQLite works it out: the part of rel
// before its last '/' ("" for a name at the top, and for the root item
// itself). The folder index is on this expression, and the queries by
// folder spell it the same, so that they use the index.
#define PELORA_ITEM_FOLDER "rtrim(rtrim(rel, replace(rel, '/', '')), '/')"

// The columns of a row as the queries read them, in the order read_row
// takes them.
#define PELORA_ITEM_COLUMNS \
  "rel, placeholder, in_sync, populated, identity, hydrated, stub, size, mtime_ns, ctime_ns, write_failed"

// The row `st` stands at (its columns as PELORA_ITEM_COLUMNS lists them).
static Item read_row(sqlite3_stmt* st, std::string* rel) {
  Item item;
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
  *rel = text ? std::string(text, static_cast<size_t>(sqlite3_column_bytes(st, 0))) : std::string();
  item.placeholder = sqlite3_column_int(st, 1) != 0;
  item.inSync = sqlite3_column_int(st, 2) != 0;
  item.populated = sqlite3_column_int(st, 3) != 0;
  if (const void* id = sqlite3_column_blob(st, 4))
    item.identity.assign(static_cast<const char*>(id), static_cast<size_t>(sqlite3_column_bytes(st, 4)));
  item.hydrated =
      decode_ranges(static_cast<const unsigned char*>(sqlite3_column_blob(st, 5)), sqlite3_column_bytes(st, 5));
  item.stub = sqlite3_column_int(st, 6) != 0;
  item.size = static_cast<uint64_t>(sqlite3_column_int64(st, 7));
  item.mtimeNs = sqlite3_column_int64(st, 8);
  item.ctimeNs = sqlite3_column_int64(st, 9);
  item.writeFailed = sqlite3_column_int(st, 10) != 0;
  return item;
}

struct ItemStore::Impl {
  sqlite3* db = nullptr;
  sqlite3_stmt* put = nullptr;
  sqlite3_stmt* erase = nullptr;
  sqlite3_stmt* move = nullptr;
  sqlite3_stmt* children = nullptr;
  std::string folder, path;  // the store's folder, items.db in it
  // Changes the database refused (a full disk), oldest first, guarded by
  // dbmu: every later write tries them again first, so none is taken as
  // done before it is in, the queries see them, and until they are in they
  // are kept in the slots beside the database (the file `unwritten`, see
  // cloud_files_kept.h), which the next start reads back.
  std::vector<Change> unwritten;
  int keptFd = -1;
  uint64_t keptSeq = 0;   // the sequence of the newest slot written
  bool keptEmpty = true;  // the newest slot holds no change
  bool keptAll = true;    // what of `unwritten` a crash must not lose is in that slot
  size_t keptBytes = 0;   // the size of that slot
  // The room kept on the disk for the database (`room` beside it) has been
  // given up to let a write in, and could not be made again yet.
  bool roomSpent = false;

  static fs::path room_file(const std::string& folder) { return fs::path(folder) / "room"; }
  // Makes the room whole (written, not a sparse file, so giving it up
  // frees that much of the disk); false when the disk lacks it for now.
  static bool make_room(const std::string& folder) {
    const int fd = ::open(room_file(folder).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    struct stat st {};
    bool whole = ::fstat(fd, &st) == 0 && static_cast<uint64_t>(st.st_size) >= kRoom;
    if (!whole && st.st_size >= 0) {
      const std::string zeros(kRoom - static_cast<uint64_t>(st.st_size), '\0');
      whole = ::pwrite(fd, zeros.data(), zeros.size(), st.st_size) == static_cast<ssize_t>(zeros.size());
    }
    ::close(fd);
    return whole;
  }
  // Gives the room up; false when there was none.
  static bool spend_room(const std::string& folder) {
    std::error_code ec;
    return fs::file_size(room_file(folder), ec) > 0 && !ec && ::truncate(room_file(folder).c_str(), 0) == 0;
  }
  int depth = 0;  // Begin without End
  // The changes of the open Begin/End (the callers' lock guards them).
  std::vector<Change> open;

  // The writer: applies the batches handed to it (EndLater), in order, each
  // in a transaction of its own, on a thread of its own. A caller that
  // writes itself (Put, Erase, End) first applies what is still queued, so
  // rows reach the database in the order the changes were made.
  std::mutex dbmu;  // the connection, once Open is done
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Change> queue;  // guarded by mu
  bool stopping = false;      // guarded by mu
  // The log has grown past kCheckpointPages: the writer folds it back
  // (guarded by mu).
  bool foldDue = false;
  // The folder has been synced since the log was made: its entry is on the disk.
  bool folderSynced = false;  // guarded by dbmu
  std::thread writer;

  bool exec(const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

  ~Impl() {
    if (writer.joinable()) {
      {
        std::lock_guard lk(mu);
        stopping = true;
      }
      cv.notify_one();
      writer.join();  // what was handed over is written first
    }
    sqlite3_finalize(put);
    sqlite3_finalize(erase);
    sqlite3_finalize(move);
    sqlite3_finalize(children);
    sqlite3_close(db);
    if (keptFd >= 0) ::close(keptFd);
  }

  bool apply(const Change& c) {
    return c.moveTo ? move_rows(c.rel, *c.moveTo) : c.erase ? erase_rows(c.rel) : put_row(c.rel, c.item);
  }

  // The batch in one transaction; with `seq`, the database notes that the
  // changes of the kept slot `seq` are in it, so a start never applies
  // them twice.
  bool commit(const std::vector<Change>& batch, uint64_t seq) {
    bool ok = exec("BEGIN");
    for (const Change& c : batch) ok = ok && apply(c);
    if (ok && seq != 0) {
      const std::string mark = "INSERT OR REPLACE INTO kept(id, seq) VALUES(0, " + std::to_string(seq) + ")";
      ok = exec(mark.c_str());
    }
    if (ok && exec("COMMIT")) return true;
    exec("ROLLBACK");
    return false;
  }

  // With dbmu held. True when the batch, and every change refused before
  // it, is in the database; otherwise they all wait in `unwritten`.
  bool write(std::vector<Change> batch) {
    if (!unwritten.empty()) {
      for (Change& c : batch) add_unwritten(std::move(c));
      batch.swap(unwritten);
      unwritten.clear();
    }
    if (batch.empty()) return true;
    // A full disk: the room kept for the database lets this write in, and
    // is made again once the disk has it.
    if (commit(batch, keptEmpty ? 0 : keptSeq) ||
        (!roomSpent && (roomSpent = spend_room(folder)) && commit(batch, keptEmpty ? 0 : keptSeq))) {
      keep({});
      if (roomSpent) roomSpent = !make_room(folder);
      return true;
    }
    unwritten = std::move(batch);
    keep(unwritten);
    return false;
  }

  // Appends a change to those refused, in place of an earlier row of the
  // same item it makes stale (none of the rows' moves or removals between
  // them), so an item changed again and again while the disk is full takes
  // one entry.
  void add_unwritten(Change c) {
    if (!c.moveTo && !c.erase)
      for (auto p = unwritten.rbegin(); p != unwritten.rend(); ++p) {
        if (p->moveTo || p->erase) break;
        if (p->rel == c.rel && (p->mayLose || !c.mayLose)) {
          unwritten.erase(std::next(p).base());
          break;
        }
      }
    unwritten.push_back(std::move(c));
  }

  // Writes what of `changes` a crash must not lose into the older slot of
  // the kept room, which becomes the newest. The room was made whole when
  // the store opened: this needs no room of the disk.
  void keep(const std::vector<Change>& changes) {
    const bool none = std::all_of(changes.begin(), changes.end(), [](const Change& c) { return c.mayLose; });
    if (none && keptEmpty) {
      keptAll = true;
      return;
    }
    const std::string slot = EncodeKeptSlot(keptSeq + 1, changes);
    const auto at = static_cast<off_t>(((keptSeq + 1) % 2) * kKeptSlot);
    if (keptFd < 0 || slot.empty() ||
        ::pwrite(keptFd, slot.data(), slot.size(), at) != static_cast<ssize_t>(slot.size())) {
      keptAll = false;
      return;
    }
    ++keptSeq;
    keptEmpty = none;
    keptAll = true;
    keptBytes = none ? 0 : slot.size();
  }

  // Opens the kept room (`unwritten` beside the database), makes it whole,
  // and takes back the changes of its newest slot when the database does
  // not hold them yet (the run that kept them ended before they went in).
  void open_kept() {
    keptFd = ::open((fs::path(folder) / "unwritten").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (keptFd < 0) return;
    std::vector<Change> newest;
    for (uint64_t i = 0; i < 2; ++i) {
      std::string slot(kKeptSlot, '\0');
      const ssize_t n = ::pread(keptFd, slot.data(), slot.size(), static_cast<off_t>(i * kKeptSlot));
      if (n <= 0) continue;
      slot.resize(static_cast<size_t>(n));
      std::optional<KeptSlot> kept = DecodeKeptSlot(slot);
      if (!kept || kept->seq % 2 != i || kept->seq <= keptSeq) continue;
      keptSeq = kept->seq;
      newest = std::move(kept->changes);
    }
    struct stat st {};
    if (::fstat(keptFd, &st) == 0 && static_cast<uint64_t>(st.st_size) < 2 * kKeptSlot) {
      const std::string zeros(2 * kKeptSlot - static_cast<uint64_t>(st.st_size), '\0');
      // Without the room on the disk, a slot written later may not fit:
      // that change is then not kept (see keeping).
      (void)!::pwrite(keptFd, zeros.data(), zeros.size(), st.st_size);
    }
    if (newest.empty() || keptSeq <= kept_in_database()) return;
    unwritten = std::move(newest);
    keptEmpty = false;
    keptBytes = EncodeKeptSlot(keptSeq, unwritten).size();
  }

  // The newest kept slot whose changes the database holds.
  uint64_t kept_in_database() {
    sqlite3_stmt* st = nullptr;
    uint64_t seq = 0;
    if (sqlite3_prepare_v2(db, "SELECT seq FROM kept WHERE id = 0", -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW)
      seq = static_cast<uint64_t>(sqlite3_column_int64(st, 0));
    sqlite3_finalize(st);
    return seq;
  }

  // Runs `fn` on the database as it stands with the refused changes in it:
  // they are applied in a transaction rolled back afterwards. With dbmu held.
  void query(const std::function<void()>& fn) {
    write_all();
    const bool overlay = !unwritten.empty() && exec("BEGIN");
    if (overlay)
      for (const Change& c : unwritten) apply(c);
    fn();
    if (overlay) exec("ROLLBACK");
  }

  // A change is let in while the slot has room left for the rows one
  // change makes (a rename's move and its items), so none that is made
  // finds it full.
  bool keeping() {
    std::lock_guard d(dbmu);
    return unwritten.empty() || (keptAll && keptBytes + kKeptMargin <= kKeptSlot);
  }

  std::vector<Change> take_queue() {
    std::vector<Change> batch;
    std::lock_guard lk(mu);
    batch.swap(queue);
    return batch;
  }

  // The log is folded back on the connection that writes it: a connection
  // that has read nothing yet does not know the database is in WAL mode,
  // and its checkpoint folds nothing.
  void start_writer() {
    writer = std::thread([this] {
      for (;;) {
        bool fold = false;
        {
          std::unique_lock lk(mu);
          cv.wait(lk, [&] { return stopping || !queue.empty() || foldDue; });
          if (queue.empty() && !foldDue) return;  // stopping, all written
          fold = std::exchange(foldDue, false);
        }
        std::lock_guard d(dbmu);
        write(take_queue());
        if (fold) sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
      }
    });
  }

  // Called by SQLite after each commit, on the committing thread (which
  // holds dbmu): the fold's fsyncs fall on the writer thread, not there,
  // unless that thread has fallen a whole fold behind (a busy machine that
  // keeps it from running while commits go on): then the committing thread
  // folds, so the log never holds much more than twice its fold size.
  static int wal_hook(void* arg, sqlite3* db, const char*, int pages) {
    if (pages < kCheckpointPages) return SQLITE_OK;
    if (pages >= 2 * kCheckpointPages) {
      sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
      return SQLITE_OK;
    }
    auto* self = static_cast<Impl*>(arg);
    {
      std::lock_guard lk(self->mu);
      self->foldDue = true;
    }
    self->cv.notify_one();
    return SQLITE_OK;
  }

  // Every row committed so far is on the disk once this returns: the log
  // (where SQLite appends commits without syncing them) is synced, and the
  // folder's entry of it once; what a fold moved into the database was
  // synced there by the fold before the log forgets it.
  bool sync() {
    bool syncFolder = false;
    // Rows the database refused are on the disk once their kept slot is.
    bool kept = true;
    bool syncKept = false;
    {
      std::lock_guard d(dbmu);
      if (!write(take_queue())) {
        kept = keptAll;
        syncKept = keptAll && !keptEmpty;
      }
      syncFolder = !folderSynced;
      folderSynced = true;
    }
    if (!kept || (syncKept && ::fdatasync(keptFd) != 0)) return false;
    // The disk is waited for without the connection's lock, so no writer
    // waits behind it.
    bool ok = sync_file(path + "-wal", false);
    if (!ok && errno == ENOENT) ok = sync_file(path, false);  // no log: the database holds every row
    if (syncFolder && !sync_file(folder, true)) {
      std::lock_guard d(dbmu);
      folderSynced = false;
      ok = false;
    }
    return ok;
  }

  // Folds the whole log into the database and empties it.
  void fold() {
    std::lock_guard d(dbmu);
    write(take_queue());
    sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
  }

  // Appends the open changes to the queue.
  void queue_open() {
    if (open.empty()) return;
    {
      std::lock_guard lk(mu);
      if (queue.empty())
        queue.swap(open);
      else
        for (Change& c : open) queue.push_back(std::move(c));
    }
    open.clear();
  }

  // Writes what is queued and what is open, on this thread.
  void write_now() {
    std::lock_guard d(dbmu);
    queue_open();
    write(take_queue());
  }

  // Before a query: what was handed over or is open is in the database, so
  // the query sees every change made so far. With dbmu held.
  void write_all() {
    queue_open();
    write(take_queue());
  }

  void hand_over() {
    if (open.empty()) return;
    for (Change& c : open) c.mayLose = true;
    queue_open();
    cv.notify_one();
  }

  void add(Change c) {
    open.push_back(std::move(c));
    if (depth == 0) write_now();
  }

  // Binds rel and the range of the keys below it as ?1, ?2 and ?3: below
  // "a" lie "a/..." and nothing else, the keys from "a/" up to, not
  // including, "a0" ('0' follows '/'). Below the root lies everything.
  static void bind_under(sqlite3_stmt* st, const std::string& rel, std::string* lo, std::string* hi) {
    *lo = rel.empty() ? std::string() : rel + "/";
    *hi = rel.empty() ? std::string("\xff") : rel + "0";
    sqlite3_reset(st);
    sqlite3_bind_text(st, 1, rel.data(), static_cast<int>(rel.size()), SQLITE_STATIC);
    sqlite3_bind_text(st, 2, lo->data(), static_cast<int>(lo->size()), SQLITE_STATIC);
    sqlite3_bind_text(st, 3, hi->data(), static_cast<int>(hi->size()), SQLITE_STATIC);
  }

  static bool step_once(sqlite3_stmt* st) {
    const bool ok = sqlite3_step(st) == SQLITE_DONE;
    sqlite3_reset(st);
    sqlite3_clear_bindings(st);
    return ok;
  }

  bool erase_rows(const std::string& rel) {
    std::string lo, hi;
    bind_under(erase, rel, &lo, &hi);
    return step_once(erase);
  }

  // Renames the rows of rel and below it to lie under `to`; a row already
  // at a new key is replaced, as the item moved over it replaces it.
  bool move_rows(const std::string& rel, const std::string& to) {
    if (rel.empty() || rel == to) return true;
    std::string lo, hi;
    bind_under(move, rel, &lo, &hi);
    sqlite3_bind_text(move, 4, to.data(), static_cast<int>(to.size()), SQLITE_STATIC);
    return step_once(move);
  }

  bool put_row(const std::string& rel, const Item& item) {
    const std::string ranges = encode_ranges(item.hydrated);
    sqlite3_reset(put);
    sqlite3_bind_text(put, 1, rel.data(), static_cast<int>(rel.size()), SQLITE_STATIC);
    sqlite3_bind_int(put, 2, item.placeholder);
    sqlite3_bind_int(put, 3, item.inSync);
    sqlite3_bind_int(put, 4, item.populated);
    sqlite3_bind_blob(put, 5, item.identity.data(), static_cast<int>(item.identity.size()), SQLITE_STATIC);
    sqlite3_bind_blob(put, 6, ranges.data(), static_cast<int>(ranges.size()), SQLITE_STATIC);
    sqlite3_bind_int(put, 7, item.stub);
    sqlite3_bind_int64(put, 8, static_cast<sqlite3_int64>(item.size));
    sqlite3_bind_int64(put, 9, item.mtimeNs);
    sqlite3_bind_int64(put, 10, item.ctimeNs);
    sqlite3_bind_int(put, 11, item.writeFailed);
    const bool ok = sqlite3_step(put) == SQLITE_DONE;
    sqlite3_reset(put);
    sqlite3_clear_bindings(put);
    return ok;
  }

  // The index of an earlier version: an object from relative path to the
  // item's fields, the identity in hexadecimal, ranges as pairs.
  void import_json(const fs::path& file) {
    auto text = ReadFileBytes(file);
    if (!text) return;
    nlohmann::json j = nlohmann::json::parse(*text, nullptr, false);
    if (!j.is_object()) return;
    std::map<std::string, Item> found;
    for (auto it = j.begin(); it != j.end(); ++it) {
      const nlohmann::json& v = it.value();
      if (!v.is_object()) continue;
      Item item;
      auto flag = [&](const char* k) { return v.contains(k) && v[k].is_boolean() && v[k].get<bool>(); };
      item.placeholder = flag("placeholder");
      item.inSync = flag("inSync");
      item.populated = flag("populated");
      if (v.contains("identity") && v["identity"].is_string())
        item.identity = from_hex(v["identity"].get<std::string>());
      if (v.contains("hydrated") && v["hydrated"].is_array())
        for (const auto& x : v["hydrated"])
          if (x.is_array() && x.size() == 2 && x[0].is_number_unsigned() && x[1].is_number_unsigned() &&
              x[1].get<uint64_t>() > x[0].get<uint64_t>())
            item.hydrated.push_back({x[0].get<uint64_t>(), x[1].get<uint64_t>()});
      found[it.key()] = std::move(item);
    }
    if (!exec("BEGIN")) return;
    bool ok = true;
    for (const auto& [rel, item] : found) ok = put_row(rel, item) && ok;
    if (!ok || !exec("COMMIT")) {
      exec("ROLLBACK");
      return;
    }
    // Taken in: the database holds it from now on. Were this step lost,
    // the next start would only take the same index in again.
    std::error_code ec;
    fs::remove(file, ec);
  }
};

ItemStore::ItemStore(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ItemStore::~ItemStore() = default;

// The database of `folder`, ready to write; null when it cannot be opened.
static std::unique_ptr<ItemStore::Impl> open_database(const std::string& folder) {
  auto impl = std::make_unique<ItemStore::Impl>();
  impl->folder = folder;
  impl->path = (fs::path(folder) / "items.db").string();
  if (sqlite3_open_v2(impl->path.c_str(), &impl->db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                      nullptr) != SQLITE_OK)
    return nullptr;
  sqlite3_busy_timeout(impl->db, 5000);
  // The log and its index stay when the last connection closes (emptied by
  // the fold of a clean stop): a start on a full disk can then still read
  // the rows, where making the index anew would need room.
  int persist = 1;
  sqlite3_file_control(impl->db, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
  // WAL with NORMAL: a commit appends to the log without an fsync; the
  // database stays whole through a crash, and Sync makes the rows durable
  // when a caller needs them to be. The writer thread folds the log back,
  // not the committing caller.
  if (!impl->exec("PRAGMA journal_mode=WAL") || !impl->exec("PRAGMA synchronous=NORMAL") ||
      !impl->exec("CREATE TABLE IF NOT EXISTS items(rel TEXT PRIMARY KEY, placeholder INTEGER NOT NULL, "
                  "in_sync INTEGER NOT NULL, populated INTEGER NOT NULL, identity BLOB NOT NULL, "
                  "hydrated BLOB NOT NULL) WITHOUT ROWID"))
    return nullptr;
  // A database of an earlier version has no stubs: its rows get the columns
  // with values that say so. Nor had it the hold of a failed write.
  const auto hasColumn = [&](const char* column) -> std::optional<bool> {
    sqlite3_stmt* info = nullptr;
    if (sqlite3_prepare_v2(impl->db, "PRAGMA table_info(items)", -1, &info, nullptr) != SQLITE_OK) return std::nullopt;
    bool found = false;
    while (sqlite3_step(info) == SQLITE_ROW) {
      const auto* name = reinterpret_cast<const char*>(sqlite3_column_text(info, 1));
      if (name && std::strcmp(name, column) == 0) found = true;
    }
    sqlite3_finalize(info);
    return found;
  };
  const std::optional<bool> hasStub = hasColumn("stub");
  if (!hasStub) return nullptr;
  if (!*hasStub &&
      (!impl->exec("BEGIN") || !impl->exec("ALTER TABLE items ADD COLUMN stub INTEGER NOT NULL DEFAULT 0") ||
       !impl->exec("ALTER TABLE items ADD COLUMN size INTEGER NOT NULL DEFAULT 0") ||
       !impl->exec("ALTER TABLE items ADD COLUMN mtime_ns INTEGER NOT NULL DEFAULT 0") ||
       !impl->exec("ALTER TABLE items ADD COLUMN ctime_ns INTEGER NOT NULL DEFAULT 0") || !impl->exec("COMMIT"))) {
    impl->exec("ROLLBACK");
    return nullptr;
  }
  const std::optional<bool> hasHold = hasColumn("write_failed");
  if (!hasHold || (!*hasHold && !impl->exec("ALTER TABLE items ADD COLUMN write_failed INTEGER NOT NULL DEFAULT 0")))
    return nullptr;
  // The items of a folder are read by folder (a listing, or an item looked
  // up while its folder's rows are not in memory), and the rows of held
  // writes at the start: an index for each. An earlier version's database
  // gets them here; its table stays as it was, so it stays readable by
  // that version too.
  if (!impl->exec("CREATE INDEX IF NOT EXISTS items_folder ON items(" PELORA_ITEM_FOLDER ")") ||
      !impl->exec("CREATE INDEX IF NOT EXISTS items_failed ON items(rel) WHERE write_failed <> 0"))
    return nullptr;
  sqlite3_wal_hook(impl->db, &ItemStore::Impl::wal_hook, impl.get());
  if (sqlite3_prepare_v2(
          impl->db,
          "INSERT OR REPLACE INTO items(rel, placeholder, in_sync, populated, identity, hydrated, stub, size, "
          "mtime_ns, ctime_ns, write_failed) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)",
          -1, &impl->put, nullptr) != SQLITE_OK ||
      sqlite3_prepare_v2(impl->db, "DELETE FROM items WHERE rel = ?1 OR (rel >= ?2 AND rel < ?3)", -1, &impl->erase,
                         nullptr) != SQLITE_OK ||
      sqlite3_prepare_v2(impl->db,
                         "UPDATE OR REPLACE items SET rel = ?4 || substr(rel, length(?1) + 1) "
                         "WHERE rel = ?1 OR (rel >= ?2 AND rel < ?3)",
                         -1, &impl->move, nullptr) != SQLITE_OK ||
      sqlite3_prepare_v2(impl->db,
                         "SELECT " PELORA_ITEM_COLUMNS " FROM items WHERE " PELORA_ITEM_FOLDER " = ?1 ORDER BY rel", -1,
                         &impl->children, nullptr) != SQLITE_OK)
    return nullptr;

  const fs::path legacy = fs::path(folder) / "items.json";
  std::error_code ec;
  if (fs::exists(legacy, ec)) impl->import_json(legacy);
  if (!impl->exec("CREATE TABLE IF NOT EXISTS kept(id INTEGER PRIMARY KEY, seq INTEGER NOT NULL)")) return nullptr;
  return impl;
}

std::unique_ptr<ItemStore> ItemStore::Open(const std::string& folder) {
  std::unique_ptr<Impl> impl = open_database(folder);
  // A full disk: the room kept for the store's own files lets it open.
  if (!impl && Impl::spend_room(folder)) impl = open_database(folder);
  if (!impl) return nullptr;
  impl->roomSpent = !Impl::make_room(folder);
  // What the last run could not write is written now, or waits (kept) for
  // the next write that can be.
  impl->open_kept();
  impl->write({});
  impl->start_writer();
  return std::unique_ptr<ItemStore>(new ItemStore(std::move(impl)));
}

void ItemStore::Put(const std::string& rel, const Item& item) { impl_->add(Change{false, rel, item, std::nullopt}); }

void ItemStore::Erase(const std::string& rel) { impl_->add(Change{true, rel, Item{}, std::nullopt}); }

void ItemStore::Move(const std::string& rel, const std::string& to) { impl_->add(Change{false, rel, Item{}, to}); }

std::vector<std::pair<std::string, Item>> ItemStore::Children(const std::string& folder) {
  std::vector<std::pair<std::string, Item>> out;
  std::lock_guard d(impl_->dbmu);
  impl_->query([&] {
    sqlite3_stmt* st = impl_->children;
    sqlite3_reset(st);
    sqlite3_bind_text(st, 1, folder.data(), static_cast<int>(folder.size()), SQLITE_STATIC);
    while (sqlite3_step(st) == SQLITE_ROW) {
      std::string rel;
      Item item = read_row(st, &rel);
      out.emplace_back(std::move(rel), std::move(item));
    }
    sqlite3_reset(st);
    sqlite3_clear_bindings(st);
  });
  return out;
}

std::vector<std::string> ItemStore::HeldWrites() {
  std::vector<std::string> out;
  std::lock_guard d(impl_->dbmu);
  impl_->query([&] {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(impl_->db, "SELECT rel FROM items WHERE write_failed <> 0", -1, &st, nullptr) != SQLITE_OK)
      return;
    while (sqlite3_step(st) == SQLITE_ROW)
      if (const auto* rel = reinterpret_cast<const char*>(sqlite3_column_text(st, 0)))
        out.emplace_back(rel, static_cast<size_t>(sqlite3_column_bytes(st, 0)));
    sqlite3_finalize(st);
  });
  return out;
}

void ItemStore::ForEachLastFirst(const std::function<void(const std::string&, const Item&)>& fn) {
  std::lock_guard d(impl_->dbmu);
  impl_->query([&] {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(impl_->db, "SELECT " PELORA_ITEM_COLUMNS " FROM items ORDER BY rel DESC", -1, &st,
                           nullptr) != SQLITE_OK)
      return;
    while (sqlite3_step(st) == SQLITE_ROW) {
      std::string rel;
      const Item item = read_row(st, &rel);
      fn(rel, item);
    }
    sqlite3_finalize(st);
  });
}

void ItemStore::Begin() { impl_->depth++; }

void ItemStore::End() {
  if (impl_->depth > 0 && --impl_->depth == 0) impl_->write_now();
}

void ItemStore::EndLater() {
  if (impl_->depth > 0 && --impl_->depth == 0) impl_->hand_over();
}

bool ItemStore::Sync() { return impl_->sync(); }

bool ItemStore::Keeping() { return impl_->keeping(); }

void ItemStore::Fold() { impl_->fold(); }

}  // namespace pelora::platform::cf_detail
