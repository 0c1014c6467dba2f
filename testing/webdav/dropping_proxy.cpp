/*
 * Ends TLS on both sides so that it can parse whole HTTP messages, and relays one request and its
 * reply at a time. Every accepted connection that the listener keeps gets a thread in serve(),
 * which opens its own upstream connection and loops until a side ends, a fault cuts it or the
 * listener stops. A test arms a fault under mu_, and serve() takes and clears it under the same
 * lock, so one request uses it up. Waiting threads poll a counter that letGo() raises.
 */
#include "testing/webdav/dropping_proxy.h"

#include <limits>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace pelora::testing::webdav {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;

DroppingProxy::DroppingProxy(Config config)
    : config_(std::move(config)), listener_([this](int client) {
        // keep() has already closed the descriptor when it returns false, so no thread may start
        // for it. stop() joins the accepting thread, which runs this, before it collects the
        // others, so a thread started here is joined too.
        if (listener_.keep(client)) listener_.run([this, client] { serve(client); });
      }) {}

DroppingProxy::~DroppingProxy() { stop(); }

// Shares its slot with holdAnswerUntilGivenUpOnce(): a later call to either replaces one that no
// request has used yet.
void DroppingProxy::dropAnswerOnce(const std::string& method, std::function<void()> meanwhile) {
  std::lock_guard lk(mu_);
  armedMethod_ = method;
  meanwhile_ = std::move(meanwhile);
  hold_ = false;
}

void DroppingProxy::holdAnswerUntilGivenUpOnce(const std::string& method, std::function<void()> meanwhile) {
  std::lock_guard lk(mu_);
  armedMethod_ = method;
  meanwhile_ = std::move(meanwhile);
  hold_ = true;
}

// Has a slot of its own, so it can wait beside an armed drop. If both name one method, the drop
// takes the first request and this the next.
void DroppingProxy::holdAnswerOnce(const std::string& method) {
  std::lock_guard lk(mu_);
  holdMethod_ = method;
}

void DroppingProxy::stallBodyOnce(const std::string& method) {
  std::lock_guard lk(mu_);
  stallMethod_ = method;
}

void DroppingProxy::letGo() { ++letGo_; }

bool DroppingProxy::waitForLetGo(int client, bool watchClient) {
  // Compared for change, not for a value: a letGo() made before this line does not end the wait.
  const uint64_t before = letGo_.load();
  while (!listener_.stopping()) {
    if (letGo_.load() != before) return true;
    // poll() reports POLLHUP and POLLERR without being asked, but POLLRDHUP, the peer closing its
    // sending side, must be requested. Unread body bytes wake nothing, as POLLIN is not requested.
    pollfd p{client, static_cast<short>(watchClient ? POLLRDHUP : 0), 0};
    // A short look at a time: letGo() and stop() set no descriptor.
    const int r = ::poll(&p, 1, 20);
    if (r > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR))) return false;
  }
  return false;
}

std::vector<std::string> DroppingProxy::requests() const {
  std::lock_guard lk(mu_);
  return requests_;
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
  // The comma runs the handshake and then tests the ec it set; after a failed assign() the
  // handshake is skipped.
  if (ec || (down.handshake(ssl::stream_base::server, ec), ec)) return finish();
  upstream = connectLoopback(config_.upstreamPort);
  if (upstream < 0) return finish();
  if (!listener_.keep(upstream)) {
    // keep() has closed this number, so finish() must not shut it down: it may already belong to
    // another descriptor.
    upstream = -1;
    return finish();
  }
  int one = 1;
  ::setsockopt(upstream, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  up.next_layer().assign(tcp::v4(), ::dup(upstream), ec);
  if (ec || (up.handshake(ssl::stream_base::client, ec), ec)) return finish();

  // Both buffers outlive the loop's passes, because a read may take in bytes beyond the current
  // message that the next parser needs.
  boost::beast::flat_buffer fromClient;
  boost::beast::flat_buffer fromServer;
  while (!listener_.stopping()) {
    http::request_parser<http::string_body> request;
    request.header_limit(64 * 1024);
    request.body_limit(std::numeric_limits<std::uint64_t>::max());
    // The head is read alone so that the method is known, and a stall can begin, before the body
    // is taken.
    http::read_header(down, fromClient, request, ec);
    if (ec) break;
    {
      const std::string method(request.get().method_string());
      bool stall = false;
      {
        std::lock_guard lk(mu_);
        stall = !stallMethod_.empty() && stallMethod_ == method;
        if (stall) stallMethod_.clear();
      }
      if (stall) {
        ++stalledBodies_;
        if (!waitForLetGo(client, false)) break;
      }
    }
    if (!request.is_done()) http::read(down, fromClient, request, ec);
    if (ec) break;
    http::request<http::string_body> message = request.release();
    const std::string method(message.method_string());
    bool drop = false;
    bool hold = false;
    std::function<void()> meanwhile;
    {
      std::lock_guard lk(mu_);
      requests_.push_back(method + " " + std::string(message.target()));
      if (!armedMethod_.empty() && armedMethod_ == method) {
        drop = true;
        hold = hold_;
        armedMethod_.clear();
        // Moved out so that it runs without mu_, which lets it call the proxy's own methods.
        meanwhile = std::move(meanwhile_);
      } else if (!holdMethod_.empty() && holdMethod_ == method) {
        hold = true;
        holdMethod_.clear();
      }
    }
    // A server that answers before it read the whole body may close its
    // side early; its answer is read all the same.
    boost::system::error_code writeEc;
    // A failed write has its own error code so that it does not stop the read below; it ends the
    // connection after the reply instead.
    http::write(up, message, writeEc);
    http::response_parser<http::string_body> response;
    response.header_limit(64 * 1024);
    response.body_limit(std::numeric_limits<std::uint64_t>::max());
    // A HEAD reply may state a length but has no body; without this the read would wait for one.
    if (method == "HEAD") response.skip(true);
    http::read(up, fromServer, response, ec);
    if (ec) break;
    if (drop) {
      if (meanwhile) meanwhile();
      // Held: nothing goes back until the client closes its side (or the
      // proxy stops).
      if (hold) {
        // Bytes that still arrive are thrown away; the loop ends on the error that the client's
        // close or the shutdown in stop() causes.
        char byte;
        while (!ec) down.read_some(asio::buffer(&byte, 1), ec);
      }
      ++dropped_;
      break;
    }
    if (hold) {
      ++held_;
      if (!waitForLetGo(client, true)) {
        ++heldGivenUp_;
        break;
      }
    }
    http::response<http::string_body> reply = response.release();
    const bool keep = reply.keep_alive() && !writeEc;
    if (extraEntries_ && method == "PROPFIND" && reply.result_int() == 207 && std::string(message["Depth"]) == "0") {
      // A Depth 0 listing describes one item, so the first match is where that item's own entry
      // starts. A reply that writes this tag differently passes unchanged.
      const auto first = reply.body().find("<D:response");
      if (first != std::string::npos) {
        reply.body().insert(first,
                            "<D:response><D:href>/.listed-too/</D:href><D:propstat><D:prop><D:resourcetype>"
                            "<D:collection/></D:resourcetype></D:prop><D:status>HTTP/1.1 200 OK</D:status>"
                            "</D:propstat></D:response>\n");
        // The body has grown, so the framing is set again as a plain Content-Length of the new
        // size; the old length would cut the reply short.
        reply.chunked(false);
        reply.prepare_payload();
      }
    }
    http::write(down, reply, ec);
    if (ec || !keep) break;
  }
  finish();
}

}  // namespace pelora::testing::webdav
