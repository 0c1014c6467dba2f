#include "testing/webdav/dropping_proxy.h"

#include <limits>

#include <arpa/inet.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace pelora::testing::webdav {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;

namespace {

int connectLoopback(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

DroppingProxy::DroppingProxy(Config config) : config_(std::move(config)) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(listener_, 64) == 0 &&
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

DroppingProxy::~DroppingProxy() { stop(); }

void DroppingProxy::dropAnswerOnce(const std::string& method, std::function<void()> meanwhile) {
  std::lock_guard lk(mu_);
  armedMethod_ = method;
  meanwhile_ = std::move(meanwhile);
}

std::vector<std::string> DroppingProxy::requests() const {
  std::lock_guard lk(mu_);
  return requests_;
}

void DroppingProxy::stop() {
  if (stopping_.exchange(true)) return;
  ::shutdown(listener_, SHUT_RDWR);
  if (acceptor_.joinable()) acceptor_.join();
  ::close(listener_);
  std::vector<std::thread> threads;
  {
    std::lock_guard lk(mu_);
    for (int fd : sockets_) ::shutdown(fd, SHUT_RDWR);
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
  std::lock_guard lk(mu_);
  for (int fd : sockets_) ::close(fd);
  sockets_.clear();
}

void DroppingProxy::acceptLoop() {
  while (!stopping_) {
    pollfd p{listener_, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    std::lock_guard lk(mu_);
    if (stopping_) {
      ::close(client);
      return;
    }
    sockets_.push_back(client);
    threads_.emplace_back([this, client] { serve(client); });
  }
}

void DroppingProxy::serve(int client) {
  // The descriptors stay open until stop(), so that stop() never shuts a
  // number down that meanwhile belongs to something else; the TLS streams
  // work on copies of them, and a shutdown ends the connection for both.
  int upstream = -1;
  auto finish = [&] {
    ::shutdown(client, SHUT_RDWR);
    if (upstream >= 0) ::shutdown(upstream, SHUT_RDWR);
  };
  asio::io_context io;
  ssl::context serverSide(ssl::context::tls_server);
  ssl::context clientSide(ssl::context::tls_client);
  boost::system::error_code ec;
  serverSide.use_certificate_chain(asio::buffer(config_.serverCertPem), ec);
  serverSide.use_private_key(asio::buffer(config_.serverKeyPem), ssl::context::pem, ec);
  clientSide.use_certificate(asio::buffer(config_.clientCertPem), ssl::context::pem, ec);
  clientSide.use_private_key(asio::buffer(config_.clientKeyPem), ssl::context::pem, ec);
  clientSide.set_verify_mode(ssl::verify_none);
  ssl::stream<tcp::socket> down(io, serverSide);
  ssl::stream<tcp::socket> up(io, clientSide);
  down.next_layer().assign(tcp::v4(), ::dup(client), ec);
  if (ec || (down.handshake(ssl::stream_base::server, ec), ec)) return finish();
  upstream = connectLoopback(config_.upstreamPort);
  if (upstream < 0) return finish();
  {
    std::lock_guard lk(mu_);
    sockets_.push_back(upstream);
  }
  int one = 1;
  ::setsockopt(upstream, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  up.next_layer().assign(tcp::v4(), ::dup(upstream), ec);
  if (ec || (up.handshake(ssl::stream_base::client, ec), ec)) return finish();

  boost::beast::flat_buffer fromClient;
  boost::beast::flat_buffer fromServer;
  while (!stopping_) {
    http::request_parser<http::string_body> request;
    request.header_limit(64 * 1024);
    request.body_limit(std::numeric_limits<std::uint64_t>::max());
    http::read(down, fromClient, request, ec);
    if (ec) break;
    http::request<http::string_body> message = request.release();
    const std::string method(message.method_string());
    bool drop = false;
    std::function<void()> meanwhile;
    {
      std::lock_guard lk(mu_);
      requests_.push_back(method + " " + std::string(message.target()));
      if (!armedMethod_.empty() && armedMethod_ == method) {
        drop = true;
        armedMethod_.clear();
        meanwhile = std::move(meanwhile_);
      }
    }
    // A server that answers before it read the whole body may close its
    // side early; its answer is read all the same.
    boost::system::error_code writeEc;
    http::write(up, message, writeEc);
    http::response_parser<http::string_body> response;
    response.header_limit(64 * 1024);
    response.body_limit(std::numeric_limits<std::uint64_t>::max());
    if (method == "HEAD") response.skip(true);
    http::read(up, fromServer, response, ec);
    if (ec) break;
    if (drop) {
      if (meanwhile) meanwhile();
      ++dropped_;
      break;
    }
    http::response<http::string_body> reply = response.release();
    const bool keep = reply.keep_alive() && !writeEc;
    http::write(down, reply, ec);
    if (ec || !keep) break;
  }
  finish();
}

}  // namespace pelora::testing::webdav
