// The file calls of the Cloud Files stand-in (CreateFileW, ReadFile,
// FindFirstFileW, DeleteFileW and the rest): they reach the store for paths
// in a sync root, raising the callbacks the platform would, and the disk
// for any other path.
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

using namespace cf_detail;

// ---- file calls ----------------------------------------------------------------------

bool CreateDirectoryW(std::wstring_view path) {
  std::string p = normal_path(path);
  // Locals are destroyed in reverse order, so told, declared before the lock guard, finishes after
  // s.mu is released. Keep this order in the functions that use both.
  KernelToldOnReturn told;
  auto& s = g();
  std::lock_guard lk(s.mu);
  std::string rel;
  Root* r = find_root(s, p, &rel);
  // The root folder itself and paths outside a root are used as they stand; an item below a root
  // is mapped by data(rel).
  std::string real = r && !rel.empty() ? r->data(rel) : p;
  // A stub has a row but no file on disk, so mkdir would succeed over it. The name has to be
  // refused here.
  if (r && r->stub_of(rel)) {
    set_error(ERROR_ALREADY_EXISTS);
    return false;
  }
  if (::mkdir(real.c_str(), 0700) == 0) {
    if (r && !rel.empty()) notify(s, *r, rel, FILE_ACTION_ADDED, true);
    set_error(ERROR_SUCCESS);
    return true;
  }
  // A missing parent gives ENOENT and is told apart from a taken name; other failures are reported
  // as access denied.
  set_error(errno == EEXIST ? ERROR_ALREADY_EXISTS : errno == ENOENT ? ERROR_PATH_NOT_FOUND : ERROR_ACCESS_DENIED);
  return false;
}

