// The update framework's C interface, as a small layer of our own. A feed is
// a folder (or a file:// address of one) holding "releases.txt": one release
// a line, "<version> <package file name>", the package beside it. The
// installed version is the first line of "pelora-version.txt" in the folder
// of the running program; without it the program is not an installed one and
// no update manager can be made. A download copies the package into
// PerUserDataFolder()/"updates"/"packages", where the next start would
// apply it.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

typedef struct vpkc_update_manager_t vpkc_update_manager_t;

typedef struct vpkc_update_info_t {
  char* version;       // the release's version text
  char* package_file;  // the package's file name in the feed
  uint64_t size;       // its size in bytes
} vpkc_update_info_t;

// Results of vpkc_check_for_updates.
enum vpkc_update_check_t : int8_t {
  VPKC_UPDATE_ERROR = -1,
  VPKC_UPDATE_AVAILABLE = 0,
  VPKC_NO_UPDATE_AVAILABLE = 1,
  VPKC_REMOTE_IS_EMPTY = 2,
};

typedef void (*vpkc_log_callback_t)(void* user_data, const char* level, const char* message);
typedef void (*vpkc_progress_callback_t)(void* user_data, size_t progress);

// The logger for everything the framework writes (null: none).
void vpkc_set_logger(vpkc_log_callback_t callback, void* user_data);
// The start-up hook: handles install and uninstall hooks of the framework
// (here: none) and returns for a normal start. Options are unused.
void vpkc_app_run(void* options);
// A manager for the feed at `url_or_path`; false (see vpkc_get_last_error)
// when the program is not installed or the address is not a local folder.
bool vpkc_new_update_manager(const char* url_or_path, void* options, void* locator, vpkc_update_manager_t** out);
vpkc_update_check_t vpkc_check_for_updates(vpkc_update_manager_t* manager, vpkc_update_info_t** out);
bool vpkc_download_updates(vpkc_update_manager_t* manager, vpkc_update_info_t* info, vpkc_progress_callback_t progress,
                           void* user_data);
// Copies the installed version into buffer (NUL-terminated when it fits) and
// returns the length it needs without the NUL; a null buffer only asks.
size_t vpkc_get_current_version(vpkc_update_manager_t* manager, char* buffer, size_t length);
// The text of the last error on this thread, the same way.
size_t vpkc_get_last_error(char* buffer, size_t length);
void vpkc_free_update_info(vpkc_update_info_t* info);
void vpkc_free_update_manager(vpkc_update_manager_t* manager);

}  // extern "C"

namespace pelora::platform::update_framework {
// Where downloads go: PerUserDataFolder()/"updates"/"packages".
const char* PackagesFolderName();
}  // namespace pelora::platform::update_framework
