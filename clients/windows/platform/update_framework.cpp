/*
 * Looks for a newer release in a local feed folder and copies its package into the user's data
 * folder, behind a C interface. A caller makes a manager, checks for an update, hands the
 * resulting info to the download call and frees both through the matching functions. The manager
 * holds the feed path and the installed version and is not changed after it is made. Failures pass
 * through one helper that logs the text and keeps it per thread, so the last error must be asked
 * for on the thread where the call failed. The logger is shared between threads under a mutex.
 */
#include "platform/update_framework.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "platform/folders.h"
#include "platform/strings.h"
#include "platform/url_scheme.h"

struct vpkc_update_manager_t {
  std::filesystem::path feed;
  std::string current_version;
};

namespace {

namespace fs = std::filesystem;

std::mutex g_log_mu;
vpkc_log_callback_t g_log = nullptr;
void* g_log_user = nullptr;
// Success does not clear this text, so it means something only after a call has reported failure.
thread_local std::string t_last_error;

// Copies the callback and its user pointer under the lock but calls outside it. A callback may
// therefore call vpkc_set_logger, which would otherwise deadlock on the same mutex.
void log(const char* level, const std::string& message) {
  vpkc_log_callback_t cb;
  void* user;
  {
    std::lock_guard lk(g_log_mu);
    cb = g_log;
    user = g_log_user;
  }
  if (cb) cb(user, level, message.c_str());
}

// Always returns false, so functions returning bool can write `return fail(...)`; the update check
// pairs it with its own error code through the comma operator.
bool fail(std::string text) {
  t_last_error = std::move(text);
  log("error", t_last_error);
  return false;
}

// Returns the full text length whatever was copied, so a caller can ask with a null buffer and
// then allocate one byte more. For "1.2.3" a buffer of 6 gets the text and a NUL, one of 5 gets
// the text without a NUL, and one of 3 gets "1.2".
size_t copy_out(const std::string& text, char* buffer, size_t length) {
  if (buffer != nullptr && length > 0) {
    const size_t n = std::min(text.size(), length);
    std::memcpy(buffer, text.data(), n);
    if (n < length) buffer[n] = '\0';
  }
  return text.size();
}

// Allocated with new[], so the copy must be released with delete[], as vpkc_free_update_info does.
char* dup(const std::string& s) {
  char* p = new char[s.size() + 1];
  std::memcpy(p, s.c_str(), s.size() + 1);
  return p;
}

// Dotted numeric parts compared in order; a missing part counts as 0, and a
// non-numeric tail ("-beta") makes a version older than the same without it.
int compare_versions(const std::string& a, const std::string& b) {
  // Collects the leading numbers and leaves the rest as the tail: "1.2.0-beta" gives 1, 2, 0 and
  // "-beta". Text that does not start with a digit gives no numbers and is all tail.
  auto split = [](const std::string& v, std::string& tail) {
    std::vector<unsigned long long> parts;
    size_t i = 0;
    while (i < v.size()) {
      size_t j = i;
      while (j < v.size() && v[j] >= '0' && v[j] <= '9') ++j;
      if (j == i) break;
      // At most 18 digits are converted, which always fit in 64 bits, so stoull cannot throw for a
      // long run of digits.
      parts.push_back(std::stoull(v.substr(i, std::min<size_t>(j - i, 18))));
      i = j;
      if (i < v.size() && v[i] == '.')
        ++i;
      else
        break;
    }
    tail = v.substr(i);
    return parts;
  };
  std::string ta, tb;
  auto pa = split(a, ta), pb = split(b, tb);
  // Missing parts read as 0, so "1.2" equals "1.2.0", and "1.10" is newer than "1.9" because parts
  // compare as numbers.
  for (size_t i = 0; i < std::max(pa.size(), pb.size()); ++i) {
    unsigned long long x = i < pa.size() ? pa[i] : 0, y = i < pb.size() ? pb[i] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  // Reached only with equal numbers. No tail beats any tail, and two different tails compare as
  // plain text, so "-beta" is newer than "-alpha".
  if (ta == tb) return 0;
  if (ta.empty()) return 1;
  if (tb.empty()) return -1;
  return ta < tb ? -1 : 1;
}

// Feed names are joined to folder paths, so a name with a separator, or one that is itself a dot
// entry, is refused; it could lead out of the folder.
bool safe_file_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\\') == std::string::npos;
}

// A missing, unreadable or empty file gives an empty string, which the caller takes as not
// installed. Trailing carriage returns and spaces are cut, since they would otherwise become part
// of the version's tail.
std::string first_line(const fs::path& p) {
  std::ifstream in(p);
  std::string line;
  if (!in || !std::getline(in, line)) return {};
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
  return line;
}

}  // namespace

