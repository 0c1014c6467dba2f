// The event handlers of one event of a platform object, as the platform keeps
// them: adding one returns a token, the token removes it, and raising the
// event calls a copy of the list taken under the lock, so a handler may add or
// remove handlers (or drop the object) while it runs. The list has a lock of
// its own; an owner that must decide under its own lock whether the event is
// raised at all (closed, not started) takes the copy while holding that lock.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

namespace pelora::platform::detail {

template <class Handler>
class HandlerList {
 public:
  int64_t Add(Handler handler) {
    std::lock_guard lock(mu_);
    int64_t token = next_token_++;
    handlers_.emplace(token, std::move(handler));
    return token;
  }

  // The handler the token named, handed back so that whatever it holds is
  // released after the lock (and outside the caller's, if it drops it there).
  Handler Remove(int64_t token) {
    std::lock_guard lock(mu_);
    Handler removed{};
    if (auto it = handlers_.find(token); it != handlers_.end()) {
      removed = std::move(it->second);
      handlers_.erase(it);
    }
    return removed;
  }

  std::vector<Handler> Snapshot() const {
    std::lock_guard lock(mu_);
    std::vector<Handler> list;
    list.reserve(handlers_.size());
    for (const auto& [token, h] : handlers_) list.push_back(h);
    return list;
  }

  bool Empty() const {
    std::lock_guard lock(mu_);
    return handlers_.empty();
  }

 private:
  mutable std::mutex mu_;
  std::map<int64_t, Handler> handlers_;
  int64_t next_token_ = 1;
};

}  // namespace pelora::platform::detail
