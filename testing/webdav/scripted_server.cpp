/*
 * Runs a TLS server with one accepting thread and one thread per connection, each reading a
 * request, logging it and sending what the handler returns. The reply's kind decides where the
 * exchange breaks off, so heads are put together by hand rather than by the HTTP library. Impl
 * holds all shared state under one mutex, and one condition variable serves log waits, stalls,
 * stream pauses and stopping. Threads hold a shared pointer to Impl, and stop() shuts their
 * sockets before it joins them.
 */
#include "testing/webdav/scripted_server.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <limits>
#include <list>
#include <mutex>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>

#include "testing/webdav/test_cert.h"

namespace pelora::testing::webdav {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;

namespace {

bool sameName(std::string_view a, std::string_view b) {
  // The sizes are compared first because std::equal reads as many characters from b as a has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

const char* reasonPhrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 409:
      return "Conflict";
    case 412:
      return "Precondition Failed";
    case 416:
      return "Range Not Satisfiable";
    case 500:
      return "Internal Server Error";
    default:
      return "Status";
  }
}

}  // namespace

// The first match wins, and a missing header looks like an empty one; hasHeader() tells them
// apart.
std::string DavRequestRecord::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (sameName(n, name)) return v;
  return {};
}

bool DavRequestRecord::hasHeader(std::string_view name) const {
  for (const auto& h : headers)
    if (sameName(h.first, name)) return true;
  return false;
}

DavReply DavReply::answer(int code, std::string body, DavHeaderList headers) {
  DavReply reply;
  reply.status = code;
  reply.body = std::move(body);
  reply.headers = std::move(headers);
  return reply;
}

DavReply DavReply::stall() {
  DavReply reply;
  reply.kind = Kind::Stall;
  return reply;
}

DavReply DavReply::closeBeforeReply() {
  DavReply reply;
  reply.kind = Kind::CloseBeforeReply;
  return reply;
}

// A Content-Length added by the server counts the whole body, so the client can notice the cut:
// with 100 bytes and `sent` 40, the head says 100 and 40 follow.
DavReply DavReply::closeMidBody(int code, std::string body, size_t sent, DavHeaderList headers) {
  DavReply reply = answer(code, std::move(body), std::move(headers));
  reply.kind = Kind::CloseMidBody;
  reply.bodyBytesSent = sent;
  return reply;
}

DavReply DavReply::closeMidHead(int code, size_t headBytes) {
  DavReply reply = answer(code);
  reply.kind = Kind::CloseMidHead;
  reply.headBytesSent = headBytes;
  return reply;
}

// `piece` is sent again and again as the body. No length is added, so the end of the connection
// ends the reply.
DavReply DavReply::stream(int code, std::string piece, int intervalMs, DavHeaderList headers) {
  DavReply reply = answer(code, std::move(piece), std::move(headers));
  reply.kind = Kind::Stream;
  reply.contentLength = false;
  reply.streamIntervalMs = intervalMs;
  return reply;
}

struct ScriptedDavServer::Impl : std::enable_shared_from_this<ScriptedDavServer::Impl> {
  struct Conn {
    int id = 0;
    int fd = -1;
    bool idle = false;  // waiting for the next request
    std::thread thread;
  };

