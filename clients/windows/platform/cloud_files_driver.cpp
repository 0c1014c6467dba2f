// Inspection, offline changes and the in-process driver of the Cloud Files
// stand-in: what tests and tools see of an item, changes made while no
// provider is connected, and driving the mount's operations without a
// kernel mount.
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
#include <utility>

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

using namespace cf_detail;

// ---- inspection, offline changes, the in-process driver ----------------------------

namespace cloud_files {

bool MountAvailable(std::string* why) { return cf_detail::FuseAvailable(why); }

bool IsMounted(std::wstring_view root) {
  auto& s = g();
  std::lock_guard lk(s.mu);
  Root* r = root_by_path(s, normal_path(root));
  // All three must hold: a known root, a connection, and a mount on that connection. A root
  // connected without a mount counts as not mounted.
  return r && r->conn && r->conn->mount;
}

// Reads the state without materializing, so looking at a stub leaves it a stub. A path outside a
// root, or an item that is not there, gives the default ItemState with exists unset.
ItemState Inspect(std::wstring_view path) {
  std::string p = normal_path(path);
  auto& s = g();
  std::lock_guard lk(s.mu);
  ItemState out;
  std::string rel;
  Root* r = find_root(s, p, &rel);
  if (!r) return out;
  struct stat st {};
  if (!stat_of(*r, rel, &st)) return out;
  out.exists = true;
  out.directory = S_ISDIR(st.st_mode);
  out.size = out.directory ? 0 : static_cast<uint64_t>(st.st_size);
  // An item without a row still reports existence, kind and size; the placeholder fields keep
  // their defaults.
  if (Item* it = item_of(*r, rel)) {
    out.placeholder = it->placeholder;
    out.inSync = it->inSync;
    out.populated = it->populated;
    out.identity = it->identity;
    out.partial = item_partial(*r, rel, *it, out.directory);
    // A range may reach past the end of the file, so its end is cut to the size: with 5000 bytes,
    // 4096 to 8192 is shown as 4096 to 5000.
    for (auto& x : it->hydrated) out.hydrated.emplace_back(x.a, std::min(x.b, out.size));
  }
  auto o = r->opens.find(rel);
  out.opensThroughMount = o == r->opens.end() ? 0 : o->second;
  return out;
}

Recorded RecordedFor(std::wstring_view path) {
  auto& s = g();
  std::lock_guard lk(s.mu);
  auto it = s.recorded.find(normal_path(path));
  // Entries are keyed by normalized path; a path with no entry gives an empty Recorded, not an
  // error.
  return it == s.recorded.end() ? Recorded{} : it->second;
}

int RunningCallbacks(CF_CONNECTION_KEY key) {
  auto& s = g();
  std::lock_guard lk(s.mu);
  auto it = s.conns.find(key.Internal);
  // An unknown key also gives 0, so 0 alone does not tell an idle connection from one that is
  // gone.
  return it == s.conns.end() ? 0 : it->second->running;
}

bool Disconnecting(CF_CONNECTION_KEY key) {
  auto& s = g();
  std::lock_guard lk(s.mu);
  auto it = s.conns.find(key.Internal);
  return it != s.conns.end() && it->second->draining;
}

int CallbackCount(std::wstring_view root, CF_CALLBACK_TYPE type) {
  auto& s = g();
  std::lock_guard lk(s.mu);
  Root* r = root_by_path(s, normal_path(root));
  if (!r) return 0;
  auto it = r->callbackCounts.find(type);
  return it == r->callbackCounts.end() ? 0 : it->second;
}

// Waits until at least count reads of the path are waiting, or returns false at the limit. The
// condition is looked at again when s.cv is notified, so code that raises waitingReads has to
// notify it for the wait to end early.
bool AwaitWaitingReads(std::wstring_view path, int count, std::chrono::milliseconds limit) {
  const std::string p = normal_path(path);
  auto& s = g();
  std::unique_lock lk(s.mu);
  return s.cv.wait_for(lk, limit, [&] {
    std::string rel;
    // The wait gives up the lock, so the root may change or go meanwhile; it is looked up afresh
    // each time and no pointer is kept across wakes.
    Root* r = find_root(s, p, &rel);
    if (!r) return false;
    auto it = r->waitingReads.find(rel);
    return it != r->waitingReads.end() && it->second >= count;
  });
}

namespace offline {

// Replaces the content on disk and marks the item as changed locally. Unlike the file calls, it
// does not call notify, so the change is not announced here.
bool WriteFile(std::wstring_view path, std::string_view bytes) {
  std::string p = normal_path(path);
  auto& s = g();
  std::lock_guard lk(s.mu);
  std::string rel;
  Root* r = find_root(s, p, &rel);
  if (!r || rel.empty()) return false;
  if (!materialize(*r, rel)) return false;
  if (!TryWriteFileAtomic(r->data(rel), bytes)) return false;
  // The content was replaced beneath the connection, so what it has cached for this item no longer
  // matches.
  forget_cached(r->conn, rel);
  if (Item* it = item_of(*r, rel)) {
    it->hydrated.clear();
    // The new content is wholly local, so the old ranges give way to a single one: 10 bytes
    // written give 0 to 10.
    add_range(it->hydrated, 0, bytes.size());
    it->inSync = false;
    changed_here(*it);
    // Saving comes last so that the stored row holds the new ranges and the cleared inSync.
    r->save(rel);
  }
  return true;
}

bool Remove(std::wstring_view path) {
  std::string p = normal_path(path);
  auto& s = g();
  std::lock_guard lk(s.mu);
  std::string rel;
  Root* r = find_root(s, p, &rel);
  if (!r || rel.empty()) return false;
  std::error_code ec;
  // remove_all returns 0 without an error when nothing was there, and sets ec on failure; both
  // count as not removed. A stub skips this because it has just its row to drop.
  if (!r->stub_of(rel) && (fs::remove_all(r->data(rel), ec) == 0 || ec)) return false;
  drop_items(*r, rel);
  return true;
}

}  // namespace offline

namespace driver {

namespace {
// Hands out copies of the root's path and the relative path, not a Root pointer, and lets go of
// the lock on return. The Op calls that follow therefore run without this lock held and name the
// root by path.
bool split(std::wstring_view path, std::string* root, std::string* rel) {
  std::string p = normal_path(path);
  auto& s = g();
  std::lock_guard lk(s.mu);
  Root* r = find_root(s, p, rel);
  if (!r) return false;
  *root = r->path;
  return true;
}
}  // namespace

std::optional<std::vector<std::wstring>> List(std::wstring_view folder) {
  std::string root, rel;
  if (!split(folder, &root, &rel)) return std::nullopt;
  std::vector<std::string> names;
  if (cf_detail::OpList(root, rel, &names) != 0) return std::nullopt;
  std::vector<std::wstring> out;
  for (auto& n : names) out.push_back(name_to_wide(n));
  return out;
}

// Opens, reads in pieces of up to 128 KiB and releases. A length of 300000 is asked for as 131072,
// 131072 and 37856 bytes, if the file is that long. An error partway drops what was read and gives
// nullopt.
std::optional<std::string> Read(std::wstring_view path, uint64_t offset, uint64_t length) {
  std::string root, rel;
  if (!split(path, &root, &rel)) return std::nullopt;
  uint64_t id = 0;
  if (cf_detail::OpOpen(root, rel, O_RDONLY, &id) != 0) return std::nullopt;
  std::string out;
  std::vector<char> buf(128 * 1024);
  uint64_t pos = offset;
  bool failed = false;
  while (length > 0) {
    uint64_t want = std::min<uint64_t>(buf.size(), length);
    int n = cf_detail::OpRead(id, pos, want, buf.data());
    if (n < 0) {
      // Leaving the loop instead of returning makes sure that the open is released below.
      failed = true;
      break;
    }
    if (n == 0) break;
    out.append(buf.data(), static_cast<size_t>(n));
    pos += static_cast<uint64_t>(n);
    length -= static_cast<uint64_t>(n);
    // A short read is the file's end: no read past it is asked for (one
    // after a disconnect closed the open would fail what was read whole).
    if (static_cast<uint64_t>(n) < want) break;
  }
  cf_detail::OpRelease(id);
  if (failed) return std::nullopt;
  return out;
}

bool Append(std::wstring_view path, std::string_view bytes) {
  std::string root, rel;
  if (!split(path, &root, &rel)) return false;
  uint64_t id = 0;
  struct stat st {};
  if (cf_detail::OpGetattr(root, rel, &st) != 0) {
    if (cf_detail::OpCreate(root, rel, 0600, &id) != 0) return false;
  } else if (cf_detail::OpOpen(root, rel, O_WRONLY | O_APPEND, &id) != 0) {
    return false;
  }
  // Asked again after the open: for a file just created the first call failed and left no size to
  // use. The size found here is the offset of the write.
  cf_detail::OpGetattr(root, rel, &st);
  int n = cf_detail::OpWrite(id, static_cast<uint64_t>(st.st_size), bytes.data(), bytes.size());
  cf_detail::OpRelease(id);
  // A short write counts as a failure, as does a negative result.
  return n == static_cast<int>(bytes.size());
}

bool Write(std::wstring_view path, std::string_view bytes) {
  std::string root, rel;
  if (!split(path, &root, &rel)) return false;
  uint64_t id = 0;
  struct stat st {};
  // An existing file is emptied by O_TRUNC at the open, so no bytes of a longer old content stay
  // behind the new.
  int rc = cf_detail::OpGetattr(root, rel, &st) != 0 ? cf_detail::OpCreate(root, rel, 0600, &id)
                                                     : cf_detail::OpOpen(root, rel, O_WRONLY | O_TRUNC, &id);
  if (rc != 0) return false;
  // For empty content nothing is written; creating or truncating has done the work, and 0 equals
  // the size compared below.
  int n = bytes.empty() ? 0 : cf_detail::OpWrite(id, 0, bytes.data(), bytes.size());
  cf_detail::OpRelease(id);
  return n == static_cast<int>(bytes.size());
}

bool Remove(std::wstring_view path) {
  std::string root, rel;
  if (!split(path, &root, &rel)) return false;
  struct stat st {};
  if (cf_detail::OpGetattr(root, rel, &st) != 0) return false;
  return (S_ISDIR(st.st_mode) ? cf_detail::OpRmdir(root, rel) : cf_detail::OpUnlink(root, rel)) == 0;
}

bool Rename(std::wstring_view from, std::wstring_view to) {
  std::string root, rel, root2, rel2;
  // OpRename takes one root for both names, so a move between two roots is refused here.
  if (!split(from, &root, &rel) || !split(to, &root2, &rel2) || root != root2) return false;
  return cf_detail::OpRename(root, rel, rel2, 0) == 0;
}

// Keeps an open on the item until Release is called with the number returned. 0 means that the
// open failed, and Release ignores it.
int Hold(std::wstring_view path, bool write) {
  std::string root, rel;
  if (!split(path, &root, &rel)) return 0;
  uint64_t id = 0;
  if (cf_detail::OpOpen(root, rel, write ? O_WRONLY : O_RDONLY, &id) != 0) return 0;
  return static_cast<int>(id);
}

void Release(int hold) {
  if (hold > 0) cf_detail::OpRelease(static_cast<uint64_t>(hold));
}

void SetBeforeTransferWriteForTests(std::function<void()> hook) {
  std::lock_guard lk(g_test_hook_mu);
  // The hook is replaced under g_test_hook_mu, as in the other setters of this kind; an empty
  // function takes it out.
  g_before_transfer_write = std::move(hook);
}

void SetDuringTransferWriteForTests(std::function<void()> hook) {
  std::lock_guard lk(g_test_hook_mu);
  g_during_transfer_write = std::move(hook);
}

void SetOnTransferWaitForTests(std::function<void()> hook) {
  std::lock_guard lk(g_test_hook_mu);
  g_on_transfer_wait = std::move(hook);
}

void SetHoldReleasesForTests(bool hold) {
  {
    std::lock_guard lk(g_release_hold_mu);
    g_hold_releases = hold;
    // Cleared whether holding is turned on or off, so that a wait noted earlier does not carry
    // over.
    g_exclusive_waits = false;
  }
  // Notified after the mutex is released, so that woken threads can take it at once and see the
  // new value.
  g_release_hold_cv.notify_all();
}

void SetAfterNotifyAnswerForTests(std::function<void(CF_CALLBACK_TYPE, const std::wstring&)> hook) {
  std::lock_guard lk(g_test_hook_mu);
  // An empty hook must not be wrapped: the lambda would make a function that looks set and throws
  // bad_function_call when it is called.
  if (!hook) {
    g_after_notify_answer = nullptr;
    return;
  }
  g_after_notify_answer = [hook = std::move(hook)](CF_CALLBACK_TYPE type, const std::string& rel) {
    hook(type, name_to_wide(rel));
  };
}

}  // namespace driver

void SetOnFolderReleaseWaitForTests(std::function<void()> hook) {
  std::lock_guard lk(g_test_hook_mu);
  g_on_folder_release_wait = std::move(hook);
}

size_t SetItemsKeptInMemory(size_t items) {
  auto& s = g();
  std::lock_guard lk(s.mu);
  // The earlier limit is returned so that a caller can put it back afterwards.
  return std::exchange(g_items_kept, items);
}

size_t ItemsInMemory(std::wstring_view root) {
  auto& s = g();
  std::lock_guard lk(s.mu);
  // The roots may not be loaded yet, as after ForgetProcessState, and the lookup would then
  // wrongly give 0.
  ensure_loaded(s);
  auto it = s.roots.find(normal_path(root));
  return it == s.roots.end() ? 0 : it->second->items.size();
}

void ForgetProcessState() {
  auto& s = g();
  std::lock_guard lk(s.mu);
  s.roots.clear();
  s.recorded.clear();
  // Resetting loaded lets the next ensure_loaded fill the roots again; with the map cleared alone
  // they would stay missing. The connections in s.conns are not touched.
  s.loaded = false;
}

}  // namespace cloud_files

}  // namespace pelora::platform
