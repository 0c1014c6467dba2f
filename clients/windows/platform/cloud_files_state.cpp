// The state of the Cloud Files stand-in that every part of it shares: the
// sync roots registered (kept in roots.json) and their items, the paths of
// the store and of the roots, the ranges of bytes an item holds, and how an
// item shows to stat. The types live in detail/cloud_files_state.h; this
// file holds their helpers and the loading and saving of registrations.
#include "platform/detail/cloud_files_state.h"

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
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/clock.h"
#include "platform/cloud_files.h"
#include "platform/detail/cloud_files_items.h"
#include "platform/detail/cloud_files_store.h"
#include "platform/detail/kept_threads.h"
#include "platform/error.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/strings.h"

namespace fs = std::filesystem;

using json = nlohmann::json;

namespace pelora::platform::cf_detail {

thread_local uint32_t t_last_error = 0;
void set_error(uint32_t e) { t_last_error = e; }
HRESULT hr_of(uint32_t win32) { return static_cast<HRESULT>(0x80070000u | (win32 & 0xFFFFu)); }

// Tests' hooks into the store and the mount, each run as it stands when
// its point is reached, outside the hooks' lock (a hook may set another).
std::mutex g_test_hook_mu;
namespace {
template <class Hook, class... Args>
void run_test_hook(const Hook& set, Args&&... args) {
  Hook hook;
  {
    std::lock_guard lk(g_test_hook_mu);
    hook = set;
  }
  if (hook) hook(std::forward<Args>(args)...);
}
}  // namespace
std::function<void()> g_before_transfer_write;
void before_transfer_write() { run_test_hook(g_before_transfer_write); }
std::function<void()> g_during_transfer_write;
void during_transfer_write() { run_test_hook(g_during_transfer_write); }
std::function<void()> g_on_transfer_wait;
void on_transfer_wait() { run_test_hook(g_on_transfer_wait); }
std::function<void(CF_CALLBACK_TYPE, const std::string&)> g_after_notify_answer;
void after_notify_answer(CF_CALLBACK_TYPE type, const std::string& rel) {
  run_test_hook(g_after_notify_answer, type, rel);
}
std::function<void()> g_on_folder_release_wait;
void on_folder_release_wait() { run_test_hook(g_on_folder_release_wait); }

// Tests hold the mount's releases back until an exclusive open waits for
// one (see SetHoldReleasesForTests).
std::mutex g_release_hold_mu;
std::condition_variable g_release_hold_cv;
bool g_hold_releases = false;
bool g_exclusive_waits = false;
void before_release() {
  std::unique_lock lk(g_release_hold_mu);
  g_release_hold_cv.wait(lk, [] { return !g_hold_releases || g_exclusive_waits; });
}
void on_exclusive_wait() {
  std::lock_guard lk(g_release_hold_mu);
  g_exclusive_waits = true;
  g_release_hold_cv.notify_all();
}

// "\a\b" or "/a//b/" -> "/a/b" (lexically normal, absolute or relative as given).
std::string normal_path(std::wstring_view path) {
  std::string s = name_to_utf8(path);
  std::replace(s.begin(), s.end(), '\\', '/');
  // Most paths are normal already (every file call of the provider's makes
  // one): only an empty, "." or ".." part inside needs the full treatment.
  bool normal = true;
  for (size_t i = 0; i < s.size() && normal;) {
    size_t j = s.find('/', i);
    if (j == std::string::npos) j = s.size();
    const std::string_view part(s.data() + i, j - i);
    if (part == "." || part == ".." || (part.empty() && i > 0 && j < s.size())) normal = false;
    i = j + 1;
  }
  if (!normal) s = fs::path(s).lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

void add_range(std::vector<Range>& rs, uint64_t a, uint64_t b) {
  if (b <= a) return;
  rs.push_back({a, b});
  std::sort(rs.begin(), rs.end(), [](const Range& x, const Range& y) { return x.a < y.a; });
  std::vector<Range> out;
  for (const auto& r : rs) {
    if (!out.empty() && r.a <= out.back().b)
      out.back().b = std::max(out.back().b, r.b);
    else
      out.push_back(r);
  }
  rs = std::move(out);
}

void clip_ranges(std::vector<Range>& rs, uint64_t size) {
  std::vector<Range> out;
  for (auto r : rs) {
    r.b = std::min(r.b, size);
    if (r.b > r.a) out.push_back(r);
  }
  rs = std::move(out);
}

bool covers(const std::vector<Range>& rs, uint64_t a, uint64_t b) {
  if (b <= a) return true;
  for (const auto& r : rs)
    if (r.a <= a && r.b >= b) return true;
  return false;
}

// The first gap of [a, b) not hydrated.
std::optional<Range> first_gap(const std::vector<Range>& rs, uint64_t a, uint64_t b) {
  uint64_t cur = a;
  for (const auto& r : rs) {
    if (r.b <= cur) continue;
    if (r.a > cur) return Range{cur, std::min(r.a, b)};
    cur = r.b;
    if (cur >= b) return std::nullopt;
  }
  if (cur < b) return Range{cur, b};
  return std::nullopt;
}
// The kernel keeps a mounted item's attributes and pages: a change it did
// not make itself has to reach it. The mount sends it once the store's lock
// is let go (see InvalidatePath).
void forget_cached(const Conn* c, const std::string& rel) {
  if (c && c->mount) cf_detail::InvalidatePath(c->mount, rel);
}

State& g() {
  static State* s = new State;  // lives to the end: callback threads may outlast main
  return *s;
}

fs::path store_folder() { return PerUserDataFolder() / "cloud-files"; }

std::string hex64(uint64_t v) {
  char b[17];
  std::snprintf(b, sizeof b, "%016llx", static_cast<unsigned long long>(v));
  return b;
}
uint64_t fnv(const std::string& s) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
  return h;
}

static std::string to_hex(const std::string& bytes) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

static json guid_json(const GUID& g) { return to_utf8(GuidText(g)); }

void save_roots(State& s) {
  json arr = json::array();
  for (auto& [p, r] : s.roots)
    arr.push_back({{"root", r->path},
                   {"canonical", r->canon},
                   {"backing", r->backing},
                   {"provider", to_utf8(r->providerName)},
                   {"version", to_utf8(r->providerVersion)},
                   {"providerId", guid_json(r->providerId)},
                   {"identity", to_hex(r->identity)}});
  EnsureDirectory(store_folder());
  TryWriteFileAtomic(store_folder() / "roots.json", arr.dump(1));
}

// The text of a string field, or nothing when the field is missing or is
// not a string.
static std::optional<std::string> text_field(const json& v, const char* key) {
  auto it = v.find(key);
  if (it == v.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Bytes from lower- or upper-case hexadecimal, or nothing for other text.
static std::optional<std::string> bytes_of_hex(const std::string& hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < hex.size(); i += 2) {
    const char pair[3] = {hex[i], hex[i + 1], '\0'};
    if (!std::isxdigit(static_cast<unsigned char>(pair[0])) || !std::isxdigit(static_cast<unsigned char>(pair[1])))
      return std::nullopt;
    out += static_cast<char>(std::strtoul(pair, nullptr, 16));
  }
  return out;
}

// One registration as roots.json holds it, or null when the entry is
// damaged: an item store is only ever opened for a root whose every field
// reads back as written.
static std::unique_ptr<Root> root_of_json(const json& v) {
  if (!v.is_object()) return nullptr;
  auto path = text_field(v, "root"), backing = text_field(v, "backing");
  if (!path || !backing || path->empty() || path->front() != '/' || backing->empty()) return nullptr;
  auto r = std::make_unique<Root>();
  r->path = *path;
  r->backing = *backing;
  r->canon = v.contains("canonical") ? text_field(v, "canonical").value_or(std::string()) : r->path;
  if (r->canon.empty()) return nullptr;
  for (auto [key, out] : {std::pair{"provider", &r->providerName}, std::pair{"version", &r->providerVersion}}) {
    auto t = v.contains(key) ? text_field(v, key) : std::optional<std::string>(std::string());
    if (!t) return nullptr;
    *out = to_wide(*t);
  }
  if (v.contains("providerId")) {
    auto t = text_field(v, "providerId");
    auto id = t ? ParseGuid(to_wide(*t)) : std::nullopt;
    if (!id) return nullptr;
    r->providerId = *id;
  }
  if (v.contains("identity")) {
    auto t = text_field(v, "identity");
    auto bytes = t ? bytes_of_hex(*t) : std::nullopt;
    if (!bytes) return nullptr;
    r->identity = std::move(*bytes);
  }
  return r;
}

void ensure_loaded(State& s) {
  if (s.loaded) return;
  s.loaded = true;
  const fs::path file = store_folder() / "roots.json";
  auto text = ReadFileBytes(file);
  if (!text) return;
  // A damaged file (or entry) never stops a call: what reads back whole is
  // registered, the rest is not, and the file is kept aside, so nothing in
  // it is lost; roots.json then holds the registrations that read back.
  bool damaged = false;
  json arr = json::parse(*text, nullptr, false);
  if (!arr.is_array()) {
    damaged = true;
  } else {
    for (const json& v : arr) {
      std::unique_ptr<Root> r = root_of_json(v);
      if (!r || s.roots.count(r->path)) {
        damaged = true;
        continue;
      }
      r->open_store();
      s.roots[r->path] = std::move(r);
    }
  }
  if (damaged) {
    std::error_code ec;
    fs::rename(file, store_folder() / "roots.json.damaged", ec);
    if (!ec) save_roots(s);
  }
}

bool under(const std::string& path, const std::string& root, std::string* rel) {
  if (path == root) {
    if (rel) rel->clear();
    return true;
  }
  if (path.size() > root.size() && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/') {
    if (rel) *rel = path.substr(root.size() + 1);
    return true;
  }
  return false;
}

// The root that holds a path (longest match), with the path's relative part.
Root* find_root(State& s, const std::string& path, std::string* rel) {
  ensure_loaded(s);
  Root* best = nullptr;
  size_t best_len = 0;
  std::string best_rel;
  for (auto& [p, r] : s.roots) {
    std::string rr;
    for (const std::string* base : {&r->path, &r->canon}) {
      if (under(path, *base, &rr) && base->size() >= best_len) {
        best = r.get();
        best_len = base->size();
        best_rel = rr;
      }
    }
  }
  if (best && rel) *rel = best_rel;
  if (best) trim_items(s, *best);
  return best;
}

Root* root_by_path(State& s, const std::string& root) {
  ensure_loaded(s);
  auto it = s.roots.find(root);
  if (it == s.roots.end()) return nullptr;
  trim_items(s, *it->second);
  return it->second.get();
}

std::string join_rel(const std::string& a, const std::string& b) { return a.empty() ? b : a + "/" + b; }

std::wstring volume_path(const Root& r, const std::string& rel) {
  std::string p = r.canon + (rel.empty() ? "" : "/" + rel);
  std::replace(p.begin(), p.end(), '/', '\\');
  return name_to_wide(p);
}

struct timespec timespec_of(int64_t ns) {
  struct timespec t {};
  t.tv_sec = static_cast<time_t>(ns / 1000000000);
  t.tv_nsec = static_cast<long>(ns % 1000000000);
  if (t.tv_nsec < 0) t.tv_nsec += 1000000000, t.tv_sec -= 1;
  return t;
}
int64_t ns_of(const struct timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec; }

// What the file a stub stands for would show: a sparse file of the store's
// own (mode 0600, made by this process) of its length and times.
void stub_stat(uint64_t size, int64_t mtimeNs, int64_t ctimeNs, struct stat* st) {
  *st = {};
  st->st_mode = S_IFREG | 0600;
  st->st_nlink = 1;
  // Asked once: each is a system call, and a listing shows thousands.
  static const uid_t uid = ::geteuid();
  static const gid_t gid = ::getegid();
  st->st_uid = uid;
  st->st_gid = gid;
  st->st_size = static_cast<off_t>(size);
  st->st_blksize = 4096;
  st->st_blocks = 0;
  st->st_atim = st->st_mtim = timespec_of(mtimeNs);
  st->st_ctim = timespec_of(ctimeNs);
}
void stub_stat(const Item& it, struct stat* st) { stub_stat(it.size, it.mtimeNs, it.ctimeNs, st); }

// A placeholder file whose bytes only arrived shows the change time it had
// when it was listed (or when its first bytes arrived): fetching is no
// change of the file, and programs that compare the time before and after
// reading (tar) would take it for one. A change here shows the file's own.
// A placeholder folder shows its last-write time as its change time: what
// the store does in it for a listing or a fetch keeps that time (see
// FolderTimeKept), and what a program changes in it moves it.
void shown_ctime(const Item& item, struct stat* st) {
  if (!item.placeholder) return;
  if (S_ISDIR(st->st_mode))
    st->st_ctim = st->st_mtim;
  else if (item.ctimeNs != 0 && S_ISREG(st->st_mode))
    st->st_ctim = timespec_of(item.ctimeNs);
}

static std::string folder_of(const std::string& rel) {
  const size_t slash = rel.rfind('/');
  return slash == std::string::npos ? std::string() : rel.substr(0, slash);
}

bool stat_of(const Root& r, const std::string& rel, struct stat* st) {
  const Item* item = r.lookup(rel);
  if (item && item->stub) {
    stub_stat(*item, st);
    return true;
  }
  if (::lstat(r.data(rel).c_str(), st) != 0) return false;
  if (item) shown_ctime(*item, st);
  return true;
}

uint64_t next_generation() {
  static uint64_t last = 0;  // under the store's lock
  return ++last;
}

size_t g_items_kept = kItemsKept;

// The file changed here: from now on it shows its own change time.
void changed_here(Item& item) {
  item.gen = next_generation();
  if (!item.stub) item.ctimeNs = 0;
}

void record_write_time(const Root& r, const std::string& rel, Item& item) {
  struct stat st {};
  if (!item.stub && ::stat(r.data(rel).c_str(), &st) == 0 && S_ISREG(st.st_mode)) item.mtimeNs = ns_of(st.st_mtim);
}

// Makes the file a stub stands for, before anything needs its bytes, opens
// it or changes it; false (errno set) when it cannot be made. Nothing the
// kernel or the provider sees changes.
bool make_stub_file(const Root& r, const std::string& rel, const Item& item) {
  const std::string real = r.data(rel);
  FolderTimeKept kept(r.data(folder_of(rel)));
  const int fd = ::open(real.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0 && errno != EEXIST) return false;
  // EEXIST: the file was made before the row said so (a crash between the
  // two); it is the item's file.
  if (fd >= 0) {
    if (item.size != 0 && ::ftruncate(fd, static_cast<off_t>(item.size)) != 0) {
      const int e = errno;
      ::close(fd);
      ::unlink(real.c_str());
      errno = e;
      return false;
    }
    const struct timespec times[2] = {timespec_of(item.mtimeNs), timespec_of(item.mtimeNs)};
    ::futimens(fd, times);
    ::close(fd);
  }
  return true;
}

bool materialize(Root& r, const std::string& rel) {
  Item* found = r.lookup(rel);
  if (!found || !found->stub) return true;
  Item& item = *found;
  if (!make_stub_file(r, rel, item)) return false;
  item.stub = false;
  r.index_stub(rel, nullptr);
  // The kernel's view stays as it is: the row alone changes.
  r.arrived.erase(rel);
  if (r.db) r.db->Put(rel, item);
  return true;
}

uint64_t file_size(const Root& r, const std::string& rel) {
  struct stat st {};
  return stat_of(r, rel, &st) ? static_cast<uint64_t>(st.st_size) : 0;
}

// A last-write time in 100 ns units from 1601, as the metadata carries it;
// zero leaves the file's time as it is.
bool write_times_of(int64_t ft, struct timespec tv[2]) {
  if (ft <= 0) return false;
  const int64_t unix100 = ft - 116444736000000000ll;
  tv[0].tv_sec = tv[1].tv_sec = unix100 / 10000000;
  tv[0].tv_nsec = tv[1].tv_nsec = (unix100 % 10000000) * 100;
  return true;
}
void set_write_time(const std::string& real, int64_t ft) {
  struct timespec tv[2];
  if (write_times_of(ft, tv)) ::utimensat(AT_FDCWD, real.c_str(), tv, AT_SYMLINK_NOFOLLOW);
}

static bool settle_transfers_by(std::unique_lock<std::mutex>& lk, const std::function<bool(struct stat*)>& look) {
  State& s = g();
  bool letGo = false;
  // The name may lead to another file once the lock was let go: the file
  // it leads to now is the one the change is for.
  for (;;) {
    if (s.gates.empty()) return letGo;
    struct stat st {};
    if (!look(&st)) return letGo;
    const auto key = std::make_pair(st.st_dev, st.st_ino);
    auto it = s.gates.find(key);
    if (it == s.gates.end() || it->second.writing == 0) return letGo;
    ++it->second.waiting;
    on_transfer_wait();
    s.gateCv.wait(lk, [&] { return s.gates[key].writing == 0; });
    it = s.gates.find(key);
    if (--it->second.waiting == 0) {
      s.gates.erase(it);
      s.gateCv.notify_all();  // transfers held back look again (and find a new version)
    }
    letGo = true;
  }
}

bool settle_transfers(std::unique_lock<std::mutex>& lk, const std::string& path) {
  return settle_transfers_by(lk, [&](struct stat* st) { return ::lstat(path.c_str(), st) == 0; });
}

bool settle_transfers(std::unique_lock<std::mutex>& lk, int fd) {
  return settle_transfers_by(lk, [&](struct stat* st) { return ::fstat(fd, st) == 0; });
}

// `size` is the file's length when the caller has it at hand.
bool item_partial(const Root& r, const std::string& rel, const Item& it, bool dir, std::optional<uint64_t> size) {
  if (!it.placeholder) return false;
  if (dir) return !it.populated;
  return !covers(it.hydrated, 0, size ? *size : file_size(r, rel));
}
}  // namespace pelora::platform::cf_detail
