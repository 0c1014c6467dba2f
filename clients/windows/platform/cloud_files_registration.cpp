// Registration helpers of the Cloud Files stand-in: taking in what a folder
// held before it became a sync root, moving a tree between the folder and
// the store, and the error and GUID calls the registration calls use.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <unordered_set>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/clock.h"
#include "platform/cloud_files.h"
#include "platform/detail/cloud_files_items.h"
#include "platform/detail/cloud_files_state.h"
#include "platform/detail/cloud_files_store.h"
#include "platform/detail/kept_threads.h"
#include "platform/error.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/strings.h"

namespace fs = std::filesystem;

namespace pelora::platform::cf_detail {

// ---- registration ------------------------------------------------------------------

void import_folder(Root& r) {
  // Items already in the folder become plain items of the store, so the
  // mount does not hide them.
  std::error_code ec;
  for (auto& e : fs::directory_iterator(r.path, ec)) {
    fs::path to = fs::path(r.data("")) / e.path().filename();
    fs::rename(e.path(), to, ec);
    if (ec) {
      fs::copy(e.path(), to, fs::copy_options::recursive, ec);
      fs::remove_all(e.path(), ec);
    }
  }
}

// A free name for a file that meets another of its name: "a (2).txt".
static fs::path free_name(const fs::path& p) {
  std::error_code ec;
  for (int n = 2;; ++n) {
    fs::path cand = p.parent_path() / (p.stem().string() + " (" + std::to_string(n) + ")" + p.extension().string());
    if (!fs::exists(fs::symlink_status(cand, ec))) return cand;
  }
}

// Moves what `from` holds into `to`: an entry whose name is free there is
// renamed (copied when it lies on another file system), a folder met on
// both sides is merged, and a file whose name is taken keeps its bytes under
// a free name. True when `from` ends up empty.
bool move_tree(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  bool all = true;
  std::vector<fs::path> entries;
  for (auto& e : fs::directory_iterator(from, ec)) entries.push_back(e.path());
  if (ec) return false;
  for (const fs::path& src : entries) {
    fs::path dst = to / src.filename();
    auto sst = fs::symlink_status(src, ec);
    auto dstStatus = fs::symlink_status(dst, ec);
    if (fs::exists(dstStatus)) {
      if (fs::is_directory(sst) && fs::is_directory(dstStatus)) {
        all = move_tree(src, dst) && all;
        fs::remove(src, ec);
        continue;
      }
      dst = free_name(dst);
    }
    fs::rename(src, dst, ec);
    if (ec) {
      fs::copy(src, dst, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
      if (ec) {
        all = false;
        continue;
      }
      fs::remove_all(src, ec);
    }
  }
  return all;
}

}  // namespace pelora::platform::cf_detail

namespace pelora::platform {

using namespace cf_detail;

uint32_t GetLastError() { return t_last_error; }

std::wstring GuidText(const GUID& gd) {
  wchar_t b[64];
  std::swprintf(b, 64, L"{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", gd.Data1, gd.Data2, gd.Data3, gd.Data4[0],
                gd.Data4[1], gd.Data4[2], gd.Data4[3], gd.Data4[4], gd.Data4[5], gd.Data4[6], gd.Data4[7]);
  return b;
}

std::optional<GUID> ParseGuid(std::wstring_view text) {
  if (text.size() != 38 || text.front() != L'{' || text.back() != L'}') return std::nullopt;
  std::string t = to_utf8(text.substr(1, 36));
  for (size_t i : {8u, 13u, 18u, 23u})
    if (t[i] != '-') return std::nullopt;
  std::string hex;
  for (char c : t)
    if (c != '-') {
      if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
      hex += c;
    }
  if (hex.size() != 32) return std::nullopt;
  GUID gd;
  gd.Data1 = static_cast<uint32_t>(std::stoul(hex.substr(0, 8), nullptr, 16));
  gd.Data2 = static_cast<uint16_t>(std::stoul(hex.substr(8, 4), nullptr, 16));
  gd.Data3 = static_cast<uint16_t>(std::stoul(hex.substr(12, 4), nullptr, 16));
  for (int i = 0; i < 8; ++i) gd.Data4[i] = static_cast<uint8_t>(std::stoul(hex.substr(16 + 2 * i, 2), nullptr, 16));
  return gd;
}

}  // namespace pelora::platform
