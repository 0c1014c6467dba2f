/*
 * Keeps, for one root folder at a time, the etag last put for a remote path and the writes whose
 * outcome is unknown, in two SQLite tables. Open finds the folder's database file, OpenAt and
 * OpenUnsure create the tables and prepare the statements, and the other methods bind, step and
 * reset those same statements. They share one connection and one transaction depth, so calls must
 * not overlap. Without an open connection, reads give nothing and writes do nothing.
 */
#include "PeloraWindows/files/seen_versions.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include <sqlite3.h>
#include <sys/stat.h>

#include "platform/folders.h"
#include "platform/strings.h"

namespace pelora::winclient::files {

namespace fs = std::filesystem;
namespace pf = pelora::platform;

namespace {

// One store per root folder, named by its path (FNV-1a, 64 bits).
fs::path StorePath(const std::wstring& rootFolder) {
  // The hash runs over the path's bytes as given, so another spelling of the same folder names
  // another store. Changing a constant here would leave existing stores unfound.
  uint64_t h = 1469598103934665603ull;
  for (const unsigned char c : pf::to_utf8(rootFolder)) {
    h ^= c;
    h *= 1099511628211ull;
  }
  char name[32];
  std::snprintf(name, sizeof name, "%016llx.db", static_cast<unsigned long long>(h));
  return pf::PerUserDataFolder() / "files-versions" / name;
}

// SQLite's side files go with the database: a leftover write-ahead log could be taken for the new
// file's own. A file that is not there is no error.
void RemoveStoreFiles(const fs::path& path) {
  std::error_code ec;
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) fs::remove(path.string() + suffix, ec);
}

// The page cache the store may keep: lookups of a big share go to the disk
// (or the system's cache of it) rather than to the heap.
constexpr const char* kCachePragma = "PRAGMA cache_size=-512";

}  // namespace

SeenVersions::~SeenVersions() { Close(); }

