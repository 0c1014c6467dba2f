// App's side of the files roots: the map from workspace id to folder name,
// read once per process and written whole after every change.
#include "PeloraWindows/app/App.h"
#include "PeloraWindows/files/roots.h"

namespace PeloraWindows::implementation {

namespace wf = pelora::winclient::files;

void App::LoadFilesRoots() {
  if (FilesRootsLoaded) return;
  FilesRootsLoaded = true;
  for (auto& [id, name] : wf::ReadFilesRoots(wf::FilesRootsPath())) FilesRoots[id] = name;
}

void App::SaveFilesRoots() { wf::WriteFilesRoots(wf::FilesRootsPath(), FilesRoots); }

std::wstring App::FilesFolderName(const std::wstring& workspaceId) const {
  // The title the workspace screens show: the name, or "Workspace".
  std::wstring title = L"Workspace";
  if (const auto* ws = FindWorkstation(workspaceId); ws && !ws->name.empty()) title = ws->name;
  return wf::SanitizedFolderName(title);
}

std::wstring App::FilesRootNameFor(const std::wstring& workspaceId) {
  LoadFilesRoots();
  if (auto it = FilesRoots.find(workspaceId); it != FilesRoots.end()) return it->second;
  std::wstring name = wf::UniqueFolderName(FilesFolderName(workspaceId), [&](const std::wstring& candidate) {
    return wf::FilesRootFolderTaken(candidate, workspaceId, FilesRoots);
  });
  FilesRoots[workspaceId] = name;
  SaveFilesRoots();
  return name;
}

}  // namespace PeloraWindows::implementation
