// Files of the program's state folder: the home folder, owner-only folders,
// atomic replacement through a unique temporary file, and errors that tell a
// missing file apart.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "cli/errors.h"

namespace pelora::cli {

// A failed system call on a path; `code` is the errno value.
class FileError : public ErrorValue {
 public:
  FileError(std::string op, std::string path, int code) : op(std::move(op)), path(std::move(path)), code(code) {}
  std::string text() const override;  // "open /x/y: no such file or directory"
  std::string op, path;
  int code;
};
Error fileError(std::string_view op, std::string_view path, int code);
// True when err is (or wraps) a FileError for a path that does not exist.
bool isNotExist(const Error& err);

// The user's home folder: HOME (USERPROFILE on Windows).
Error homeDir(std::string& out);
// a + "/" + b, without doubling a separator.
std::string joinPath(std::string_view a, std::string_view b);
std::string dirName(std::string_view path);

// Creates path and its missing parents with the given permission bits.
Error makeDirs(const std::string& path, unsigned mode = 0700);

// The whole of a small local file (state, settings, keys). Refuses, with an
// error that says so, what is not a regular file once links are followed (a
// named pipe or a device would hang or never end) and a file larger than
// maxBytes; the open never waits.
// A file over the limit fails with "read <path>: larger than N MiB, <note>";
// the note says why the limit holds (by default, that none of our files is
// that large).
inline constexpr size_t kMaxStateFile = size_t(4) << 20;
Error readFile(const std::string& path, std::string& out, size_t maxBytes = kMaxStateFile,
               std::string_view tooLargeNote = "which no file of ours is");
// readFile for a file of secrets: one that belongs to another user is
// refused, and one that others may read or write is made owner-only first
// (tightened tells the caller, which says so).
Error readPrivateFile(const std::string& path, std::string& out, bool& tightened);
// Removes the file; a file that is already missing is success.
Error removeFile(const std::string& path);

// Replaces path with data so that readers see the old or the new content:
// writes a unique temporary file beside it (created exclusively, not
// following links, with `mode`), flushes it to disk, then renames it over
// path. The temporary file is removed on every failure.
Error writeFileAtomic(const std::string& path, std::string_view data, unsigned mode = 0600);

// Writes path in place: created with `mode` when missing, else truncated.
Error writeFileInPlace(const std::string& path, std::string_view data, unsigned mode = 0600);

// Creates a new file dir/prefix + random + suffix exclusively with `mode`;
// sets path to its name and writes data to it.
Error createTempFile(const std::string& dir, std::string_view prefix, std::string_view suffix, std::string_view data,
                     std::string& path, unsigned mode = 0600);

// A hard link newPath to oldPath; fails when newPath exists.
Error linkFile(const std::string& oldPath, const std::string& newPath);
Error renameFile(const std::string& from, const std::string& to);

}  // namespace pelora::cli
