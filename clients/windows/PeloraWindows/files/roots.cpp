#include "PeloraWindows/files/roots.h"

#include <algorithm>
#include <cstdlib>
#include <cwctype>

#include <nlohmann/json.hpp>
#include <unistd.h>

#include "PeloraWindows/app/strings.h"
#include "platform/cloud_files.h"
#include "platform/error.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/strings.h"

namespace fs = std::filesystem;

namespace pelora::winclient::files {

namespace pf = pelora::platform;

std::wstring FilesHomeFolder() {
  std::wstring home;
  for (const char* var : {"USERPROFILE", "HOME"}) {
    const char* v = std::getenv(var);
    if (v && *v) {
      home = pf::name_to_wide(v) + L"\\.pelora\\files";
      break;
    }
  }
  if (home.empty()) {
    // Without either, the user's own home, never a fixed name in the shared
    // temporary folder that another user could have made first: the folder
    // must be the user's own and owner-only.
    const fs::path profile = pf::UserProfileFolder();
    const fs::path own = profile / ".pelora" / "files";
    const int fd = pf::OpenPrivateFolder(own);
    if (fd < 0) throw pf::hresult_access_denied(L"The files folder " + pf::to_wide(own.string()) + L" is not yours.");
    ::close(fd);
    return pf::name_to_wide(profile.string()) + L"\\.pelora\\files";
  }
  std::string real = pf::name_to_utf8(home);
  std::replace(real.begin(), real.end(), '\\', '/');
  // The synced files live here: a folder above it that another user may
  // write to would let them put a folder (or a link) of theirs in its place.
  pf::CheckFolderChain(real);
  pf::EnsureDirectory(real);
  pf::CheckFolderChain(real);
  return home;
}

fs::path FilesRootsPath() { return pelora::util::AppDataDir() / "files-roots.json"; }

std::wstring FilesRootFolder(const std::wstring& name) { return FilesHomeFolder() + L"\\" + name; }

std::string FilesRootsJson(const RootsMap& roots) {
  // Keys in UTF-8 byte order: sort the converted keys themselves.
  std::map<std::string, std::string> bytes;
  for (auto& [k, v] : roots) bytes[pf::to_utf8(k)] = pf::to_utf8(v);
  if (bytes.empty()) return "{}";
  std::string out = "{";
  bool first = true;
  for (auto& [k, v] : bytes) {
    out += first ? "\n" : ",\n";
    first = false;
    out += "  " + nlohmann::json(k).dump() + ": " + nlohmann::json(v).dump();
  }
  out += "\n}";
  return out;
}

namespace {
void move_aside(const fs::path& file) {
  std::error_code ec;
  fs::path aside = file;
  aside += ".damaged";
  for (int n = 1; fs::exists(aside, ec) && n < 1000; ++n) {
    aside = file;
    aside += ".damaged-" + std::to_string(n);
  }
  fs::rename(file, aside, ec);
}
}  // namespace

RootsMap ReadFilesRoots(const fs::path& file, bool* damaged) {
  if (damaged) *damaged = false;
  auto text = pf::ReadFileBytes(file);
  if (!text) return {};
  RootsMap out;
  nlohmann::json j = nlohmann::json::parse(*text, nullptr, false);
  bool ok = j.is_object();
  if (ok) {
    for (auto it = j.begin(); it != j.end(); ++it) {
      if (!it.value().is_string()) {
        ok = false;
        break;
      }
      out[pf::to_wide(it.key())] = pf::to_wide(it.value().get<std::string>());
    }
  }
  if (!ok) {
    // Kept aside, not overwritten by the next save: the folders it names may
    // hold changes not yet sent.
    move_aside(file);
    if (damaged) *damaged = true;
    return {};
  }
  return out;
}

bool WriteFilesRoots(const fs::path& file, const RootsMap& roots) {
  return pf::TryWriteFileAtomic(file, FilesRootsJson(roots), 0600);
}

bool IsRefusedFolderName(const std::wstring& name) {
  if (name.empty()) return true;
  if (name.back() == L'.' || name.back() == L' ') return true;
  std::wstring stem = name.substr(0, name.find(L'.'));
  while (!stem.empty() && stem.back() == L' ') stem.pop_back();
  std::wstring up;
  for (wchar_t c : stem) up += static_cast<wchar_t>(std::towupper(c));
  static const wchar_t* kReserved[] = {L"CON", L"PRN", L"AUX", L"NUL"};
  for (auto r : kReserved)
    if (up == r) return true;
  if (up.size() == 4 && (up.compare(0, 3, L"COM") == 0 || up.compare(0, 3, L"LPT") == 0) && up[3] >= L'1' &&
      up[3] <= L'9')
    return true;
  return false;
}

namespace {
std::wstring fold(const std::wstring& s) {
  std::wstring out;
  for (wchar_t c : s) out += static_cast<wchar_t>(std::towlower(c));
  return out;
}
}  // namespace

bool FilesRootFolderTaken(const std::wstring& candidate, const std::wstring& workspaceId, const RootsMap& roots) {
  // The home folder's file system ignores case, so "Docs" and "docs" are one folder.
  const std::wstring want = fold(candidate);
  for (auto& [id, name] : roots)
    if (id != workspaceId && fold(name) == want) return true;
  if (IsRefusedFolderName(candidate)) return true;
  return pf::GetFileAttributesW(FilesRootFolder(candidate)) != pf::INVALID_FILE_ATTRIBUTES;
}

std::wstring UniqueFolderName(const std::wstring& base, const std::function<bool(const std::wstring&)>& taken) {
  std::wstring stem = base;
  // A device name before an extension ("LPT1.txt") stays reserved whatever
  // number follows it; its full stops become underscores so numbering ends.
  if (IsRefusedFolderName(base + L" 1"))
    for (auto& c : stem)
      if (c == L'.') c = L'_';
  std::wstring candidate = stem;
  for (uint64_t n = 1; taken(candidate); ++n) candidate = stem + L" " + std::to_wstring(n);
  return candidate;
}

std::wstring SanitizedFolderName(const std::wstring& title) {
  std::wstring out = title.empty() ? L"Workspace" : title;
  for (auto& c : out)
    if (c < 0x20 || std::wstring_view(L"\"*/:<>?\\|").find(c) != std::wstring_view::npos) c = L'_';
  return out.empty() ? L"Workspace" : out;
}

}  // namespace pelora::winclient::files
