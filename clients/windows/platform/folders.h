// Per-user folders. Every part of the desktop program finds its per-user
// data folder through PerUserDataFolder(), so there is one rule for all.
#pragma once

#include <filesystem>

namespace pelora::platform {

// The local application data root: LOCALAPPDATA when set (and not empty);
// else the XDG data home ($XDG_DATA_HOME when absolute, else ~/.local/share);
// else the temporary folder. Read afresh on every call.
std::filesystem::path LocalAppDataFolder();
// LocalAppDataFolder()/"Pelora", created (with parents) owner-only (0700).
// A failure to create it is ignored; the path is still returned.
std::filesystem::path PerUserDataFolder();
// The user's profile (home) folder: HOME, else the password database entry.
std::filesystem::path UserProfileFolder();
// The temporary folder (TMPDIR, else /tmp). Raises on failure.
std::filesystem::path TemporaryFolder();

}  // namespace pelora::platform
