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

// Whether the store has an item or a file at rel (a stub has no file).
static bool store_has(const Root& r, const std::string& rel) {
  struct stat st {};
  return r.lookup(rel) || ::lstat(r.data(rel).c_str(), &st) == 0;
}

// A name in `folder` the store has nothing at, for `name` that meets one
// there: "a (2).txt", "a (3).txt", ...
static std::string free_store_name(const Root& r, const std::string& folder, const std::string& name) {
  const fs::path n(name);
  const std::string stem = n.stem().string(), ext = n.extension().string();
  for (int i = 2;; ++i) {
    std::string cand = stem + " (" + std::to_string(i) + ")" + ext;
    if (!store_has(r, join_rel(folder, cand))) return cand;
  }
}

void take_in_bare_folder(Root& r, const std::string& rel) {
  const fs::path bare = rel.empty() ? fs::path(r.path) : fs::path(r.path) / rel;
  std::error_code ec;
  std::vector<fs::path> entries;
  for (auto& e : fs::directory_iterator(bare, ec)) entries.push_back(e.path());
  if (ec) return;
  for (const fs::path& src : entries) {
    const std::string name = src.filename().string();
    std::string child = join_rel(rel, name);
    struct stat sst {};
    struct stat dst {};
    if (::lstat(src.c_str(), &sst) != 0) continue;
    if (store_has(r, child)) {
      // A folder met on both sides is merged; anything else keeps its
      // bytes under a free name beside the store's item.
      if (S_ISDIR(sst.st_mode) && ::lstat(r.data(child).c_str(), &dst) == 0 && S_ISDIR(dst.st_mode)) {
        take_in_bare_folder(r, child);
        fs::remove(src, ec);  // only when all of it went
        continue;
      }
      child = join_rel(rel, free_store_name(r, rel, name));
    }
    const fs::path to = r.data(child);
    fs::rename(src, to, ec);
    if (!ec) continue;
    // On another file system: copied, and the bare one removed only once
    // the copy is whole. A copy cut short (a full disk) goes again, and the
    // item stays in the bare folder, where the next stop shows it.
    fs::copy(src, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
    if (!ec)
      fs::remove_all(src, ec);
    else
      fs::remove_all(to, ec);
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
