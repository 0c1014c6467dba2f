// A full disk for the process that makes one: while a FailingWrites lives,
// every write to a regular file fails with EFBIG (past a size limit of 0),
// as a write to a full disk fails with ENOSPC; making and removing files,
// shrinking them and writing to pipes still work. Standard error may be such
// a file too: its stream is made good again afterwards.
//
//   {
//     pelora::testing::FailingWrites full;
//     ... code under test ...
//   }
#pragma once

#include <iostream>

#include <signal.h>
#include <sys/resource.h>

namespace pelora::testing {

class FailingWrites {
 public:
  FailingWrites() {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    // Ignored, the signal of a write past the limit becomes the write's error.
    previous_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit none = saved_;
    none.rlim_cur = 0;
    ::setrlimit(RLIMIT_FSIZE, &none);
  }
  ~FailingWrites() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    ::signal(SIGXFSZ, previous_);
    std::cerr.clear();
  }
  FailingWrites(const FailingWrites&) = delete;
  FailingWrites& operator=(const FailingWrites&) = delete;

 private:
  rlimit saved_{};
  void (*previous_)(int) = nullptr;
};

}  // namespace pelora::testing
