/*
 * Accepts connections on one thread and hands each to the callback, while keep() and run() gather
 * the descriptors and threads that stop() must end. mu_ guards both lists, and stopping_ is set
 * before stop() takes the lock, which settles whether a late descriptor is listed or refused.
 */
#include "testing/webdav/loopback_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace pelora::testing::webdav {

namespace {

sockaddr_in loopback(uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  return addr;
}

}  // namespace

int connectLoopback(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = loopback(port);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

LoopbackListener::LoopbackListener(std::function<void(int client)> accepted) : accepted_(std::move(accepted)) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr = loopback(0);
  socklen_t len = sizeof addr;
  // Binding to port 0 lets the system choose, and getsockname() reads the choice back; if a step
  // fails, port_ stays 0.
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(listener_, 64) == 0 &&
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

LoopbackListener::~LoopbackListener() { stop(); }

bool LoopbackListener::keep(int fd) {
  std::lock_guard lk(mu_);
  // Checked under mu_: a descriptor is either listed before stop() walks the list or refused here.
  if (stopping_) {
    ::close(fd);
    return false;
  }
  sockets_.push_back(fd);
  return true;
}

void LoopbackListener::run(std::function<void()> body) {
  std::lock_guard lk(mu_);
  threads_.emplace_back(std::move(body));
}

void LoopbackListener::stop() {
  if (stopping_.exchange(true)) return;
  ::shutdown(listener_, SHUT_RDWR);
  if (acceptor_.joinable()) acceptor_.join();
  ::close(listener_);
  std::vector<std::thread> threads;
  {
    std::lock_guard lk(mu_);
    for (int fd : sockets_) ::shutdown(fd, SHUT_RDWR);
    // Taken out and joined without mu_, since a thread may still be inside keep() and need it.
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
  std::lock_guard lk(mu_);
  for (int fd : sockets_) ::close(fd);
  sockets_.clear();
}

void LoopbackListener::acceptLoop() {
  while (!stopping_) {
    pollfd p{listener_, POLLIN, 0};
    // The 100 ms limit makes the loop look at stopping_ again even when nobody connects.
    if (::poll(&p, 1, 100) <= 0) continue;
    int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client >= 0) accepted_(client);
  }
}

}  // namespace pelora::testing::webdav
