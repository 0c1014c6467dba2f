// Callbacks and transfers of the Cloud Files stand-in: raising a provider's
// callback on a thread of its own and waiting (within the answer limit) for
// its answer, fetching the bytes a read needs, and making placeholders.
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
static detail::KeptThreads& callback_threads() {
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

static void on_limit(int64_t key, int64_t id);

// Sets the request's answer limit from its last sign of life.
static void arm_limit(int64_t key, int64_t id, Request& req) {
  req.timer = req.clock->schedule(req.lastActivity + kAnswerLimit, [key, id] { on_limit(key, id); });
}

static void on_limit(int64_t key, int64_t id) {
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
           CF_CALLBACK_PARAMETERS params, uint64_t needA, uint64_t needB, const std::wstring& target, bool* raised,
           const std::function<bool()>& enough) {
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
  if (const Item* item = item_of(r, rel)) req.gen = item->gen;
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
  callback_threads().Run([call, c, id, type] {
    State& s = g();
    // A fetch whose program got all it needs from another fetch's transfer
    // before the provider was even told of it is no longer asked for: told
    // now, the provider would fetch again bytes that are here already (the
    // GET that brought them has let them go). So is one whose program read
    // them from another transfer's block meanwhile.
    bool moot = false;
    if (type == CF_CALLBACK_TYPE_FETCH_DATA) {
      std::lock_guard lk(s.mu);
      auto it = c->requests.find(id);
      if (it != c->requests.end() && ((it->second.done && it->second.ok) || !it->second.waiting)) {
        moot = true;
        it->second.lapsed = true;
        if (!it->second.waiting) drop_request(s, *c, id);
      }
    }
    if (!moot) {
      try {
        call->fn(&call->info, &call->params);
      } catch (...) {
      }
    }
    {
      std::lock_guard lk(s.mu);
      c->running--;
    }
    s.cv.notify_all();
  });

  bool held = false;
  // A fetch for a version the item no longer is (the share's new version
  // dropped its bytes meanwhile) can bring nothing that lands: the program
  // stops waiting for it at once and asks for the new version's bytes,
  // rather than waiting out the answer limit.
  const auto stale = [&] {
    if (type != CF_CALLBACK_TYPE_FETCH_DATA) return false;
    const Item* now = item_of(r, rel);
    return !now || now->gen != c->requests[id].gen;
  };
  s.cv.wait(lk, [&] { return c->requests[id].done || c->closing || (held = enough && enough()) || stale(); });
  Request& answered = c->requests[id];
  const bool ok = answered.done && answered.ok;
  held = held && !answered.done && !c->closing;
  answered.waiting = false;
  // A fetch whose program has what it needs still takes the rest of what it
  // offered, as the provider hands it over, until it lapses.
  if (type != CF_CALLBACK_TYPE_FETCH_DATA || !(ok || held) || answered.lapsed) drop_request(s, *c, id);
  if (type == CF_CALLBACK_TYPE_FETCH_DATA) r.save_arrivals();
  return ok;
}

// Waits until the request has its answer (or is gone, or the connection closes).
static void wait_for_answer(std::unique_lock<std::mutex>& lk, int64_t key, int64_t id,
                            const std::function<bool()>& enough) {
  State& s = g();
  s.cv.wait(lk, [&] {
    if (enough && enough()) return true;
    auto cit = s.conns.find(key);
    if (cit == s.conns.end() || cit->second->closing) return true;
    auto it = cit->second->requests.find(id);
    return it == cit->second->requests.end() || it->second.done;
  });
}

namespace {

// Counts a read among those waiting for bytes of its item while it lives.
class WaitingRead {
 public:
  WaitingRead(Root& r, std::string rel) : r_(r), rel_(std::move(rel)) {
    ++r_.waitingReads[rel_];
    g().cv.notify_all();
  }
  ~WaitingRead() {
    if (auto it = r_.waitingReads.find(rel_); it != r_.waitingReads.end() && --it->second <= 0)
      r_.waitingReads.erase(it);
  }
  WaitingRead(const WaitingRead&) = delete;
  WaitingRead& operator=(const WaitingRead&) = delete;

 private:
  Root& r_;
  std::string rel_;
};

}  // namespace

bool in_blocks(Root& r, const std::string& rel, uint64_t a, uint64_t b, BlockRead* out) {
  const Item* it = item_of(r, rel);
  if (!it || !it->placeholder) return false;
  auto [from, to] = r.writing.equal_range(rel);
  if (from == to) return false;
  b = std::min(b, file_size(r, rel));
  std::vector<BlockRead::Part> parts;
  for (uint64_t cur = a; cur < b;) {
    auto gap = first_gap(it->hydrated, cur, b);
    if (!gap) break;
    for (uint64_t at = gap->a; at < gap->b;) {
      BlockRead::Part part;
      for (auto w = from; w != to && !part.from; ++w) {
        if (w->second.gen != it->gen || !w->second.data) continue;
        for (const Range& brought : w->second.gaps)
          if (brought.a <= at && at < brought.b) {
            part = {at, std::min(brought.b, gap->b), &w->second};
            break;
          }
      }
      if (!part.from) return false;
      at = part.b;
      parts.push_back(part);
    }
    cur = gap->b;
  }
  if (!out) return true;
  for (const BlockRead::Part& p : parts) ++p.from->readers;
  out->parts = std::move(parts);
  out->end = b;
  out->gen = it->gen;
  return true;
}

bool blocks_landed(std::unique_lock<std::mutex>& lk, Root& r, const std::string& rel, uint64_t a,
                   const BlockRead& blocks) {
  std::optional<WaitingRead> waiting;
  for (;;) {
    const Item* it = item_of(r, rel);
    if (it && it->gen == blocks.gen && covers(it->hydrated, a, blocks.end)) return true;
    if (!it || it->gen != blocks.gen || !in_blocks(r, rel, a, blocks.end, nullptr)) return false;
    if (!waiting) waiting.emplace(r, rel);
    g().cv.wait(lk);
  }
}

// Fills the missing ranges of [a, b) through FETCH_DATA; false on a failure.
bool hydrate(std::unique_lock<std::mutex>& lk, Root& r, const std::string& rel, uint64_t a, uint64_t b,
             BlockRead* blocks) {
  std::optional<WaitingRead> waiting;
  // The read's bytes, once all here or on their way in blocks it can copy
  // from, end its wait, whatever it waits for.
  const std::function<bool()> enough = [&] { return blocks && in_blocks(r, rel, a, b, nullptr); };
  // A fetch that fails because the share holds another version has the
  // provider update the item before it answers: the read then fetches the
  // new version rather than failing. Bounded, for a share that changes the
  // file faster than it can be read.
  int versions = 0;
  for (;;) {
    Item* it = item_of(r, rel);
    if (!it || !it->placeholder) return true;
    uint64_t size = file_size(r, rel);
    const uint64_t end = std::min(b, size);
    auto gap = first_gap(it->hydrated, a, end);
    if (!gap) return true;
    if (blocks && in_blocks(r, rel, a, b, blocks)) return true;
    if (!waiting) waiting.emplace(r, rel);
    // Bytes a transfer is writing now are on their way, whichever request
    // it answers (the optional rest of another program's fetch, say): the
    // service asks no fetch for a range one under way brings in. Wait for
    // their piece to land (or the transfer to end), then look again.
    auto on_their_way = [&] {
      auto [from, to] = r.writing.equal_range(rel);
      return std::any_of(from, to, [&](const auto& w) { return w.second.a <= gap->a && gap->a < w.second.b; });
    };
    auto landed = [&] {
      const Item* now = item_of(r, rel);
      return !now || covers(now->hydrated, gap->a, gap->a + 1);
    };
    if (on_their_way()) {
      g().cv.wait(lk, [&] { return !on_their_way() || landed() || enough(); });
      continue;
    }
    // A range another program waits for already is not asked for twice:
    // wait for that answer, then look again.
    if (Conn* c = r.conn; c && !c->draining) {
      int64_t other = 0;
      for (auto& [id, req] : c->requests)
        if (req.type == CF_CALLBACK_TYPE_FETCH_DATA && req.rel == rel && req.waiting && !req.done &&
            req.needA <= gap->a && gap->a < req.needB)
          other = id;
      if (other) {
        wait_for_answer(lk, c->key, other, enough);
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
    const std::string identity = it->identity;
    const uint64_t gen = it->gen;
    if (raise(lk, r, CF_CALLBACK_TYPE_FETCH_DATA, rel, p, gap->a, gap->b, std::wstring(), nullptr, enough) || enough())
      continue;
    it = item_of(r, rel);
    if (!it || !it->placeholder || (it->identity == identity && it->gen == gen) || ++versions > 3) return false;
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
  r.load_folder(base);      // the folder's rows in memory: a name not there has none
  if (r.db) r.db->Begin();  // one commit for the whole listing
  for (uint32_t i = 0; i < count; ++i) {
    CF_PLACEHOLDER_CREATE_INFO& ci = array[i];
    std::string name = ci.RelativeFileName ? name_to_utf8(ci.RelativeFileName) : std::string();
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

}  // namespace pelora::platform::cf_detail