  // The expected client certificate is kept as DER, so that differences in the PEM text do not
  // matter. An empty one accepts whichever certificate a client presents.
  Impl(DavHandler h, std::string clientCert)
      : handler(std::move(h)),
        clientDer(clientCert.empty() ? std::string() : certDer(clientCert)),
        context(ssl::context::tls_server),
        acceptor(io) {
    TestCert cert = makeTestCert();
    serverCert = cert.certPem;
    context.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3);
    context.use_certificate(asio::buffer(cert.certPem), ssl::context::pem);
    context.use_private_key(asio::buffer(cert.keyPem), ssl::context::pem);
    // A client that presents no certificate fails the handshake here, whatever the callback below
    // would say.
    context.set_verify_mode(ssl::verify_peer | ssl::verify_fail_if_no_peer_cert);
    // The library's own verdict is passed in and ignored: what counts is that the presented
    // certificate equals the expected one byte for byte.
    context.set_verify_callback([this](bool, ssl::verify_context& verify) {
      if (clientDer.empty()) return true;
      X509* presented = X509_STORE_CTX_get_current_cert(verify.native_handle());
      if (!presented) return false;
      int length = i2d_X509(presented, nullptr);
      if (length <= 0) return false;
      std::string der(static_cast<size_t>(length), '\0');
      auto* out = reinterpret_cast<unsigned char*>(der.data());
      // i2d_X509 moves the pointer it is given past the data, hence the separate `out`. The call
      // with a null pointer above just measured the length.
      i2d_X509(presented, &out);
      return der == clientDer;
    });
    tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    acceptor.open(endpoint.protocol());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(endpoint);
    acceptor.listen();
    port = acceptor.local_endpoint().port();
  }

  // Kept apart from the constructor because shared_from_this() works only once a shared_ptr owns
  // the object.
  void start() {
    auto self = shared_from_this();
    acceptThread = std::thread([self] { self->acceptLoop(); });
  }

  void acceptLoop() {
    while (true) {
      boost::system::error_code ec;
      tcp::socket socket(io);
      acceptor.accept(socket, ec);
      std::lock_guard<std::mutex> lock(mutex);
      // stop() sets this under the same mutex, so a new connection is either listed before stop()
      // shuts the sockets or dropped here. Other accept errors are retried.
      if (stopping) return;
      if (ec) continue;
      conns.emplace_back();
      Conn& conn = conns.back();
      // Entries are not removed, so the size gives ids 1, 2, 3 in order of arrival.
      conn.id = static_cast<int>(conns.size());
      conn.fd = socket.native_handle();
      socket.set_option(tcp::no_delay(true), ec);
      ++accepted;
      auto self = shared_from_this();
      // Started under the mutex, which serve() needs before it touches conn, so conn.thread is set
      // by then.
      conn.thread = std::thread([self, &conn, s = std::move(socket)]() mutable { self->serve(conn, std::move(s)); });
    }
  }

  void serve(Conn& conn, tcp::socket socket) {
    // The stream refers to the socket without owning it, so closeConn() can close it directly.
    ssl::stream<tcp::socket&> stream(socket, context);
    boost::system::error_code ec;
    stream.handshake(ssl::stream_base::server, ec);
    if (ec) {
      ++handshakeFailures;
      closeConn(conn, socket);
      return;
    }
    boost::beast::flat_buffer buffer;
    for (int index = 0;; ++index) {
      {
        std::lock_guard<std::mutex> lock(mutex);
        if (stopping) break;
        // Stays true until the read below returns, so a request still arriving counts as idle too.
        conn.idle = true;
      }
      http::request_parser<http::string_body> parser;
      parser.body_limit(std::numeric_limits<std::uint64_t>::max());
      parser.header_limit(1 << 20);
      bool headOnly = false;
      {
        std::lock_guard<std::mutex> lock(mutex);
        // Looked up once per request: a read already under way finishes the way it began.
        headOnly = noBodies;
      }
      if (headOnly)
        http::read_header(stream, buffer, parser, ec);
      else
        http::read(stream, buffer, parser, ec);
      {
        std::lock_guard<std::mutex> lock(mutex);
        conn.idle = false;
      }
      // Ends the loop when the client has closed and also when another thread has shut the socket
      // down.
      if (ec) break;
      auto& message = parser.get();
      DavRequestRecord record;
      record.method = std::string(message.method_string());
      record.target = std::string(message.target());
      for (const auto& field : message)
        record.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
      record.body = std::move(message.body());
      record.connection = conn.id;
      record.indexOnConnection = index;
      DavHandler current;
      {
        std::lock_guard<std::mutex> lock(mutex);
        // Logged before the handler runs, so waitForRequests() returns even while the handler
        // blocks or the reply stalls.
        log.push_back(record);
        // Copied and called outside the lock, so a handler may wait for long or call the server's
        // own methods. A handler set meanwhile serves the next request.
        current = handler;
      }
      changed.notify_all();
      DavReply reply = current ? current(record) : DavReply::answer(500);
      // The handler has run, with an empty body, but its reply is replaced: the unread body is
      // still on the connection, so it cannot carry another request.
      if (headOnly) reply = DavReply::stall();

      if (reply.kind == DavReply::Kind::CloseBeforeReply) break;
      if (reply.kind == DavReply::Kind::Stall) {
        std::unique_lock<std::mutex> lock(mutex);
        // releaseStalls() frees the replies that already wait; one that stalls later takes the new
        // number and waits for the next call. Either way the connection closes without an answer.
        const uint64_t generation = stallGeneration;
        changed.wait(lock, [&] { return stopping || stallGeneration != generation; });
        break;
      }
      std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " + reasonPhrase(reply.status) + "\r\n";
      bool hasLength = false;
      for (const auto& [name, value] : reply.headers) {
        head += name + ": " + value + "\r\n";
        hasLength = hasLength || sameName(name, "Content-Length");
      }
      // A length given by the handler is sent as it stands, even when it differs from the body.
      if (reply.contentLength && !hasLength) head += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
      head += "\r\n";
      std::string out = head;
      if (reply.kind == DavReply::Kind::Stream) {
        asio::write(stream, asio::buffer(out), ec);
        // Counts pieces, not bytes; with streamRepeats 0 it goes on until a write fails or the
        // server stops.
        for (size_t sent = 0; !ec && (reply.streamRepeats == 0 || sent < reply.streamRepeats); ++sent) {
          {
            std::unique_lock<std::mutex> lock(mutex);
            // A pause that stop() can cut short, taken before each piece including the first. The
            // write comes after the lock is released, so a slow client does not hold up other
            // threads.
            if (reply.streamIntervalMs > 0)
              changed.wait_for(lock, std::chrono::milliseconds(reply.streamIntervalMs), [&] { return stopping; });
            if (stopping) break;
          }
          asio::write(stream, asio::buffer(reply.body), ec);
        }
        break;
      }
      if (reply.kind == DavReply::Kind::CloseMidHead)
        out.resize(std::min(reply.headBytesSent, out.size()));
      else if (reply.kind == DavReply::Kind::CloseMidBody)
        out.append(reply.body, 0, std::min(reply.bodyBytesSent, reply.body.size()));
      else {
        // Appended in place: a body may be tens of MiB, copied once here.
        out.reserve(out.size() + reply.body.size() + reply.trailing.size());
        out += reply.body;
        // Not counted in the Content-Length added above, so these bytes follow the end of the
        // announced body.
        out += reply.trailing;
      }
      asio::write(stream, asio::buffer(out), ec);
      if (!ec && !reply.contentLength && reply.kind == DavReply::Kind::Answer) {
        // A close-delimited body ends with a proper TLS close, so the client
        // sees the end of the stream rather than a cut.
        stream.shutdown(ec);
        break;
      }
      // Leaves without a TLS close, so the client of a shortened reply sees a cut and not a proper
      // end.
      if (ec || reply.kind == DavReply::Kind::CloseMidBody || reply.kind == DavReply::Kind::CloseMidHead ||
          reply.closeAfter || !reply.contentLength)
        break;
    }
    closeConn(conn, socket);
  }

  void closeConn(Conn& conn, tcp::socket& socket) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      // Cleared under the mutex before the socket is closed, so stop() and closeIdleConnections()
      // cannot shut down a number that has since been reused.
      conn.fd = -1;
      conn.idle = false;
    }
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
  }

  void stop() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (stopping) return;
      // Set under the mutex that the waits use, so a thread cannot check it and then miss the
      // wake-up below.
      stopping = true;
      ::shutdown(acceptor.native_handle(), SHUT_RDWR);
      for (Conn& conn : conns)
        if (conn.fd >= 0) ::shutdown(conn.fd, SHUT_RDWR);
    }
    changed.notify_all();
    // Joined first, because this thread alone adds to conns; after that the list can be walked
    // without the lock. Holding the mutex during the joins would block, as ending connections take
    // it in closeConn().
    if (acceptThread.joinable()) acceptThread.join();
    for (Conn& conn : conns)
      if (conn.thread.joinable()) conn.thread.join();
    boost::system::error_code ignored;
    acceptor.close(ignored);
  }

  DavHandler handler;
  std::string clientDer;
  std::string serverCert;
  asio::io_context io;
  ssl::context context;
  tcp::acceptor acceptor;
  uint16_t port = 0;
  std::thread acceptThread;
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::list<Conn> conns;  // stable addresses for the connection threads
  std::vector<DavRequestRecord> log;
  // Counted before the handshake, so connections that fail it are included.
  size_t accepted = 0;
  std::atomic<size_t> handshakeFailures{0};
  uint64_t stallGeneration = 0;
  bool stopping = false;
  bool noBodies = false;  // stopReadingBodies()
};

