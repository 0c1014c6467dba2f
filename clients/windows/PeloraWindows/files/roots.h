// The files roots: the common home folder of every sync root, the file that
// remembers which folder belongs to which workspace (files-roots.json), and
// how a new folder name is chosen. App::LoadFilesRoots, SaveFilesRoots,
// FilesFolderName and FilesRootNameFor (screens/files/App_files_roots.cpp) use these.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>

namespace pelora::winclient::files {

using RootsMap = std::map<std::wstring, std::wstring>;  // workspace id -> folder name

// USERPROFILE (else the profile folder HOME names) + "\.pelora\files";
// created with its parents. Without either, the user's own profile folder
// (platform::UserProfileFolder) + "\.pelora\files", which must be the
// user's own and owner-only: hresult_access_denied otherwise.
std::wstring FilesHomeFolder();
std::filesystem::path FilesRootsPath();
// The sync-root folder of a name: FilesHomeFolder() + "\" + name.
std::wstring FilesRootFolder(const std::wstring& name);

// The file's text: keys in UTF-8 byte order, two-blank indent, one pair a
// line, UTF-8 kept as is, no final line break; "{}" when empty.
std::string FilesRootsJson(const RootsMap& roots);
// Reads the file. A missing file is an empty map. A damaged one (not a JSON
// object of strings) is moved aside (files-roots.json.damaged, numbered when
// that exists) so its entries are not lost, and gives an empty map.
RootsMap ReadFilesRoots(const std::filesystem::path& file, bool* damaged = nullptr);
// Replaces the file through a temporary file and a rename; false on failure.
bool WriteFilesRoots(const std::filesystem::path& file, const RootsMap& roots);

// A name the home folder's file system refuses: a reserved device name (CON,
// PRN, AUX, NUL, COM1-9, LPT1-9, alone or before an extension, any case) or
// one that ends in a full stop or a blank.
bool IsRefusedFolderName(const std::wstring& name);
// Taken: another workspace's entry has the name (case ignored), the name is
// refused, or FilesHomeFolder()\name exists.
bool FilesRootFolderTaken(const std::wstring& candidate, const std::wstring& workspaceId, const RootsMap& roots);
// base, else base + " 1", " 2", ... the first that `taken` lets through (a
// reserved device name before an extension has its full stops made "_" first).
std::wstring UniqueFolderName(const std::wstring& base, const std::function<bool(const std::wstring&)>& taken);
// Characters below U+0020 and " * / : < > ? \ | become "_"; empty gives "Workspace".
std::wstring SanitizedFolderName(const std::wstring& title);

}  // namespace pelora::winclient::files
