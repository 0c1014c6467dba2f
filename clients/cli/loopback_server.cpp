#include "cli/loopback_server.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include "cli/text.h"

namespace pelora::cli {

namespace {

using Clock = std::chrono::steady_clock;

// A request's head must arrive within this time.
constexpr auto kHeadTimeout = std::chrono::seconds(10);
// How long the listener rests when the process has no descriptor left for a
// connection and none of its own to give back.
constexpr auto kExhaustedPause = std::chrono::milliseconds(100);
// Connections waiting for their head at one time; a newer one pushes out
// the oldest, which is the one a flood of idle connections left behind.
constexpr size_t kMaxConnections = 64;
// Connections taken from the listener in one round.
constexpr size_t kAcceptsPerRound = 16;
constexpr size_t kMaxHead = 65536;

const char* reasonFor(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    default:
      return "Status";
  }
}

bool outOfDescriptors(int err) { return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM; }

// Descriptors the process has open below `limit`: those are what the limit
// counts.
size_t openDescriptorsBelow(rlim_t limit) {
  if (DIR* d = opendir("/proc/self/fd")) {
    size_t n = 0;
    const int own = dirfd(d);
    while (const dirent* e = readdir(d)) {
      char* end = nullptr;
      long fd = std::strtol(e->d_name, &end, 10);
      if (end == e->d_name || *end != '\0' || fd == own) continue;
      if (static_cast<rlim_t>(fd) < limit) ++n;
    }
    closedir(d);
    return n;
  }
  size_t n = 0;
  const int probeEnd = static_cast<int>(std::min<rlim_t>(limit, 65536));
  for (int fd = 0; fd < probeEnd; ++fd) {
    if (fcntl(fd, F_GETFD) >= 0) ++n;
  }
  return n;
}

// How many connections the listener may hold. The rest of the program runs
// beside it (the browser is being started, files are read, the exchange
// follows) and needs descriptors of its own however hard the port is
// flooded: the listener takes at most half of those still free.
size_t connectionBudget() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return kMaxConnections;
  const size_t open = openDescriptorsBelow(lim.rlim_cur);
  const size_t free = lim.rlim_cur > open ? static_cast<size_t>(lim.rlim_cur - open) : 0;
  // One more is taken for a moment while a new connection pushes out the oldest.
  return std::clamp<size_t>(free / 2, 2, kMaxConnections + 1) - 1;
}

}  // namespace

// One thread serves every connection: it waits on the listener, the open
// connections and a wake-up pipe, reads each head as it comes, answers a
// complete one at once and closes the connection straight after. A
// connection costs one descriptor and its head's bytes, never a thread.
struct LoopbackServer::Impl {
  std::vector<int> listenFds;
  int port = 0;
  int wake[2] = {-1, -1};
  std::mutex m;
  bool serving = false, closed = false;
  std::thread loop;
  LoopbackHandler handler;

  struct Conn {
    int fd;
    std::string head;
    Clock::time_point deadline;
  };
  std::list<Conn> conns;  // oldest first
  size_t maxConns = kMaxConnections;
  Clock::time_point restUntil{};

  void dropOldest() {
    ::close(conns.front().fd);
    conns.pop_front();
  }

  // Takes a few connections per round (never more than it may hold), so
  // that one accepted in a burst has its head read before the burst behind
  // it could push it out.
  void acceptWaiting(int listenFd, Clock::time_point now) {
    const size_t round = std::min(kAcceptsPerRound, maxConns);
    for (size_t i = 0; i < round; ++i) {
      int c = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (c < 0) {
        if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return;
        if (outOfDescriptors(errno) && !conns.empty()) {
          // The rest of the program took what was left to it: hold half as
          // many from now on, give the oldest back (it has had the longest
          // to send its head) and let the others have the room a moment.
          maxConns = std::max<size_t>(1, conns.size() / 2);
          while (conns.size() > maxConns) dropOldest();
        }
        // Rest a moment and keep accepting after it: the browser's callback
        // may be next.
        restUntil = now + kExhaustedPause;
        return;
      }
      if (conns.size() >= maxConns) dropOldest();
      conns.push_back({c, {}, now + kHeadTimeout});
    }
  }