ScriptedDavServer::ScriptedDavServer(DavHandler handler, std::string clientCertPem)
    : impl_(std::make_shared<Impl>(std::move(handler), std::move(clientCertPem))) {
  impl_->start();
}

// The threads own a share of Impl, so letting go of impl_ alone would leave them running.
ScriptedDavServer::~ScriptedDavServer() { impl_->stop(); }

uint16_t ScriptedDavServer::port() const { return impl_->port; }
const std::string& ScriptedDavServer::certPem() const { return impl_->serverCert; }

void ScriptedDavServer::setHandler(DavHandler handler) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->handler = std::move(handler);
}

std::vector<DavRequestRecord> ScriptedDavServer::requests() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->log;
}

size_t ScriptedDavServer::connectionsAccepted() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->accepted;
}

size_t ScriptedDavServer::failedHandshakes() const { return impl_->handshakeFailures.load(); }

bool ScriptedDavServer::waitForRequests(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(impl_->mutex);
  // The log is not cleared, so `count` is the total since the start, not the number of new
  // requests; false means the time ran out.
  return impl_->changed.wait_for(lock, timeout, [&] { return impl_->log.size() >= count; });
}

void ScriptedDavServer::releaseStalls() {
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    ++impl_->stallGeneration;
  }
  impl_->changed.notify_all();
}

void ScriptedDavServer::stopReadingBodies() {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->noBodies = true;
}

void ScriptedDavServer::closeIdleConnections() {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  // Shut down but not closed: the connection's own thread sees its read fail and closes the socket
  // itself.
  for (auto& conn : impl_->conns)
    if (conn.idle && conn.fd >= 0) ::shutdown(conn.fd, SHUT_RDWR);
}

void ScriptedDavServer::stop() { impl_->stop(); }

}  // namespace pelora::testing::webdav