// Resolves the path, settles whether the handle needs a real file, checks sharing, then opens a
// descriptor. OPEN_ALWAYS creates a missing file; with other dispositions a missing file is an
// error. The handle returned is owned by the caller until CloseHandle.
HANDLE CreateFileW(std::wstring_view path, uint32_t access, uint32_t share, uint32_t disposition, uint32_t flags) {
  std::string p = normal_path(path);
  KernelToldOnReturn told;
  auto& s = g();
  std::lock_guard lk(s.mu);
  std::string rel;
  Root* r = find_root(s, p, &rel);
  auto h = std::make_unique<HandleObj>();
  h->root = r;
  h->rel = rel;
  h->normal = p;
  h->real = r ? r->data(rel) : p;
  // A handle holds the file itself, except one that only reads a
  // placeholder's attributes and identity: that needs none of its bytes,
  // and a stub stays one (what it shows is in its row).
  const bool attributesOnly = access == FILE_READ_ATTRIBUTES;
  // The access test is for equality: FILE_READ_ATTRIBUTES joined with another right goes through
  // materialize instead.
  const bool stub = r && attributesOnly && r->stub_of(rel);
  // This comes before the lstat below, which would otherwise find nothing on disk for a stub.
  if (r && !stub && !materialize(*r, rel)) {
    set_error(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }
  struct stat st {};
  if (stub) {
    stat_of(*r, rel, &st);
  } else if (::lstat(h->real.c_str(), &st) != 0) {
    if (disposition == OPEN_ALWAYS && errno == ENOENT) {
      // The file is created empty and closed at once. The second lstat then fills st, which the
      // directory test and the open flags below depend on.
      int fd = ::open(h->real.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      if (fd < 0) {
        set_error(ERROR_PATH_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
      }
      ::close(fd);
      if (r) notify(s, *r, rel, FILE_ACTION_ADDED, false);
    } else {
      set_error(errno == ENOENT ? ERROR_FILE_NOT_FOUND : ERROR_ACCESS_DENIED);
      return INVALID_HANDLE_VALUE;
    }
    ::lstat(h->real.c_str(), &st);
  }
  if (S_ISDIR(st.st_mode) && !(flags & FILE_FLAG_BACKUP_SEMANTICS)) {
    set_error(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }
  // Sharing is checked against the counts kept in the root, and this function does not add its own
  // handle to them. Example: rel is counted once in opens and not in writeOpens, and share is 0.
  // GENERIC_READ passes both tests; GENERIC_WRITE passes the first and is refused by the second.
  if (r) {
    bool wantsRead = access & (GENERIC_READ | 0x1);
    bool wantsWrite = access & (GENERIC_WRITE | 0x2 | 0x4);
    // A file whose last write failed is a save not finished (see
    // Root::writeFailed): as good as open for writing.
    if ((wantsRead || wantsWrite) && !(share & FILE_SHARE_WRITE) &&
        (count_of(r->writeOpens, rel) > 0 || r->writeFailed.count(rel))) {
      set_error(ERROR_SHARING_VIOLATION);
      return INVALID_HANDLE_VALUE;
    }
    if (wantsWrite && !(share & FILE_SHARE_READ) && count_of(r->opens, rel) > 0) {
      set_error(ERROR_SHARING_VIOLATION);
      return INVALID_HANDLE_VALUE;
    }
  }
  // A directory cannot be opened for writing, so it gets O_RDONLY whatever access was asked for.
  int oflags = O_CLOEXEC | (S_ISDIR(st.st_mode)        ? O_RDONLY | O_DIRECTORY
                            : (access & GENERIC_WRITE) ? O_RDWR
                                                       : O_RDONLY);
  // Symbolic links and stubs get no descriptor. ReadFile refuses such a handle, and
  // GetFileInformationByHandle takes its data from the row or from lstat.
  if (!S_ISLNK(st.st_mode) && !stub) h->fd = ::open(h->real.c_str(), oflags);
  set_error(ERROR_SUCCESS);
  return h.release();
}

bool CloseHandle(HANDLE handle) {
  HandleObj* h = obj(handle);
  if (!h) return false;
  {
    auto& s = g();
    std::lock_guard lk(s.mu);
    // The exclusive count lives in the root and is shared, so it is given back under the lock, and
    // before delete because it is looked up by h->rel.
    if (h->exclusive && h->root) count_down(h->root->exclusive, h->rel);
  }
  if (h->fd >= 0) ::close(h->fd);
  delete h;
  return true;
}

// Reads at the handle's own position with pread and moves it on by what was returned. For a 10
// byte file and an 8 byte buffer, successive calls give 8, 2 and 0 bytes; the end of the file is a
// success with a count of 0.
bool ReadFile(HANDLE handle, void* buffer, uint32_t size, uint32_t* read) {
  HandleObj* h = obj(handle);
  if (!h || h->fd < 0) {
    set_error(ERROR_INVALID_PARAMETER);
    return false;
  }
  ssize_t n = ::pread(h->fd, buffer, size, static_cast<off_t>(h->pos));
  if (n < 0) {
    set_error(ERROR_ACCESS_DENIED);
    return false;
  }
  h->pos += static_cast<uint64_t>(n);
  if (read) *read = static_cast<uint32_t>(n);
  return true;
}

bool GetFileInformationByHandle(HANDLE handle, BY_HANDLE_FILE_INFORMATION* info) {
  HandleObj* h = obj(handle);
  if (!h || !info) return false;
  struct stat st {};
  WIN32_FIND_DATAW fd;
  {
    // The lock covers the lookups in the root's rows; the copying into info below works on locals
    // and needs none.
    auto& s = g();
    std::lock_guard lk(s.mu);
    // A handle without a file of its own is a stub's: its row says what it shows.
    const bool got = h->fd >= 0           ? ::fstat(h->fd, &st) == 0
                     : h->root != nullptr ? stat_of(*h->root, h->rel, &st)
                                          : ::lstat(h->real.c_str(), &st) == 0;
    if (!got) return false;
    find_data_of(h->root, h->rel, h->real, st, &fd);
  }
  *info = BY_HANDLE_FILE_INFORMATION{};
  info->dwFileAttributes = fd.dwFileAttributes;
  info->ftCreationTime = fd.ftCreationTime;
  info->ftLastAccessTime = fd.ftLastAccessTime;
  info->ftLastWriteTime = fd.ftLastWriteTime;
  info->nFileSizeHigh = fd.nFileSizeHigh;
  info->nFileSizeLow = fd.nFileSizeLow;
  info->nNumberOfLinks = static_cast<uint32_t>(st.st_nlink);
  info->dwVolumeSerialNumber = static_cast<uint32_t>(st.st_dev);
  // The 64-bit inode number is split in two halves: 0x100000002 gives high 1 and low 2.
  info->nFileIndexHigh = static_cast<uint32_t>(static_cast<uint64_t>(st.st_ino) >> 32);
  info->nFileIndexLow = static_cast<uint32_t>(st.st_ino);
  return true;
}

uint32_t GetFinalPathNameByHandleW(HANDLE handle, std::wstring* path, uint32_t) {
  HandleObj* h = obj(handle);
  if (!h || !path) return 0;
  std::string p;
  if (h->root) {
    // Inside a root the name is put together from canon and rel without touching the disk, so it
    // works for a stub too. With canon /a/Root and rel b/c.txt the result is /a/Root/b/c.txt,
    // before the slashes are turned round.
    p = h->root->canon + (h->rel.empty() ? "" : "/" + h->rel);
  } else {
    std::error_code ec;
    p = fs::canonical(h->real, ec).string();
    if (ec) return 0;
  }
  std::replace(p.begin(), p.end(), '/', '\\');
  *path = name_to_wide(p);
  return static_cast<uint32_t>(path->size());
}

// Looks up the one path given; wildcards are not expanded. data may be null when the caller wants
// to know just whether the item exists.
HANDLE FindFirstFileW(std::wstring_view path, WIN32_FIND_DATAW* data) {
  std::string p = normal_path(path);
  auto& s = g();
  std::lock_guard lk(s.mu);
  std::string rel;
  Root* r = find_root(s, p, &rel);
  std::string real = r ? r->data(rel) : p;
  struct stat st {};
  // Inside a root stat_of answers, so that a stub is found although lstat would miss it.
  if (r ? !stat_of(*r, rel, &st) : ::lstat(real.c_str(), &st) != 0) {
    set_error(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  if (data) find_data_of(r, rel, real, st, data);
  // The root has an empty rel and so no name in it; its name is taken from the last part of its
  // path.
  if (data && r && rel.empty()) data->cFileName = name_to_wide(fs::path(r->path).filename().string());
  auto h = new HandleObj;
  h->search = true;
  return h;
}

bool FindClose(HANDLE search) { return CloseHandle(search); }

// Lists in two passes under one lock: first what is on disk, then the stubs, which exist as rows
// alone. A folder that cannot be opened gives nullopt, an empty one an empty vector.
std::optional<std::vector<WIN32_FIND_DATAW>> ListDirectory(std::wstring_view folder) {
  std::string p = normal_path(folder);
  auto& s = g();
  std::lock_guard lk(s.mu);
  std::string rel;
  Root* r = find_root(s, p, &rel);
  std::string real = r ? r->data(rel) : p;
  DIR* d = ::opendir(real.c_str());
  if (!d) return std::nullopt;
  std::vector<WIN32_FIND_DATAW> out;
  std::unordered_set<std::string> seen;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    std::string child = real + "/" + name;
    // An entry that vanished since readdir named it is left out, without failing the whole
    // listing.
    if (::lstat(child.c_str(), &st) != 0) continue;
    WIN32_FIND_DATAW fd;
    find_data_of(r, join_rel(rel, name), child, st, &fd);
    out.push_back(std::move(fd));
    // The name is moved away here, so this has to stay after its last use.
    seen.insert(std::move(name));
  }
  ::closedir(d);
  if (const auto* folderStubs = r ? r->folder_stubs(rel) : nullptr) {
    for (const auto& [name, attrs] : *folderStubs) {
      const std::string child = join_rel(rel, name);
      const Item* stub = r->stub_of(child);
      // A name already seen on disk must not be listed twice, and an entry without a stub behind
      // it has nothing to show.
      if (!stub || seen.count(name)) continue;
      struct stat st {};
      stub_stat(*stub, &st);
      WIN32_FIND_DATAW fd;
      find_data_of(r, child, real + "/" + name, st, &fd);
      out.push_back(std::move(fd));
    }
  }
  // readdir promises no order, and the stubs were added at the end; sorting makes the result
  // repeatable.
  std::sort(out.begin(), out.end(), [](auto& a, auto& b) { return a.cFileName < b.cFileName; });
  return out;
}

uint32_t GetFileAttributesW(std::wstring_view path) {
  WIN32_FIND_DATAW fd;
  HANDLE h = FindFirstFileW(path, &fd);
  if (h == INVALID_HANDLE_VALUE) return INVALID_FILE_ATTRIBUTES;
  FindClose(h);
  return fd.dwFileAttributes;
}

namespace {
// Deletes a file or, with dir set, an empty folder. The rows are dropped after the removal has
// succeeded, so a refused delete leaves the item's state as it was.
bool delete_path(std::wstring_view path, bool dir) {
  std::string p = normal_path(path);
  KernelToldOnReturn told;
  auto& s = g();
  std::lock_guard lk(s.mu);
  std::string rel;
  Root* r = find_root(s, p, &rel);
  if (r && rel.empty()) {
    set_error(ERROR_ACCESS_DENIED);
    return false;
  }
  std::string real = r ? r->data(rel) : p;
  if (r && !dir && r->opens.count(rel)) {
    // A program has the file open through the mount: as on the platform the
    // delete is refused while it is open, and, so that the program can read
    // on, the file goes when its last open closes (a change made through
    // the mount meanwhile keeps it).
    struct stat st {};
    // A folder, or an item with no file on disk, is not deferred and goes on to the ordinary
    // checks below.
    if (::lstat(real.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
      r->deleteOnClose.insert(rel);
      set_error(ERROR_SHARING_VIOLATION);
      return false;
    }
  }
  int rc = 0;
  if (r && r->stub_of(rel)) {
    // A stub has no file to remove.
    if (dir) rc = -1, errno = ENOTDIR;
  } else if (const auto* stubs = dir && r ? r->folder_stubs(rel) : nullptr; stubs && !stubs->empty()) {
    // rmdir sees only the disk and would take a folder whose children are all stubs for empty.
    // Setting errno by hand lets the mapping below report ERROR_DIR_NOT_EMPTY.
    rc = -1, errno = ENOTEMPTY;
  } else {
    rc = dir ? ::rmdir(real.c_str()) : ::unlink(real.c_str());
  }
  if (rc != 0) {
    set_error(errno == ENOENT ? ERROR_FILE_NOT_FOUND : errno == ENOTEMPTY ? ERROR_DIR_NOT_EMPTY : ERROR_ACCESS_DENIED);
    return false;
  }
  if (r) {
    drop_items(*r, rel);
    notify(s, *r, rel, FILE_ACTION_REMOVED, dir);
  }
  set_error(ERROR_SUCCESS);
  return true;
}
}  // namespace

bool DeleteFileW(std::wstring_view path) { return delete_path(path, false); }
bool RemoveDirectoryW(std::wstring_view path) { return delete_path(path, true); }

}  // namespace pelora::platform
