#include "PeloraWindows/files/hydration.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <set>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include <malloc.h>
#include <sys/mman.h>

#include "PeloraWindows/files/engine_wait.h"
#include "PeloraWindows/files/provider_kit.h"

namespace pelora::winclient::files {

using pelora::client::files::DavClient;
using pelora::client::files::TDavResult;

namespace {

// Bytes of the file from `at` on, `capacity` of them at most; filled once,
// in order, by the stream's GET and never written again, so a reader may
// hand what lies below the stream's `received` to the system unlocked.
struct Block {
  uint64_t at = 0;
  uint64_t capacity = 0;
  std::shared_ptr<char> data;
  uint64_t end() const { return at + capacity; }
};

// The memory of blocks: each a mapping of kBlock of its own, so a dropped
// block goes back to the system at once rather than staying in a thread's
// heap. Blocks are kept for the next streams, as the system zeroes every
// fresh page, which on the GET's own thread cost about as much as writing
// the bytes into the file: enough for four readers of large files at once.
// A block is filled only as far as a stream needs it (a small file's), and
// further when a larger one takes it. A sweep of an idle provider lets them
// go.
class BlockPool {
 public:
  static constexpr size_t kKept = 16;

  ~BlockPool() { Clear(); }

  // A block for `capacity` bytes (at most kBlock).
  std::shared_ptr<char> Take(uint64_t capacity) {
    Kept k;
    {
      std::lock_guard lk(mu_);
      if (!free_.empty()) k = free_.back(), free_.pop_back();
    }
    if (!k.p) {
      k.p = ::mmap(nullptr, HydrationStreams::kBlock, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (k.p == MAP_FAILED) throw std::bad_alloc();
      // In large pages where the system has them: a fault for every 4 KiB
      // page, taken as the GET copies in, cost more than the copy itself.
      ::madvise(k.p, HydrationStreams::kBlock, MADV_HUGEPAGE);
    }
    const uint64_t need = (capacity + kPage - 1) / kPage * kPage;
    if (k.filled < need) {
      // Filled at once. The advice may be refused; the block works all the
      // same.
      ::madvise(static_cast<char*>(k.p) + k.filled, need - k.filled, MADV_POPULATE_WRITE);
      bytes_ += need - k.filled;
      k.filled = need;
    }
    return std::shared_ptr<char>(static_cast<char*>(k.p), [self = shared_from(), k](char*) { self->Give(k); });
  }

  void Clear() {
    std::vector<Kept> drop;
    {
      std::lock_guard lk(mu_);
      drop.swap(free_);
    }
    for (const Kept& k : drop) Unmap(k);
  }

  // Filled now, in blocks and kept.
  uint64_t bytes() const { return bytes_.load(); }

  static std::shared_ptr<BlockPool> Make() {
    auto p = std::shared_ptr<BlockPool>(new BlockPool);
    p->self_ = p;
    return p;
  }

 private:
  struct Kept {
    void* p = nullptr;
    uint64_t filled = 0;  // the bytes from the start that have pages
  };

  BlockPool() = default;
  std::shared_ptr<BlockPool> shared_from() { return self_.lock(); }

  void Give(const Kept& k) {
    {
      std::lock_guard lk(mu_);
      if (free_.size() < kKept) {
        free_.push_back(k);
        return;
      }
    }
    Unmap(k);
  }

  void Unmap(const Kept& k) {
    ::munmap(k.p, HydrationStreams::kBlock);
    bytes_ -= k.filled;
  }

  std::mutex mu_;
  std::vector<Kept> free_;
  std::atomic<uint64_t> bytes_{0};
  std::weak_ptr<BlockPool> self_;
};

}  // namespace

struct HydrationStreams::Stream {
  // Fixed when the stream is made.
  std::string remote;
  std::string etag;
  uint64_t size = 0;
  uint64_t start = 0;  // where the GET began (a page boundary)

