/*
 * Replaces and reads whole files through temporary files, descriptors and streams, and creates
 * folders. A write fills a hidden temporary file beside the target, flushes it, renames it over
 * the target and then flushes the folder; a failure between creation and rename removes the
 * temporary file and raises an hresult_error. The readers report failure as an empty optional
 * instead.
 */
#include "platform/files.h"

#include <cerrno>
#include <fstream>
#include <iterator>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/error.h"
#include "platform/strings.h"

namespace pelora::platform {

void WriteFileAtomic(const std::filesystem::path& path, std::string_view bytes, unsigned mode) {
  auto dir = path.parent_path();
  if (dir.empty()) dir = ".";
  // The temporary file shares the target's folder because rename cannot cross file systems. For
  // /a/b.txt the template is /a/.b.txt.tmp.XXXXXX; mkostemp overwrites the X's in place, hence the
  // writable, null-terminated copy below.
  std::string tmpl = (dir / ("." + path.filename().string() + ".tmp.XXXXXX")).string();
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) throw_errno(errno, L"Cannot create a file in " + to_wide(dir.string()));
  // Takes the error number as an argument because close and unlink may overwrite errno before the
  // throw.
  auto fail = [&](int err, const wchar_t* what) {
    ::close(fd);
    ::unlink(name.data());
    throw_errno(err, std::wstring(what) + L" " + to_wide(path.string()));
  };
  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) fail(errno, L"Cannot set the mode of");
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(errno, L"Cannot write");
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  // The data must reach the disk before the rename, or a crash could leave the target's name on an
  // incomplete file.
  if (::fsync(fd) != 0) fail(errno, L"Cannot flush");
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(name.data());
    throw_errno(err, L"Cannot close " + to_wide(path.string()));
  }
  if (::rename(name.data(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(name.data());
    throw_errno(err, L"Cannot replace " + to_wide(path.string()));
  }
  // Make the rename itself durable.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // The new content is already in place, so a folder that cannot be opened or flushed is not
  // reported.
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

bool TryWriteFileAtomic(const std::filesystem::path& path, std::string_view bytes, unsigned mode) noexcept {
  try {
    WriteFileAtomic(path, bytes, mode);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

std::optional<std::string> ReadFileBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return data;
}

std::optional<std::string> ReadRegularFileBytes(const std::filesystem::path& path, size_t max_bytes) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  // fstat inspects the descriptor already open, so a path replaced in the meantime cannot change
  // what was checked.
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > max_bytes) {
    ::close(fd);
    return std::nullopt;
  }
  std::string data;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    if (data.size() + static_cast<size_t>(n) > max_bytes) {  // it grew while read
      ::close(fd);
      return std::nullopt;
    }
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

bool EnsureDirectory(const std::filesystem::path& dir, unsigned mode) noexcept {
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) return true;
  // Create parent by parent so each new folder gets the mode.
  std::filesystem::path cur;
  for (const auto& part : dir) {
    cur /= part;
    if (std::filesystem::is_directory(cur, ec)) continue;
    // EEXIST is tolerated because another process may create the folder first; the final check
    // still rejects a plain file of that name.
    if (::mkdir(cur.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) return false;
  }
  return std::filesystem::is_directory(dir, ec);
}

}  // namespace pelora::platform
