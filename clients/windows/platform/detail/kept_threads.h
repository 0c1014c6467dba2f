// Threads kept for later work: one that has finished a job takes the next, and a new one starts
// only when every one is busy (a job may block for as long as it needs), so a job costs no
// thread start once as many have run at once. The threads live as long as the process.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace pelora::platform::detail {

class KeptThreads {
 public:
  void Run(std::function<void()> job) {
    std::unique_lock lk(mu_);
    jobs_.push_back(std::move(job));
    if (jobs_.size() > idle_) {
      lk.unlock();
      std::thread([this] { Loop(); }).detach();
      return;
    }
    lk.unlock();
    cv_.notify_one();
  }

 private:
  void Loop() {
    std::unique_lock lk(mu_);
    for (;;) {
      ++idle_;
      cv_.wait(lk, [&] { return !jobs_.empty(); });
      --idle_;
      std::function<void()> job = std::move(jobs_.front());
      jobs_.pop_front();
      lk.unlock();
      job();
      job = nullptr;  // what the job holds goes before this thread counts as idle
      lk.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  size_t idle_ = 0;
};

}  // namespace pelora::platform::detail