  // Reads what has arrived; true when the connection is finished with
  // (answered, closed by the peer, failed).
  bool readHead(Conn& c) {
    char buf[4096];
    for (;;) {
      ssize_t n = recv(c.fd, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
      if (n <= 0) return true;
      c.head.append(buf, static_cast<size_t>(n));
      if (c.head.find("\r\n\r\n") != std::string::npos || c.head.size() >= kMaxHead) {
        answer(c.fd, c.head);
        return true;
      }
    }
  }

  void answer(int fd, const std::string& head) {
    size_t lineEnd = head.find("\r\n");
    auto parts = splitString(head.substr(0, lineEnd), ' ');
    LoopbackReply reply;
    if (parts.size() < 3) {
      reply = {400, "text/plain; charset=utf-8", "bad request"};
    } else {
      std::string target = parts[1];
      size_t q = target.find('?');
      std::string path = target.substr(0, q);
      Form query = q == std::string::npos ? Form() : parseQuery(target.substr(q + 1));
      reply = handler ? handler(path, query) : LoopbackReply{404, "text/plain; charset=utf-8", "404 page not found\n"};
    }
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reasonFor(reply.status) + "\r\n";
    out += "Content-Type: " + reply.contentType + "\r\n";
    out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
    out += "Connection: close\r\n\r\n";
    out += reply.body;
    // A short reply into an empty send buffer goes at once; a peer that does
    // not read even that much gets what fitted within a second.
    std::string_view rest = out;
    const auto giveUp = Clock::now() + std::chrono::seconds(1);
    while (!rest.empty() && Clock::now() < giveUp) {
      ssize_t n = send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, 100);
        continue;
      }
      if (n <= 0) break;
      rest.remove_prefix(static_cast<size_t>(n));
    }
    // The end of the reply; what the browser sent after its head is read
    // away so that closing does not reset the connection under the reply.
    shutdown(fd, SHUT_WR);
    char sink[1024];
    for (int i = 0; i < 64 && recv(fd, sink, sizeof sink, 0) > 0; ++i) {
    }
  }

  void run() {
    std::vector<pollfd> fds;
    for (;;) {
      auto now = Clock::now();
      const bool resting = now < restUntil;
      fds.clear();
      fds.push_back({wake[0], POLLIN, 0});
      for (int l : listenFds) fds.push_back({resting ? -1 : l, POLLIN, 0});
      Clock::time_point next = resting ? restUntil : Clock::time_point::max();
      for (const Conn& c : conns) {
        fds.push_back({c.fd, POLLIN, 0});
        if (c.deadline < next) next = c.deadline;
      }
      int timeout = -1;
      if (next != Clock::time_point::max()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count() + 1;
        timeout = static_cast<int>(std::clamp<long long>(left, 0, 60000));
      }
      int n = ::poll(fds.data(), fds.size(), timeout);
      if (n < 0 && errno != EINTR) {
        restUntil = Clock::now() + kExhaustedPause;  // ENOMEM: try again shortly
        continue;
      }
      if (fds[0].revents & POLLIN) break;
      now = Clock::now();
      const size_t listeners = listenFds.size();
      size_t i = 1 + listeners;
      for (auto it = conns.begin(); it != conns.end(); ++i) {
        bool done = (fds[i].revents != 0 && readHead(*it)) || now >= it->deadline;
        if (done) {
          ::close(it->fd);
          it = conns.erase(it);
        } else {
          ++it;
        }
      }
      for (size_t l = 0; l < listeners && !resting; ++l) {
        if (fds[1 + l].revents & POLLIN) acceptWaiting(listenFds[l], now);
      }
    }
    for (Conn& c : conns) ::close(c.fd);
    conns.clear();
  }
};

LoopbackServer::LoopbackServer() : impl_(std::make_unique<Impl>()) {}

LoopbackServer::~LoopbackServer() { close(); }

