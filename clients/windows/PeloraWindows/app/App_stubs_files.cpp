// STAND-IN for files sync: replace this file when it lands.
#include "PeloraWindows/app/App.h"

namespace PeloraWindows::implementation {

void App::SyncWorkspaceFiles(const std::wstring& id, int32_t state) { Stubs.filesSyncCalls.emplace_back(id, state); }

void App::StopFilesSync(const std::wstring& id) { Stubs.calls.push_back(L"StopFilesSync " + id); }

}  // namespace PeloraWindows::implementation
