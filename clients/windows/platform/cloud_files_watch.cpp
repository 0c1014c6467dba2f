// Change watchers of the Cloud Files stand-in: events and waiting for them,
// the records a folder's watcher reads (as the platform's directory change
// records are laid out), and notify, which every change of the store calls
// to tell the watchers and the kernel.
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

// ---- watchers ------------------------------------------------------------------------

namespace pelora::platform {

using namespace cf_detail;

struct Event::Impl {
  bool set = false;
  // The waits on this event now, each with a wake-up of its own: a set
  // wakes only the threads waiting for this event (a watcher's read that
  // completes with each fetched block, say), not every waiting thread.
  std::vector<std::condition_variable*> waiters;
};

namespace {
std::mutex g_ev_mu;
}  // namespace

Event::Event() : impl_(new Impl) {}
Event::~Event() { delete impl_; }
void Event::Set() {
  std::lock_guard lk(g_ev_mu);
  impl_->set = true;
  for (std::condition_variable* cv : impl_->waiters) cv->notify_one();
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
  if (const int now = ready(); now >= 0) return static_cast<uint32_t>(now);
  std::condition_variable cv;
  struct Waiting {
    const std::vector<Event*>& events;
    std::condition_variable* cv;
    ~Waiting() {
      for (Event* e : events)
        if (e) std::erase(e->impl()->waiters, cv);
    }
  } waiting{events, &cv};
  for (Event* e : events)
    if (e) e->impl()->waiters.push_back(&cv);
  if (timeoutMs == INFINITE) {
    cv.wait(lk, [&] { return ready() >= 0; });
  } else if (!cv.wait_for(lk, std::chrono::milliseconds(timeoutMs), [&] { return ready() >= 0; })) {
    return WAIT_TIMEOUT;
  }
  return static_cast<uint32_t>(ready());
}

}  // namespace pelora::platform

namespace pelora::platform::cf_detail {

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

static size_t record_size(const std::u16string& name) { return (12 + name.size() * 2 + 3) & ~size_t{3}; }

// Writes the records into the read's buffer and completes it.
static void complete_read(Watch& w) {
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

static bool filter_matches(uint32_t filter, uint32_t action, bool dir) {
  if (action == FILE_ACTION_MODIFIED) return filter & (FILE_NOTIFY_CHANGE_SIZE | FILE_NOTIFY_CHANGE_LAST_WRITE);
  return filter & (dir ? FILE_NOTIFY_CHANGE_DIR_NAME : FILE_NOTIFY_CHANGE_FILE_NAME);
}

// A relative path as a change record names it: backslashes, UTF-16.
static std::u16string record_name(const std::string& sub) {
  std::u16string u(sub.size(), u'\0');
  for (size_t i = 0; i < sub.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(sub[i]);
    if (c >= 0x80) {  // not plain ASCII: the full conversion
      std::string name = sub;
      std::replace(name.begin(), name.end(), '/', '\\');
      return name_to_utf16(name_to_wide(name));
    }
    u[i] = c == '/' ? u'\\' : static_cast<char16_t>(c);
  }
  return u;
}

// `known` false: the kernel cannot hold the item (a name just made where
// there was none), so there is nothing for it to forget.
void notify(State& s, Root& r, const std::string& rel, uint32_t action, bool dir, bool known) {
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

static std::mutex g_factory_mu;
static DirectoryWatcherFactory g_factory;

}  // namespace pelora::platform::cf_detail

namespace pelora::platform {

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

}  // namespace pelora::platform
