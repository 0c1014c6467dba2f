#include "cli/files.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cli/crypto.h"

namespace pelora::cli {

std::string FileError::text() const { return op + " " + path + ": " + std::strerror(code); }

Error fileError(std::string_view op, std::string_view path, int code) {
  return Error(std::make_shared<FileError>(std::string(op), std::string(path), code));
}

bool isNotExist(const Error& err) {
  auto* f = errorAs<FileError>(err);
  return f && f->code == ENOENT;
}

Error homeDir(std::string& out) {
#ifdef _WIN32
  const char* h = std::getenv("USERPROFILE");
  if (!h || !*h) return newError("%userprofile% is not defined");
#else
  const char* h = std::getenv("HOME");
  if (!h || !*h) return newError("$HOME is not defined");
#endif
  out = h;
  return {};
}

std::string joinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  std::string out(a);
  if (out.back() != '/') out += '/';
  while (!b.empty() && b.front() == '/') b.remove_prefix(1);
  out += b;
  return out;
}

std::string dirName(std::string_view path) {
  size_t p = path.find_last_of('/');
  if (p == std::string_view::npos) return ".";
  if (p == 0) return "/";
  return std::string(path.substr(0, p));
}

Error makeDirs(const std::string& path, unsigned mode) {
  struct stat st {};
  if (stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fileError("mkdir", path, ENOTDIR);
  }
  std::string parent = dirName(path);
  if (parent != path && parent != "." && parent != "/") {
    if (Error e = makeDirs(parent, mode)) return e;
  }
  if (mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return fileError("mkdir", path, errno);
  return {};
}

namespace {

const char* kindOf(mode_t mode) {
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISFIFO(mode)) return "a named pipe";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

}  // namespace

namespace {

using OpenedCheck = Error (*)(int fd, const struct stat& st, const std::string& path, bool& flag);

Error readChecked(const std::string& path, std::string& out, size_t maxBytes, std::string_view tooLargeNote,
                  OpenedCheck check, bool& flag) {
  // Without O_NONBLOCK, opening a named pipe waits for a writer that may
  // never come; links are followed (dotfiles are often links), and what they
  // lead to is checked below like the file itself.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return fileError("open", path, errno);
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    int code = errno;
    close(fd);
    return fileError("stat", path, code);
  }
  if (!S_ISREG(st.st_mode)) {
    close(fd);
    return newError("read " + path + ": " + kindOf(st.st_mode) + ", not a regular file");
  }
  if (check) {
    if (Error e = check(fd, st, path, flag)) {
      close(fd);
      return e;
    }
  }
  auto tooLarge = [&] {
    return newError("read " + path + ": larger than " + std::to_string(maxBytes >> 20) + " MiB, " +
                    std::string(tooLargeNote));
  };
  if (static_cast<uint64_t>(st.st_size) > maxBytes) {
    close(fd);
    return tooLarge();
  }
  std::string data;
  char buf[8192];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int code = errno;
      close(fd);
      return fileError("read", path, code);
    }
    if (n == 0) break;
    // The file may grow while it is read.
    if (data.size() + static_cast<size_t>(n) > maxBytes) {
      close(fd);
      return tooLarge();
    }
    data.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  out = std::move(data);
  return {};
}

// Secrets are the owner's alone: another user's file is not taken for ours,
// and bits that let others read ours are removed.
Error privateCheck(int fd, const struct stat& st, const std::string& path, bool& tightened) {
  if (st.st_uid != geteuid()) {
    return newError("read " + path + ": it belongs to another user (uid " + std::to_string(st.st_uid) +
                    "), so it is not used; remove it to sign in again");
  }
  if ((st.st_mode & 077) != 0) {
    if (fchmod(fd, st.st_mode & 0700) != 0) return fileError("chmod", path, errno);
    tightened = true;
  }
  return {};
}

}  // namespace

Error readFile(const std::string& path, std::string& out, size_t maxBytes, std::string_view tooLargeNote) {
  bool unused = false;
  return readChecked(path, out, maxBytes, tooLargeNote, nullptr, unused);
}

Error readPrivateFile(const std::string& path, std::string& out, bool& tightened) {
  tightened = false;
  return readChecked(path, out, kMaxStateFile, "which no file of ours is", privateCheck, tightened);
}

Error removeFile(const std::string& path) {
  if (unlink(path.c_str()) != 0 && errno != ENOENT) return fileError("remove", path, errno);
  return {};
}

namespace {

Error writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fileError("write", path, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

Error createTempFile(const std::string& dir, std::string_view prefix, std::string_view suffix, std::string_view data,
                     std::string& path, unsigned mode) {
  int fd = -1;
  std::string name;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    std::string rnd;
    if (Error e = randomBytes(6, rnd)) return e;
    static const char* hex = "0123456789abcdef";
    std::string tag;
    for (unsigned char c : rnd) {
      tag += hex[c >> 4];
      tag += hex[c & 15];
    }
    name = joinPath(dir, std::string(prefix) + tag + std::string(suffix));
    fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0 && errno != EEXIST) return fileError("create", name, errno);
  }
  if (fd < 0) return fileError("create", name, EEXIST);
  // The umask may have narrowed the mode; never widen past what was asked.
  fchmod(fd, mode);
  Error e = writeAll(fd, data, name);
  if (!e && fsync(fd) != 0) e = fileError("sync", name, errno);
  if (close(fd) != 0 && !e) e = fileError("close", name, errno);
  if (e) {
    unlink(name.c_str());
    return e;
  }
  path = name;
  return {};
}