extern "C" {

// Both values change under one lock, so a message never pairs a new callback with the old user
// pointer.
void vpkc_set_logger(vpkc_log_callback_t callback, void* user_data) {
  std::lock_guard lk(g_log_mu);
  g_log = callback;
  g_log_user = user_data;
}

void vpkc_app_run(void*) { log("info", "start-up hook: normal start"); }

bool vpkc_new_update_manager(const char* url_or_path, void*, void*, vpkc_update_manager_t** out) {
  if (out == nullptr) return fail("no place for the update manager");
  *out = nullptr;
  if (url_or_path == nullptr || *url_or_path == '\0') return fail("no update feed address");
  std::string address = url_or_path;
  // Tested before the general "://" check, which would otherwise refuse file addresses too.
  if (address.rfind("file://", 0) == 0) {
    address = address.substr(7);
  } else if (address.find("://") != std::string::npos) {
    return fail("only local feed folders are read here: " + address);
  }
  const fs::path program = pelora::platform::ModuleFileName();
  const std::string version = first_line(program.parent_path() / "pelora-version.txt");
  if (version.empty()) return fail("the program is not installed (no installed version)");
  *out = new vpkc_update_manager_t{fs::path(address), version};
  return true;
}

// Reads the whole list, which need not be sorted, and keeps the highest version. The out pointer
// is null unless an update is available; then the caller owns the info.
vpkc_update_check_t vpkc_check_for_updates(vpkc_update_manager_t* manager, vpkc_update_info_t** out) {
  if (out) *out = nullptr;
  if (manager == nullptr || out == nullptr) return (fail("no update manager"), VPKC_UPDATE_ERROR);
  std::error_code ec;
  const fs::path list = manager->feed / "releases.txt";
  if (!fs::is_directory(manager->feed, ec))
    return (fail("the feed folder cannot be read: " + manager->feed.string()), VPKC_UPDATE_ERROR);
  std::ifstream in(list);
  // A feed folder without a readable list counts as empty, not as an error.
  if (!in) return VPKC_REMOTE_IS_EMPTY;
  std::string line, best_version, best_file;
  bool any = false;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string version, file;
    if (!(fields >> version)) continue;  // blank line
    // One malformed line fails the whole check, even when a good release was read before it.
    if (!(fields >> file) || !safe_file_name(file)) return (fail("malformed feed line: " + line), VPKC_UPDATE_ERROR);
    any = true;
    // The strict comparison keeps the first of two equal versions in the list.
    if (best_version.empty() || compare_versions(version, best_version) > 0) {
      best_version = version;
      best_file = file;
    }
  }
  if (!any) return VPKC_REMOTE_IS_EMPTY;
  // An equal or older release is not offered, so a feed that falls behind causes no downgrade.
  if (compare_versions(best_version, manager->current_version) <= 0) return VPKC_NO_UPDATE_AVAILABLE;
  auto* info = new vpkc_update_info_t{dup(best_version), dup(best_file), 0};
  info->size = static_cast<uint64_t>(fs::file_size(manager->feed / best_file, ec));
  // On failure file_size returns the largest possible value, so the size is set to 0 instead; the
  // update is still offered.
  if (ec) info->size = 0;
  *out = info;
  log("info", "update available: " + best_version);
  return VPKC_UPDATE_AVAILABLE;
}

bool vpkc_download_updates(vpkc_update_manager_t* manager, vpkc_update_info_t* info, vpkc_progress_callback_t progress,
                           void* user_data) {
  if (manager == nullptr || info == nullptr || info->package_file == nullptr) return fail("nothing to download");
  const std::string file = info->package_file;
  // Checked again because the info struct comes from the caller and its fields can be changed.
  if (!safe_file_name(file)) return fail("bad package name");
  const fs::path dir =
      pelora::platform::PerUserDataFolder() / "updates" / pelora::platform::update_framework::PackagesFolderName();
  std::error_code ec;
  // Its error is not tested here: if the folder is missing, the copy below fails and reports that.
  fs::create_directories(dir, ec);
  // The package is copied under a temporary name and renamed only once complete, so a broken copy
  // never appears under the final name.
  const fs::path partial = dir / (file + ".partial");
  fs::copy_file(manager->feed / file, partial, fs::copy_options::overwrite_existing, ec);
  if (ec) return fail("download of " + file + " failed: " + ec.message());
  fs::rename(partial, dir / file, ec);
  if (ec) {
    fs::remove(partial, ec);
    return fail("download of " + file + " could not be kept");
  }
  // Called once, after the rename; a failed download reports no progress.
  if (progress) progress(user_data, 100);
  log("info", "downloaded " + file);
  return true;
}

size_t vpkc_get_current_version(vpkc_update_manager_t* manager, char* buffer, size_t length) {
  if (manager == nullptr) return 0;
  return copy_out(manager->current_version, buffer, length);
}

size_t vpkc_get_last_error(char* buffer, size_t length) { return copy_out(t_last_error, buffer, length); }

void vpkc_free_update_info(vpkc_update_info_t* info) {
  if (info == nullptr) return;
  delete[] info->version;
  delete[] info->package_file;
  delete info;
}

void vpkc_free_update_manager(vpkc_update_manager_t* manager) { delete manager; }

}  // extern "C"

namespace pelora::platform::update_framework {
const char* PackagesFolderName() { return "packages"; }
}  // namespace pelora::platform::update_framework