namespace {

// Binds and listens on host:port; on failure `err` is the errno and the
// error says where.
Error openListener(const std::string& host, int port, int& fd, int& boundPort, int& err) {
  fd = -1;
  err = 0;
  sockaddr_storage addr{};
  socklen_t addrLen = 0;
  int family = AF_INET;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&addr);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&addr);
  if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    addrLen = sizeof *v4;
  } else if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    family = AF_INET6;
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    addrLen = sizeof *v6;
  } else {
    return newError("listen tcp " + host + ": bad address");
  }
  const std::string where = (family == AF_INET6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
  int s = socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (s < 0) {
    err = errno;
    return newError("listen tcp " + where + ": socket: " + toLowerAscii(std::strerror(err)));
  }
  int on = 1;
  // [::1] alone: an IPv6 listener must not also claim IPv4 addresses.
  if (family == AF_INET6) setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  // The callback's connection, closed by us, lingers in TIME_WAIT for a
  // minute; without this the next sign-in could not bind the port until it
  // ended. A listener already bound there still makes bind fail.
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (bind(s, reinterpret_cast<sockaddr*>(&addr), addrLen) != 0 || ::listen(s, 64) != 0) {
    err = errno;
    ::close(s);
    return newError("listen tcp " + where + ": bind: " + toLowerAscii(std::strerror(err)));
  }
  socklen_t len = sizeof addr;
  getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  boundPort = ntohs(family == AF_INET6 ? v6->sin6_port : v4->sin_port);
  fd = s;
  return {};
}

// Tries for a port free on both loopback addresses when any port will do.
constexpr int kAnyPortTries = 16;

}  // namespace

Error LoopbackServer::listen(const std::string& host, int port) {
  int fd = -1, bound = 0, err = 0;
  if (Error e = openListener(host, port, fd, bound, err)) return e;
  if (impl_->listenFds.empty()) impl_->port = bound;
  impl_->listenFds.push_back(fd);
  return {};
}

Error LoopbackServer::listenLoopback(int port) {
  for (int attempt = 0;; ++attempt) {
    int v4 = -1, bound = 0, err = 0;
    if (Error e = openListener("127.0.0.1", port, v4, bound, err)) return e;
    int v6 = -1, ignored = 0;
    Error e = openListener("::1", bound, v6, ignored, err);
    if (!e) {
      impl_->listenFds.insert(impl_->listenFds.end(), {v4, v6});
      impl_->port = bound;
      return {};
    }
    // A computer without IPv6 has no [::1] to take, nor to be taken from.
    if (err == EAFNOSUPPORT || err == EADDRNOTAVAIL) {
      impl_->listenFds.push_back(v4);
      impl_->port = bound;
      return {};
    }
    ::close(v4);
    // Any port would do: the one the kernel picked is taken on [::1] only.
    if (port != 0 || err != EADDRINUSE || attempt + 1 >= kAnyPortTries) return e;
  }
}

int LoopbackServer::port() const { return impl_->port; }

void LoopbackServer::serve(LoopbackHandler handler) {
  std::lock_guard lk(impl_->m);
  if (impl_->serving || impl_->closed || impl_->listenFds.empty()) return;
  if (pipe2(impl_->wake, O_CLOEXEC | O_NONBLOCK) != 0) return;
  impl_->handler = std::move(handler);
  impl_->maxConns = connectionBudget();
  impl_->serving = true;
  Impl* im = impl_.get();
  impl_->loop = std::thread([im] { im->run(); });
}

void LoopbackServer::close() {
  {
    std::lock_guard lk(impl_->m);
    if (impl_->closed) return;
    impl_->closed = true;
    if (impl_->wake[1] >= 0) {
      char c = 'q';
      [[maybe_unused]] ssize_t n = ::write(impl_->wake[1], &c, 1);
    }
  }
  // The loop finishes the reply it is writing, then closes its connections.
  if (impl_->loop.joinable()) impl_->loop.join();
  for (int& fd : impl_->wake) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  for (int fd : impl_->listenFds) ::close(fd);
  impl_->listenFds.clear();
}

}  // namespace pelora::cli
