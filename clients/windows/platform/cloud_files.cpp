#include "platform/cloud_files.h"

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
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/clock.h"
#include "platform/detail/cloud_files_items.h"
#include "platform/detail/cloud_files_store.h"
#include "platform/detail/kept_threads.h"
#include "platform/error.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/strings.h"

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace pelora::platform {

namespace {

thread_local uint32_t t_last_error = 0;
void set_error(uint32_t e) { t_last_error = e; }
HRESULT hr_of(uint32_t win32) { return static_cast<HRESULT>(0x80070000u | (win32 & 0xFFFFu)); }
constexpr uint32_t ERROR_CLOUD_FILE_NOT_IN_SYNC = 0x17C;           // 380
constexpr uint32_t ERROR_CLOUD_FILE_PROVIDER_NOT_RUNNING = 0x16A;  // 362
constexpr uint32_t ERROR_NOT_A_CLOUD_FILE = 0x178;                 // 376
constexpr uint32_t ERROR_CLOUD_FILE_IN_USE = 0x187;
constexpr uint32_t ERROR_OPERATION_ABORTED = 995;
constexpr uint32_t IO_REPARSE_TAG_CLOUD = 0x9000001Au;
constexpr uint32_t IO_REPARSE_TAG_SYMLINK = 0xA000000Cu;
// A callback that gets no answer ends as a failure after this long, as the
// service's own request time-out does, so no program waits for ever. Data
// or progress for the request starts the time again, as it does there.
constexpr auto kAnswerLimit = std::chrono::seconds(60);
// Data moves between the provider and the store in whole pages, except for
// the last, short page of a file.
constexpr uint64_t kPage = 4096;
// The end of a range that claims every byte whatever the file's length: a
// file whose bytes are all its own here (made or written here) grows
// without its record changing, so a write loop costs no record at all.
constexpr uint64_t kAllBytes = ~uint64_t{0};
// A transfer's block is written in pieces of this size, each under the
// store's lock.
constexpr uint64_t kTransferPiece = 1u << 20;

// Tests hold a transfer where it lets the store's lock go (see CfExecute).
std::mutex g_transfer_hook_mu;
std::function<void()> g_before_transfer_write;
void before_transfer_write() {
  std::function<void()> hook;
  {
    std::lock_guard lk(g_transfer_hook_mu);
    hook = g_before_transfer_write;
  }
  if (hook) hook();
}

// "\a\b" or "/a//b/" -> "/a/b" (lexically normal, absolute or relative as given).
std::string normal_path(std::wstring_view path) {
  std::string s = to_utf8(path);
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

using cf_detail::Item;
using cf_detail::ItemStore;
using cf_detail::Range;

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

struct Request {
  CF_CALLBACK_TYPE type = CF_CALLBACK_TYPE_NONE;
  std::string rel;
  bool done = false;  // the waiting program has its answer
  bool ok = false;
  bool waiting = true;            // the program that raised it still waits
  bool lapsed = false;            // takes no more answers: failed, timed out, or all it offered is here
  uint64_t needA = 0, needB = 0;  // FETCH_DATA: what the program needs
  uint64_t offerEnd = 0;          // FETCH_DATA: the end of the optional range
  // The answer limit runs from the last sign of life on this clock.
  std::shared_ptr<Clock> clock;
  Clock::time_point lastActivity;
  Clock::TimerId timer = 0;
};

struct Root;

struct Conn {
  int64_t key = 0;
  Root* root = nullptr;
  std::map<int32_t, CF_CALLBACK> table;
  void* context = nullptr;
  int running = 0;
  bool draining = false;  // disconnecting: no new callback starts
  bool closing = false;   // running callbacks have ended: answers are refused
  std::map<int64_t, Request> requests;
  cf_detail::Mount* mount = nullptr;
};

// The kernel keeps a mounted item's attributes and pages: a change it did
// not make itself has to reach it. The mount sends it once the store's lock
// is let go (see InvalidatePath).
void forget_cached(const Conn* c, const std::string& rel) {
  if (c && c->mount) cf_detail::InvalidatePath(c->mount, rel);
}

// A provider's call that changes items declares this before it takes the
// store's lock: after the lock is gone, the call returns once the kernel
// has forgotten what it changed, so the change shows through the mount at
// once. (Requests through the mount and callbacks' answers never wait.)
struct KernelToldOnReturn {
  KernelToldOnReturn() = default;
  KernelToldOnReturn(const KernelToldOnReturn&) = delete;
  KernelToldOnReturn& operator=(const KernelToldOnReturn&) = delete;
  ~KernelToldOnReturn() { cf_detail::AwaitInvalidations(); }
};

struct Root {
  std::string path;     // as registered, normal
  std::string canon;    // its canonical form
  std::string backing;  // the store folder; bytes under backing/data
  std::wstring providerName, providerVersion;
  GUID providerId;
  std::string identity;
  std::map<std::string, Item> items;
  // The items' rows (null when the database could not be opened: the
  // records then last as long as the process).
  std::unique_ptr<ItemStore> db;
  // Items whose only change since their row was written is bytes that
  // arrived: written together later (see save_arrivals). Losing these in a
  // crash only means fetching the bytes again.
  std::set<std::string> arrived;
  Conn* conn = nullptr;
  std::map<std::string, int> opens, writeOpens;  // opens through the mount
  std::map<std::string, int> exclusive;          // exclusive opens of the provider
  // Files the provider deleted while a program had them open through the
  // mount: they go when the last such open closes, unless changed meanwhile.
  std::set<std::string> deleteOnClose;
  std::map<int32_t, int> callbackCounts;
  // The last read through the mount that failed, per file (see OpRead).
  struct FailedRead {
    uint64_t a = 0, b = 0;
    int reader = 0;
  };
  std::map<std::string, FailedRead> failedReads;
  // The stubs (see Item) of each folder by name, with what a listing shows
  // of them (which does not change while they are stubs).
  struct StubAttrs {
    uint64_t size = 0;
    int64_t mtimeNs = 0, ctimeNs = 0;
  };
  std::map<std::string, std::map<std::string, StubAttrs>> stubs;

  std::string data(const std::string& rel) const { return rel.empty() ? backing + "/data" : backing + "/data/" + rel; }

  // Writes the item's row (or removes it when the item is gone).
  void save(const std::string& rel) {
    arrived.erase(rel);
    forget_cached(conn, rel);
    if (!db) return;
    auto it = items.find(rel);
    if (it != items.end())
      db->Put(rel, it->second);
    else
      db->Erase(rel);
  }
  void save_arrivals() {
    if (!db || arrived.empty()) return;
    db->Begin();
    for (const std::string& rel : arrived)
      if (auto it = items.find(rel); it != items.end()) db->Put(rel, it->second);
    db->EndLater();
    arrived.clear();
  }
  void open_store() {
    items.clear();
    stubs.clear();
    db = ItemStore::Open(backing, &items);
    for (const auto& [rel, item] : items)
      if (item.stub) index_stub(rel, &item);
  }
  static StubAttrs attrs_of(const Item& item) { return {item.size, item.mtimeNs, item.ctimeNs}; }
  // Notes the stub `item` at rel, or (null) that rel is no stub.
  void index_stub(const std::string& rel, const Item* item) {
    const size_t slash = rel.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string() : rel.substr(0, slash);
    const std::string name = slash == std::string::npos ? rel : rel.substr(slash + 1);
    if (item) {
      stubs[folder].insert_or_assign(name, attrs_of(*item));
    } else if (auto it = stubs.find(folder); it != stubs.end()) {
      it->second.erase(name);
      if (it->second.empty()) stubs.erase(it);
    }
  }
  const Item* stub_of(const std::string& rel) const {
    auto it = items.find(rel);
    return it != items.end() && it->second.stub ? &it->second : nullptr;
  }
  ~Root() { save_arrivals(); }
};

struct Watch;

struct State {
  std::mutex mu;
  std::condition_variable cv;
  bool loaded = false;
  std::map<std::string, std::unique_ptr<Root>> roots;  // by path
  std::map<int64_t, std::unique_ptr<Conn>> conns;
  int64_t nextKey = 1;
  int64_t nextRequest = 1;
  std::set<Watch*> watches;
  std::map<std::string, cloud_files::Recorded> recorded;  // by normal path
  struct MountOpen {
    Root* root = nullptr;
    std::string rel;
    bool write = false;
    int fd = -1;  // the item's bytes, open for the program's whole use of them
    // Writes through an open are reported as the platform's file system
    // reports them: the first one at once, the rest when the file is closed,
    // so a loop of small writes is not a change record each.
    bool writeReported = false;
    bool writtenSinceReport = false;
  };
  std::map<uint64_t, MountOpen> mountOpens;
  uint64_t nextOpen = 1;
  std::map<int64_t, std::string> transferPaths;  // transfer key -> normal full path
};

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

std::string to_hex(const std::string& bytes) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

json guid_json(const GUID& g) { return to_utf8(GuidText(g)); }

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
std::optional<std::string> text_field(const json& v, const char* key) {
  auto it = v.find(key);
  if (it == v.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Bytes from lower- or upper-case hexadecimal, or nothing for other text.
std::optional<std::string> bytes_of_hex(const std::string& hex) {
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
std::unique_ptr<Root> root_of_json(const json& v) {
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
  return best;
}

Root* root_by_path(State& s, const std::string& root) {
  ensure_loaded(s);
  auto it = s.roots.find(root);
  return it == s.roots.end() ? nullptr : it->second.get();
}

std::string join_rel(const std::string& a, const std::string& b) { return a.empty() ? b : a + "/" + b; }

std::wstring volume_path(const Root& r, const std::string& rel) {
  std::string p = r.canon + (rel.empty() ? "" : "/" + rel);
  std::replace(p.begin(), p.end(), '/', '\\');
  return to_wide(p);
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

// Keeps a folder's last-write time across what the store makes in it for a
// listing or a fetch (a subfolder's placeholder, the file a stub stands
// for): these are no change of the folder.
class FolderTimeKept {
 public:
  explicit FolderTimeKept(std::string folder) : folder_(std::move(folder)) {
    had_ = ::stat(folder_.c_str(), &before_) == 0;
  }
  ~FolderTimeKept() {
    struct stat now {};
    if (!had_ || ::stat(folder_.c_str(), &now) != 0 || ns_of(now.st_mtim) == ns_of(before_.st_mtim)) return;
    const struct timespec times[2] = {{0, UTIME_OMIT}, before_.st_mtim};
    ::utimensat(AT_FDCWD, folder_.c_str(), times, 0);
  }
  FolderTimeKept(const FolderTimeKept&) = delete;
  FolderTimeKept& operator=(const FolderTimeKept&) = delete;

 private:
  std::string folder_;
  struct stat before_ {};
  bool had_ = false;
};

std::string folder_of(const std::string& rel) {
  const size_t slash = rel.rfind('/');
  return slash == std::string::npos ? std::string() : rel.substr(0, slash);
}

bool stat_of(const Root& r, const std::string& rel, struct stat* st) {
  auto it = r.items.find(rel);
  if (it != r.items.end() && it->second.stub) {
    stub_stat(it->second, st);
    return true;
  }
  if (::lstat(r.data(rel).c_str(), st) != 0) return false;
  if (it != r.items.end()) shown_ctime(it->second, st);
  return true;
}

// The file changed here: from now on it shows its own change time.
void changed_here(Item& item) {
  item.gen++;
  if (!item.stub) item.ctimeNs = 0;
}

// Makes the file a stub stands for, before anything needs its bytes, opens
// it or changes it; false (errno set) when it cannot be made. Nothing the
// kernel or the provider sees changes.
bool materialize(Root& r, const std::string& rel) {
  auto it = r.items.find(rel);
  if (it == r.items.end() || !it->second.stub) return true;
  Item& item = it->second;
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

// `size` is the file's length when the caller has it at hand.
bool item_partial(const Root& r, const std::string& rel, const Item& it, bool dir,
                  std::optional<uint64_t> size = std::nullopt) {
  if (!it.placeholder) return false;
  if (dir) return !it.populated;
  return !covers(it.hydrated, 0, size ? *size : file_size(r, rel));
}

// ---- watchers ------------------------------------------------------------------------

}  // namespace

struct Event::Impl {
  bool set = false;
};

namespace {
std::mutex g_ev_mu;
std::condition_variable g_ev_cv;
}  // namespace

Event::Event() : impl_(new Impl) {}
Event::~Event() { delete impl_; }
void Event::Set() {
  {
    std::lock_guard lk(g_ev_mu);
    impl_->set = true;
  }
  g_ev_cv.notify_all();
}
void Event::Reset() {
  std::lock_guard lk(g_ev_mu);
  impl_->set = false;
}
bool Event::IsSet() const {
  std::lock_guard lk(g_ev_mu);
  return impl_->set;
}

uint32_t WaitForEvents(const std::vector<Event*>& events, uint32_t timeoutMs) {
  std::unique_lock lk(g_ev_mu);
  auto ready = [&]() -> int {
    for (size_t i = 0; i < events.size(); ++i)
      if (events[i] && events[i]->impl()->set) return static_cast<int>(i);
    return -1;
  };
  if (timeoutMs == INFINITE) {
    g_ev_cv.wait(lk, [&] { return ready() >= 0; });
  } else if (!g_ev_cv.wait_for(lk, std::chrono::milliseconds(timeoutMs), [&] { return ready() >= 0; })) {
    return WAIT_TIMEOUT;
  }
  return static_cast<uint32_t>(ready());
}

namespace {

struct Watch {
  Root* root = nullptr;
  std::string prefix;  // relative folder watched
  // The read outstanding.
  bool reading = false;
  char* buffer = nullptr;
  uint32_t size = 0;
  bool subtree = true;
  uint32_t filter = 0;
  Event* done = nullptr;
  bool completed = false;
  uint32_t bytes = 0;
  // Changes that arrived while no read was outstanding.
  std::vector<std::pair<uint32_t, std::u16string>> queued;
  size_t queuedBytes = 0;
  bool overflow = false;
  uint32_t lastSize = 65536;
};

size_t record_size(const std::u16string& name) { return (12 + name.size() * 2 + 3) & ~size_t{3}; }

// Writes the records into the read's buffer and completes it.
void complete_read(Watch& w) {
  size_t total = 0;
  for (auto& [a, n] : w.queued) total += record_size(n);
  if (w.overflow || total > w.size) {
    w.bytes = 0;
  } else {
    size_t off = 0;
    for (size_t i = 0; i < w.queued.size(); ++i) {
      auto& [action, name] = w.queued[i];
      size_t rs = record_size(name);
      uint32_t next = i + 1 < w.queued.size() ? static_cast<uint32_t>(rs) : 0;
      uint32_t len = static_cast<uint32_t>(name.size() * 2);
      std::memset(w.buffer + off, 0, rs);
      std::memcpy(w.buffer + off, &next, 4);
      std::memcpy(w.buffer + off + 4, &action, 4);
      std::memcpy(w.buffer + off + 8, &len, 4);
      std::memcpy(w.buffer + off + 12, name.data(), len);
      off += rs;
    }
    w.bytes = static_cast<uint32_t>(off);
  }
  w.queued.clear();
  w.queuedBytes = 0;
  w.overflow = false;
  w.reading = false;
  w.completed = true;
  if (w.done) w.done->Set();
}

bool filter_matches(uint32_t filter, uint32_t action, bool dir) {
  if (action == FILE_ACTION_MODIFIED) return filter & (FILE_NOTIFY_CHANGE_SIZE | FILE_NOTIFY_CHANGE_LAST_WRITE);
  return filter & (dir ? FILE_NOTIFY_CHANGE_DIR_NAME : FILE_NOTIFY_CHANGE_FILE_NAME);
}

// A relative path as a change record names it: backslashes, UTF-16.
std::u16string record_name(const std::string& sub) {
  std::u16string u(sub.size(), u'\0');
  for (size_t i = 0; i < sub.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(sub[i]);
    if (c >= 0x80) {  // not plain ASCII: the full conversion
      std::string name = sub;
      std::replace(name.begin(), name.end(), '/', '\\');
      return to_utf16(to_wide(name));
    }
    u[i] = c == '/' ? u'\\' : static_cast<char16_t>(c);
  }
  return u;
}

// `known` false: the kernel cannot hold the item (a name just made where
// there was none), so there is nothing for it to forget.
void notify(State& s, Root& r, const std::string& rel, uint32_t action, bool dir, bool known = true) {
  if (known) forget_cached(r.conn, rel);
  for (Watch* w : s.watches) {
    if (w->root != &r) continue;
    std::string sub;
    if (!under(rel, w->prefix, &sub) && !w->prefix.empty()) continue;
    if (!w->prefix.empty() && rel == w->prefix) continue;
    if (w->prefix.empty()) sub = rel;
    if (sub.empty()) continue;
    if (!w->subtree && sub.find('/') != std::string::npos) continue;
    if (!filter_matches(w->reading ? w->filter : ~0u, action, dir)) continue;
    std::u16string u = record_name(sub);
    // A change of a file recorded just before, not yet read, tells nothing
    // new: a write loop gives one record per read, not one per write.
    if (action == FILE_ACTION_MODIFIED && !w->queued.empty() && w->queued.back().first == action &&
        w->queued.back().second == u)
      continue;
    w->queuedBytes += record_size(u);
    if (w->queuedBytes > (w->reading ? w->size : w->lastSize)) w->overflow = true;
    w->queued.emplace_back(action, std::move(u));
    if (w->reading) complete_read(*w);
  }
}

class StoreWatcher final : public DirectoryWatcher {
 public:
  explicit StoreWatcher(Watch* w) : w_(w) {}
  ~StoreWatcher() override {
    auto& s = g();
    std::lock_guard lk(s.mu);
    s.watches.erase(w_);
    delete w_;
  }
  bool Read(void* buffer, uint32_t size, bool subtree, uint32_t filter, Event* done) override {
    auto& s = g();
    std::lock_guard lk(s.mu);
    if (w_->reading || !buffer || size < 16) return false;
    w_->buffer = static_cast<char*>(buffer);
    w_->size = w_->lastSize = size;
    w_->subtree = subtree;
    w_->filter = filter;
    w_->done = done;
    w_->completed = false;
    w_->reading = true;
    if (!w_->queued.empty() || w_->overflow) complete_read(*w_);
    return true;
  }
  bool Result(uint32_t* bytes) override {
    auto& s = g();
    std::lock_guard lk(s.mu);
    if (!w_->completed) return false;
    if (bytes) *bytes = w_->bytes;
    return true;
  }
  void Cancel() override {
    auto& s = g();
    std::lock_guard lk(s.mu);
    w_->reading = false;
    w_->buffer = nullptr;
  }

 private:
  Watch* w_;
};

std::mutex g_factory_mu;
DirectoryWatcherFactory g_factory;

// ---- items -------------------------------------------------------------------

Item* item_of(Root& r, const std::string& rel) {
  auto it = r.items.find(rel);
  return it == r.items.end() ? nullptr : &it->second;
}

// Calls fn (which erases the record it is given and returns the next one)
// for rel and every record below it: rel itself, then the keys from "rel/"
// up to "rel0" ('0' follows '/'), so a change costs what it touches.
template <class Fn>
void erase_under(std::map<std::string, Item>& items, const std::string& rel, Fn fn) {
  if (rel.empty()) {
    for (auto it = items.begin(); it != items.end();) it = fn(it);
    return;
  }
  if (auto it = items.find(rel); it != items.end()) fn(it);
  const auto end = items.lower_bound(rel + "0");  // never erased: not below rel
  for (auto it = items.lower_bound(rel + "/"); it != end;) it = fn(it);
}

// Removes the records of rel and below it.
void drop_items(Root& r, const std::string& rel) {
  forget_cached(r.conn, rel);
  erase_under(r.items, rel, [&](auto it) {
    r.arrived.erase(it->first);
    forget_cached(r.conn, it->first);
    if (it->second.stub) r.index_stub(it->first, nullptr);
    return r.items.erase(it);
  });
  if (r.db) r.db->Erase(rel);
}

void move_items(Root& r, const std::string& from, const std::string& to) {
  std::map<std::string, Item> moved;
  forget_cached(r.conn, from);
  forget_cached(r.conn, to);
  erase_under(r.items, from, [&](auto it) {
    std::string sub;
    under(it->first, from, &sub);
    r.arrived.erase(it->first);
    forget_cached(r.conn, it->first);
    if (it->second.stub) r.index_stub(it->first, nullptr);
    moved[sub.empty() ? to : to + "/" + sub] = std::move(it->second);
    return r.items.erase(it);
  });
  if (r.db) {
    r.db->Begin();
    r.db->Erase(from);
  }
  for (auto& [k, v] : moved) {
    if (r.db) r.db->Put(k, v);
    if (v.stub) r.index_stub(k, &v);
    r.items[k] = std::move(v);
  }
  if (r.db) r.db->End();
}

// Keys of rel and below it, renamed to lie under `to`.
std::string moved_key(const std::string& key, const std::string& from, const std::string& to) {
  std::string sub;
  under(key, from, &sub);
  return sub.empty() ? to : to + "/" + sub;
}

template <class Map>
void move_keys(Map& m, const std::string& from, const std::string& to) {
  Map moved;
  for (auto it = m.begin(); it != m.end();) {
    if (under(it->first, from, nullptr)) {
      moved.emplace(moved_key(it->first, from, to), std::move(it->second));
      it = m.erase(it);
    } else {
      ++it;
    }
  }
  for (auto& kv : moved) m[kv.first] = std::move(kv.second);
}

// A rename through the mount: the opens follow their files, and a delete
// waiting for a close was meant for the old name, so it is dropped.
void move_opens(State& s, Root& r, const std::string& from, const std::string& to) {
  move_keys(r.opens, from, to);
  move_keys(r.writeOpens, from, to);
  move_keys(r.exclusive, from, to);
  for (auto it = r.deleteOnClose.begin(); it != r.deleteOnClose.end();)
    it = under(*it, from, nullptr) ? r.deleteOnClose.erase(it) : std::next(it);
  for (auto& [id, open] : s.mountOpens)
    if (open.root == &r && under(open.rel, from, nullptr)) open.rel = moved_key(open.rel, from, to);
}

void find_data_of(const Root* r, const std::string& rel, const std::string& real, const struct stat& st,
                  WIN32_FIND_DATAW* fd) {
  *fd = WIN32_FIND_DATAW{};
  bool dir = S_ISDIR(st.st_mode);
  fd->dwFileAttributes = dir ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_NORMAL;
  if (S_ISLNK(st.st_mode)) {
    struct stat target {};
    if (::stat(real.c_str(), &target) == 0 && S_ISDIR(target.st_mode)) fd->dwFileAttributes = FILE_ATTRIBUTE_DIRECTORY;
    fd->dwFileAttributes |= FILE_ATTRIBUTE_REPARSE_POINT;
    fd->dwReserved0 = IO_REPARSE_TAG_SYMLINK;
  }
  uint64_t size = dir ? 0 : static_cast<uint64_t>(st.st_size);
  fd->nFileSizeHigh = static_cast<uint32_t>(size >> 32);
  fd->nFileSizeLow = static_cast<uint32_t>(size);
  uint64_t ft = (static_cast<uint64_t>(st.st_mtim.tv_sec) + 11644473600ull) * 10000000ull + st.st_mtim.tv_nsec / 100;
  fd->ftLastWriteTime = {static_cast<uint32_t>(ft), static_cast<uint32_t>(ft >> 32)};
  fd->ftCreationTime = fd->ftLastAccessTime = fd->ftLastWriteTime;
  fd->cFileName = to_wide(std::string_view(real).substr(real.rfind('/') + 1));
  if (!r) return;
  auto it = r->items.find(rel);
  if (it == r->items.end() || !it->second.placeholder) return;
  const Item& item = it->second;
  uint32_t state = CF_PLACEHOLDER_STATE_PLACEHOLDER;
  if (rel.empty()) state |= CF_PLACEHOLDER_STATE_SYNC_ROOT;
  if (item.inSync) state |= CF_PLACEHOLDER_STATE_IN_SYNC;
  bool partial = item_partial(*r, rel, item, dir, size);
  if (partial) {
    state |= CF_PLACEHOLDER_STATE_PARTIAL;
    fd->dwFileAttributes |= dir ? FILE_ATTRIBUTE_RECALL_ON_OPEN : FILE_ATTRIBUTE_RECALL_ON_DATA_ACCESS;
    if (!dir && !item.hydrated.empty()) state |= CF_PLACEHOLDER_STATE_PARTIALLY_ON_DISK;
  }
  fd->dwFileAttributes |= FILE_ATTRIBUTE_REPARSE_POINT;
  fd->dwReserved0 = IO_REPARSE_TAG_CLOUD;
  fd->dwReserved1 = state;
}

// ---- handles -----------------------------------------------------------------------

struct HandleObj {
  bool search = false;
  Root* root = nullptr;  // store handle when set
  std::string rel;
  std::string real;  // path on disk (the store's data or the real path)
  std::string normal;
  int fd = -1;
  uint64_t pos = 0;
  bool exclusive = false;
  std::set<int64_t> transferKeys;
};

HandleObj* obj(HANDLE h) {
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return nullptr;
  return static_cast<HandleObj*>(h);
}

// ---- callbacks ---------------------------------------------------------------------

struct CallbackCall {
  CF_CALLBACK fn;
  CF_CALLBACK_INFO info;
  CF_CALLBACK_PARAMETERS params;
  std::wstring normalized;
  std::wstring target;
  std::string identity;
};

// The threads callbacks run on, as the service's run on threads of its own:
// a fetch per program read costs no thread start.
detail::KeptThreads& callback_threads() {
  static auto* t = new detail::KeptThreads;  // lives to the end, as its threads do
  return *t;
}

void drop_request(State& s, Conn& c, int64_t id) {
  auto it = c.requests.find(id);
  if (it == c.requests.end()) return;
  if (it->second.timer && it->second.clock) it->second.clock->cancel(it->second.timer);
  c.requests.erase(it);
  s.transferPaths.erase(id);
  // A disconnect waits for the last request to go.
  s.cv.notify_all();
}

void on_limit(int64_t key, int64_t id);

// Sets the request's answer limit from its last sign of life.
void arm_limit(int64_t key, int64_t id, Request& req) {
  req.timer = req.clock->schedule(req.lastActivity + kAnswerLimit, [key, id] { on_limit(key, id); });
}

void on_limit(int64_t key, int64_t id) {
  State& s = g();
  {
    std::lock_guard lk(s.mu);
    auto cit = s.conns.find(key);
    if (cit == s.conns.end()) return;
    Conn& c = *cit->second;
    auto it = c.requests.find(id);
    if (it == c.requests.end()) return;
    Request& req = it->second;
    req.timer = 0;
    if (req.clock->now() < req.lastActivity + kAnswerLimit) {
      arm_limit(key, id, req);  // it showed life meanwhile
      return;
    }
    req.lapsed = true;
    if (req.waiting) {
      if (!req.done) req.done = true, req.ok = false;
    } else {
      drop_request(s, c, id);
    }
  }
  s.cv.notify_all();
}

// Data or progress arrived for the item: every request for it lives on.
void note_activity(Conn& c, const std::string& rel) {
  for (auto& [id, req] : c.requests)
    if (req.rel == rel && req.clock) req.lastActivity = req.clock->now();
}

// Raises a callback on a thread of its own and waits (lock held by `lk`,
// released while waiting) for its answer. False when there is no connection,
// no callback of that type, or the answer was a failure.
bool raise(std::unique_lock<std::mutex>& lk, Root& r, CF_CALLBACK_TYPE type, const std::string& rel,
           CF_CALLBACK_PARAMETERS params, uint64_t needA = 0, uint64_t needB = 0,
           const std::wstring& target = std::wstring(), bool* raised = nullptr) {
  State& s = g();
  Conn* c = r.conn;
  if (raised) *raised = false;
  if (!c || c->draining) return false;
  auto fit = c->table.find(type);
  if (fit == c->table.end() || !fit->second) return false;
  if (raised) *raised = true;
  int64_t id = s.nextRequest++;
  Request& req = c->requests[id];
  req.type = type;
  req.rel = rel;
  req.needA = needA;
  req.needB = needB;
  req.offerEnd =
      static_cast<uint64_t>(std::max<int64_t>(params.FetchData.OptionalFileOffset + params.FetchData.OptionalLength,
                                              params.FetchData.RequiredFileOffset + params.FetchData.RequiredLength));
  req.clock = current_clock();
  req.lastActivity = req.clock->now();
  arm_limit(c->key, id, req);
  r.callbackCounts[type]++;
  s.transferPaths[id] = r.path + (rel.empty() ? "" : "/" + rel);

  auto call = std::make_shared<CallbackCall>();
  call->fn = fit->second;
  call->normalized = volume_path(r, rel);
  call->target = target;
  if (Item* it = item_of(r, rel)) call->identity = it->identity;
  call->info.ConnectionKey.Internal = c->key;
  call->info.CallbackContext = c->context;
  call->info.FileSize = static_cast<int64_t>(file_size(r, rel));
  call->info.FileIdentity = call->identity.empty() ? nullptr : call->identity.data();
  call->info.FileIdentityLength = static_cast<uint32_t>(call->identity.size());
  call->info.NormalizedPath = call->normalized.c_str();
  call->info.TransferKey = id;
  call->info.RequestKey = id;
  call->params = params;
  if (!call->target.empty()) call->params.Rename.TargetPath = call->target.c_str();
  c->running++;
  callback_threads().Run([call, c] {
    try {
      call->fn(&call->info, &call->params);
    } catch (...) {
    }
    State& s = g();
    {
      std::lock_guard lk(s.mu);
      c->running--;
    }
    s.cv.notify_all();
  });

  s.cv.wait(lk, [&] { return c->requests[id].done || c->closing; });
  Request& answered = c->requests[id];
  const bool ok = answered.done && answered.ok;
  answered.waiting = false;
  // A fetch whose program has what it needs still takes the rest of what it
  // offered, as the provider hands it over, until it lapses.
  if (type != CF_CALLBACK_TYPE_FETCH_DATA || !ok || answered.lapsed) drop_request(s, *c, id);
  if (type == CF_CALLBACK_TYPE_FETCH_DATA) r.save_arrivals();
  return ok;
}

// Waits until the request has its answer (or is gone, or the connection closes).
void wait_for_answer(std::unique_lock<std::mutex>& lk, int64_t key, int64_t id) {
  State& s = g();
  s.cv.wait(lk, [&] {
    auto cit = s.conns.find(key);
    if (cit == s.conns.end() || cit->second->closing) return true;
    auto it = cit->second->requests.find(id);
    return it == cit->second->requests.end() || it->second.done;
  });
}

// Fills the missing ranges of [a, b) through FETCH_DATA; false on a failure.
bool hydrate(std::unique_lock<std::mutex>& lk, Root& r, const std::string& rel, uint64_t a, uint64_t b) {
  for (;;) {
    Item* it = item_of(r, rel);
    if (!it || !it->placeholder) return true;
    uint64_t size = file_size(r, rel);
    b = std::min(b, size);
    auto gap = first_gap(it->hydrated, a, b);
    if (!gap) return true;
    // A range another program waits for already is not asked for twice:
    // wait for that answer, then look again.
    if (Conn* c = r.conn; c && !c->draining) {
      int64_t other = 0;
      for (auto& [id, req] : c->requests)
        if (req.type == CF_CALLBACK_TYPE_FETCH_DATA && req.rel == rel && req.waiting && !req.done &&
            req.needA <= gap->a && gap->a < req.needB)
          other = id;
      if (other) {
        wait_for_answer(lk, c->key, other);
        continue;
      }
    }
    // The service asks for whole pages: the range a program needs, its start
    // rounded down and its end up to 4 KiB (or to the end of the file), so
    // the answer lands on the boundaries transfers must keep.
    const uint64_t from = gap->a / kPage * kPage;
    const uint64_t to = std::min(size, (gap->b + kPage - 1) / kPage * kPage);
    CF_CALLBACK_PARAMETERS p;
    p.FetchData.RequiredFileOffset = static_cast<int64_t>(from);
    p.FetchData.RequiredLength = static_cast<int64_t>(to - from);
    p.FetchData.OptionalFileOffset = static_cast<int64_t>(to);
    p.FetchData.OptionalLength = static_cast<int64_t>(size - to);
    if (!raise(lk, r, CF_CALLBACK_TYPE_FETCH_DATA, rel, p, gap->a, gap->b)) return false;
  }
}

int create_placeholders(State& s, Root& r, const std::string& base, CF_PLACEHOLDER_CREATE_INFO* array, uint32_t count,
                        uint32_t* processed) {
  uint32_t n = 0;
  // Names are made relative to the folder, opened once, not walked down
  // from the root again for every entry of a big listing.
  const std::string baseReal = r.data(base);
  FolderTimeKept kept(baseReal);
  const int dir_fd = ::open(baseReal.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const int errno_of_open = dir_fd >= 0 ? 0 : errno;
  const int at = dir_fd >= 0 ? dir_fd : AT_FDCWD;
  // A file placeholder is a stub: no file is made for it (see Item). Its
  // name must still be free of every kind of entry; for a big batch the
  // folder is read once instead of a look a name.
  std::optional<std::unordered_set<std::string>> present;
  if (dir_fd >= 0 && count > 8) {
    present.emplace();
    if (DIR* d = ::fdopendir(::dup(dir_fd))) {
      while (dirent* e = ::readdir(d)) present->insert(e->d_name);
      ::closedir(d);
    } else {
      present.reset();
    }
  }
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  std::map<std::string, Root::StubAttrs>* folderStubs = nullptr;  // the folder's stubs, once there is one
  if (r.db) r.db->Begin();                                        // one commit for the whole listing
  for (uint32_t i = 0; i < count; ++i) {
    CF_PLACEHOLDER_CREATE_INFO& ci = array[i];
    std::string name = ci.RelativeFileName ? to_utf8(ci.RelativeFileName) : std::string();
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
        name.find('\\') != std::string::npos) {
      ci.Result = hr_of(ERROR_INVALID_PARAMETER);
      continue;
    }
    std::string rel = join_rel(base, name);
    struct timespec times[2];
    const bool timed = write_times_of(ci.FsMetadata.BasicInfo.LastWriteTime, times);
    // An existing entry of the name, of whatever kind, makes the create
    // fail with EEXIST: it is never replaced. One look in the records
    // serves the check and the insert.
    const auto known = r.items.lower_bound(rel);
    const bool isKnown = known != r.items.end() && known->first == rel;
    if (isKnown && known->second.stub) {
      ci.Result = hr_of(ERROR_ALREADY_EXISTS);
      continue;
    }
    bool dir = ci.FsMetadata.BasicInfo.FileAttributes & FILE_ATTRIBUTE_DIRECTORY;
    if (dir) {
      const std::string target = dir_fd >= 0 ? name : r.data(rel);
      if (::mkdirat(at, target.c_str(), 0700) != 0) {
        ci.Result = errno == EEXIST ? hr_of(ERROR_ALREADY_EXISTS) : hresult_from_errno(errno);
        continue;
      }
      if (timed) ::utimensat(at, target.c_str(), times, AT_SYMLINK_NOFOLLOW);
    } else {
      if (dir_fd < 0) {
        ci.Result = hresult_from_errno(errno_of_open);
        continue;
      }
      struct stat existing {};
      const bool taken =
          present ? present->count(name) != 0 : ::fstatat(at, name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0;
      if (taken) {
        ci.Result = hr_of(ERROR_ALREADY_EXISTS);
        continue;
      }
      if (ci.FsMetadata.FileSize < 0) {
        ci.Result = hresult_from_errno(EINVAL);
        continue;
      }
    }
    Item item;
    if (!dir) {
      item.stub = true;
      item.size = static_cast<uint64_t>(ci.FsMetadata.FileSize);
      item.ctimeNs = ns_of(now);
      item.mtimeNs = timed ? ns_of(times[1]) : item.ctimeNs;
    }
    item.placeholder = true;
    item.inSync = ci.Flags & CF_PLACEHOLDER_CREATE_FLAG_MARK_IN_SYNC;
    item.populated = ci.Flags & CF_PLACEHOLDER_CREATE_FLAG_DISABLE_ON_DEMAND_POPULATION;
    if (ci.FileIdentity && ci.FileIdentityLength)
      item.identity.assign(static_cast<const char*>(ci.FileIdentity), ci.FileIdentityLength);
    // The row is handed to the store here.
    if (!r.arrived.empty()) r.arrived.erase(rel);
    if (r.db) r.db->Put(rel, item);
    if (item.stub) {
      if (!folderStubs) folderStubs = &r.stubs[base];
      folderStubs->emplace_hint(folderStubs->end(), name, Root::attrs_of(item));
    }
    ci.Result = S_OK;
    ++n;
    // The name was free on disk and in the records: the kernel, which
    // caches no missing names, has never been told of it.
    notify(s, r, rel, FILE_ACTION_ADDED, dir, isKnown);
    if (isKnown)
      known->second = std::move(item);
    else
      r.items.emplace_hint(known, std::move(rel), std::move(item));
  }
  if (dir_fd >= 0) ::close(dir_fd);
  if (processed) *processed = n;
  // A listing's rows are the share's: the next listing makes what a crash
  // loses of them again.
  if (r.db) r.db->EndLater();
  return n == count ? S_OK : hr_of(ERROR_ALREADY_EXISTS);
}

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
fs::path free_name(const fs::path& p) {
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

}  // namespace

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

// ---- file calls ----------------------------------------------------------------------

bool CreateDirectoryW(std::wstring_view path) {
  std::string p = normal_path(path);
  KernelToldOnReturn told;
  auto& s = g();
  std::lock_guard lk(s.mu);
  std::string rel;
  Root* r = find_root(s, p, &rel);
  std::string real = r && !rel.empty() ? r->data(rel) : p;
  if (r && r->stub_of(rel)) {
    set_error(ERROR_ALREADY_EXISTS);
    return false;
  }
  if (::mkdir(real.c_str(), 0700) == 0) {
    if (r && !rel.empty()) notify(s, *r, rel, FILE_ACTION_ADDED, true);
    set_error(ERROR_SUCCESS);
    return true;
  }
  set_error(errno == EEXIST ? ERROR_ALREADY_EXISTS : errno == ENOENT ? ERROR_PATH_NOT_FOUND : ERROR_ACCESS_DENIED);
  return false;
}

HANDLE CreateFileW(std::wstring_view path, uint32_t access, uint32_t share, uint32_t disposition, uint32_t flags) {
  std::string p = normal_path(path);
  KernelToldOnReturn told;
  auto& s = g();
  std::lock_guard lk(s.mu);
  std::string rel;
  Root* r = find_root(s, p, &rel);
  auto h = std::make_unique<HandleObj>();
  h->root = r;
  h->rel = rel;
  h->normal = p;
  h->real = r ? r->data(rel) : p;
  // A handle holds the file itself.
  if (r && !materialize(*r, rel)) {
    set_error(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }
  struct stat st {};
  if (::lstat(h->real.c_str(), &st) != 0) {
    if (disposition == OPEN_ALWAYS && errno == ENOENT) {
      int fd = ::open(h->real.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      if (fd < 0) {
        set_error(ERROR_PATH_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
      }
      ::close(fd);
      if (r) notify(s, *r, rel, FILE_ACTION_ADDED, false);
    } else {
      set_error(errno == ENOENT ? ERROR_FILE_NOT_FOUND : ERROR_ACCESS_DENIED);
      return INVALID_HANDLE_VALUE;
    }
    ::lstat(h->real.c_str(), &st);
  }
  if (S_ISDIR(st.st_mode) && !(flags & FILE_FLAG_BACKUP_SEMANTICS)) {
    set_error(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }
  if (r) {
    bool wantsRead = access & (GENERIC_READ | 0x1);
    bool wantsWrite = access & (GENERIC_WRITE | 0x2 | 0x4);
    if ((wantsRead || wantsWrite) && !(share & FILE_SHARE_WRITE) && r->writeOpens[rel] > 0) {
      set_error(ERROR_SHARING_VIOLATION);
      return INVALID_HANDLE_VALUE;
    }
    if (wantsWrite && !(share & FILE_SHARE_READ) && r->opens[rel] > 0) {
      set_error(ERROR_SHARING_VIOLATION);
      return INVALID_HANDLE_VALUE;
    }
  }
  int oflags = O_CLOEXEC | (S_ISDIR(st.st_mode)        ? O_RDONLY | O_DIRECTORY
                            : (access & GENERIC_WRITE) ? O_RDWR
                                                       : O_RDONLY);
  if (!S_ISLNK(st.st_mode)) h->fd = ::open(h->real.c_str(), oflags);
  set_error(ERROR_SUCCESS);
  return h.release();
}

bool CloseHandle(HANDLE handle) {
  HandleObj* h = obj(handle);
  if (!h) return false;
  {
    auto& s = g();
    std::lock_guard lk(s.mu);
    if (h->exclusive && h->root) h->root->exclusive[h->rel]--;
  }
  if (h->fd >= 0) ::close(h->fd);
  delete h;
  return true;
}

bool ReadFile(HANDLE handle, void* buffer, uint32_t size, uint32_t* read) {
  HandleObj* h = obj(handle);
  if (!h || h->fd < 0) {
    set_error(ERROR_INVALID_PARAMETER);
    return false;
  }
  ssize_t n = ::pread(h->fd, buffer, size, static_cast<off_t>(h->pos));
  if (n < 0) {
    set_error(ERROR_ACCESS_DENIED);
    return false;
  }
  h->pos += static_cast<uint64_t>(n);
  if (read) *read = static_cast<uint32_t>(n);
  return true;
}

bool GetFileInformationByHandle(HANDLE handle, BY_HANDLE_FILE_INFORMATION* info) {
  HandleObj* h = obj(handle);
  if (!h || !info) return false;
  struct stat st {};
  if ((h->fd >= 0 ? ::fstat(h->fd, &st) : ::lstat(h->real.c_str(), &st)) != 0) return false;
  WIN32_FIND_DATAW fd;
  {
    auto& s = g();
    std::lock_guard lk(s.mu);
    find_data_of(h->root, h->rel, h->real, st, &fd);
  }
  *info = BY_HANDLE_FILE_INFORMATION{};
  info->dwFileAttributes = fd.dwFileAttributes;
  info->ftCreationTime = fd.ftCreationTime;
  info->ftLastAccessTime = fd.ftLastAccessTime;
  info->ftLastWriteTime = fd.ftLastWriteTime;
  info->nFileSizeHigh = fd.nFileSizeHigh;
  info->nFileSizeLow = fd.nFileSizeLow;
  info->nNumberOfLinks = static_cast<uint32_t>(st.st_nlink);
  info->dwVolumeSerialNumber = static_cast<uint32_t>(st.st_dev);
  info->nFileIndexHigh = static_cast<uint32_t>(static_cast<uint64_t>(st.st_ino) >> 32);
  info->nFileIndexLow = static_cast<uint32_t>(st.st_ino);
  return true;
}

uint32_t GetFinalPathNameByHandleW(HANDLE handle, std::wstring* path, uint32_t) {
  HandleObj* h = obj(handle);
  if (!h || !path) return 0;
  std::string p;
  if (h->root) {
    p = h->root->canon + (h->rel.empty() ? "" : "/" + h->rel);
  } else {
    std::error_code ec;
    p = fs::canonical(h->real, ec).string();
    if (ec) return 0;
  }
  std::replace(p.begin(), p.end(), '/', '\\');
  *path = to_wide(p);
  return static_cast<uint32_t>(path->size());
}

HANDLE FindFirstFileW(std::wstring_view path, WIN32_FIND_DATAW* data) {
  std::string p = normal_path(path);
  auto& s = g();
  std::lock_guard lk(s.mu);
  std::string rel;
  Root* r = find_root(s, p, &rel);
  std::string real = r ? r->data(rel) : p;
  struct stat st {};
  if (r ? !stat_of(*r, rel, &st) : ::lstat(real.c_str(), &st) != 0) {
    set_error(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  if (data) find_data_of(r, rel, real, st, data);
  if (data && r && rel.empty()) data->cFileName = to_wide(fs::path(r->path).filename().string());
  auto h = new HandleObj;
  h->search = true;
  return h;
}

bool FindClose(HANDLE search) { return CloseHandle(search); }

std::optional<std::vector<WIN32_FIND_DATAW>> ListDirectory(std::wstring_view folder) {
  std::string p = normal_path(folder);
  auto& s = g();
  std::lock_guard lk(s.mu);
  std::string rel;
  Root* r = find_root(s, p, &rel);
  std::string real = r ? r->data(rel) : p;
  DIR* d = ::opendir(real.c_str());
  if (!d) return std::nullopt;
  std::vector<WIN32_FIND_DATAW> out;
  std::unordered_set<std::string> seen;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    std::string child = real + "/" + name;
    if (::lstat(child.c_str(), &st) != 0) continue;
    WIN32_FIND_DATAW fd;
    find_data_of(r, join_rel(rel, name), child, st, &fd);
    out.push_back(std::move(fd));
    seen.insert(std::move(name));
  }
  ::closedir(d);
  const auto sit = r ? r->stubs.find(rel) : decltype(Root::stubs)::iterator();
  if (r && sit != r->stubs.end()) {
    for (const auto& [name, attrs] : sit->second) {
      const std::string child = join_rel(rel, name);
      const Item* stub = r->stub_of(child);
      if (!stub || seen.count(name)) continue;
      struct stat st {};
      stub_stat(*stub, &st);
      WIN32_FIND_DATAW fd;
      find_data_of(r, child, real + "/" + name, st, &fd);
      out.push_back(std::move(fd));
    }
  }
  std::sort(out.begin(), out.end(), [](auto& a, auto& b) { return a.cFileName < b.cFileName; });
  return out;
}

uint32_t GetFileAttributesW(std::wstring_view path) {
  WIN32_FIND_DATAW fd;
  HANDLE h = FindFirstFileW(path, &fd);
  if (h == INVALID_HANDLE_VALUE) return INVALID_FILE_ATTRIBUTES;
  FindClose(h);
  return fd.dwFileAttributes;
}

namespace {
bool delete_path(std::wstring_view path, bool dir) {
  std::string p = normal_path(path);
  KernelToldOnReturn told;
  auto& s = g();
  std::lock_guard lk(s.mu);
  std::string rel;
  Root* r = find_root(s, p, &rel);
  if (r && rel.empty()) {
    set_error(ERROR_ACCESS_DENIED);
    return false;
  }
  std::string real = r ? r->data(rel) : p;
  if (r && !dir && r->opens.count(rel)) {
    // A program has the file open through the mount: as on the platform the
    // delete is refused while it is open, and, so that the program can read
    // on, the file goes when its last open closes (a change made through
    // the mount meanwhile keeps it).
    struct stat st {};
    if (::lstat(real.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
      r->deleteOnClose.insert(rel);
      set_error(ERROR_SHARING_VIOLATION);
      return false;
    }
  }
  int rc = 0;
  if (r && r->stub_of(rel)) {
    // A stub has no file to remove.
    if (dir) rc = -1, errno = ENOTDIR;
  } else if (dir && r && r->stubs.count(rel)) {
    rc = -1, errno = ENOTEMPTY;
  } else {
    rc = dir ? ::rmdir(real.c_str()) : ::unlink(real.c_str());
  }
  if (rc != 0) {
    set_error(errno == ENOENT ? ERROR_FILE_NOT_FOUND : errno == ENOTEMPTY ? ERROR_DIR_NOT_EMPTY : ERROR_ACCESS_DENIED);
    return false;
  }
  if (r) {
    drop_items(*r, rel);
    notify(s, *r, rel, FILE_ACTION_REMOVED, dir);
  }
  set_error(ERROR_SUCCESS);
  return true;
}
}  // namespace

bool DeleteFileW(std::wstring_view path) { return delete_path(path, false); }
bool RemoveDirectoryW(std::wstring_view path) { return delete_path(path, true); }

// ---- Cloud Files -----------------------------------------------------------------

HRESULT CfRegisterSyncRoot(std::wstring_view root, const CF_SYNC_REGISTRATION* registration, const CF_SYNC_POLICIES*,
                           uint32_t flags) {
  if (!registration || !registration->ProviderName) return E_INVALIDARG;
  std::string p = normal_path(root);
  struct stat st {};
  if (p.empty() || p[0] != '/') return hr_of(ERROR_FILE_NOT_FOUND);
  int found = ::stat(p.c_str(), &st);
  // The folder may still carry the mount of a run that crashed: it is ours,
  // and it goes before the folder is looked at again.
  if (found != 0 && errno == ENOTCONN && cf_detail::ClearDeadMount(p)) found = ::stat(p.c_str(), &st);
  if (found != 0 || !S_ISDIR(st.st_mode)) return hr_of(ERROR_FILE_NOT_FOUND);
  auto& s = g();
  std::lock_guard lk(s.mu);
  ensure_loaded(s);
  Root* r = root_by_path(s, p);
  if (!r) {
    std::string rel;
    if (Root* outer = find_root(s, p, &rel); outer && outer->path != p) return hr_of(ERROR_ACCESS_DENIED);
    for (auto& [q, other] : s.roots)
      if (under(other->path, p, nullptr)) return hr_of(ERROR_ACCESS_DENIED);  // a root inside this one
  } else if (!(flags & CF_REGISTER_FLAG_UPDATE)) {
    return hr_of(ERROR_ALREADY_EXISTS);
  }
  bool fresh = !r;
  if (fresh) {
    auto nr = std::make_unique<Root>();
    nr->path = p;
    std::error_code ec;
    nr->canon = fs::canonical(p, ec).string();
    if (ec) nr->canon = p;
    nr->backing = (store_folder() / hex64(fnv(p))).string();
    r = nr.get();
    s.roots[p] = std::move(nr);
  }
  r->providerName = registration->ProviderName;
  r->providerVersion = registration->ProviderVersion ? registration->ProviderVersion : L"";
  r->providerId = registration->ProviderId;
  r->identity.assign(static_cast<const char*>(registration->SyncRootIdentity), registration->SyncRootIdentityLength);
  if (fresh) {
    EnsureDirectory(r->data(""));
    r->open_store();
    if (r->items.find("") == r->items.end()) {
      import_folder(*r);
      Item rootItem;
      rootItem.placeholder = true;
      rootItem.inSync = true;
      r->items[""] = rootItem;
      r->save("");
    }
  }
  save_roots(s);
  return S_OK;
}

HRESULT CfUnregisterSyncRoot(std::wstring_view root) {
  std::string p = normal_path(root);
  auto& s = g();
  std::lock_guard lk(s.mu);
  ensure_loaded(s);
  Root* r = root_by_path(s, p);
  if (!r) {
    for (auto& [q, other] : s.roots)
      if (other->canon == p) r = other.get();
  }
  if (!r) return hr_of(ERROR_NOT_A_CLOUD_FILE);
  if (r->conn) return hr_of(ERROR_CLOUD_FILE_IN_USE);
  // The items stay in the folder as plain files, as the platform leaves
  // them. A file placeholder whose bytes are not all here goes: its copy is
  // the share's, and a plain file could only show zeros where bytes are
  // missing. Everything made or changed here stays, and so do folders
  // that still hold something.
  for (auto it = r->items.rbegin(); it != r->items.rend(); ++it) {
    const auto& [rel, item] = *it;
    struct stat st {};
    if (rel.empty() || !item.placeholder || !stat_of(*r, rel, &st)) continue;
    if (item.stub) {
      // Left as a plain file only when the file it stands for would be.
      if (!(item.inSync && item_partial(*r, rel, item, false))) materialize(*r, rel);
      continue;
    }
    if (S_ISDIR(st.st_mode))
      ::rmdir(r->data(rel).c_str());  // only when empty
    else if (item.inSync && item_partial(*r, rel, item, false))
      ::unlink(r->data(rel).c_str());
  }
  if (!move_tree(r->data(""), r->path)) return hr_of(ERROR_ACCESS_DENIED);  // the rest stays registered
  r->arrived.clear();
  r->db.reset();
  std::error_code ec;
  fs::remove_all(r->backing, ec);
  s.roots.erase(r->path);
  save_roots(s);
  return S_OK;
}

HRESULT CfGetSyncRootInfoByPath(std::wstring_view path, uint32_t infoClass, CF_SYNC_ROOT_STANDARD_INFO* info,
                                uint32_t bufferSize) {
  if (infoClass != CF_SYNC_ROOT_INFO_STANDARD || !info) return E_INVALIDARG;
  std::string p = normal_path(path);
  auto& s = g();
  std::lock_guard lk(s.mu);
  std::string rel;
  Root* r = find_root(s, p, &rel);
  if (!r) return hr_of(ERROR_NOT_A_CLOUD_FILE);
  // The record as the service lays it out: ids and identity (up to 4 KiB) after a fixed header.
  uint32_t need = 40 + static_cast<uint32_t>(r->identity.size());
  if (bufferSize < need) return hr_of(122);  // ERROR_INSUFFICIENT_BUFFER
  info->SyncRootFileId = 1;
  info->ProviderName = r->providerName;
  info->ProviderVersion = r->providerVersion;
  info->ProviderId = r->providerId;
  info->SyncRootIdentity = r->identity;
  return S_OK;
}

HRESULT CfConnectSyncRoot(std::wstring_view root, const CF_CALLBACK_REGISTRATION* table, const void* context, uint32_t,
                          CF_CONNECTION_KEY* key) {
  if (!table || !key) return E_INVALIDARG;
  std::string p = normal_path(root);
  auto& s = g();
  std::unique_lock lk(s.mu);
  Root* r = root_by_path(s, p);
  if (!r) return hr_of(ERROR_NOT_A_CLOUD_FILE);
  if (r->conn) return hr_of(ERROR_CLOUD_FILE_IN_USE);
  auto c = std::make_unique<Conn>();
  c->key = s.nextKey++;
  c->root = r;
  c->context = const_cast<void*>(context);
  for (const CF_CALLBACK_REGISTRATION* e = table; e->Type != CF_CALLBACK_TYPE_NONE; ++e)
    c->table[e->Type] = e->Callback;
  Conn* conn = c.get();
  r->conn = conn;
  s.conns[conn->key] = std::move(c);
  if (cf_detail::FuseAvailable(nullptr)) {
    // Mounting waits for the kernel, which may ask this process (getattr of
    // the root) before it returns: the lock is not held meanwhile.
    lk.unlock();
    std::string why;
    cf_detail::Mount* m = cf_detail::MountRoot(p, &why);
    lk.lock();
    if (!m) {
      r->conn = nullptr;
      s.conns.erase(conn->key);
      return E_FAIL;
    }
    conn->mount = m;
  }
  key->Internal = conn->key;
  return S_OK;
}

HRESULT CfDisconnectSyncRoot(CF_CONNECTION_KEY key) {
  auto& s = g();
  std::unique_lock lk(s.mu);
  auto it = s.conns.find(key.Internal);
  if (it == s.conns.end()) return E_INVALIDARG;
  Conn* c = it->second.get();
  if (c->draining) return E_INVALIDARG;
  // No new callback starts; the running ones finish first (their answers
  // still count); then the requests still waiting fail.
  c->draining = true;
  s.cv.wait(lk, [&] { return c->running == 0; });
  c->closing = true;
  // Fetches whose programs have their answer take no more data.
  for (auto r = c->requests.begin(); r != c->requests.end();) {
    auto next = std::next(r);
    if (!r->second.waiting) drop_request(s, *c, r->first);
    r = next;
  }
  s.cv.notify_all();
  cf_detail::Mount* m = c->mount;
  c->mount = nullptr;
  if (m) {
    lk.unlock();
    cf_detail::UnmountRoot(m);
    lk.lock();
  }
  s.cv.wait(lk, [&] { return c->running == 0 && c->requests.empty(); });
  c->root->save_arrivals();
  // A clean stop leaves the rows in the database and the log empty.
  if (c->root->db) c->root->db->Fold();
  c->root->conn = nullptr;
  s.conns.erase(it);
  return S_OK;
}

HRESULT CfExecute(const CF_OPERATION_INFO* op, CF_OPERATION_PARAMETERS* params) {
  if (!op || !params) return E_INVALIDARG;
  auto& s = g();
  std::unique_lock lk(s.mu);
  auto cit = s.conns.find(op->ConnectionKey.Internal);
  if (cit == s.conns.end()) return hr_of(ERROR_CLOUD_FILE_PROVIDER_NOT_RUNNING);
  Conn* c = cit->second.get();
  auto rit = c->requests.find(op->RequestKey);
  if (rit == c->requests.end() || c->closing) return E_INVALIDARG;
  Request& req = rit->second;
  // A fetch takes data until it lapses; every other request one answer.
  if (req.type == CF_CALLBACK_TYPE_FETCH_DATA ? req.lapsed : req.done) return E_INVALIDARG;
  Root& r = *c->root;
  HRESULT hr = S_OK;
  switch (op->Type) {
    case CF_OPERATION_TYPE_TRANSFER_DATA: {
      if (req.type != CF_CALLBACK_TYPE_FETCH_DATA) return E_INVALIDARG;
      auto& t = params->TransferData;
      if (t.CompletionStatus != STATUS_SUCCESS) {
        // The rest of the range failed: the program waiting for it (if it
        // still waits) gets the failure, and the request takes no more.
        if (req.waiting && !req.done) req.done = true, req.ok = false;
        req.lapsed = true;
        if (!req.waiting) drop_request(s, *c, op->RequestKey);
        break;
      }
      uint64_t size = file_size(r, req.rel);
      if (t.Offset < 0 || t.Length <= 0 || !t.Buffer || static_cast<uint64_t>(t.Offset + t.Length) > size)
        return E_INVALIDARG;
      // Blocks land on 4 KiB boundaries except at the end of the file.
      if (t.Offset % kPage != 0 || (t.Length % kPage != 0 && static_cast<uint64_t>(t.Offset + t.Length) != size))
        return E_INVALIDARG;
      Item* item = item_of(r, req.rel);
      if (!item) return E_INVALIDARG;
      const std::string rel = req.rel;
      const int64_t key = c->key;
      const uint64_t gen = item->gen;
      const uint64_t first = static_cast<uint64_t>(t.Offset), end = first + static_cast<uint64_t>(t.Length);
      // Only what is not here yet is written: bytes already hydrated (or
      // changed here) stay as they are. A transfer is not a change of the
      // file, so its time stays the share's.
      std::vector<Range> gaps;
      for (uint64_t cur = first; cur < end;) {
        auto gap = first_gap(item->hydrated, cur, end);
        if (!gap) break;
        gaps.push_back(*gap);
        cur = gap->b;
      }
      if (!gaps.empty()) {
        if (!materialize(r, rel)) return hresult_from_errno(errno);
        int fd = ::open(r.data(rel).c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0) return hresult_from_errno(errno);
        struct stat before {};
        ::fstat(fd, &before);
        // From the first bytes on, the file shows the change time it had
        // before them (see shown_ctime).
        if (item->ctimeNs == 0) item->ctimeNs = ns_of(before.st_ctim);
        // Each piece is written under the store's lock, after a look that
        // the item is still the version the gaps were found in: once it is
        // truncated, rewritten, dehydrated or replaced (a new generation, or
        // another file at its name), not one more byte of this transfer
        // lands in it. Between pieces the lock is let go, so other requests
        // go on while a big block is copied.
        auto same_version = [&]() -> HRESULT {
          cit = s.conns.find(key);
          if (cit == s.conns.end() || cit->second->closing) return E_INVALIDARG;
          c = cit->second.get();
          item = item_of(r, rel);
          struct stat now {};
          if (!item || item->gen != gen || item->stub || ::lstat(r.data(rel).c_str(), &now) != 0 ||
              now.st_ino != before.st_ino || now.st_dev != before.st_dev)
            return hr_of(ERROR_OPERATION_ABORTED);  // these bytes are of an earlier version
          return S_OK;
        };
        HRESULT written = S_OK;
        bool sameVersion = true;
        for (const Range& gap : gaps) {
          for (uint64_t at = gap.a; at < gap.b && written == S_OK; at += kTransferPiece) {
            const size_t n = static_cast<size_t>(std::min(gap.b - at, kTransferPiece));
            lk.unlock();
            before_transfer_write();
            lk.lock();
            written = same_version();
            sameVersion = written == S_OK;
            if (written == S_OK && ::pwrite(fd, static_cast<const char*>(t.Buffer) + (at - first), n,
                                            static_cast<off_t>(at)) != static_cast<ssize_t>(n))
              written = E_FAIL;
          }
          if (written != S_OK) break;
        }
        // The share's time stays, unless a newer version has its own.
        if (sameVersion) {
          const struct timespec times[2] = {{0, UTIME_OMIT}, before.st_mtim};
          ::futimens(fd, times);
        }
        ::close(fd);
        if (written != S_OK) return written;
      }
      add_range(item->hydrated, first, end);
      r.arrived.insert(rel);
      note_activity(*c, rel);
      // Every program waiting for these bytes has them now, whichever
      // request it raised.
      for (auto& [other, wait] : c->requests)
        if (wait.type == CF_CALLBACK_TYPE_FETCH_DATA && wait.rel == rel && wait.waiting && !wait.done &&
            covers(item->hydrated, wait.needA, std::min<uint64_t>(wait.needB, size)))
          wait.done = wait.ok = true;
      // A fetch all of whose offered range is here is over.
      for (auto it = c->requests.begin(); it != c->requests.end();) {
        auto next = std::next(it);
        Request& other = it->second;
        if (other.type == CF_CALLBACK_TYPE_FETCH_DATA && other.rel == rel &&
            covers(item->hydrated, other.needA, std::min<uint64_t>(other.offerEnd, size))) {
          other.lapsed = true;
          if (!other.waiting) drop_request(s, *c, it->first);
        }
        it = next;
      }
      // Nothing for the kernel to forget: a transfer changes no byte it can
      // hold (a read of missing bytes waits for them) nor any attribute but
      // the blocks, and its pages may be the very ones a read is filling.
      notify(s, r, rel, FILE_ACTION_MODIFIED, false, false);
      break;
    }
    case CF_OPERATION_TYPE_TRANSFER_PLACEHOLDERS: {
      if (req.type != CF_CALLBACK_TYPE_FETCH_PLACEHOLDERS) return E_INVALIDARG;
      auto& t = params->TransferPlaceholders;
      req.done = true;
      req.ok = t.CompletionStatus == STATUS_SUCCESS;
      if (req.ok) {
        if (t.PlaceholderCount && t.PlaceholderArray) {
          uint32_t done = 0;
          create_placeholders(s, r, req.rel, t.PlaceholderArray, t.PlaceholderCount, &done);
          t.EntriesProcessed = done;
        }
        if (t.Flags & CF_OPERATION_TRANSFER_PLACEHOLDERS_FLAG_DISABLE_ON_DEMAND_POPULATION)
          if (Item* it = item_of(r, req.rel)) {
            it->populated = true;
            r.save(req.rel);
          }
      }
      break;
    }
    case CF_OPERATION_TYPE_ACK_DELETE:
      if (req.type != CF_CALLBACK_TYPE_NOTIFY_DELETE) return E_INVALIDARG;
      req.done = true;
      req.ok = params->AckDelete.CompletionStatus == STATUS_SUCCESS;
      break;
    case CF_OPERATION_TYPE_ACK_RENAME:
      if (req.type != CF_CALLBACK_TYPE_NOTIFY_RENAME) return E_INVALIDARG;
      req.done = true;
      req.ok = params->AckRename.CompletionStatus == STATUS_SUCCESS;
      break;
    default:
      return E_NOTIMPL;
  }
  s.cv.notify_all();
  return hr;
}

HRESULT CfReportProviderProgress(CF_CONNECTION_KEY key, CF_TRANSFER_KEY transfer, int64_t total, int64_t completed) {
  auto& s = g();
  std::lock_guard lk(s.mu);
  auto cit = s.conns.find(key.Internal);
  if (cit == s.conns.end()) return E_INVALIDARG;
  auto it = s.transferPaths.find(transfer);
  if (it == s.transferPaths.end()) return E_INVALIDARG;
  s.recorded[it->second].providerProgress = std::make_pair(total, completed);
  // Progress on a callback's transfer is a sign of life: its answer limit
  // starts again.
  if (auto req = cit->second->requests.find(transfer); req != cit->second->requests.end())
    note_activity(*cit->second, req->second.rel);
  return S_OK;
}

HRESULT CfReportSyncStatus(std::wstring_view root, const CF_SYNC_STATUS* status) {
  std::string p = normal_path(root);
  auto& s = g();
  std::lock_guard lk(s.mu);
  Root* r = root_by_path(s, p);
  if (!r) return hr_of(ERROR_NOT_A_CLOUD_FILE);
  auto& rec = s.recorded[p];
  if (!status) {
    rec.syncStatusText.reset();
    rec.syncStatusCode = 0;
    return S_OK;
  }
  if (status->StructSize < sizeof(CF_SYNC_STATUS) ||
      status->DescriptionOffset + status->DescriptionLength > status->StructSize)
    return E_INVALIDARG;
  const char* base = reinterpret_cast<const char*>(status);
  std::u16string text;
  for (uint32_t i = 0; i + 1 < status->DescriptionLength; i += 2) {
    char16_t ch;
    std::memcpy(&ch, base + status->DescriptionOffset + i, 2);
    if (ch == 0) break;
    text += ch;
  }
  rec.syncStatusText = from_utf16(text);
  rec.syncStatusCode = status->Code;
  return S_OK;
}

HRESULT CfCreatePlaceholders(std::wstring_view baseDirectory, CF_PLACEHOLDER_CREATE_INFO* array, uint32_t count,
                             uint32_t, uint32_t* entriesProcessed) {
  std::string p = normal_path(baseDirectory);
  KernelToldOnReturn told;
  auto& s = g();
  std::lock_guard lk(s.mu);
  std::string rel;
  Root* r = find_root(s, p, &rel);
  if (!r) return hr_of(ERROR_NOT_A_CLOUD_FILE);
  struct stat st {};
  if (!stat_of(*r, rel, &st) || !S_ISDIR(st.st_mode)) return hr_of(ERROR_PATH_NOT_FOUND);
  return create_placeholders(s, *r, rel, array, count, entriesProcessed);
}

namespace {
// The store item behind a handle, under the lock.
Item* handle_item(HandleObj* h, bool create) {
  if (!h || !h->root) return nullptr;
  Item* it = item_of(*h->root, h->rel);
  if (!it && create) it = &h->root->items[h->rel];
  return it;
}
}  // namespace

HRESULT CfConvertToPlaceholder(HANDLE handle, const void* identity, uint32_t identityLength, uint32_t flags, int64_t*) {
  HandleObj* h = obj(handle);
  KernelToldOnReturn told;
  auto& s = g();
  std::lock_guard lk(s.mu);
  if (!h || !h->root) return hr_of(ERROR_NOT_A_CLOUD_FILE);
  struct stat st {};
  if (!stat_of(*h->root, h->rel, &st)) return hr_of(ERROR_FILE_NOT_FOUND);
  Item* it = handle_item(h, true);
  bool was = it->placeholder;
  it->placeholder = true;
  if (identity && identityLength) it->identity.assign(static_cast<const char*>(identity), identityLength);
  if (!was) {
    it->hydrated.clear();
    if (S_ISDIR(st.st_mode))
      it->populated = true;
    else
      it->hydrated = {{0, kAllBytes}};  // a plain file's bytes are all here
  }
  it->inSync = flags & CF_CONVERT_FLAG_MARK_IN_SYNC;
  changed_here(*it);
  h->root->save(h->rel);
  notify(s, *h->root, h->rel, FILE_ACTION_MODIFIED, S_ISDIR(st.st_mode));
  return S_OK;
}

HRESULT CfUpdatePlaceholder(HANDLE handle, const CF_FS_METADATA* metadata, const void* identity,
                            uint32_t identityLength, uint32_t flags, int64_t*) {
  HandleObj* h = obj(handle);
  KernelToldOnReturn told;
  auto& s = g();
  std::lock_guard lk(s.mu);
  Item* it = handle_item(h, false);
  if (!it || !it->placeholder) return hr_of(ERROR_NOT_A_CLOUD_FILE);
  Root& r = *h->root;
  struct stat st {};
  if (!stat_of(r, h->rel, &st)) return hr_of(ERROR_FILE_NOT_FOUND);
  bool dir = S_ISDIR(st.st_mode);
  if ((flags & CF_UPDATE_FLAG_DEHYDRATE) && !dir) {
    if (!it->inSync && !(flags & CF_UPDATE_FLAG_MARK_IN_SYNC)) return hr_of(ERROR_CLOUD_FILE_NOT_IN_SYNC);
    // A program writing the file through the mount would lose its bytes.
    // Readers do not stop it (nor does the platform check for them): their
    // next reads fetch the version the update describes.
    if (r.writeOpens[h->rel] > 0) return hr_of(ERROR_SHARING_VIOLATION);
  }
  if (identity && identityLength) it->identity.assign(static_cast<const char*>(identity), identityLength);
  if (metadata && !dir) {
    uint64_t size = static_cast<uint64_t>(metadata->FileSize);
    // What grows here is not brought in: all bytes up to today's end.
    clip_ranges(it->hydrated, static_cast<uint64_t>(st.st_size));
    if (::truncate(r.data(h->rel).c_str(), static_cast<off_t>(size)) != 0) return hresult_from_errno(errno);
    clip_ranges(it->hydrated, size);
  }
  if (flags & CF_UPDATE_FLAG_MARK_IN_SYNC) it->inSync = true;
  if (flags & CF_UPDATE_FLAG_CLEAR_IN_SYNC) it->inSync = false;
  if ((flags & CF_UPDATE_FLAG_DEHYDRATE) && !dir) {
    // Drop the bytes: the file keeps its size with nothing on disk.
    uint64_t size = file_size(r, h->rel);
    ::truncate(r.data(h->rel).c_str(), 0);
    ::truncate(r.data(h->rel).c_str(), static_cast<off_t>(size));
    it->hydrated.clear();
  }
  // Set last: the truncations above move the time.
  if (metadata) set_write_time(r.data(h->rel), metadata->BasicInfo.LastWriteTime);
  changed_here(*it);
  r.save(h->rel);
  notify(s, r, h->rel, FILE_ACTION_MODIFIED, dir);
  return S_OK;
}

HRESULT CfSetInSyncState(HANDLE handle, CF_IN_SYNC_STATE state, uint32_t, int64_t*) {
  HandleObj* h = obj(handle);
  KernelToldOnReturn told;
  auto& s = g();
  std::lock_guard lk(s.mu);
  Item* it = handle_item(h, false);
  if (!it || !it->placeholder) return hr_of(ERROR_NOT_A_CLOUD_FILE);
  it->inSync = state == CF_IN_SYNC_STATE_IN_SYNC;
  h->root->save(h->rel);
  return S_OK;
}

HRESULT CfGetPlaceholderInfo(HANDLE handle, CF_PLACEHOLDER_INFO_CLASS infoClass, void* info, uint32_t length,
                             uint32_t* returned) {
  constexpr uint32_t kMoreData = 234;  // ERROR_MORE_DATA
  if (infoClass != CF_PLACEHOLDER_INFO_BASIC || !info) return hr_of(ERROR_INVALID_PARAMETER);
  HandleObj* h = obj(handle);
  auto& s = g();
  std::lock_guard lk(s.mu);
  Item* it = handle_item(h, false);
  if (!it || !it->placeholder) return hr_of(ERROR_NOT_A_CLOUD_FILE);
  const CF_PLACEHOLDER_BASIC_INFO probe;
  const uint32_t head =
      static_cast<uint32_t>(reinterpret_cast<const char*>(probe.FileIdentity) - reinterpret_cast<const char*>(&probe));
  const uint32_t need = head + static_cast<uint32_t>(it->identity.size());
  if (returned) *returned = need;
  if (length < sizeof(CF_PLACEHOLDER_BASIC_INFO) || length < need) return hr_of(kMoreData);
  auto* out = static_cast<CF_PLACEHOLDER_BASIC_INFO*>(info);
  out->PinState = 0;
  out->InSyncState = it->inSync ? CF_IN_SYNC_STATE_IN_SYNC : CF_IN_SYNC_STATE_NOT_IN_SYNC;
  out->FileId = 0;
  out->SyncRootFileId = 0;
  out->FileIdentityLength = static_cast<uint32_t>(it->identity.size());
  std::memcpy(reinterpret_cast<char*>(out) + head, it->identity.data(), it->identity.size());
  return S_OK;
}

uint32_t CfGetPlaceholderStateFromFindData(const WIN32_FIND_DATAW* data) {
  if (!data) return CF_PLACEHOLDER_STATE_INVALID;
  if (!(data->dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) || data->dwReserved0 != IO_REPARSE_TAG_CLOUD)
    return CF_PLACEHOLDER_STATE_NO_STATES;
  return data->dwReserved1;
}

HRESULT CfOpenFileWithOplock(std::wstring_view path, uint32_t flags, HANDLE* handle) {
  if (!handle) return E_POINTER;
  *handle = INVALID_HANDLE_VALUE;
  std::string p = normal_path(path);
  {
    auto& s = g();
    std::lock_guard lk(s.mu);
    std::string rel;
    Root* r = find_root(s, p, &rel);
    if (!r) return hr_of(ERROR_NOT_A_CLOUD_FILE);
    if ((flags & CF_OPEN_FILE_FLAG_EXCLUSIVE) && (r->opens[rel] > 0 || r->exclusive[rel] > 0))
      return hr_of(ERROR_SHARING_VIOLATION);
  }
  HANDLE h =
      CreateFileW(path, (flags & CF_OPEN_FILE_FLAG_WRITE_ACCESS) ? GENERIC_READ | GENERIC_WRITE : GENERIC_READ,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
  if (h == INVALID_HANDLE_VALUE) return hr_of(GetLastError());
  if (flags & CF_OPEN_FILE_FLAG_EXCLUSIVE) {
    auto& s = g();
    std::lock_guard lk(s.mu);
    HandleObj* o = obj(h);
    o->exclusive = true;
    o->root->exclusive[o->rel]++;
  }
  *handle = h;
  return S_OK;
}

void CfCloseHandle(HANDLE handle) { CloseHandle(handle); }

HRESULT CfGetTransferKey(HANDLE handle, CF_TRANSFER_KEY* key) {
  HandleObj* h = obj(handle);
  if (!h || !h->root || !key) return E_INVALIDARG;
  auto& s = g();
  std::lock_guard lk(s.mu);
  *key = s.nextRequest++;
  h->transferKeys.insert(*key);
  s.transferPaths[*key] = h->root->path + (h->rel.empty() ? "" : "/" + h->rel);
  return S_OK;
}

void CfReleaseTransferKey(HANDLE handle, CF_TRANSFER_KEY* key) {
  HandleObj* h = obj(handle);
  if (!h || !key) return;
  auto& s = g();
  std::lock_guard lk(s.mu);
  h->transferKeys.erase(*key);
  s.transferPaths.erase(*key);
}

std::unique_ptr<DirectoryWatcher> DirectoryWatcher::Open(std::wstring_view folder) {
  {
    std::lock_guard lk(g_factory_mu);
    if (g_factory) return g_factory(folder);
  }
  std::string p = normal_path(folder);
  auto& s = g();
  std::lock_guard lk(s.mu);
  std::string rel;
  Root* r = find_root(s, p, &rel);
  if (!r) return nullptr;  // only sync roots are followed
  struct stat st {};
  if (!stat_of(*r, rel, &st) || !S_ISDIR(st.st_mode)) return nullptr;
  auto* w = new Watch;
  w->root = r;
  w->prefix = rel;
  s.watches.insert(w);
  return std::make_unique<StoreWatcher>(w);
}

void SetDirectoryWatcherFactory(DirectoryWatcherFactory factory) {
  std::lock_guard lk(g_factory_mu);
  g_factory = std::move(factory);
}

// ---- the mount's operations --------------------------------------------------------

namespace cf_detail {

namespace {
Root* mounted_root(State& s, const std::string& root) {
  Root* r = root_by_path(s, root);
  return r;
}

// A change of the file's status through the mount: it shows its own change
// time from now on.
void own_ctime(Root& r, const std::string& rel) {
  Item* it = item_of(r, rel);
  if (!it || it->ctimeNs == 0 || it->stub) return;
  it->ctimeNs = 0;
  r.save(rel);
}
}  // namespace

int OpGetattr(const std::string& root, const std::string& rel, struct stat* st) {
  auto& s = g();
  std::unique_lock lk(s.mu);
  Root* r = mounted_root(s, root);
  if (!r) return -ENOENT;
  if (stat_of(*r, rel, st)) return 0;
  if (errno != ENOENT || rel.empty()) return -errno;
  // A name below folders not listed yet: list them, from the root down, as
  // opening a path does.
  std::string folder;
  for (size_t i = 0;;) {
    Item* it = item_of(*r, folder);
    if (it && it->placeholder && !it->populated && r->conn) {
      CF_CALLBACK_PARAMETERS p;
      bool raised = false;
      if (!raise(lk, *r, CF_CALLBACK_TYPE_FETCH_PLACEHOLDERS, folder, p, 0, 0, std::wstring(), &raised) && raised)
        return -EIO;
      r = mounted_root(s, root);
      if (!r) return -ENOENT;
    }
    size_t j = rel.find('/', i);
    if (j == std::string::npos) break;
    folder = rel.substr(0, j);
    i = j + 1;
  }
  if (!stat_of(*r, rel, st)) return -errno;
  return 0;
}

int OpList(const std::string& root, const std::string& rel, std::vector<std::string>* names,
           std::vector<struct stat>* stats) {
  auto& s = g();
  std::unique_lock lk(s.mu);
  Root* r = mounted_root(s, root);
  if (!r) return -ENOENT;
  Item* it = item_of(*r, rel);
  if (it && it->placeholder && !it->populated && r->conn) {
    bool raised = false;
    CF_CALLBACK_PARAMETERS p;
    bool ok = raise(lk, *r, CF_CALLBACK_TYPE_FETCH_PLACEHOLDERS, rel, p, 0, 0, std::wstring(), &raised);
    if (raised && !ok) return -EIO;
  }
  DIR* d = ::opendir(r->data(rel).c_str());
  if (!d) return -errno;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names->push_back(n);
  }
  const size_t onDisk = names->size();
  std::sort(names->begin(), names->end());
  if (stats) {
    stats->resize(onDisk);
    for (size_t i = 0; i < onDisk; ++i)
      if (::fstatat(::dirfd(d), (*names)[i].c_str(), &(*stats)[i], AT_SYMLINK_NOFOLLOW) != 0)
        (*stats)[i] = {};  // gone meanwhile: left for the kernel to look up
      else if (auto item = r->items.find(join_rel(rel, (*names)[i])); item != r->items.end())
        shown_ctime(item->second, &(*stats)[i]);
  }
  ::closedir(d);
  // The stubs, merged in name order; a name on disk as well is listed once.
  auto sit = r->stubs.find(rel);
  if (sit == r->stubs.end()) return 0;
  std::vector<std::string> merged;
  std::vector<struct stat> mergedStats;
  merged.reserve(onDisk + sit->second.size());
  if (stats) mergedStats.reserve(onDisk + sit->second.size());
  size_t i = 0;
  auto takeDisk = [&] {
    merged.push_back(std::move((*names)[i]));
    if (stats) mergedStats.push_back((*stats)[i]);
    ++i;
  };
  for (const auto& [name, attrs] : sit->second) {
    while (i < onDisk && (*names)[i] < name) takeDisk();
    if (i < onDisk && (*names)[i] == name) continue;
    merged.push_back(name);
    if (stats) {
      mergedStats.emplace_back();
      stub_stat(attrs.size, attrs.mtimeNs, attrs.ctimeNs, &mergedStats.back());
    }
  }
  while (i < onDisk) takeDisk();
  names->swap(merged);
  if (stats) stats->swap(mergedStats);
  return 0;
}

int OpOpen(const std::string& root, const std::string& rel, int flags, uint64_t* id) {
  auto& s = g();
  std::unique_lock lk(s.mu);
  Root* r = mounted_root(s, root);
  if (!r) return -ENOENT;
  if (!materialize(*r, rel)) return -errno;
  struct stat st {};
  if (!stat_of(*r, rel, &st)) return -ENOENT;
  bool write = (flags & O_ACCMODE) != O_RDONLY;
  if (write && !S_ISDIR(st.st_mode)) {
    if (flags & O_TRUNC) {
      if (::truncate(r->data(rel).c_str(), 0) != 0) return -errno;
      r->deleteOnClose.erase(rel);
      if (Item* it = item_of(*r, rel)) {
        it->hydrated = {{0, kAllBytes}};
        it->inSync = false;
        changed_here(*it);
        r->save(rel);
      }
      notify(s, *r, rel, FILE_ACTION_MODIFIED, false);
    } else if (!hydrate(lk, *r, rel, 0, ~uint64_t{0})) {
      // A file opened for writing is filled first, as the service does.
      return -EIO;
    }
  }
  r = mounted_root(s, root);
  if (!r) return -ENOENT;
  if (Item* it = item_of(*r, rel);
      write && it && !S_ISDIR(st.st_mode) && !(it->hydrated.size() == 1 && it->hydrated[0].b == kAllBytes)) {
    // All of it is here now and what the program writes is its own.
    it->hydrated = {{0, kAllBytes}};
    r->save(rel);
  }
  int fd = S_ISDIR(st.st_mode) ? -1 : ::open(r->data(rel).c_str(), (write ? O_RDWR : O_RDONLY) | O_CLOEXEC);
  if (fd < 0 && !S_ISDIR(st.st_mode)) return -errno;
  r->opens[rel]++;
  if (write) r->writeOpens[rel]++;
  *id = s.nextOpen++;
  s.mountOpens[*id] = {r, rel, write, fd};
  return 0;
}

int OpCreate(const std::string& root, const std::string& rel, unsigned mode, uint64_t* id) {
  auto& s = g();
  std::unique_lock lk(s.mu);
  Root* r = mounted_root(s, root);
  if (!r) return -ENOENT;
  if (!materialize(*r, rel)) return -errno;
  int fd = ::open(r->data(rel).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, mode & 0777);
  if (fd < 0) return -errno;
  notify(s, *r, rel, FILE_ACTION_ADDED, false);
  r->opens[rel]++;
  r->writeOpens[rel]++;
  *id = s.nextOpen++;
  s.mountOpens[*id] = {r, rel, true, fd};
  return 0;
}

void OpRelease(uint64_t id) {
  auto& s = g();
  std::lock_guard lk(s.mu);
  auto it = s.mountOpens.find(id);
  if (it == s.mountOpens.end()) return;
  Root* r = it->second.root;
  const std::string rel = it->second.rel;
  const bool write = it->second.write;
  const bool unreported = it->second.writtenSinceReport;
  if (it->second.fd >= 0) ::close(it->second.fd);
  s.mountOpens.erase(it);
  struct stat st {};
  if (unreported && stat_of(*r, rel, &st)) notify(s, *r, rel, FILE_ACTION_MODIFIED, false);
  if (--r->opens[rel] <= 0) r->opens.erase(rel);
  if (write && --r->writeOpens[rel] <= 0) r->writeOpens.erase(rel);
  if (r->opens.count(rel) || !r->deleteOnClose.erase(rel)) return;
  // The provider's delete that had to wait for this close.
  if (::unlink(r->data(rel).c_str()) != 0) return;
  drop_items(*r, rel);
  notify(s, *r, rel, FILE_ACTION_REMOVED, false);
}

namespace {
// The bytes of a mount open, or -1.
int open_fd(State& s, uint64_t id) {
  auto it = s.mountOpens.find(id);
  return it == s.mountOpens.end() ? -1 : it->second.fd;
}
}  // namespace

int OpRead(const std::string& root, const std::string& rel, uint64_t id, uint64_t offset, uint64_t size, char* out,
           int reader) {
  auto& s = g();
  std::unique_lock lk(s.mu);
  Root* r = mounted_root(s, root);
  if (!r) return -ENOENT;
  // The kernel's page-by-page read of what it read ahead and got an error
  // for: the same answer, so a failed fetch is not asked for twice (nor a
  // fetch that timed out waited for twice). Any other read asks anew.
  if (auto f = r->failedReads.find(rel); f != r->failedReads.end()) {
    const bool again = reader != 0 && f->second.reader == reader && f->second.a <= offset && offset < f->second.b;
    r->failedReads.erase(f);
    if (again) return -EIO;
  }
  if (!hydrate(lk, *r, rel, offset, offset + size)) {
    if (reader != 0) r->failedReads[rel] = {offset, offset + size, reader};
    return -EIO;
  }
  int fd = open_fd(s, id);
  if (fd < 0) return -EBADF;
  // The open stays until this read returns (its close comes after), and
  // the bytes read are here: the store's lock is not needed to read them.
  lk.unlock();
  ssize_t n = ::pread(fd, out, size, static_cast<off_t>(offset));
  return n < 0 ? -errno : static_cast<int>(n);
}

int OpWrite(const std::string& root, const std::string& rel, uint64_t id, uint64_t offset, const char* data,
            uint64_t size) {
  auto& s = g();
  std::unique_lock lk(s.mu);
  Root* r = mounted_root(s, root);
  if (!r) return -ENOENT;
  auto open = s.mountOpens.find(id);
  if (open == s.mountOpens.end() || open->second.fd < 0) return -EBADF;
  ssize_t n = ::pwrite(open->second.fd, data, size, static_cast<off_t>(offset));
  if (n < 0) return -errno;
  r->deleteOnClose.erase(rel);
  if (Item* it = item_of(*r, rel)) {
    // One row written, and only when the write changed what it records
    // (a write within bytes already here changes nothing of it).
    const std::vector<Range> before = it->hydrated;
    add_range(it->hydrated, offset, offset + static_cast<uint64_t>(n));
    const bool changed = it->inSync || it->ctimeNs != 0 || r->arrived.count(rel) ||
                         before.size() != it->hydrated.size() ||
                         !std::equal(before.begin(), before.end(), it->hydrated.begin(),
                                     [](const Range& x, const Range& y) { return x.a == y.a && x.b == y.b; });
    it->inSync = false;
    changed_here(*it);
    if (changed) r->save(rel);
  }
  if (open->second.writeReported) {
    open->second.writtenSinceReport = true;
  } else {
    open->second.writeReported = true;
    notify(s, *r, rel, FILE_ACTION_MODIFIED, false);
  }
  return static_cast<int>(n);
}

// A program's fsync returns once its bytes and the item's row are on the
// disk: the row is what says the file was changed here (not in sync, its
// bytes its own), and without it a power cut would bring the item back as
// the share's copy, which the next refresh replaces, edit and all.
int OpFsync(uint64_t id, bool dataOnly) {
  auto& s = g();
  std::unique_lock lk(s.mu);
  auto open = s.mountOpens.find(id);
  if (open == s.mountOpens.end() || open->second.fd < 0) return 0;  // a folder: nothing of its own to write
  const int fd = open->second.fd;
  // The open (and with it the root's connection) stays until this call
  // returns, its close comes after: the disk is waited for without the
  // store's lock.
  ItemStore* db = open->second.root->db.get();
  lk.unlock();
  if ((dataOnly ? ::fdatasync(fd) : ::fsync(fd)) != 0) return -errno;
  if (db && !db->Sync()) return -EIO;
  return 0;
}

// A program that saves by renaming a new file over the old one syncs the
// folder after the rename: the rename's rows (the item that now holds the
// new bytes as changed here) must be on the disk by then, as the names are.
int OpFsyncDir(const std::string& root, const std::string& rel) {
  auto& s = g();
  std::unique_lock lk(s.mu);
  Root* r = mounted_root(s, root);
  if (!r) return -ENOENT;
  const std::string folder = r->data(rel);
  // The root stays connected while the kernel waits for this request.
  ItemStore* db = r->db.get();
  lk.unlock();
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -errno;
  const int rc = ::fsync(fd) == 0 ? 0 : -errno;
  ::close(fd);
  if (rc != 0) return rc;
  if (db && !db->Sync()) return -EIO;
  return 0;
}

int OpTruncate(const std::string& root, const std::string& rel, uint64_t size) {
  auto& s = g();
  std::unique_lock lk(s.mu);
  Root* r = mounted_root(s, root);
  if (!r) return -ENOENT;
  if (!materialize(*r, rel)) return -errno;
  uint64_t old = file_size(*r, rel);
  if (size > 0 && !hydrate(lk, *r, rel, 0, std::min(old, size))) return -EIO;
  if (::truncate(r->data(rel).c_str(), static_cast<off_t>(size)) != 0) return -errno;
  r->deleteOnClose.erase(rel);
  if (Item* it = item_of(*r, rel)) {
    clip_ranges(it->hydrated, size);
    if (size > old) add_range(it->hydrated, old, size);
    it->inSync = false;
    changed_here(*it);
    r->save(rel);
  }
  notify(s, *r, rel, FILE_ACTION_MODIFIED, false);
  return 0;
}

int OpMkdir(const std::string& root, const std::string& rel, unsigned mode) {
  auto& s = g();
  std::lock_guard lk(s.mu);
  Root* r = mounted_root(s, root);
  if (!r) return -ENOENT;
  if (r->stub_of(rel)) return -EEXIST;
  if (::mkdir(r->data(rel).c_str(), mode & 0777) != 0) return -errno;
  notify(s, *r, rel, FILE_ACTION_ADDED, true);
  return 0;
}

namespace {
int remove_item(const std::string& root, const std::string& rel, bool dir) {
  auto& s = g();
  std::unique_lock lk(s.mu);
  Root* r = mounted_root(s, root);
  if (!r || rel.empty()) return -EACCES;
  struct stat st {};
  if (!stat_of(*r, rel, &st)) return -ENOENT;
  if (dir && !S_ISDIR(st.st_mode)) return -ENOTDIR;
  if (!dir && S_ISDIR(st.st_mode)) return -EISDIR;
  if (dir) {
    // Only an empty folder is removed: ask nothing for one that is not.
    DIR* d = ::opendir(r->data(rel).c_str());
    bool empty = true;
    while (d && (empty)) {
      dirent* e = ::readdir(d);
      if (!e) break;
      std::string n = e->d_name;
      if (n != "." && n != "..") empty = false;
    }
    if (d) ::closedir(d);
    if (!empty || r->stubs.count(rel)) return -ENOTEMPTY;
  }
  Item* it = item_of(*r, rel);
  bool raised = false;
  if (it && it->placeholder) {
    CF_CALLBACK_PARAMETERS p;
    p.Delete.Flags = dir ? CF_CALLBACK_DELETE_FLAG_IS_DIRECTORY : 0;
    bool ok = raise(lk, *r, CF_CALLBACK_TYPE_NOTIFY_DELETE, rel, p, 0, 0, std::wstring(), &raised);
    if (raised && !ok) return -EACCES;
    r = mounted_root(s, root);
    if (!r) return -ENOENT;
  }
  // A stub has no file to remove.
  int rc = dir ? ::rmdir(r->data(rel).c_str()) : r->stub_of(rel) ? 0 : ::unlink(r->data(rel).c_str());
  // A delete the provider agreed to stands even when another caller (the
  // provider's own refresh, seeing the share's copy gone) removed the item
  // while the callback was out: the item is gone, as asked.
  if (rc != 0 && errno == ENOENT && raised) return 0;
  if (rc != 0) return -errno;
  drop_items(*r, rel);
  notify(s, *r, rel, FILE_ACTION_REMOVED, dir);
  return 0;
}
}  // namespace

int OpUnlink(const std::string& root, const std::string& rel) { return remove_item(root, rel, false); }
int OpRmdir(const std::string& root, const std::string& rel) { return remove_item(root, rel, true); }

int OpRename(const std::string& root, const std::string& from, const std::string& to, unsigned flags) {
  auto& s = g();
  std::unique_lock lk(s.mu);
  Root* r = mounted_root(s, root);
  if (!r || from.empty() || to.empty()) return -EACCES;
  struct stat st {};
  if (!stat_of(*r, from, &st)) return -ENOENT;
  if (flags != 0) return -EINVAL;
  bool dir = S_ISDIR(st.st_mode);
  Item* it = item_of(*r, from);
  if (it && it->placeholder) {
    CF_CALLBACK_PARAMETERS p;
    p.Rename.Flags = CF_CALLBACK_RENAME_FLAG_TARGET_IN_SCOPE | (dir ? CF_CALLBACK_RENAME_FLAG_IS_DIRECTORY : 0);
    bool raised = false;
    bool ok = raise(lk, *r, CF_CALLBACK_TYPE_NOTIFY_RENAME, from, p, 0, 0, volume_path(*r, to), &raised);
    if (raised && !ok) return -EACCES;
    r = mounted_root(s, root);
    if (!r) return -ENOENT;
  }
  // Both ends as files: rename(2) then does what it does for any file.
  if (!materialize(*r, from) || !materialize(*r, to)) return -errno;
  struct stat tst {};
  bool replaced = stat_of(*r, to, &tst);
  if (::rename(r->data(from).c_str(), r->data(to).c_str()) != 0) return -errno;
  if (replaced) drop_items(*r, to);
  move_items(*r, from, to);
  move_opens(s, *r, from, to);
  if (replaced) notify(s, *r, to, FILE_ACTION_REMOVED, S_ISDIR(tst.st_mode));
  notify(s, *r, from, FILE_ACTION_RENAMED_OLD_NAME, dir);
  notify(s, *r, to, FILE_ACTION_RENAMED_NEW_NAME, dir);
  return 0;
}

int OpUtimens(const std::string& root, const std::string& rel, const struct timespec tv[2]) {
  auto& s = g();
  std::lock_guard lk(s.mu);
  Root* r = mounted_root(s, root);
  if (!r) return -ENOENT;
  if (!materialize(*r, rel)) return -errno;
  if (::utimensat(AT_FDCWD, r->data(rel).c_str(), tv, AT_SYMLINK_NOFOLLOW) != 0) return -errno;
  own_ctime(*r, rel);
  return 0;
}

int OpChmod(const std::string& root, const std::string& rel, unsigned mode) {
  auto& s = g();
  std::lock_guard lk(s.mu);
  Root* r = mounted_root(s, root);
  if (!r) return -ENOENT;
  if (!materialize(*r, rel)) return -errno;
  if (::chmod(r->data(rel).c_str(), mode & 07777) != 0) return -errno;
  own_ctime(*r, rel);
  return 0;
}

}  // namespace cf_detail

// ---- inspection, offline changes, the in-process driver ----------------------------

namespace cloud_files {

bool MountAvailable(std::string* why) { return cf_detail::FuseAvailable(why); }

bool IsMounted(std::wstring_view root) {
  auto& s = g();
  std::lock_guard lk(s.mu);
  Root* r = root_by_path(s, normal_path(root));
  return r && r->conn && r->conn->mount;
}

ItemState Inspect(std::wstring_view path) {
  std::string p = normal_path(path);
  auto& s = g();
  std::lock_guard lk(s.mu);
  ItemState out;
  std::string rel;
  Root* r = find_root(s, p, &rel);
  if (!r) return out;
  struct stat st {};
  if (!stat_of(*r, rel, &st)) return out;
  out.exists = true;
  out.directory = S_ISDIR(st.st_mode);
  out.size = out.directory ? 0 : static_cast<uint64_t>(st.st_size);
  if (Item* it = item_of(*r, rel)) {
    out.placeholder = it->placeholder;
    out.inSync = it->inSync;
    out.populated = it->populated;
    out.identity = it->identity;
    out.partial = item_partial(*r, rel, *it, out.directory);
    for (auto& x : it->hydrated) out.hydrated.emplace_back(x.a, std::min(x.b, out.size));
  }
  auto o = r->opens.find(rel);
  out.opensThroughMount = o == r->opens.end() ? 0 : o->second;
  return out;
}

Recorded RecordedFor(std::wstring_view path) {
  auto& s = g();
  std::lock_guard lk(s.mu);
  auto it = s.recorded.find(normal_path(path));
  return it == s.recorded.end() ? Recorded{} : it->second;
}

int RunningCallbacks(CF_CONNECTION_KEY key) {
  auto& s = g();
  std::lock_guard lk(s.mu);
  auto it = s.conns.find(key.Internal);
  return it == s.conns.end() ? 0 : it->second->running;
}

bool Disconnecting(CF_CONNECTION_KEY key) {
  auto& s = g();
  std::lock_guard lk(s.mu);
  auto it = s.conns.find(key.Internal);
  return it != s.conns.end() && it->second->draining;
}

int CallbackCount(std::wstring_view root, CF_CALLBACK_TYPE type) {
  auto& s = g();
  std::lock_guard lk(s.mu);
  Root* r = root_by_path(s, normal_path(root));
  if (!r) return 0;
  auto it = r->callbackCounts.find(type);
  return it == r->callbackCounts.end() ? 0 : it->second;
}

namespace offline {

bool WriteFile(std::wstring_view path, std::string_view bytes) {
  std::string p = normal_path(path);
  auto& s = g();
  std::lock_guard lk(s.mu);
  std::string rel;
  Root* r = find_root(s, p, &rel);
  if (!r || rel.empty()) return false;
  if (!materialize(*r, rel)) return false;
  if (!TryWriteFileAtomic(r->data(rel), bytes)) return false;
  forget_cached(r->conn, rel);
  if (Item* it = item_of(*r, rel)) {
    it->hydrated.clear();
    add_range(it->hydrated, 0, bytes.size());
    it->inSync = false;
    changed_here(*it);
    r->save(rel);
  }
  return true;
}

bool Remove(std::wstring_view path) {
  std::string p = normal_path(path);
  auto& s = g();
  std::lock_guard lk(s.mu);
  std::string rel;
  Root* r = find_root(s, p, &rel);
  if (!r || rel.empty()) return false;
  std::error_code ec;
  if (!r->stub_of(rel) && (fs::remove_all(r->data(rel), ec) == 0 || ec)) return false;
  drop_items(*r, rel);
  return true;
}

}  // namespace offline

namespace driver {

namespace {
bool split(std::wstring_view path, std::string* root, std::string* rel) {
  std::string p = normal_path(path);
  auto& s = g();
  std::lock_guard lk(s.mu);
  Root* r = find_root(s, p, rel);
  if (!r) return false;
  *root = r->path;
  return true;
}
}  // namespace

std::optional<std::vector<std::wstring>> List(std::wstring_view folder) {
  std::string root, rel;
  if (!split(folder, &root, &rel)) return std::nullopt;
  std::vector<std::string> names;
  if (cf_detail::OpList(root, rel, &names) != 0) return std::nullopt;
  std::vector<std::wstring> out;
  for (auto& n : names) out.push_back(to_wide(n));
  return out;
}

std::optional<std::string> Read(std::wstring_view path, uint64_t offset, uint64_t length) {
  std::string root, rel;
  if (!split(path, &root, &rel)) return std::nullopt;
  uint64_t id = 0;
  if (cf_detail::OpOpen(root, rel, O_RDONLY, &id) != 0) return std::nullopt;
  std::string out;
  std::vector<char> buf(128 * 1024);
  uint64_t pos = offset;
  bool failed = false;
  while (length > 0) {
    uint64_t want = std::min<uint64_t>(buf.size(), length);
    int n = cf_detail::OpRead(root, rel, id, pos, want, buf.data());
    if (n < 0) {
      failed = true;
      break;
    }
    if (n == 0) break;
    out.append(buf.data(), static_cast<size_t>(n));
    pos += static_cast<uint64_t>(n);
    length -= static_cast<uint64_t>(n);
  }
  cf_detail::OpRelease(id);
  if (failed) return std::nullopt;
  return out;
}

bool Append(std::wstring_view path, std::string_view bytes) {
  std::string root, rel;
  if (!split(path, &root, &rel)) return false;
  uint64_t id = 0;
  struct stat st {};
  if (cf_detail::OpGetattr(root, rel, &st) != 0) {
    if (cf_detail::OpCreate(root, rel, 0600, &id) != 0) return false;
  } else if (cf_detail::OpOpen(root, rel, O_WRONLY | O_APPEND, &id) != 0) {
    return false;
  }
  cf_detail::OpGetattr(root, rel, &st);
  int n = cf_detail::OpWrite(root, rel, id, static_cast<uint64_t>(st.st_size), bytes.data(), bytes.size());
  cf_detail::OpRelease(id);
  return n == static_cast<int>(bytes.size());
}

bool Write(std::wstring_view path, std::string_view bytes) {
  std::string root, rel;
  if (!split(path, &root, &rel)) return false;
  uint64_t id = 0;
  struct stat st {};
  int rc = cf_detail::OpGetattr(root, rel, &st) != 0 ? cf_detail::OpCreate(root, rel, 0600, &id)
                                                     : cf_detail::OpOpen(root, rel, O_WRONLY | O_TRUNC, &id);
  if (rc != 0) return false;
  int n = bytes.empty() ? 0 : cf_detail::OpWrite(root, rel, id, 0, bytes.data(), bytes.size());
  cf_detail::OpRelease(id);
  return n == static_cast<int>(bytes.size());
}

bool Remove(std::wstring_view path) {
  std::string root, rel;
  if (!split(path, &root, &rel)) return false;
  struct stat st {};
  if (cf_detail::OpGetattr(root, rel, &st) != 0) return false;
  return (S_ISDIR(st.st_mode) ? cf_detail::OpRmdir(root, rel) : cf_detail::OpUnlink(root, rel)) == 0;
}

bool Rename(std::wstring_view from, std::wstring_view to) {
  std::string root, rel, root2, rel2;
  if (!split(from, &root, &rel) || !split(to, &root2, &rel2) || root != root2) return false;
  return cf_detail::OpRename(root, rel, rel2, 0) == 0;
}

int Hold(std::wstring_view path, bool write) {
  std::string root, rel;
  if (!split(path, &root, &rel)) return 0;
  uint64_t id = 0;
  if (cf_detail::OpOpen(root, rel, write ? O_WRONLY : O_RDONLY, &id) != 0) return 0;
  return static_cast<int>(id);
}

void Release(int hold) {
  if (hold > 0) cf_detail::OpRelease(static_cast<uint64_t>(hold));
}

void SetBeforeTransferWriteForTests(std::function<void()> hook) {
  std::lock_guard lk(g_transfer_hook_mu);
  g_before_transfer_write = std::move(hook);
}

}  // namespace driver

void ForgetProcessState() {
  auto& s = g();
  std::lock_guard lk(s.mu);
  s.roots.clear();
  s.recorded.clear();
  s.loaded = false;
}

}  // namespace cloud_files

}  // namespace pelora::platform
