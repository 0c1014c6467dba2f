// Per-user folders. Every part of the desktop program finds its per-user
// data folder through PerUserDataFolder(), so there is one rule for all.
// None of them is ever a fixed name in the shared temporary folder, which
// another user of the computer could make (or link) first.
#pragma once

#include <filesystem>

namespace pelora::platform {

// The local application data root: LOCALAPPDATA when set (and not empty);
// else UserDataFolder(). Read afresh on every call.
std::filesystem::path LocalAppDataFolder();
// The user's own data folder, whatever LOCALAPPDATA says: the XDG data home
// ($XDG_DATA_HOME when absolute, else .local/share in UserProfileFolder()).
std::filesystem::path UserDataFolder();
// LocalAppDataFolder()/"Pelora", created (with parents) owner-only (0700).
// A failure to create it is ignored; the path is still returned. Raises
// hresult_error (E_ACCESSDENIED, with a message that names the folder and
// how to mend it) when another user could change it: it is not the user's
// own folder, or a folder above it, up to the user's home, belongs to another
// user or may be written by group or others (a sticky one, as the temporary
// folder is, excepted), as OpenSSH checks ~/.ssh.
std::filesystem::path PerUserDataFolder();
// The same check for another folder the program keeps the user's things in:
// raises hresult_error (E_ACCESSDENIED) when a folder above dir, up to the
// home, or dir itself where it exists, could be changed by another user.
void CheckFolderChain(const std::filesystem::path& dir);
// The user's profile (home) folder: HOME, else the password database's entry
// when that folder exists, else PrivateTemporaryFolder().
std::filesystem::path UserProfileFolder();
// The temporary folder (TMPDIR, else /tmp). Raises on failure.
std::filesystem::path TemporaryFolder();
// For a user without a home: "pelora-<uid>" in the temporary folder, made
// owner-only. Raises hresult_access_denied when that name is not a folder of
// the user's own (another user made it first, or it is a link).
std::filesystem::path PrivateTemporaryFolder();
// Makes dir, with its missing parents owner-only, and opens it (O_DIRECTORY,
// close-on-exec): the descriptor, or -1 with errno set (EACCES when it is a
// link, not a folder, or another user's). A folder of the user's own that
// others may enter is narrowed to owner-only first. The caller closes it.
int OpenPrivateFolder(const std::filesystem::path& dir);
// The same for a folder inside an open private one: name is one component.
int OpenPrivateFolderAt(int parent, const char* name);

}  // namespace pelora::platform