namespace {

constexpr size_t kTempTagLength = 12;  // hex digits of 6 random bytes

// Our temporary name for a file: "." + its name + "." + 12 hex digits + ".tmp".
bool isTempNameOf(std::string_view name, std::string_view prefix) {
  if (name.substr(0, prefix.size()) != prefix || name.size() != prefix.size() + kTempTagLength + 4) return false;
  if (name.substr(name.size() - 4) != ".tmp") return false;
  for (char c : name.substr(prefix.size(), kTempTagLength)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The temporary files of earlier writes of this file that never got to
// their rename (a kill -9, a power cut) are removed. A writer holds an
// exclusive lock on its temporary file from before its first byte until
// after the rename, so one whose lock can be had is nobody's; and only the
// file the name still leads to is removed.
void sweepTempFiles(const std::string& dir, std::string_view prefix) {
  DIR* d = opendir(dir.c_str());
  if (!d) return;
  std::vector<std::string> leftovers;
  while (const dirent* e = readdir(d)) {
    if (isTempNameOf(e->d_name, prefix)) leftovers.push_back(joinPath(dir, e->d_name));
  }
  closedir(d);
  for (const std::string& path : leftovers) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) continue;
    struct stat held {
    }, named{};
    if (flock(fd, LOCK_EX | LOCK_NB) == 0 && fstat(fd, &held) == 0 && S_ISREG(held.st_mode) &&
        lstat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev && held.st_ino == named.st_ino) {
      unlink(path.c_str());
    }
    close(fd);
  }
}

// Creates dir/prefix + random + ".tmp" exclusively and locks it (see
// sweepTempFiles); fd stays open and locked.
Error createLockedTemp(const std::string& dir, const std::string& prefix, unsigned mode, std::string& name, int& fd) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::string rnd;
    if (Error e = randomBytes(kTempTagLength / 2, rnd)) return e;
    static const char* hex = "0123456789abcdef";
    std::string tag;
    for (unsigned char c : rnd) {
      tag += hex[c >> 4];
      tag += hex[c & 15];
    }
    name = joinPath(dir, prefix + tag + ".tmp");
    fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return fileError("create", name, errno);
    }
    // A sweep may have taken it between its making and its lock: then the
    // name no longer leads to it, and another name is tried. A file system
    // that cannot lock is written as before (and never swept).
    const bool locked = flock(fd, LOCK_EX | LOCK_NB) == 0;
    struct stat mine {
    }, named{};
    if (!locked && errno != EWOULDBLOCK) return {};
    if (locked && fstat(fd, &mine) == 0 && lstat(name.c_str(), &named) == 0 && mine.st_dev == named.st_dev &&
        mine.st_ino == named.st_ino) {
      return {};
    }
    close(fd);
    fd = -1;
  }
  return fileError("create", name, EEXIST);
}

}  // namespace

Error writeFileAtomic(const std::string& path, std::string_view data, unsigned mode) {
  const std::string dir = dirName(path);
  const std::string prefix = "." + path.substr(path.find_last_of('/') + 1) + ".";
  sweepTempFiles(dir, prefix);
  std::string tmp;
  int fd = -1;
  if (Error e = createLockedTemp(dir, prefix, mode, tmp, fd)) return e;
  // The umask may have narrowed the mode; never widen past what was asked.
  fchmod(fd, mode);
  Error e = writeAll(fd, data, tmp);
  if (!e && fsync(fd) != 0) e = fileError("sync", tmp, errno);
  // Renamed while still locked, so that no sweep takes it first.
  if (!e && rename(tmp.c_str(), path.c_str()) != 0) e = fileError("rename", tmp, errno);
  if (e) unlink(tmp.c_str());
  if (close(fd) != 0 && !e) e = fileError("close", path, errno);
  return e;
}

Error writeFileInPlace(const std::string& path, std::string_view data, unsigned mode) {
  // As for reading: a named pipe or a device in the file's place is refused,
  // not waited on (nor truncated before it was checked).
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, mode);
  if (fd < 0) {
    int code = errno;
    // A named pipe nobody reads refuses a writer that will not wait (ENXIO).
    struct stat st {};
    if (code == ENXIO && stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
      return newError("write " + path + ": " + kindOf(st.st_mode) + ", not a regular file");
    }
    return fileError("open", path, code);
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return newError("write " + path + ": " + kindOf(st.st_mode) + ", not a regular file");
  }
  if (ftruncate(fd, 0) != 0) {
    int code = errno;
    close(fd);
    return fileError("truncate", path, code);
  }
  Error e = writeAll(fd, data, path);
  if (close(fd) != 0 && !e) e = fileError("close", path, errno);
  return e;
}

Error linkFile(const std::string& oldPath, const std::string& newPath) {
  if (link(oldPath.c_str(), newPath.c_str()) != 0) return fileError("link", newPath, errno);
  return {};
}

Error renameFile(const std::string& from, const std::string& to) {
  if (rename(from.c_str(), to.c_str()) != 0) return fileError("rename", from, errno);
  return {};
}

}  // namespace pelora::cli
