#include "platform/folders.h"

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>

#include <fcntl.h>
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
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && *pw->pw_dir) {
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

std::filesystem::path PerUserDataFolder() {
  auto dir = LocalAppDataFolder() / "Pelora";
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec)) {
    std::filesystem::create_directories(dir, ec);
    if (!ec) ::chmod(dir.c_str(), 0700);
  }
  return dir;
}

}  // namespace pelora::platform
