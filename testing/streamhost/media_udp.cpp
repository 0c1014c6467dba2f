/*
 * Binds a loopback UDP socket for one media stream and sends datagrams to whichever peer last
 * pinged it. receivePing must succeed once before send can do anything, because it stores the
 * peer's address; a later ping from elsewhere replaces that address. UdpReceiveQueue stands apart
 * from the class and reads the kernel's socket table to tell how far a local reader is behind.
 */
#include "testing/streamhost/media_udp.h"

#include <cstdio>
#include <cstring>
#include <string>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace pelora::testing::streamhost {

MediaUdpSocket::MediaUdpSocket(uint16_t port) {
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  // On failure port_ stays 0, and the destructor still closes the descriptor.
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
  socklen_t len = sizeof a;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  // Bursts of a large frame must not be lost in our own send path.
  int big = 4 << 20;
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
}

MediaUdpSocket::~MediaUdpSocket() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<std::vector<uint8_t>> MediaUdpSocket::receivePing(std::chrono::milliseconds timeout) {
  if (fd_ < 0) return std::nullopt;
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
  // Larger than any UDP payload over IPv4, so a ping is never cut short.
  std::vector<uint8_t> buf(65536);
  sockaddr_storage from{};
  socklen_t len = sizeof from;
  const ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
  if (n < 0) return std::nullopt;
  buf.resize(static_cast<size_t>(n));
  // Keeps exactly the length recvfrom reported, which send passes back to sendto.
  client_.assign(reinterpret_cast<uint8_t*>(&from), reinterpret_cast<uint8_t*>(&from) + len);
  hasClient_ = true;
  return buf;
}

bool MediaUdpSocket::send(const uint8_t* data, size_t size) {
  if (!hasClient_) return false;
  const ssize_t n = ::sendto(fd_, data, size, 0, reinterpret_cast<const sockaddr*>(client_.data()),
                             static_cast<socklen_t>(client_.size()));
  return n == static_cast<ssize_t>(size);
}

long UdpReceiveQueue(uint16_t port) {
  std::FILE* f = std::fopen("/proc/net/udp", "r");
  if (!f) return -1;
  char line[512];
  long queued = -1;
  char wanted[8];
  // Port 5000 becomes ":1388", matching the upper-case hex that ends the table's local address
  // column.
  std::snprintf(wanted, sizeof wanted, ":%04X", port);
  if (std::fgets(line, sizeof line, f)) {  // the heading
    while (std::fgets(line, sizeof line, f)) {
      char local[64] = {}, remote[64] = {}, state[8] = {};
      unsigned long tx = 0, rx = 0;
      // The slot number is skipped; a row without all five fields is passed over.
      if (std::sscanf(line, " %*[^:]: %63s %63s %7s %lx:%lx", local, remote, state, &tx, &rx) != 5) continue;
      const std::string l(local);
      if (l.size() >= 5 && l.compare(l.size() - 5, 5, wanted) == 0) {
        queued = static_cast<long>(rx);
        break;
      }
    }
  }
  std::fclose(f);
  return queued;
}

}  // namespace pelora::testing::streamhost
