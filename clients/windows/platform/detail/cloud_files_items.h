// The per-item records of one sync root of the Cloud Files stand-in, kept in
// an SQLite database in WAL mode beside the root's bytes: one row per item,
// written in place when the item changes, so a change costs the same however
// many items the root holds. Commits do not wait for the disk (a crash of the
// machine keeps the database whole and loses at most the last changes) until
// a caller asks for it (Sync: a program's fsync waits for the row that
// protects its bytes); the store's writer thread folds the write-ahead log
// back into the database on the connection that writes it, so no caller
// waits for a fold's fsyncs, and a clean stop folds it all (Fold). Batches a
// crash may lose are written on that thread too (see EndLater), off the
// caller's path. Rows are read per folder (the items of one folder, by an
// index on the folder part of their path), so the caller keeps in memory
// only the folders it is using.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace pelora::platform::cf_detail {

struct Range {
  uint64_t a = 0, b = 0;  // [a, b)
};

struct Item {
  bool placeholder = false;
  bool inSync = false;
  bool populated = false;
  std::string identity;
  std::vector<Range> hydrated;
  // A file placeholder none of whose bytes nor changes has been needed yet
  // has no file of its own in the store: its length and times are these
  // until one is made (a listing of thousands of files then costs no file
  // each).
  bool stub = false;
  uint64_t size = 0;
  int64_t mtimeNs = 0, ctimeNs = 0;  // Unix time in nanoseconds
  // The last write through the mount to this file failed (a full disk):
  // what it holds is no save, and it is held back until a write or a cut
  // to a length succeeds. Kept in the row, so a restart holds it too. A
  // plain file has a row for this alone.
  bool writeFailed = false;
  // Names the version of the bytes: a change that makes bytes fetched
  // before it stale gives it a new value (not stored; an item read back
  // from its row gets a value it never had, see next_generation).
  uint64_t gen = 0;
};

class ItemStore {
 public:
  // Opens (or creates) `folder`/items.db. An index an earlier version wrote
  // (`folder`/items.json) is taken in once and then removed. Null when the
  // database cannot be opened.
  static std::unique_ptr<ItemStore> Open(const std::string& folder);
  ~ItemStore();
  ItemStore(const ItemStore&) = delete;
  ItemStore& operator=(const ItemStore&) = delete;

  // A Put or Erase outside Begin/End is written before it returns (with
  // every change handed over before it, in order), so a crash of this
  // process loses no change a caller has seen made; one the disk refuses
  // (full) is kept beside the database until a later write gets it in.
  // Callers call these one at a time.
  void Put(const std::string& rel, const Item& item);
  // Removes the row of `rel` and the rows of everything below it.
  void Erase(const std::string& rel);
  // Renames the rows of `rel` and below it to lie under `to` (replacing
  // rows already there), in order with the other changes.
  void Move(const std::string& rel, const std::string& to);
  // The queries see every change handed over before them (what is open
  // between Begin and End is written first, on its own).
  // The rows of the items directly in `folder` ("" for the top, which
  // includes the root item ""), in key order.
  std::vector<std::pair<std::string, Item>> Children(const std::string& folder);
  // The paths of the rows that hold a failed write back.
  std::vector<std::string> HeldWrites();
  // Every row, the last key first (an item's rows below it before its own).
  // `fn` may not call the store.
  void ForEachLastFirst(const std::function<void(const std::string&, const Item&)>& fn);
  // The calls between Begin and End are written together, in one
  // transaction: End writes it before it returns; EndLater hands it to a
  // thread of the store's own, which writes it soon after (and before the
  // store closes), for rows a crash may lose without harm (a listing's,
  // which the next listing makes again; bytes that arrived, which are
  // fetched again).
  void Begin();
  void End();
  void EndLater();
  // Waits until every row written so far (and every batch handed over) is
  // on the disk, so a power cut cannot take it back; false when the disk
  // refused. Callable from any thread, also while other calls write.
  bool Sync();
  // Whether a change made now will be kept: in the database, or, while the
  // disk refuses rows, in the slots beside it (the file `unwritten`, made
  // whole when the store opens and read back at the next start). False once
  // those have no room left for another change's rows: a change whose loss
  // would lose a program's bytes is then refused before it is made.
  bool Keeping();
  // Writes what was handed over and folds the log into the database,
  // leaving it empty (a clean stop).
  void Fold();

  struct Impl;

 private:
  explicit ItemStore(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace pelora::platform::cf_detail
