// A child process that runs as another user of the computer (nobody, 65534),
// for tests of what another local user can do to the program over sockets.
// Making one needs root (CanPlantAsOtherUser); tests skip elsewhere.
//
//   pelora::testing::OtherUserChild flood([&](int report) {  // in the child
//     for (int i = 0; i < 100; ++i) ConnectTo(port);           // async-signal-safe calls only
//     pelora::testing::OtherUserChild::Report(report, 'c');
//   });
//   ASSERT_EQ(flood.Next(), 'c');  // what the child reported
//   ...                            // the child keeps its sockets until flood goes
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <functional>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "testing/kit/shared_folder.h"

namespace pelora::testing {

class OtherUserChild {
 public:
  // Forks; the child closes every descriptor of the test's, becomes
  // kOtherUser, runs body with the descriptor it reports through, then waits
  // until this object goes. The body runs in the
  // child of a threaded program: it may only make async-signal-safe calls
  // (no allocation, no locks).
  explicit OtherUserChild(const std::function<void(int report)>& body) {
    int report[2], hold[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return;
    if (::pipe2(hold, O_CLOEXEC) != 0) {
      ::close(report[0]);
      ::close(report[1]);
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      // None of the test's descriptors stays open in the child: a lock, a
      // listener or a connection of the test's would outlive its close there.
      const unsigned a = static_cast<unsigned>(std::min(report[1], hold[0]));
      const unsigned b = static_cast<unsigned>(std::max(report[1], hold[0]));
      if (a > 3) ::close_range(3, a - 1, 0);
      if (b > a + 1) ::close_range(a + 1, b - 1, 0);
      ::close_range(b + 1, ~0U, 0);
      if (::setgid(kOtherUser) != 0 || ::setuid(kOtherUser) != 0) ::_exit(2);
      body(report[1]);
      char c;
      while (::read(hold[0], &c, 1) > 0) {
      }
      ::_exit(0);
    }
    ::close(report[1]);
    ::close(hold[0]);
    report_ = report[0];
    hold_ = hold[1];
  }
  ~OtherUserChild() {
    if (hold_ >= 0) ::close(hold_);  // lets the child end, which closes what it holds
    if (pid_ > 0) {
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    if (report_ >= 0) ::close(report_);
  }
  OtherUserChild(const OtherUserChild&) = delete;
  OtherUserChild& operator=(const OtherUserChild&) = delete;

  bool Started() const { return pid_ > 0; }
  // The descriptor the child's reports arrive on (readable when one has).
  int ReportFd() const { return report_; }
  // The child's next report; 0 when it ended or sent none within a minute.
  char Next() const {
    pollfd p{report_, POLLIN, 0};
    if (::poll(&p, 1, 60000) != 1) return 0;
    char c = 0;
    return ::read(report_, &c, 1) == 1 ? c : 0;
  }
  // In the child: tells the test something.
  static void Report(int report, char what) { (void)!::write(report, &what, 1); }

 private:
  pid_t pid_ = -1;
  int report_ = -1;
  int hold_ = -1;
};

// A stream socket listening at the abstract name `name` (no leading NUL),
// as a squatter of another user's binds it; -1 when the name is taken.
inline int ListenAtAbstractName(const std::string& name) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path + 1, name.data(), std::min(name.size(), sizeof a.sun_path - 1));
  const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (s < 0) return -1;
  if (::bind(s, reinterpret_cast<sockaddr*>(&a),
             static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size())) != 0 ||
      ::listen(s, 16) != 0) {
    ::close(s);
    return -1;
  }
  return s;
}

}  // namespace pelora::testing