  // Guards what follows, down to `result`.
  std::mutex mu;
  std::condition_variable arrived;  // its readers: bytes came, the stream ended or was given up
  std::condition_variable room;     // its GET: readers moved on, or the stream was given up
  uint64_t base = 0;                // the file offset of blocks.front()
  uint64_t received = 0;            // the end of what has arrived
  uint64_t handed = 0;              // the furthest end any reader has handed over
  uint64_t wanted = 0;              // the furthest byte a waiting reader needs
  // What each reader waiting for bytes needs to have arrived: the GET wakes
  // them only once the nearest of these has, not for every piece.
  std::multiset<uint64_t> needs;
  // Where each reader using the stream stands: the bytes from there on,
  // which it waits for or is handing over, are not in the file yet as far
  // as it knows.
  std::multiset<uint64_t> readers;
  std::deque<Block> blocks;
  bool ended = false;
  bool cancel = false;
  TDavResult result;

  // Under the streams' lock.
  int users = 0;
  int64_t lastUse = 0;  // when its last reader left, on the platform clock
};

// Under the streams' lock, but for the thread.
struct HydrationStreams::Worker {
  std::thread thread;
  bool busy = false;    // running a stream's GET
  bool retire = false;  // asked to end while it waits for a stream
  bool done = false;    // it has left its loop
};

// What a scheduled sweep reaches the streams through; Shutdown clears it,
// under its lock, so a late sweep finds nothing.
struct HydrationStreams::Alive {
  std::mutex mu;
  HydrationStreams* streams = nullptr;
  std::shared_ptr<BlockPool> pool = BlockPool::Make();
};

namespace {

using Stream = HydrationStreams::Stream;

// The end of what can be handed over now: whole pages, or the file's end.
uint64_t PieceEnd(const Stream& s) { return s.received >= s.size ? s.size : s.received / kPage * kPage; }

// A failure of the connection, after which a fresh GET may well succeed; a
// reply the share gave (a status, another version, a wrong range) is final.
bool TransportFailure(const TDavResult& r) {
  return r.status == 0 && r.text != "the file changed on the host while it was being read" &&
         r.text != "the host answered a different range than the one asked for" && r.text != "aborted by sink";
}

// Gives the stream up: its GET stops at its next bytes, its readers look
// for another.
void Cancel(Stream& s) {
  std::lock_guard lk(s.mu);
  s.cancel = true;
  s.arrived.notify_all();
  s.room.notify_all();
}

// Drops the blocks that every reader has handed over (less what a reader a
// little behind may still ask for), except what a reader of the stream
// still stands before: a piece on its way to the system, which may ask for
// those bytes again before they land, or bytes another reader handed over
// first while this one waited. Those are served from here rather than by
// another GET. A reader handing a block over holds it itself.
//
// What lies past a little behind the furthest byte a reader asked for
// stays too, though more was handed over: a reader hands over all that has
// arrived, and the system's next fetches, already on their way to the
// provider (even after the GET has ended), ask for the bytes just past the
// last ask; dropped, they would be fetched again by a second GET. A
// stream keeps no more than it may run ahead of its readers.
void Trim(Stream& s) {
  const uint64_t keep = s.readers.empty() ? ~uint64_t{0} : *s.readers.begin();
  const uint64_t behind = std::min(s.handed, s.wanted);
  while (!s.blocks.empty() && s.blocks.front().end() + HydrationStreams::kBehind <= behind &&
         s.blocks.front().end() <= keep) {
    s.blocks.pop_front();
    s.base = s.blocks.empty() ? s.received : s.blocks.front().at;
  }
}

}  // namespace

HydrationStreams::HydrationStreams(DavClient* client) : client_(client), alive_(std::make_shared<Alive>()) {
  alive_->streams = this;
}

HydrationStreams::~HydrationStreams() { Shutdown(); }

uint64_t HydrationStreams::started() const {
  std::lock_guard lk(mu_);
  return started_;
}

HydrationStreams::THeld HydrationStreams::held() const {
  std::lock_guard lk(mu_);
  THeld h;
  h.streams = streams_.size() + retired_.size();
  h.bytes = alive_->pool->bytes();
  for (auto& w : workers_) {
    if (!w.done) ++h.threads;
    if (w.busy) ++h.running;
  }
  return h;
}

void HydrationStreams::ReapLocked() {
  for (auto it = streams_.begin(); it != streams_.end();) {
    bool cancelled;
    {
      std::lock_guard sl((*it)->mu);
      cancelled = (*it)->cancel;
    }
    if (cancelled && (*it)->users == 0) {
      retired_.push_back(*it);
      it = streams_.erase(it);
    } else {
      ++it;
    }
  }
  for (auto it = retired_.begin(); it != retired_.end();) {
    bool ended;
    {
      std::lock_guard sl((*it)->mu);
      ended = (*it)->ended;
    }
    it = ended ? retired_.erase(it) : std::next(it);
  }
  // A worker marks itself done as its last step under this lock, so joining
  // it here is short.
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (it->done) {
      it->thread.join();
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
}

std::shared_ptr<Stream> HydrationStreams::StartLocked(const std::string& remote, const std::string& etag, uint64_t size,
                                                      uint64_t offset) {
  ReapLocked();
  auto running = [](Stream& s) {
    std::lock_guard sl(s.mu);
    return !s.ended && !s.cancel;
  };
  size_t count = 0;
  for (auto& old : streams_) {
    std::lock_guard sl(old->mu);
    if (!old->ended && !old->cancel) {
      ++count;
    } else if (old->users == 0 && old->ended && old->handed >= old->size) {
      // Handed over to its file's end, it has nothing a fetch still needs
      // but for one raised before those bytes landed and still on its way:
      // a new stream starting is long enough after that for its blocks to
      // go to this one.
      old->blocks.clear();
      old->base = old->received;
    }
  }
  if (count >= kMaxRunning)
    for (auto it = streams_.rbegin(); it != streams_.rend(); ++it)
      if ((*it)->users == 0 && running(**it)) {
        Cancel(**it);
        break;
      }
  while (streams_.size() >= kMaxKept) {
    auto idle = std::find_if(streams_.rbegin(), streams_.rend(), [](auto& s) { return s->users == 0; });
    if (idle == streams_.rend()) break;
    std::shared_ptr<Stream> s = *idle;
    streams_.erase(std::next(idle).base());
    bool ended;
    {
      std::lock_guard sl(s->mu);
      ended = s->ended;
    }
    if (!ended) {
      Cancel(*s);
      retired_.push_back(std::move(s));
    }
  }
  auto s = std::make_shared<Stream>();
  s->remote = remote;
  s->etag = etag;
  s->size = size;
  s->start = s->base = s->received = s->handed = s->wanted = offset;
  streams_.push_front(s);
  ++started_;
  lastStart_ = engine::NowNs();
  jobs_.push_back(s);
  // A free worker counts as free until it wakes, and a stream started just
  // before this one may have been handed it already: each stream waiting
  // needs a worker of its own, or it waits behind a GET that its readers
  // may hold back for as long as they like.
  if (free_ >= jobs_.size()) {
    work_.notify_one();
  } else {
    Worker& w = workers_.emplace_back();
    w.thread = std::thread([this, &w] { WorkerLoop(&w); });
  }
  return s;
}

void HydrationStreams::WorkerLoop(Worker* self) {
  std::unique_lock lk(mu_);
  for (;;) {
    ++free_;
    // An idle worker's turn to end comes from a sweep (see Sweep).
    work_.wait(lk, [&] { return shut_ || !jobs_.empty() || self->retire; });
    --free_;
    // A stream that came meanwhile is run: its start counted on this one.
    if (shut_ || jobs_.empty()) break;
    self->retire = false;
    std::shared_ptr<Stream> s = std::move(jobs_.front());
    jobs_.pop_front();
    self->busy = true;
    lk.unlock();
    RunStream(s);
    s.reset();
    lk.lock();
    self->busy = false;
  }
  self->done = true;
}

void HydrationStreams::ScheduleSweepLocked(std::chrono::nanoseconds after) {
  if (sweep_ != 0 || shut_) return;
  std::weak_ptr<Alive> alive = alive_;
  sweep_ = platform::current_clock()->schedule_after(after, [alive] {
    auto a = alive.lock();
    if (!a) return;
    std::lock_guard lk(a->mu);
    if (a->streams) a->streams->Sweep();
  });
}

void HydrationStreams::Sweep() {
  const int64_t now = engine::NowNs();
  const int64_t idle = std::chrono::duration_cast<std::chrono::nanoseconds>(kIdle).count();
  std::list<std::shared_ptr<Stream>> drop;
  bool quiet = false;
  bool reading = false;
  {
    std::lock_guard lk(mu_);
    sweep_ = 0;
    ReapLocked();
    bool left = false;
    // The next look comes when the first of what is left has been idle for
    // as long, so a stream goes kIdle after its last use, not up to twice
    // that (and the blocks kept with it, below).
    int64_t next = idle;
    for (auto it = streams_.begin(); it != streams_.end();) {
      auto& s = *it;
      if (s->users == 0 && now - s->lastUse >= idle) {
        // A GET still running (held back, its readers gone) stops too.
        Cancel(*s);
        bool ended;
        {
          std::lock_guard sl(s->mu);
          ended = s->ended;
        }
        if (!ended) retired_.push_back(s);
        drop.push_back(std::move(s));
        it = streams_.erase(it);
      } else {
        if (s->users == 0) next = std::min(next, s->lastUse + idle - now);
        left = true;
        ++it;
      }
    }
    // Threads with nothing to do end once no stream has started for as long.
    for (auto& w : workers_) {
      if (!w.busy && jobs_.empty() && now - lastStart_ >= idle) w.retire = true;
      if (!w.busy && !w.retire && lastStart_ + idle > now) next = std::min(next, lastStart_ + idle - now);
      left = true;  // joined by the next sweep, or by the next start
    }
    work_.notify_all();
    if (left || !retired_.empty()) ScheduleSweepLocked(std::chrono::nanoseconds(std::max<int64_t>(next, 1'000'000)));
    quiet = !left && retired_.empty();
    // The kept blocks go once no stream is left to read on. While files are
    // still being read (streams used within the idle time), they stay for
    // the next ones: a block let go is zeroed again by the system when a
    // GET takes a fresh one.
    reading = !streams_.empty() || !jobs_.empty() ||
              std::any_of(workers_.begin(), workers_.end(), [](const Worker& w) { return w.busy; });
  }
  // The blocks go with the last reference, outside the lock.
  drop.clear();
  if (!reading) alive_->pool->Clear();
  // Nothing is left running: what the streams and a listing's records
  // freed goes back to the system rather than staying in the heap.
  if (quiet) malloc_trim(0);
}

void HydrationStreams::RunStream(const std::shared_ptr<Stream>& s) {
  Block fill;  // the block being filled; only this thread writes into it
  BlockPool& pool = *alive_->pool;
  std::vector<Block> made;  // blocks begun since the last piece, not yet the stream's
  auto begin_block = [&s, &fill, &pool, &made](uint64_t at) {
    fill.at = at;
    fill.capacity = std::min(kBlock, s->size - at);
    fill.data = pool.Take(fill.capacity);
    made.push_back(fill);
  };
  // The GET reads each piece straight into the block it belongs in: the
  // bytes past `received` are no reader's yet, so this thread may write
  // them unlocked.
  auto place = [&s, &fill, &begin_block](uint64_t at, size_t* room) -> char* {
    if (at >= s->size) return nullptr;  // past the end: not this file (the sink refuses it)
    if (!fill.data || at < fill.at || at >= fill.end()) begin_block(at);
    *room = static_cast<size_t>(std::min<uint64_t>(*room, fill.end() - at));
    return fill.data.get() + (at - fill.at);
  };
  auto sink = [&s, &fill, &made, &begin_block](const char* data, uint64_t n) {
    uint64_t at;
    {
      std::unique_lock lk(s->mu);
      // Far enough ahead of the readers: wait for them (the socket then
      // holds the rest back), unless the stream is no longer wanted.
      s->room.wait(lk, [&] { return s->cancel || s->received < std::max(s->handed, s->wanted) + kAhead; });
      // Bytes past the file's end fit no block: the reply is not this file.
      if (s->cancel || n > s->size - s->received) return false;
      at = s->received;
    }
    // Bytes read into the client's own buffer are copied in; the copy needs
    // no lock: readers read only what lies below `received`.
    const bool placed = fill.data && fill.at <= at && at < fill.end() && data == fill.data.get() + (at - fill.at);
    if (!placed) {
      for (uint64_t done = 0; done < n;) {
        if (!fill.data || at + done < fill.at || at + done >= fill.end()) begin_block(at + done);
        const uint64_t take = std::min(n - done, fill.end() - (at + done));
        std::memcpy(fill.data.get() + (at + done - fill.at), data + done, take);
        done += take;
      }
    }
    std::lock_guard lk(s->mu);
    for (auto& b : made) {
      if (s->blocks.empty()) s->base = b.at;
      s->blocks.push_back(std::move(b));
    }
    made.clear();
    const uint64_t base = s->base;
    s->received += n;
    Trim(*s);
    if (s->base != base || (!s->needs.empty() && PieceEnd(*s) >= *s->needs.begin())) s->arrived.notify_all();
    return true;
  };
  TDavResult r = client_->getRange(s->remote, s->start, s->size - s->start, sink, s->etag, place);
  fill = Block();
  made.clear();
  std::lock_guard lk(s->mu);
  s->result = std::move(r);
  s->ended = true;
  s->arrived.notify_all();
}

HydrationStreams::TServed HydrationStreams::Serve(const std::string& remote, const std::string& etag, uint64_t size,
                                                  uint64_t offset, uint64_t end, const Deliver& deliver) {
  TServed out;
  out.cur = offset;
  uint64_t pos = offset;
  if (pos >= end) {
    out.ok = true;
    return out;
  }
  int restarts = 0;
  TDavResult last{0, "no stream"};
  std::vector<Block> piece;
  for (;;) {
    std::shared_ptr<Stream> s;
    {
      std::lock_guard lk(mu_);
      if (shut_) {
        out.result = {0, "stopping"};
        return out;
      }
      // The stream that has this reader's bytes, or will have them soon.
      uint64_t best = 0;
      for (auto& c : streams_) {
        if (c->remote != remote || c->etag != etag || c->size != size || c->start > pos) continue;
        std::lock_guard sl(c->mu);
        if (c->cancel || c->base > pos) continue;
        // An ended stream serves only the whole pages it holds: the odd
        // bytes past its last page it can never hand over, and picking it
        // for them again would go round for ever.
        if (c->ended ? pos >= PieceEnd(*c) : pos > c->received + kJoin) continue;
        if (!s || c->received > best) s = c, best = c->received;
      }
      if (!s) {
        // A fresh GET after a broken one, twice at most without progress.
        if (restarts++ > 2) {
          out.result = last;
          return out;
        }
        s = StartLocked(remote, etag, size, pos);
      } else {
        streams_.remove(s);
        streams_.push_front(s);
      }
      s->users++;
    }
    bool again = false;
    {
      std::unique_lock sl(s->mu);
      auto stands = s->readers.insert(pos);
      for (bool first = true;; first = false) {
        const uint64_t need = std::min(end, pos + (first ? kMinPiece : kHandOver));
        if (need > s->wanted) {
          s->wanted = need;
          s->room.notify_all();
        }
        const auto waits = s->needs.insert(need);
        s->arrived.wait(sl, [&] { return s->cancel || s->base > pos || s->ended || PieceEnd(*s) >= need; });
        s->needs.erase(waits);
        if (shut_) {
          out.result = {0, "stopping"};
          break;
        }
        const uint64_t pieceEnd = PieceEnd(*s);
        if (s->base > pos || (s->cancel && pieceEnd <= pos)) {
          again = true;  // overtaken or given up: another stream
          break;
        }
        if (pieceEnd > pos) {
          // Every byte that has arrived goes over, past the asked range
          // too: the reader's next reads then find it in the file. The
          // blocks stay while this reader holds them, the lock does not.
          piece.clear();
          for (const Block& b : s->blocks) {
            if (b.at >= pieceEnd) break;
            if (b.end() > pos) piece.push_back(b);
          }
          s->handed = std::max(s->handed, pieceEnd);
          sl.unlock();
          bool taken = true;
          uint64_t at = pos;
          for (const Block& b : piece) {
            const uint64_t to = std::min(b.end(), pieceEnd);
            if (!deliver(b.data.get() + (at - b.at), at, to - at)) {
              taken = false;
              break;
            }
            at = to;
          }
          piece.clear();
          sl.lock();
          if (at > pos) {
            pos = at;
            out.cur = pos;
            s->readers.erase(stands);
            stands = s->readers.insert(pos);
            restarts = 0;
            Trim(*s);
            s->room.notify_all();
          }
          if (!taken) {
            out.refused = true;
            out.result = {s->ended ? s->result.status : 206, "the system refused the data"};
            break;
          }
          if (pos >= end) {
            out.ok = true;
            break;
          }
          continue;
        }
        // The stream ended before this reader's bytes.
        last = s->result;
        if (Is2xx(last.status)) {
          out.result = {last.status, "the reply ended before the range did"};
        } else if (TransportFailure(last) && s->received > s->start) {
          // A GET that broke after bringing bytes is taken up again here;
          // one that brought nothing says the link is down, and the read
          // fails now rather than after one time limit for each try.
          again = true;
        } else {
          out.result = last;
        }
        break;
      }
      s->readers.erase(stands);
    }
    {
      std::lock_guard lk(mu_);
      if (--s->users == 0) {
        s->lastUse = engine::NowNs();
        ScheduleSweepLocked();
      }
      std::lock_guard sl(s->mu);
      if (s->ended && s->users == 0 && s->handed >= s->received) Trim(*s);
    }
    if (!again) return out;
  }
}

void HydrationStreams::Shutdown() {
  {
    // A sweep running now ends first; a later one finds nothing.
    std::lock_guard al(alive_->mu);
    alive_->streams = nullptr;
  }
  std::list<std::shared_ptr<Stream>> all;
  std::list<Worker> workers;
  uint64_t sweep;
  {
    std::lock_guard lk(mu_);
    shut_ = true;
    all.splice(all.end(), streams_);
    all.splice(all.end(), retired_);
    for (auto& s : jobs_) all.push_back(s);
    jobs_.clear();
    workers.splice(workers.end(), workers_);
    sweep = std::exchange(sweep_, 0);
    work_.notify_all();
  }
  if (sweep != 0) platform::current_clock()->cancel(sweep);
  for (auto& s : all) Cancel(*s);
  // A GET blocked on a silent socket ends at once.
  if (!all.empty()) client_->abort();
  for (auto& w : workers) w.thread.join();
  // A stream never run has no GET to say it ended.
  for (auto& s : all) {
    std::lock_guard sl(s->mu);
    s->ended = true;
    s->arrived.notify_all();
  }
}

}  // namespace pelora::winclient::files
