// Start-up hook of the update framework, the delayed update check and the
// program's version text.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "platform/async.h"

struct vpkc_update_manager_t;
struct vpkc_update_info_t;

namespace pelora::update {

inline constexpr const wchar_t* kUninstallSwitch = L"--vudaziv-uninstall";

// The update host: the setting PELORA_UPDATE_HOST (an address, or a local
// folder for a folder feed), else the service's update host.
std::string UpdateHost();
// The feed: the update host followed by "/desktop/velopack".
std::string FeedAddress();

// True when the uninstall switch is one whole argument of its own. A link
// (or any other argument) that merely contains the text is not the switch.
bool IsUninstallStart(const std::vector<std::wstring>& arguments);
// The uninstall clean-up (the files area sets it: the Explorer entry and the
// sync roots). Without one the switch only writes a line.
void SetUninstallCleanup(std::function<void()> cleanup);

// First call of the entry: the uninstall clean-up when the start is the
// framework's uninstall hook, then the framework's own start-up routine.
void StartupHook(const std::vector<std::wstring>& arguments);
// The framework's logger: "[velopack] <level>: <message>".
void Log(void* user_data, const char* level, const char* message);

// Checks the feed and downloads a newer release; never throws.
void CheckAndDownload();
// Raises the framework's last error text when the download fails.
void Download(vpkc_update_manager_t* manager, vpkc_update_info_t* info);
std::string ReadCurrentVersion();
// Read once per process.
std::string CurrentVersion();

// Waits 5 seconds on the platform clock, then runs CheckAndDownload on the
// thread pool. The returned action completes when the check has run.
platform::IAsyncAction DelayedUpdateCheck();
inline constexpr std::chrono::seconds kUpdateCheckDelay{5};

}  // namespace pelora::update