bool SeenVersions::Exec(const char* sql) { return sqlite3_exec(Db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

// The key spans all three columns and inserts ignore duplicates, so a path can hold several
// different writes while a repeat adds no row. The table comes first because statements are
// prepared against existing tables.
bool SeenVersions::OpenUnsure() {
  return Exec(
             "CREATE TABLE IF NOT EXISTS unsure(path TEXT NOT NULL, size INTEGER NOT NULL, digest BLOB NOT NULL, "
             "PRIMARY KEY(path, size, digest)) WITHOUT ROWID") &&
         sqlite3_prepare_v2(Db, "INSERT OR IGNORE INTO unsure(path, size, digest) VALUES(?1, ?2, ?3)", -1,
                            &PutUnsureRow, nullptr) == SQLITE_OK &&
         sqlite3_prepare_v2(Db, "SELECT size, digest FROM unsure WHERE path = ?1", -1, &GetUnsureRows, nullptr) ==
             SQLITE_OK &&
         sqlite3_prepare_v2(Db, "DELETE FROM unsure WHERE path = ?1 OR (path >= ?2 AND path < ?3)", -1,
                            &EraseUnsureRows, nullptr) == SQLITE_OK &&
         sqlite3_prepare_v2(Db, "SELECT path, size, digest FROM unsure WHERE path = ?1 OR (path >= ?2 AND path < ?3)",
                            -1, &ListUnsureRows, nullptr) == SQLITE_OK;
}

bool SeenVersions::OpenAt(const std::string& path) {
  if (sqlite3_open_v2(path.c_str(), &Db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr) !=
      SQLITE_OK) {
    Close();
    return false;
  }
  // Waits up to 5 seconds for another connection's lock instead of failing at once; set first,
  // because the switch to WAL may need that lock.
  sqlite3_busy_timeout(Db, 5000);
  // WAL with NORMAL: a commit costs no wait for the disk, and the store
  // stays whole when the process is killed.
  const bool ok = Exec("PRAGMA journal_mode=WAL") && Exec("PRAGMA synchronous=NORMAL") && Exec(kCachePragma) &&
                  Exec("CREATE TABLE IF NOT EXISTS seen(path TEXT PRIMARY KEY, etag TEXT NOT NULL) WITHOUT ROWID") &&
                  sqlite3_prepare_v2(Db, "INSERT OR REPLACE INTO seen(path, etag) VALUES(?1, ?2)", -1, &PutRow,
                                     nullptr) == SQLITE_OK &&
                  sqlite3_prepare_v2(Db, "SELECT etag FROM seen WHERE path = ?1", -1, &GetRow, nullptr) == SQLITE_OK &&
                  sqlite3_prepare_v2(Db, "DELETE FROM seen WHERE path = ?1 OR (path >= ?2 AND path < ?3)", -1,
                                     &EraseRows, nullptr) == SQLITE_OK &&
                  sqlite3_prepare_v2(Db, "SELECT path, etag FROM seen WHERE path = ?1 OR (path >= ?2 AND path < ?3)",
                                     -1, &ListRows, nullptr) == SQLITE_OK &&
                  OpenUnsure();
  // Releases whatever was prepared before the failing step and nulls Db, so Open can call OpenAt
  // again.
  if (!ok) Close();
  return ok;
}

void SeenVersions::Open(const std::wstring& rootFolder, bool* made) {
  Close();
  const fs::path path = StorePath(rootFolder);
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  // Asked before OpenAt, which would create the file.
  const bool existed = fs::exists(path, ec);
  *made = !existed;
  if (existed && OpenAt(path.string())) return;
  // None yet, or one that does not open: a new one (the caller fills it).
  *made = true;
  RemoveStoreFiles(path);
  if (OpenAt(path.string())) {
    ::chmod(path.c_str(), 0600);
    return;
  }
  // An in-memory database declines WAL without an error, so OpenAt's steps can still pass. Its
  // content is gone at Close.
  OpenAt(":memory:");
}

// Statements are finalized first, because sqlite3_close refuses while one is left. Finalizing null
// does nothing, so this also serves a half-opened store or a second call. A transaction still open
// is rolled back.
void SeenVersions::Close() {
  for (sqlite3_stmt** s :
       {&PutRow, &GetRow, &EraseRows, &ListRows, &PutUnsureRow, &GetUnsureRows, &EraseUnsureRows, &ListUnsureRows}) {
    sqlite3_finalize(*s);
    *s = nullptr;
  }
  if (Db) sqlite3_close(Db);
  Db = nullptr;
  Depth = 0;
}

void SeenVersions::Drop(const std::wstring& rootFolder) { RemoveStoreFiles(StorePath(rootFolder)); }

// Only the outermost pair reaches SQLite, which has no nested BEGIN. Inside a caller's Begin
// (Depth 1), MoveUnder's own goes to 2 and its Commit back to 1 without committing; the caller's
// Commit reaches 0 and commits it all.
void SeenVersions::Begin() {
  if (Db && Depth++ == 0) Exec("BEGIN");
}

void SeenVersions::Commit() {
  if (Db && Depth > 0 && --Depth == 0) Exec("COMMIT");
}

void SeenVersions::Put(std::string_view remote, std::string_view etag) {
  if (!Db) return;
  // SQLITE_STATIC makes no copy: the caller's bytes must stay put until the step is done, and the
  // bindings are cleared afterwards so no pointer to them remains.
  sqlite3_bind_text(PutRow, 1, remote.data(), static_cast<int>(remote.size()), SQLITE_STATIC);
  sqlite3_bind_text(PutRow, 2, etag.data(), static_cast<int>(etag.size()), SQLITE_STATIC);
  sqlite3_step(PutRow);
  sqlite3_reset(PutRow);
  sqlite3_clear_bindings(PutRow);
}

std::optional<std::string> SeenVersions::Get(std::string_view remote) {
  if (!Db) return std::nullopt;
  sqlite3_bind_text(GetRow, 1, remote.data(), static_cast<int>(remote.size()), SQLITE_STATIC);
  std::optional<std::string> etag;
  if (sqlite3_step(GetRow) == SQLITE_ROW) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(GetRow, 0));
    // Copied before the reset, which ends the life of the column's memory. A stored empty etag
    // comes back as an empty string, not as nullopt.
    etag.emplace(text ? text : "", static_cast<size_t>(sqlite3_column_bytes(GetRow, 0)));
  }
  sqlite3_reset(GetRow);
  sqlite3_clear_bindings(GetRow);
  return etag;
}

// The caller owns below and beyond because they are bound without a copy, and must keep them until
// the statement is done. For "/a" the statement matches "/a" and "/a/x", but not "/ab", which
// sorts after "/a0". For "/" the range runs from "/" to "0": all paths that start with a slash.
void SeenVersions::BindUnder(sqlite3_stmt* s, std::string_view remote, std::string& below, std::string& beyond) {
  // Under "/a" lies what starts with "/a/", up to "/a0" ('0' follows '/').
  below.assign(remote);
  if (below.empty() || below.back() != '/') below.push_back('/');
  beyond = below;
  beyond.back() = '0';
  sqlite3_bind_text(s, 1, remote.data(), static_cast<int>(remote.size()), SQLITE_STATIC);
  sqlite3_bind_text(s, 2, below.data(), static_cast<int>(below.size()), SQLITE_STATIC);
  sqlite3_bind_text(s, 3, beyond.data(), static_cast<int>(beyond.size()), SQLITE_STATIC);
}

void SeenVersions::EraseUnder(std::string_view remote) {
  if (!Db) return;
  std::string below, beyond;
  BindUnder(EraseRows, remote, below, beyond);
  sqlite3_step(EraseRows);
  sqlite3_reset(EraseRows);
  sqlite3_clear_bindings(EraseRows);
  BindUnder(EraseUnsureRows, remote, below, beyond);
  sqlite3_step(EraseUnsureRows);
  sqlite3_reset(EraseUnsureRows);
  sqlite3_clear_bindings(EraseUnsureRows);
}

