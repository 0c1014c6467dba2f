// The version of each file of the share this side last held, by remote
// path, kept in a small database of the folder's own among the per-user
// files, not in memory: a share of half a million files would otherwise be
// held in full for as long as the provider runs. It lasts as long as the
// folder (Drop goes when a start has to make the folder anew, and with the
// registration of an earlier layout's folder), through an unregister too,
// so a run finds what the runs before it saw, including versions whose
// placeholder a plain file has since replaced without a word to the
// provider.
//
// Not thread-safe: the provider calls it under StateMutex.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace pelora::winclient::files {

class SeenVersions {
 public:
  SeenVersions() = default;
  ~SeenVersions();
  SeenVersions(const SeenVersions&) = delete;
  SeenVersions& operator=(const SeenVersions&) = delete;

  // Opens the store of the root folder, or makes it (then `*made` is set):
  // a store that cannot be opened on the disk is replaced by an empty one,
  // in memory when even that fails, so the provider still runs.
  void Open(const std::wstring& rootFolder, bool* made);
  void Close();
  // Removes the store of a root folder (its registration is gone).
  static void Drop(const std::wstring& rootFolder);

  void Put(std::string_view remote, std::string_view etag);
  // Many puts as one write to the disk (Put between Begin and Commit).
  void Begin();
  void Commit();
  std::optional<std::string> Get(std::string_view remote);
  // `remote` and everything under it (the writes of UnsureWrites too).
  void EraseUnder(std::string_view remote);
  void MoveUnder(std::string_view from, std::string_view to);

  // The bytes of writes to `remote` whose answer never came: each its size
  // and SHA-256, kept until a write there is known done. The share may hold
  // any of them: a version of this side's own, not another client's.
  struct TUnsureWrite {
    uint64_t size = 0;
    std::string digest;
  };
  void PutUnsureWrite(std::string_view remote, const TUnsureWrite& write);
  std::vector<TUnsureWrite> UnsureWrites(std::string_view remote);
  void EraseUnsureWrites(std::string_view remote);

 private:
  bool OpenAt(const std::string& path);
  bool OpenUnsure();
  bool Exec(const char* sql);
  // Binds the rows at `remote` and under it to the statement's first three
  // parameters.
  void BindUnder(sqlite3_stmt* s, std::string_view remote, std::string& below, std::string& beyond);

  sqlite3* Db = nullptr;
  sqlite3_stmt* PutRow = nullptr;
  sqlite3_stmt* GetRow = nullptr;
  sqlite3_stmt* EraseRows = nullptr;
  sqlite3_stmt* ListRows = nullptr;
  sqlite3_stmt* PutUnsureRow = nullptr;
  sqlite3_stmt* GetUnsureRows = nullptr;
  sqlite3_stmt* EraseUnsureRows = nullptr;  // at the path and under it
  sqlite3_stmt* ListUnsureRows = nullptr;   // at the path and under it
  int Depth = 0;                            // Begin without its Commit yet
};

}  // namespace pelora::winclient::files
