// File contents for the data-fetch callbacks, fetched as streams that the
// callbacks share. One GET runs from where a program started reading to the
// end of the file, a little ahead of the readers; every callback that asks
// for bytes of that stretch waits for the same GET and hands over what has
// arrived in page-aligned pieces, so a sequential reader costs one request,
// a slow link still answers each read as its bytes come in, and concurrent
// readers of one cold file never fetch a range twice at once.
//
// Each stream has its own lock and wakes only its own readers and its GET;
// the list of streams has another, held only to pick or start a stream.
// Bytes arrive into page-aligned blocks that are never moved or written
// again, so a reader hands them to the system straight from there, with no
// lock held and no copy.
//
// GETs run on standing threads, started only when none is free. A stream
// no reader has used for kIdle is let go, its blocks with it, and so are
// the threads that had nothing to do for as long: a provider that has
// finished reading holds no more than one that never read.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include "core/files/dav_client.h"

namespace pelora::winclient::files {

class HydrationStreams {
 public:
  // How far a GET may run ahead of the bytes its readers asked for, and how
  // much of what was handed over it keeps for readers a little behind
  // (besides all that a reader of it has not yet seen the system take).
  static constexpr uint64_t kAhead = 16ull << 20;
  static constexpr uint64_t kBehind = 4ull << 20;
  // A reader this far past what a GET has received waits for it rather
  // than starting another.
  static constexpr uint64_t kJoin = 4ull << 20;
  // A reader's first piece is handed over once this much has arrived (or
  // the asked range has), so the first bytes go at once; each piece after
  // it waits for up to kHandOver, as each hand-over costs the same round
  // through the system whatever it carries. No more than the GET's own
  // buffer: each hand-over is a sign of life that keeps the system from
  // giving the fetch up, and a link the GET still takes as alive must keep
  // the fetch so too.
  static constexpr uint64_t kMinPiece = 64ull << 10;
  static constexpr uint64_t kHandOver = 256ull << 10;
  // The size of the blocks the bytes arrive in (a multiple of 4096), which
  // is also the most one hand-over to the system carries.
  static constexpr uint64_t kBlock = 4ull << 20;
  // GETs running at once (the client's pool has six connections), and
  // streams kept, finished ones included.
  static constexpr size_t kMaxRunning = 4;
  static constexpr size_t kMaxKept = 8;
  // How long an unused stream, and a thread without a GET, is kept.
  static constexpr std::chrono::seconds kIdle{3};

  explicit HydrationStreams(pelora::client::files::DavClient* client);
  ~HydrationStreams();
  HydrationStreams(const HydrationStreams&) = delete;
  HydrationStreams& operator=(const HydrationStreams&) = delete;

  // Hands one piece to the system: `length` bytes at `offset` (a multiple
  // of 4096; the length too unless the piece ends the file). False when the
  // system refused it.
  using Deliver = std::function<bool(const char* data, uint64_t offset, uint64_t length)>;

  struct TServed {
    bool ok = false;
    uint64_t cur = 0;                          // the first byte not handed over
    bool refused = false;                      // the system refused a piece
    pelora::client::files::TDavResult result;  // why the bytes stopped, when not ok
  };

  // Hands over [offset, end) of the file (offset a multiple of 4096, end a
  // multiple of 4096 or the size), and whatever more has arrived by the last
  // piece. `etag` (may be empty) is the version the placeholder describes.
  TServed Serve(const std::string& remote, const std::string& etag, uint64_t size, uint64_t offset, uint64_t end,
                const Deliver& deliver);

  // Ends every stream and every waiting Serve (which then fails), aborts the
  // client's requests and joins the stream threads. Further Serves fail.
  void Shutdown();

  // GETs started so far.
  uint64_t started() const;
  // What is held now: streams (finished ones included), the bytes of their
  // blocks and of blocks kept for reuse, threads, and those of them running
  // a GET.
  struct THeld {
    size_t streams = 0;
    uint64_t bytes = 0;
    size_t threads = 0;
    size_t running = 0;
  };
  THeld held() const;

  struct Stream;

 private:
  struct Worker;
  struct Alive;

  std::shared_ptr<Stream> StartLocked(const std::string& remote, const std::string& etag, uint64_t size,
                                      uint64_t offset);
  void RunStream(const std::shared_ptr<Stream>& s);
  void WorkerLoop(Worker* self);
  void ReapLocked();
  // Once the last reader of a stream is done: a look at what has been idle
  // `after` from now on (kIdle), unless one is already due.
  void ScheduleSweepLocked(std::chrono::nanoseconds after = kIdle);
  void Sweep();

  pelora::client::files::DavClient* client_;
  // Guards the lists, each stream's `users` and `worker`, and the counters;
  // taken before a stream's own lock, never while holding one.
  mutable std::mutex mu_;
  std::list<std::shared_ptr<Stream>> streams_;  // most recently used first
  std::list<std::shared_ptr<Stream>> retired_;  // cancelled, GET still running
  std::deque<std::shared_ptr<Stream>> jobs_;    // streams waiting for a thread
  std::list<Worker> workers_;
  std::condition_variable work_;  // the workers: a stream to run, an idle one to end, or the end
  size_t free_ = 0;               // workers waiting for a stream
  int64_t lastStart_ = 0;         // on the platform clock, nanoseconds
  std::shared_ptr<Alive> alive_;  // what a scheduled sweep finds this through
  uint64_t sweep_ = 0;            // the scheduled sweep, 0 when none
  std::atomic<bool> shut_{false};
  uint64_t started_ = 0;
};

}  // namespace pelora::winclient::files