// Both lists are read into memory before the first write, so no table changes while it is walked.
// Entries already under `to` stay, except that a moved etag replaces one at the same path.
void SeenVersions::MoveUnder(std::string_view from, std::string_view to) {
  if (!Db || from == to) return;
  std::vector<std::pair<std::string, std::string>> moved;
  {
    std::string below, beyond;
    BindUnder(ListRows, from, below, beyond);
    while (sqlite3_step(ListRows) == SQLITE_ROW) {
      const auto* path = reinterpret_cast<const char*>(sqlite3_column_text(ListRows, 0));
      const auto* etag = reinterpret_cast<const char*>(sqlite3_column_text(ListRows, 1));
      const std::string_view p(path ? path : "", static_cast<size_t>(sqlite3_column_bytes(ListRows, 0)));
      // From "/a" to "/b", "/a/x" loses its first 2 characters and becomes "/b/x"; "/a" itself
      // leaves nothing and becomes "/b".
      moved.emplace_back(std::string(to).append(p.substr(std::min(p.size(), from.size()))),
                         std::string(etag ? etag : "", static_cast<size_t>(sqlite3_column_bytes(ListRows, 1))));
    }
    sqlite3_reset(ListRows);
    sqlite3_clear_bindings(ListRows);
  }
  // The writes whose answer never came go along: the share moves the
  // version they may have made with the rest.
  std::vector<std::pair<std::string, TUnsureWrite>> unsure;
  {
    std::string below, beyond;
    BindUnder(ListUnsureRows, from, below, beyond);
    while (sqlite3_step(ListUnsureRows) == SQLITE_ROW) {
      const auto* path = reinterpret_cast<const char*>(sqlite3_column_text(ListUnsureRows, 0));
      const std::string_view p(path ? path : "", static_cast<size_t>(sqlite3_column_bytes(ListUnsureRows, 0)));
      const auto* digest = static_cast<const char*>(sqlite3_column_blob(ListUnsureRows, 2));
      unsure.emplace_back(std::string(to).append(p.substr(std::min(p.size(), from.size()))),
                          TUnsureWrite{static_cast<uint64_t>(sqlite3_column_int64(ListUnsureRows, 1)),
                                       std::string(digest ? digest : "",
                                                   static_cast<size_t>(sqlite3_column_bytes(ListUnsureRows, 2)))});
    }
    sqlite3_reset(ListUnsureRows);
    sqlite3_clear_bindings(ListUnsureRows);
  }
  if (moved.empty() && unsure.empty()) return;
  // One transaction, so a process killed midway leaves the old paths rather than none.
  Begin();
  // Erased before the puts: when `to` lies under `from`, the other order would delete the rows
  // just moved.
  EraseUnder(from);
  for (const auto& [path, etag] : moved) Put(path, etag);
  for (const auto& [path, write] : unsure) PutUnsureWrite(path, write);
  Commit();
}

void SeenVersions::PutUnsureWrite(std::string_view remote, const TUnsureWrite& write) {
  if (!Db) return;
  sqlite3_bind_text(PutUnsureRow, 1, remote.data(), static_cast<int>(remote.size()), SQLITE_STATIC);
  sqlite3_bind_int64(PutUnsureRow, 2, static_cast<sqlite3_int64>(write.size));
  sqlite3_bind_blob(PutUnsureRow, 3, write.digest.data(), static_cast<int>(write.digest.size()), SQLITE_STATIC);
  sqlite3_step(PutUnsureRow);
  sqlite3_reset(PutUnsureRow);
  sqlite3_clear_bindings(PutUnsureRow);
}

std::vector<SeenVersions::TUnsureWrite> SeenVersions::UnsureWrites(std::string_view remote) {
  std::vector<TUnsureWrite> writes;
  if (!Db) return writes;
  sqlite3_bind_text(GetUnsureRows, 1, remote.data(), static_cast<int>(remote.size()), SQLITE_STATIC);
  while (sqlite3_step(GetUnsureRows) == SQLITE_ROW) {
    const auto* digest = static_cast<const char*>(sqlite3_column_blob(GetUnsureRows, 1));
    writes.push_back({static_cast<uint64_t>(sqlite3_column_int64(GetUnsureRows, 0)),
                      std::string(digest ? digest : "", static_cast<size_t>(sqlite3_column_bytes(GetUnsureRows, 1)))});
  }
  sqlite3_reset(GetUnsureRows);
  sqlite3_clear_bindings(GetUnsureRows);
  return writes;
}

// Clears the path and all under it, while UnsureWrites reads the exact path alone; the etags in
// `seen` stay.
void SeenVersions::EraseUnsureWrites(std::string_view remote) {
  if (!Db) return;
  std::string below, beyond;
  BindUnder(EraseUnsureRows, remote, below, beyond);
  sqlite3_step(EraseUnsureRows);
  sqlite3_reset(EraseUnsureRows);
  sqlite3_clear_bindings(EraseUnsureRows);
}

}  // namespace pelora::winclient::files
