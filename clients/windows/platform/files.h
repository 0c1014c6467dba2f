// Small-file helpers: whole-file reads and crash-safe replacement.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace pelora::platform {

// Replaces `path` with `bytes` through a temporary file in the same folder
// and a rename, so readers see the old or the new content, never a part.
// The file gets `mode` (owner-only by default). Raises hresult_error.
void WriteFileAtomic(const std::filesystem::path& path, std::string_view bytes, unsigned mode = 0600);
// The same without raising; false on failure.
bool TryWriteFileAtomic(const std::filesystem::path& path, std::string_view bytes, unsigned mode = 0600) noexcept;
// The whole file, or nothing when it cannot be read.
std::optional<std::string> ReadFileBytes(const std::filesystem::path& path);
// The whole file when it is a regular file (links followed) of at most
// max_bytes; nothing otherwise. The open never waits: a named pipe or a
// device in the file's place is refused, not read, as the Windows file
// functions do with a path that names no ordinary file.
std::optional<std::string> ReadRegularFileBytes(const std::filesystem::path& path, size_t max_bytes);
// Creates the folder and missing parents; new folders get `mode`. False on failure.
bool EnsureDirectory(const std::filesystem::path& dir, unsigned mode = 0700) noexcept;

}  // namespace pelora::platform
