#include "testing/kit/reserved_port.h"

#include <cerrno>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pelora::testing {

namespace {
constexpr int kLowest = 20000;
constexpr const char* kLockDir = "/tmp/pelora-test-ports";

// The first port the kernel hands to outgoing connections.
int EphemeralLow() {
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 0;
  if (in >> low && low > kLowest + 100) return low;
  return 32768;
}

// Whether a listener could bind the port on this address now (as the code
// under test does: with SO_REUSEADDR, so a closed connection's TIME_WAIT
// does not count).
bool Bindable(int family, int port) {
  int fd = ::socket(family, SOCK_STREAM, 0);
  if (fd < 0) return family == AF_INET6;  // no IPv6 on this computer: nothing to collide with
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  int rc;
  if (family == AF_INET) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    if (rc != 0 && (errno == EADDRNOTAVAIL || errno == EAFNOSUPPORT)) rc = 0;
  }
  ::close(fd);
  return rc == 0;
}
}  // namespace

ReservedLoopbackPort::ReservedLoopbackPort() {
  ::mkdir(kLockDir, 01777);
  const int high = EphemeralLow() - 1;
  const int span = high - kLowest + 1;
  std::random_device seed;
  const int start = static_cast<int>(std::uniform_int_distribution<int>(0, span - 1)(seed));
  for (int i = 0; i < span; ++i) {
    const int port = kLowest + (start + i) % span;
    const std::string path = std::string(kLockDir) + "/" + std::to_string(port);
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) continue;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      ::close(fd);
      continue;
    }
    if (Bindable(AF_INET, port) && Bindable(AF_INET6, port)) {
      port_ = port;
      lock_fd_ = fd;
      return;
    }
    ::close(fd);
  }
  throw std::runtime_error("no loopback port below the ephemeral range is free");
}

ReservedLoopbackPort::~ReservedLoopbackPort() {
  if (lock_fd_ >= 0) ::close(lock_fd_);  // releases the lock
}

}  // namespace pelora::testing
