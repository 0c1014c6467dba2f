#include "platform/folders.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/error.h"
#include "platform/files.h"
#include "platform/strings.h"

namespace pelora::platform {

namespace {
const char* env(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? v : nullptr;
}

// Keeps fd when it is a real folder of this user's own, narrowed to owner-only; else closes it.
int KeepIfPrivate(int fd) {
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    ::close(fd);
    errno = EACCES;
    return -1;
  }
  if ((st.st_mode & 077) != 0 && ::fchmod(fd, st.st_mode & 07700) != 0) {
    const int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

// O_NOFOLLOW refuses a link as the last component with ELOOP (or ENOTDIR with O_DIRECTORY).
int Refused(int fd) {
  if (fd < 0 && (errno == ELOOP || errno == ENOTDIR)) errno = EACCES;
  return fd;
}
}  // namespace

std::filesystem::path TemporaryFolder() {
  std::error_code ec;
  auto p = std::filesystem::temp_directory_path(ec);
  if (ec) throw hresult_error(hresult_from_errno(ec.value()), L"No temporary folder: " + to_wide(ec.message()));
  return p;
}

int OpenPrivateFolder(const std::filesystem::path& dir) {
  if (!EnsureDirectory(dir, 0700)) return -1;
  return KeepIfPrivate(Refused(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)));
}

int OpenPrivateFolderAt(int parent, const char* name) {
  if (::mkdirat(parent, name, 0700) != 0 && errno != EEXIST) return -1;
  return KeepIfPrivate(Refused(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)));
}

std::filesystem::path PrivateTemporaryFolder() {
  auto dir = TemporaryFolder() / ("pelora-" + std::to_string(::geteuid()));
  int fd = OpenPrivateFolder(dir);
  if (fd < 0) {
    const int e = errno;
    throw hresult_error(e == EACCES ? E_ACCESSDENIED : hresult_from_errno(e),
                        L"The temporary folder " + to_wide(dir.string()) + L" is not this user's own.");
  }
  ::close(fd);
  return dir;
}

std::filesystem::path UserProfileFolder() {
  if (const char* home = env("HOME")) return home;
  std::vector<char> buf(16384);
  passwd entry{};
  passwd* pw = nullptr;
  if (::getpwuid_r(getuid(), &entry, buf.data(), buf.size(), &pw) == 0 && pw && pw->pw_dir && *pw->pw_dir) {
    std::error_code ec;
    if (std::filesystem::is_directory(pw->pw_dir, ec)) return pw->pw_dir;
  }
  return PrivateTemporaryFolder();
}

std::filesystem::path UserDataFolder() {
  if (const char* xdg = env("XDG_DATA_HOME"); xdg && xdg[0] == '/') return xdg;
  return UserProfileFolder() / ".local" / "share";
}

std::filesystem::path LocalAppDataFolder() {
  if (const char* v = env("LOCALAPPDATA")) return v;
  return UserDataFolder();
}

