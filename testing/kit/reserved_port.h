// A loopback port held for the length of a test, for code that must be told
// its port up front (the sign-in's redirect listener) and binds it again and
// again. A port that was merely free a moment ago (FreeLoopbackPort) can be
// taken in between, by another test program run at the same time or by an
// outgoing connection's source port; this one cannot:
// - it lies below the kernel's ephemeral range, so no connection is given it;
// - a lock file (flock) keeps every other holder of this class off it until
//   the object goes away;
// - it was free on both 127.0.0.1 and [::1] when handed out.
//
//   pelora::testing::ReservedLoopbackPort port;
//   settings.loopback_port = port.Port();
#pragma once

namespace pelora::testing {

class ReservedLoopbackPort {
 public:
  // Throws std::runtime_error when no port can be had.
  ReservedLoopbackPort();
  ~ReservedLoopbackPort();
  ReservedLoopbackPort(const ReservedLoopbackPort&) = delete;
  ReservedLoopbackPort& operator=(const ReservedLoopbackPort&) = delete;

  int Port() const { return port_; }

 private:
  int port_ = 0;
  int lock_fd_ = -1;
};

}  // namespace pelora::testing
