#include "cli/loopback_server.h"

#include <cerrno>
#include <cstring>
#include <list>
#include <mutex>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "cli/text.h"

namespace pelora::cli {

namespace {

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

void sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

struct LoopbackServer::Impl {
  int listenFd = -1;
  int port = 0;
  std::mutex m;
  bool closed = false;
  std::thread acceptor;
  struct Conn {
    int fd;
    std::thread t;
  };
  std::list<Conn> conns;
  LoopbackHandler handler;

  void handle(int fd) {
    // The whole head must arrive within 10 seconds.
    timeval tv{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      head.append(buf, static_cast<size_t>(n));
    }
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
    sendAll(fd, out);
    // The reply is complete: let the browser see the end of it. The socket
    // itself is closed by close(), which owns the descriptor.
    shutdown(fd, SHUT_WR);
  }
};

LoopbackServer::LoopbackServer() : impl_(std::make_unique<Impl>()) {}

LoopbackServer::~LoopbackServer() { close(); }

Error LoopbackServer::listen(const std::string& host, int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return newError(std::string("socket: ") + std::strerror(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) {
    ::close(fd);
    return newError("listen tcp " + host + ": bad address");
  }
  std::string where = host + ":" + std::to_string(port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
    std::string why = std::strerror(errno);
    ::close(fd);
    return newError("listen tcp " + where + ": bind: " + toLowerAscii(why));
  }
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  impl_->listenFd = fd;
  impl_->port = ntohs(addr.sin_port);
  return {};
}

int LoopbackServer::port() const { return impl_->port; }

void LoopbackServer::serve(LoopbackHandler handler) {
  impl_->handler = std::move(handler);
  Impl* im = impl_.get();
  impl_->acceptor = std::thread([im] {
    for (;;) {
      int c = accept4(im->listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      std::lock_guard lk(im->m);
      if (im->closed) {
        ::close(c);
        return;
      }
      im->conns.push_back({c, std::thread()});
      auto& conn = im->conns.back();
      conn.t = std::thread([im, c] { im->handle(c); });
    }
  });
}

void LoopbackServer::close() {
  std::list<Impl::Conn> conns;
  {
    std::lock_guard lk(impl_->m);
    if (impl_->closed) return;
    impl_->closed = true;
    if (impl_->listenFd >= 0) shutdown(impl_->listenFd, SHUT_RDWR);
    for (auto& c : impl_->conns) shutdown(c.fd, SHUT_RDWR);
    conns.swap(impl_->conns);
  }
  if (impl_->acceptor.joinable()) impl_->acceptor.join();
  for (auto& c : conns) {
    if (c.t.joinable()) c.t.join();
    ::close(c.fd);
  }
  if (impl_->listenFd >= 0) ::close(impl_->listenFd);
  impl_->listenFd = -1;
}

}  // namespace pelora::cli