namespace {
[[noreturn]] void RefuseFolder(const std::filesystem::path& data, const std::filesystem::path& folder,
                               const std::wstring& why) {
  throw hresult_error(E_ACCESSDENIED, L"Pelora keeps its data in " + to_wide(data.string()) + L", but " +
                                          to_wide(folder.string()) + L" " + why +
                                          L": another user could change what Pelora keeps there. Pelora does not "
                                          L"use it until that is mended.");
}

// Whether a folder's group is the user's own private group, as systems that
// give each user a group of their own (and a umask of 002) make it: the
// user's primary group, with no other member and no other user's primary
// group. A folder writable by such a group is writable by the user alone.
bool OwnPrivateGroup(gid_t gid) {
  // Only reentrant look-ups: other threads read the user database too. The
  // walk over every user shares one position in the database, so it runs
  // under a lock of its own.
  std::vector<char> buf(16384);
  passwd meEntry{};
  passwd* me = nullptr;
  if (::getpwuid_r(::geteuid(), &meEntry, buf.data(), buf.size(), &me) != 0 || me == nullptr || me->pw_gid != gid)
    return false;
  const std::string myName = me->pw_name;
  group groupEntry{};
  group* g = nullptr;
  std::vector<char> groupBuf(16384);
  int rc;
  while ((rc = ::getgrgid_r(gid, &groupEntry, groupBuf.data(), groupBuf.size(), &g)) == ERANGE &&
         groupBuf.size() < (1u << 24))
    groupBuf.resize(groupBuf.size() * 4);
  if (rc != 0 || g == nullptr) return false;
  for (char** member = g->gr_mem; *member != nullptr; ++member)
    if (myName != *member) return false;
  static std::mutex walkMu;
  std::lock_guard lk(walkMu);
  ::setpwent();
  bool alone = true;
  passwd entry{};
  passwd* p = nullptr;
  while (::getpwent_r(&entry, buf.data(), buf.size(), &p) == 0 && p != nullptr) {
    if (p->pw_gid == gid && myName != p->pw_name) {
      alone = false;
      break;
    }
  }
  ::endpwent();
  return alone;
}

// The folder itself and every folder above it, up to the user's home (or the
// root, for a folder outside it), as OpenSSH checks the folders of ~/.ssh:
// each owned by the user or root and writable by no one else. A sticky folder
// of the user's or root's own (the temporary folder) passes: others may make
// names in it but cannot move or remove the user's.
void CheckChain(const std::filesystem::path& data, const std::filesystem::path& from) {
  std::error_code ec;
  // What does not exist yet is made by this user; what does is checked.
  std::filesystem::path existing = from;
  while (!std::filesystem::exists(existing, ec) && existing.has_relative_path()) existing = existing.parent_path();
  std::filesystem::path dir = std::filesystem::canonical(existing, ec);
  if (ec) return;  // nothing there to check: whatever uses it fails on its own
  std::filesystem::path home = std::filesystem::weakly_canonical(UserProfileFolder(), ec);
  if (ec) home.clear();
  const uid_t uid = ::geteuid();
  for (;;) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) return;
    if (st.st_uid != uid && st.st_uid != 0)
      RefuseFolder(data, dir, L"belongs to another user (uid " + std::to_wstring(st.st_uid) + L")");
    const bool sticky = S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0;
    const bool groupMayWrite = (st.st_mode & 020) != 0 && !OwnPrivateGroup(st.st_gid);
    if (((st.st_mode & 002) != 0 || groupMayWrite) && !sticky) {
      wchar_t mode[8];
      std::swprintf(mode, 8, L"%04o", static_cast<unsigned>(st.st_mode & 07777));
      RefuseFolder(data, dir,
                   std::wstring(L"may be written by other users (mode ") + mode + L"; chmod go-w " +
                       to_wide(dir.string()) + L" mends it)");
    }
    if (dir == home || !dir.has_relative_path()) return;
    dir = dir.parent_path();
  }
}
}  // namespace

namespace {
// The folder itself, which exists: the user's own (a link the user made to a
// folder elsewhere is followed, and that folder's chain is checked too; a
// link of anyone else's is refused). The stat of what it leads to, or false
// when it went away meanwhile.
bool CheckOwnFolder(const std::filesystem::path& data, const std::filesystem::path& dir, struct stat& st) {
  const uid_t uid = ::geteuid();
  struct stat link {};
  if (::lstat(dir.c_str(), &link) != 0) return false;
  if (S_ISLNK(link.st_mode)) {
    if (link.st_uid != uid)
      RefuseFolder(data, dir, L"is a link that belongs to another user (uid " + std::to_wstring(link.st_uid) + L")");
    CheckChain(data, dir);
  }
  if (::stat(dir.c_str(), &st) != 0) return false;
  if (st.st_uid != uid) RefuseFolder(data, dir, L"belongs to another user (uid " + std::to_wstring(st.st_uid) + L")");
  return true;
}
}  // namespace

void CheckFolderChain(const std::filesystem::path& dir) {
  CheckChain(dir, dir.parent_path());
  struct stat st {};
  CheckOwnFolder(dir, dir, st);
}

std::filesystem::path PerUserDataFolder() {
  auto dir = LocalAppDataFolder() / "Pelora";
  // Another user who may write to a folder above it could make it first, or
  // move it away and put their own in its place, with a key or a link in it.
  CheckChain(dir, dir.parent_path());
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec)) {
    std::filesystem::create_directories(dir, ec);
    if (!ec) ::chmod(dir.c_str(), 0700);
  }
  struct stat st {};
  if (!CheckOwnFolder(dir, dir, st)) return dir;
  // A file of the user's own in its place: whatever uses the folder fails on its own.
  if (!S_ISDIR(st.st_mode)) return dir;
  // The user's own, opened to others by someone or something: narrowed back.
  if ((st.st_mode & 077) != 0) ::chmod(dir.c_str(), 0700);
  return dir;
}

}  // namespace pelora::platform
