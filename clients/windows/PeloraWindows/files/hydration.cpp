#include "PeloraWindows/files/hydration.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <set>
#include <thread>
#include <vector>

#include "PeloraWindows/files/provider_kit.h"

namespace pelora::winclient::files {

using pelora::client::files::DavClient;
using pelora::client::files::TDavResult;

struct HydrationStreams::Stream {
  std::string remote;
  std::string etag;
  uint64_t size = 0;
  uint64_t start = 0;     // where the GET began (a page boundary)
  uint64_t base = 0;      // the file offset of chunks.front()
  uint64_t received = 0;  // the end of what has arrived
  uint64_t handed = 0;    // the furthest end any reader has handed over
  uint64_t wanted = 0;    // the furthest byte a waiting reader needs
  // Where each reader using the stream stands: the bytes from there on,
  // which it waits for or is handing over, are not in the file yet as far
  // as it knows.
  std::multiset<uint64_t> readers;
  std::deque<std::vector<char>> chunks;
  bool ended = false;
  bool cancel = false;
  TDavResult result;
  int users = 0;
  std::thread worker;
};

namespace {

// The end of what can be handed over now: whole pages, or the file's end.
uint64_t PieceEnd(const HydrationStreams::Stream& s) {
  return s.received >= s.size ? s.size : s.received / kPage * kPage;
}

// A failure of the connection, after which a fresh GET may well succeed; a
// reply the share gave (a status, another version, a wrong range) is final.
bool TransportFailure(const TDavResult& r) {
  return r.status == 0 && r.text != "the file changed on the host while it was being read" &&
         r.text != "the host answered a different range than the one asked for" && r.text != "aborted by sink";
}

void Join(HydrationStreams::Stream& s) {
  if (s.worker.joinable()) s.worker.join();
}

}  // namespace

HydrationStreams::HydrationStreams(DavClient* client) : client_(client) {}

HydrationStreams::~HydrationStreams() { Shutdown(); }

uint64_t HydrationStreams::started() const {
  std::lock_guard lk(mu_);
  return started_;
}

void HydrationStreams::TrimLocked(Stream& s) {
  // What every reader has handed over (less what a reader a little behind
  // may still ask for) is in the file now, except what a reader of the
  // stream still stands before: a piece on its way to the system, which
  // may ask for those bytes again before they land, or bytes another
  // reader handed over first while this one waited. Those are served from
  // here rather than by another GET.
  const uint64_t keep = s.readers.empty() ? ~uint64_t{0} : *s.readers.begin();
  while (!s.chunks.empty() && s.base + s.chunks.front().size() + kBehind <= s.handed &&
         s.base + s.chunks.front().size() <= keep) {
    s.base += s.chunks.front().size();
    s.chunks.pop_front();
  }
}

void HydrationStreams::ReapLocked() {
  for (auto it = streams_.begin(); it != streams_.end();) {
    if ((*it)->cancel && (*it)->users == 0) {
      retired_.push_back(*it);
      it = streams_.erase(it);
    } else {
      ++it;
    }
  }
  // A stream's thread sets `ended` as its last step under the lock, so
  // joining it here is short.
  for (auto it = retired_.begin(); it != retired_.end();) {
    if ((*it)->ended) {
      Join(**it);
      it = retired_.erase(it);
    } else {
      ++it;
    }
  }
}

std::shared_ptr<HydrationStreams::Stream> HydrationStreams::StartLocked(const std::string& remote,
                                                                        const std::string& etag, uint64_t size,
                                                                        uint64_t offset) {
  ReapLocked();
  size_t running = 0;
  for (auto& s : streams_)
    if (!s->ended && !s->cancel) ++running;
  if (running >= kMaxRunning)
    for (auto it = streams_.rbegin(); it != streams_.rend(); ++it)
      if (!(*it)->ended && !(*it)->cancel && (*it)->users == 0) {
        (*it)->cancel = true;
        break;
      }
  while (streams_.size() >= kMaxKept) {
    auto idle = std::find_if(streams_.rbegin(), streams_.rend(), [](auto& s) { return s->users == 0; });
    if (idle == streams_.rend()) break;
    std::shared_ptr<Stream> s = *idle;
    streams_.erase(std::next(idle).base());
    if (s->ended) {
      Join(*s);
    } else {
      s->cancel = true;
      retired_.push_back(std::move(s));
    }
  }
  cv_.notify_all();
  auto s = std::make_shared<Stream>();
  s->remote = remote;
  s->etag = etag;
  s->size = size;
  s->start = s->base = s->received = s->handed = s->wanted = offset;
  streams_.push_front(s);
  ++started_;
  s->worker = std::thread([this, s] { RunStream(s); });
  return s;
}

void HydrationStreams::RunStream(const std::shared_ptr<Stream>& s) {
  auto sink = [this, &s](const char* data, uint64_t n) {
    std::unique_lock lk(mu_);
    // Far enough ahead of the readers: wait for them (the socket then
    // holds the rest back), unless the stream is no longer wanted.
    cv_.wait(lk, [&] { return shut_ || s->cancel || s->received < std::max(s->handed, s->wanted) + kAhead; });
    if (shut_ || s->cancel) return false;
    s->chunks.emplace_back(data, data + n);
    s->received += n;
    TrimLocked(*s);
    cv_.notify_all();
    return true;
  };
  TDavResult r = client_->getRange(s->remote, s->start, s->size - s->start, sink, s->etag);
  std::lock_guard lk(mu_);
  s->result = std::move(r);
  s->ended = true;
  cv_.notify_all();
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
  std::vector<char> staging;
  std::unique_lock lk(mu_);
  int restarts = 0;
  TDavResult last{0, "no stream"};
  for (;;) {
    if (shut_) {
      out.result = {0, "stopping"};
      return out;
    }
    // The stream that has this reader's bytes, or will have them soon.
    std::shared_ptr<Stream> s;
    for (auto& c : streams_) {
      if (c->cancel || c->remote != remote || c->etag != etag || c->size != size) continue;
      if (c->start > pos || c->base > pos) continue;
      // An ended stream serves only the whole pages it holds: the odd bytes
      // past its last page it can never hand over, and picking it for them
      // again would go round for ever.
      if (c->ended ? pos >= PieceEnd(*c) : pos > c->received + kJoin) continue;
      if (!s || c->received > s->received) s = c;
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
    auto stands = s->readers.insert(pos);
    bool again = false;
    for (;;) {
      const uint64_t need = std::min(end, pos + kMinPiece);
      if (need > s->wanted) {
        s->wanted = need;
        cv_.notify_all();
      }
      cv_.wait(lk, [&] { return shut_ || s->cancel || s->base > pos || s->ended || PieceEnd(*s) >= need; });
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
        // Every byte that has arrived goes over, past the asked range too:
        // the reader's next reads then find it in the file.
        staging.resize(pieceEnd - pos);
        uint64_t at = s->base;
        for (const auto& c : s->chunks) {
          const uint64_t cEnd = at + c.size();
          if (cEnd > pos && at < pieceEnd) {
            const uint64_t from = std::max(at, pos), to = std::min(cEnd, pieceEnd);
            std::memcpy(staging.data() + (from - pos), c.data() + (from - at), to - from);
          }
          if (cEnd >= pieceEnd) break;
          at = cEnd;
        }
        s->handed = std::max(s->handed, pieceEnd);
        lk.unlock();
        const bool taken = deliver(staging.data(), pos, pieceEnd - pos);
        lk.lock();
        if (!taken) {
          out.refused = true;
          out.result = {s->ended ? s->result.status : 206, "the system refused the data"};
          break;
        }
        pos = pieceEnd;
        out.cur = pos;
        s->readers.erase(stands);
        stands = s->readers.insert(pos);
        restarts = 0;
        TrimLocked(*s);
        cv_.notify_all();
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
        // A GET that broke after bringing bytes is taken up again here; one
        // that brought nothing says the link is down, and the read fails
        // now rather than after one time limit for each try.
        again = true;
      } else {
        out.result = last;
      }
      break;
    }
    s->readers.erase(stands);
    s->users--;
    if (s->ended && s->users == 0 && s->handed >= s->received) TrimLocked(*s);
    if (!again) return out;
  }
}

void HydrationStreams::Shutdown() {
  std::list<std::shared_ptr<Stream>> all;
  {
    std::lock_guard lk(mu_);
    shut_ = true;
    for (auto& s : streams_) s->cancel = true;
    all.splice(all.end(), streams_);
    all.splice(all.end(), retired_);
    cv_.notify_all();
  }
  // A GET blocked on a silent socket ends at once.
  if (!all.empty()) client_->abort();
  for (auto& s : all) Join(*s);
}

}  // namespace pelora::winclient::files
