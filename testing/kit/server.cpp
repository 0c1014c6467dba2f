/*
 * Runs a loopback HTTP, HTTPS and websocket server on Asio coroutines, with answers and faults
 * chosen by the test. AcceptLoop starts a coroutine for each connection, which reads requests in a
 * loop; Decide looks up a failure and a handler under the server's lock, and the handler and
 * Answer run outside it. An upgrade that matches a websocket route moves the stream into a WsConn,
 * which tests reach through a PeerImpl, a weak pointer and the shared Gate. Routes, failures,
 * recorded requests and peers live in Impl behind one mutex and outlast Stop, so the server can be
 * started again.
 */
#include "testing/kit/server.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include "testing/kit/certificate.h"

namespace pelora::testing {

Failure Failure::Answer(int status, std::string body) {
  Failure f;
  f.kind = Kind::Status;
  f.status = status;
  f.body = std::move(body);
  return f;
}

Failure Failure::Of(Kind kind) {
  Failure f;
  f.kind = kind;
  return f;
}

Failure Failure::On(std::string method_, std::string path_prefix_) const {
  Failure f = *this;
  f.method = std::move(method_);
  f.path_prefix = std::move(path_prefix_);
  f.whole_path = false;
  return f;
}

// Goes through On first because On resets whole_path; setting the flag before that call would lose
// it.
Failure Failure::OnExactly(std::string method_, std::string path) const {
  Failure f = On(std::move(method_), std::move(path));
  f.whole_path = true;
  return f;
}

Failure Failure::Times(int n) const {
  Failure f = *this;
  f.times = n;
  return f;
}

Failure Failure::After(std::chrono::milliseconds wait) const {
  Failure f = *this;
  f.delay = wait;
  return f;
}

Failure Failure::WithContentType(std::string type) const {
  Failure f = *this;
  f.content_type = std::move(type);
  return f;
}

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;

namespace {

// The sizes must be compared first, since std::equal reads as many characters from b as a has. The
// casts keep bytes above 0x7F from reaching tolower as negative values, for which it is undefined.
bool EqualsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Drops one leading slash and cuts at the others, keeping empty segments: "/a/b" gives "a" and
// "b", "/a/" gives "a" and "", and both "/" and "" give one empty segment. A trailing slash
// therefore changes the segment count that MatchPattern compares.
std::vector<std::string> SplitPath(std::string_view path) {
  std::vector<std::string> out;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  size_t start = 0;
  while (true) {
    size_t slash = path.find('/', start);
    out.emplace_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

// Matches the raw path (before decoding, so that "%2F" stays inside one segment) against a
// route pattern and fills the captures.
bool MatchPattern(const std::string& pattern, std::string_view raw_path, std::map<std::string, std::string>& params) {
  std::vector<std::string> want = SplitPath(pattern);
  std::vector<std::string> have = SplitPath(raw_path);
  // Captures gather in a local map and move to params only on a match, so a pattern that fails
  // halfway leaves the caller's map untouched.
  std::map<std::string, std::string> captured;
  for (size_t i = 0; i < want.size(); ++i) {
    const std::string& w = want[i];
    if (w == "*" && i + 1 == want.size()) {
      std::string rest;
      for (size_t j = i; j < have.size(); ++j) {
        if (j > i) rest += '/';
        rest += have[j];
      }
      captured["*"] = PercentDecode(rest, false);
      params = std::move(captured);
      return true;
    }
    if (i >= have.size()) return false;
    std::string segment = PercentDecode(have[i], false);
    if (w.size() >= 2 && w.front() == '{' && w.back() == '}') {
      captured[w.substr(1, w.size() - 2)] = segment;
    } else if (w != segment) {
      return false;
    }
  }
  if (have.size() != want.size()) return false;
  params = std::move(captured);
  return true;
}

std::string ReasonFor(int status) {
  auto reason = http::obsolete_reason(http::int_to_status(static_cast<unsigned>(status)));
  if (reason.empty() || reason == "<unknown-status>") return "Status";
  return std::string(reason);
}

bool HasHeaderNamed(const std::vector<Header>& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(), [&](const Header& h) { return EqualsNoCase(h.name, name); });
}

// A header the handler set itself takes precedence over the computed one, so a test can announce a
// Content-Length that differs from what is sent. A chunked answer gets Transfer-Encoding in place
// of a computed length.
std::string HeadText(const Response& r, bool keep_alive, size_t content_length) {
  std::string out =
      "HTTP/1.1 " + std::to_string(r.status) + " " + (r.reason.empty() ? ReasonFor(r.status) : r.reason) + "\r\n";
  for (const Header& h : r.headers) out += h.name + ": " + h.value + "\r\n";
  if (r.chunked) {
    if (!HasHeaderNamed(r.headers, "Transfer-Encoding")) out += "Transfer-Encoding: chunked\r\n";
  } else if (!HasHeaderNamed(r.headers, "Content-Length")) {
    out += "Content-Length: " + std::to_string(content_length) + "\r\n";
  }
  if (!keep_alive && !HasHeaderNamed(r.headers, "Connection")) out += "Connection: close\r\n";
  out += "\r\n";
  return out;
}

// SSL_get1_peer_certificate hands over a reference, which X509_free gives back. The text is copied
// into pem before BIO_free, because data points into the BIO's own memory. A client that sent no
// certificate yields an empty string.
std::string CertificatePemOf(SSL* ssl_handle) {
  X509* cert = SSL_get1_peer_certificate(ssl_handle);
  if (!cert) return {};
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<size_t>(len));
  BIO_free(bio);
  X509_free(cert);
  return pem;
}

// Both overloads reach the TCP socket beneath the stream, so the templates below can close plain
// and TLS connections alike. Closing at this level bypasses the TLS layer, so no close_notify is
// sent.
tcp::socket& LowestSocket(beast::tcp_stream& s) { return s.socket(); }
tcp::socket& LowestSocket(beast::ssl_stream<beast::tcp_stream>& s) { return s.next_layer().socket(); }

void CloseNow(tcp::socket& socket) {
  beast::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

awaitable<void> Wait(std::chrono::milliseconds delay) {
  if (delay.count() <= 0) co_return;
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  beast::error_code ec;
  co_await timer.async_wait(asio::redirect_error(use_awaitable, ec));
}

// Keeps header fields exactly in the order received (Beast's own fields group equal names),
// and builds the Beast request that a websocket accept needs.
class OrderedRequestParser : public http::basic_parser<true> {
 public:
  OrderedRequestParser() {
    body_limit(std::uint64_t{1} << 30);
    header_limit(1 << 20);
  }
  std::string method;
  std::string target;
  int version = 11;
  std::vector<Header> headers;
  std::string body;
  // A second copy of the head in Beast's own form, without the body. ServeHttp asks it about
  // Expect and upgrades, and the websocket accept takes it as the handshake.
  http::request<http::string_body> message;

 private:
  void on_request_impl(http::verb verb, beast::string_view method_str, beast::string_view target_str, int v,
                       beast::error_code&) override {
    method = std::string(method_str);
    target = std::string(target_str);
    version = v;
    message.method(verb);
    if (verb == http::verb::unknown) message.method_string(method_str);
    message.target(target_str);
    message.version(v);
  }
  void on_response_impl(int, beast::string_view, int, beast::error_code& ec) override { ec = http::error::bad_version; }
  void on_field_impl(http::field name, beast::string_view name_string, beast::string_view value,
                     beast::error_code&) override {
    headers.push_back({std::string(name_string), std::string(value)});
    if (name != http::field::unknown)
      message.insert(name, value);
    else
      message.insert(name_string, value);
  }
  void on_header_impl(beast::error_code&) override {}
  void on_body_init_impl(boost::optional<std::uint64_t> const& length, beast::error_code&) override {
    if (length && *length < (std::uint64_t{1} << 30)) body.reserve(static_cast<size_t>(*length));
  }
  std::size_t on_body_impl(beast::string_view data, beast::error_code&) override {
    body.append(data.data(), data.size());
    return data.size();
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view data, beast::error_code&) override {
    body.append(data.data(), data.size());
    return data.size();
  }
  void on_finish_impl(beast::error_code&) override {}
};

struct RouteEntry {
  std::string method;
  std::string pattern;
  Handler handler;
};

struct WsRoute {
  std::string pattern;
  WebSocketHandlers handlers;
};

struct FailureState {
  Failure failure;
  int remaining;  // < 0: forever
};

// What the server does with one request, decided under the lock and carried out after it.
struct Plan {
  Response response;
  bool cut_after_headers = false;
};

// One queued websocket write. For a close, code and text are the close code and its reason; for a
// message, text is the payload and code is ignored.
struct Outgoing {
  bool close = false;
  uint16_t code = 1000;
  std::string text;
};

// The part of a websocket connection that lives with its socket (inside the io_context).
struct WsConnBase {
  virtual ~WsConnBase() = default;
  virtual void Enqueue(Outgoing out) = 0;
};

// Open while the server's io_context runs. Sends from other threads pass it under its lock, so
// nothing is posted to (or released into) an io_context that Stop is tearing down.
struct Gate {
  std::mutex mu;
  bool open = false;
};

// The test's view of one websocket, which may outlive both the connection and the server. The
// connection's coroutine feeds it through Attach, OnMessage, OnClientClose and OnEnd, while test
// threads read or wait under mu_. The connection is held weakly, so keeping a peer does not keep a
// socket alive past the io_context it belongs to.
class PeerImpl : public WebSocketPeer {
 public:
  PeerImpl(Request handshake, std::shared_ptr<Gate> gate) : handshake_(std::move(handshake)), gate_(std::move(gate)) {}

  const Request& Handshake() const override { return handshake_; }
  // Only queues the text: the call returns before anything is written, and once the connection has
  // ended the text is dropped without an error.
  void Send(std::string text) override { Push(Outgoing{false, 0, std::move(text)}); }
  void Close(uint16_t code, std::string reason) override { Push(Outgoing{true, code, std::move(reason)}); }
  bool IsOpen() const override {
    std::lock_guard lock(mu_);
    return open_;
  }
  std::vector<std::string> Received() const override {
    std::lock_guard lock(mu_);
    return received_;
  }
  bool WaitForMessages(size_t count, std::chrono::milliseconds timeout) const override {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return received_.size() >= count; });
  }
  std::optional<std::pair<uint16_t, std::string>> ClientClose() const override {
    std::lock_guard lock(mu_);
    return client_close_;
  }
  bool WaitForEnd(std::chrono::milliseconds timeout) const override {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return ended_; });
  }

  // Must run before the peer is shown to tests, since Push drops everything while open_ is false.
  void Attach(std::weak_ptr<WsConnBase> conn) {
    std::lock_guard lock(mu_);
    conn_ = std::move(conn);
    open_ = true;
  }
  void OnMessage(std::string text) {
    std::lock_guard lock(mu_);
    received_.push_back(std::move(text));
    cv_.notify_all();
  }
  void OnClientClose(uint16_t code, std::string reason) {
    std::lock_guard lock(mu_);
    client_close_ = std::make_pair(code, std::move(reason));
  }
  // Called by the connection's coroutine when it finishes, and by Stop for every peer; for one
  // that has already ended, the second call changes no state.
  void OnEnd() {
    std::lock_guard lock(mu_);
    open_ = false;
    ended_ = true;
    conn_.reset();
    cv_.notify_all();
  }

 private:
  void Push(Outgoing out) {
    // The gate is locked before mu_ and stays locked through Enqueue, so Stop cannot tear down the
    // io_context while a post is under way. Locals die in reverse order, so conn is released
    // before the gate; if it held the last reference, the socket goes while its io_context still
    // exists.
    std::lock_guard gate_lock(gate_->mu);
    if (!gate_->open) return;
    std::shared_ptr<WsConnBase> conn;
    {
      std::lock_guard lock(mu_);
      if (!open_) return;
      conn = conn_.lock();
    }
    if (conn) conn->Enqueue(std::move(out));
  }

  Request handshake_;
  std::shared_ptr<Gate> gate_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::weak_ptr<WsConnBase> conn_;
  bool open_ = false;
  bool ended_ = false;
  std::vector<std::string> received_;
  std::optional<std::pair<uint16_t, std::string>> client_close_;
};

// Owns the websocket stream and its queue of writes. Once running, its fields are touched only on
// the stream's executor, a strand, so they need no mutex; other threads get in through the post in
// Enqueue. Shared ownership keeps the object alive while the read loop, a posted send or WriteLoop
// still uses it.
template <class Stream>
class WsConn : public WsConnBase, public std::enable_shared_from_this<WsConn<Stream>> {
 public:
  explicit WsConn(Stream&& stream) : ws(std::move(stream)) {}

  void Enqueue(Outgoing out) override {
    auto self = this->shared_from_this();
    asio::post(ws.get_executor(), [self, out = std::move(out)]() mutable {
      if (self->finished) return;
      self->queue.push_back(std::move(out));
      // Beast allows one outstanding write per stream, so a single loop drains the queue. A send
      // that arrives during a write is only queued, and the running loop picks it up.
      if (!self->writing) {
        self->writing = true;
        asio::co_spawn(self->ws.get_executor(), WriteLoop(self), asio::detached);
      }
    });
  }

  // The connection comes in as an argument, so the coroutine's frame holds it
  // from the moment it is made: the loop starts later, when the handler that
  // spawned it (and its reference) may be gone.
  static awaitable<void> WriteLoop(std::shared_ptr<WsConn> self) {
    auto& queue = self->queue;
    auto& ws = self->ws;
    auto& finished = self->finished;
    auto& close_sent = self->close_sent;
    while (!queue.empty() && !finished) {
      Outgoing out = std::move(queue.front());
      queue.pop_front();
      beast::error_code ec;
      if (out.close) {
        // Nothing may follow a close frame, so whatever was queued behind a close is discarded,
        // further closes included.
        if (close_sent) continue;
        // Set before the await, because the read loop runs on while the close is in flight and
        // must know that the server began it.
        close_sent = true;
        websocket::close_reason reason;
        reason.code = out.code;
        reason.reason = out.text.substr(0, 123);  // a close frame's reason holds at most 123 bytes
        co_await ws.async_close(reason, asio::redirect_error(use_awaitable, ec));
      } else {
        if (close_sent) continue;
        ws.text(true);
        co_await ws.async_write(asio::buffer(out.text), asio::redirect_error(use_awaitable, ec));
      }
      if (ec) break;
    }
    // No suspension lies between the check that found the queue empty and this line, so on the
    // strand no item can slip in and be left without a loop.
    self->writing = false;
  }

  websocket::stream<Stream> ws;
  std::deque<Outgoing> queue;
  bool writing = false;
  bool close_sent = false;
  bool finished = false;
};

}  // namespace

// ---------------------------------------------------------------------------------------------

std::string PercentDecode(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+' && plus_is_space) {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 && HexValue(text[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
      i += 2;
    } else {
      // A percent sign without two hex digits behind it is kept, so "100%" and "%zz" come out
      // unchanged.
      out += c;
    }
  }
  return out;
}

std::string Request::HeaderValue(std::string_view name) const {
  for (const Header& h : headers)
    if (EqualsNoCase(h.name, name)) return h.value;
  return {};
}

bool Request::HasHeader(std::string_view name) const { return HasHeaderNamed(headers, name); }

std::vector<std::string> Request::HeaderValues(std::string_view name) const {
  std::vector<std::string> out;
  for (const Header& h : headers)
    if (EqualsNoCase(h.name, name)) out.push_back(h.value);
  return out;
}

namespace {
// Calls f with each decoded name and value until f returns true. Splitting comes before decoding,
// so "%26" and "%3D" stay part of a name or value. For "a=1&&b&c=x=y" the pairs are a with "1", b
// with "" and c with "x=y": empty pieces are skipped, and only the first equals sign separates.
template <class F>
void ForEachQueryPair(std::string_view query, F&& f) {
  size_t start = 0;
  while (start <= query.size()) {
    size_t amp = query.find('&', start);
    std::string_view piece = query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    if (!piece.empty()) {
      size_t eq = piece.find('=');
      std::string key = PercentDecode(piece.substr(0, eq), true);
      std::string value = eq == std::string_view::npos ? std::string() : PercentDecode(piece.substr(eq + 1), true);
      if (f(key, value)) return;
    }
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
}
}  // namespace

std::string Request::QueryParam(std::string_view key) const {
  std::string found;
  ForEachQueryPair(query, [&](const std::string& k, const std::string& v) {
    if (k != key) return false;
    found = v;
    return true;
  });
  return found;
}

bool Request::HasQueryParam(std::string_view key) const {
  bool found = false;
  ForEachQueryPair(query, [&](const std::string& k, const std::string&) { return found = (k == key); });
  return found;
}

std::string Request::Param(std::string_view name) const {
  auto it = params.find(std::string(name));
  return it == params.end() ? std::string() : it->second;
}

Response Response::Json(std::string body, int status) {
  Response r;
  r.status = status;
  r.body = std::move(body);
  r.headers.push_back({"Content-Type", "application/json"});
  return r;
}

Response Response::Text(std::string body, int status, std::string content_type) {
  Response r;
  r.status = status;
  r.body = std::move(body);
  r.headers.push_back({"Content-Type", std::move(content_type)});
  return r;
}

Response Response::Status(int status) {
  Response r;
  r.status = status;
  return r;
}

Response Response::Chunked(std::vector<std::string> chunks, std::string content_type,
                           std::chrono::milliseconds interval) {
  Response r;
  r.headers.push_back({"Content-Type", std::move(content_type)});
  r.pieces = std::move(chunks);
  r.chunked = true;
  r.piece_interval = interval;
  return r;
}

// Does not set chunked, so Answer announces the total length up front and the client waits for the
// rest: "hello" with a piece size of 2 goes out as "he", "ll" and "o" under Content-Length 5.
Response Response::Drip(std::string body, size_t piece_size, std::chrono::milliseconds interval,
                        std::string content_type) {
  Response r;
  r.headers.push_back({"Content-Type", std::move(content_type)});
  // A size of zero would keep the loop below from ever advancing.
  if (piece_size == 0) piece_size = 1;
  for (size_t i = 0; i < body.size(); i += piece_size) r.pieces.push_back(body.substr(i, piece_size));
  r.piece_interval = interval;
  return r;
}

Response Response::Never() {
  Response r;
  r.action = Action::NeverAnswer;
  return r;
}

Response Response::DropConnection() {
  Response r;
  r.action = Action::Drop;
  return r;
}

Response& Response::WithHeader(std::string name, std::string value) {
  headers.push_back({std::move(name), std::move(value)});
  return *this;
}

// ---------------------------------------------------------------------------------------------

struct Server::Impl {
  ServerOptions options;
  std::string cert_pem;
  std::string key_pem;

  // Lives from Start to Stop; every socket and coroutine frame lives inside it.
  std::unique_ptr<asio::io_context> ioc;
  std::optional<ssl::context> ssl_ctx;
  std::optional<tcp::acceptor> acceptor;
  std::vector<std::thread> threads;
  uint16_t port = 0;
  // Shared with the peers, which may outlive this object and must still find the gate closed.
  std::shared_ptr<Gate> gate = std::make_shared<Gate>();

  // Guards the fields below; cv signals new entries in recorded and peers.
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  bool running = false;
  std::vector<RouteEntry> routes;
  Handler fallback;
  std::vector<WsRoute> ws_routes;
  std::vector<FailureState> failures;
  std::vector<Request> recorded;
  size_t connections = 0;
  std::vector<std::shared_ptr<PeerImpl>> peers;

  void Record(const Request& req) {
    std::lock_guard lock(mu);
    recorded.push_back(req);
    cv.notify_all();
  }

  // The newest matching failure switch, consumed once when it counts down.
  std::optional<Failure> TakeFailure(const Request& req) {
    std::lock_guard lock(mu);
    // Newest first, so a switch added later overrides an earlier one that matches the same
    // request. The path compared here is decoded and has no query, unlike the raw path used for
    // routes.
    for (auto it = failures.rbegin(); it != failures.rend(); ++it) {
      const Failure& f = it->failure;
      if (!f.method.empty() && f.method != req.method) continue;
      if (!f.path_prefix.empty() && req.path.rfind(f.path_prefix, 0) != 0) continue;
      if (f.whole_path && req.path != f.path_prefix) continue;
      Failure copy = f;
      // Times(2) starts remaining at 2: the first match leaves 1, the second brings 0 and removes
      // the entry. The base of a reverse iterator points one past its element, hence the step
      // forward before taking it. The copy is made first because f refers into the entry being
      // erased.
      if (it->remaining > 0 && --it->remaining == 0) failures.erase(std::next(it).base());
      return copy;
    }
    return std::nullopt;
  }

  Response RunHandler(Request& req) {
    Handler handler;
    {
      std::lock_guard lock(mu);
      // Later routes are tried first, so a test can override a route by adding the same pattern
      // again.
      for (auto it = routes.rbegin(); it != routes.rend(); ++it) {
        if (it->method != "*" && it->method != req.method) continue;
        std::map<std::string, std::string> params;
        std::string_view raw_path = std::string_view(req.target).substr(0, req.target.find('?'));
        if (!MatchPattern(it->pattern, raw_path, params)) continue;
        req.params = std::move(params);
        // Copied so that it can run after the lock is released: a handler may then call Route or
        // Requests on this server without deadlock, and a slow one does not hold up other lookups.
        handler = it->handler;
        break;
      }
      if (!handler) handler = fallback;
    }
    if (!handler) return Response::Text("not found", 404);
    try {
      return handler(req);
    } catch (const std::exception& e) {
      return Response::Text(std::string("handler failed: ") + e.what(), 500);
    } catch (...) {
      return Response::Text("handler failed", 500);
    }
  }

  // Status, NeverAnswer and Drop replace the handler, which is then not run. Delay and
  // CloseAfterHeaders still run it, so its side effects take place and its response supplies the
  // headers.
  Plan Decide(Request& req) {
    Plan plan;
    std::optional<Failure> failure = TakeFailure(req);
    if (failure) {
      switch (failure->kind) {
        case Failure::Kind::Status:
          plan.response.status = failure->status;
          plan.response.body = failure->body;
          if (!failure->content_type.empty()) plan.response.headers.push_back({"Content-Type", failure->content_type});
          plan.response.delay = failure->delay;
          return plan;
        case Failure::Kind::NeverAnswer:
          plan.response.action = Response::Action::NeverAnswer;
          return plan;
        case Failure::Kind::Drop:
          plan.response.action = Response::Action::Drop;
          return plan;
        case Failure::Kind::Delay:
          plan.response = RunHandler(req);
          plan.response.delay += failure->delay;
          return plan;
        case Failure::Kind::CloseAfterHeaders:
          plan.response = RunHandler(req);
          plan.cut_after_headers = true;
          return plan;
      }
    }
    plan.response = RunHandler(req);
    return plan;
  }

  std::optional<WsRoute> FindWsRoute(Request& req) {
    std::lock_guard lock(mu);
    std::string_view raw_path = std::string_view(req.target).substr(0, req.target.find('?'));
    for (auto it = ws_routes.rbegin(); it != ws_routes.rend(); ++it) {
      std::map<std::string, std::string> params;
      if (MatchPattern(it->pattern, raw_path, params)) {
        req.params = std::move(params);
        return *it;
      }
    }
    return std::nullopt;
  }

  static Request ToRequest(OrderedRequestParser& parser, const std::string& client_cert) {
    Request req;
    req.method = parser.method;
    req.target = parser.target;
    size_t q = req.target.find('?');
    // Decoded for tests and failure matching; the raw target is kept as well, because routes split
    // it before decoding.
    req.path = PercentDecode(std::string_view(req.target).substr(0, q), false);
    if (q != std::string::npos) req.query = req.target.substr(q + 1);
    req.headers = parser.headers;
    req.body = std::move(parser.body);
    req.client_certificate_pem = client_cert;
    return req;
  }

  template <class Stream>
  awaitable<void> WriteText(Stream& stream, const std::string& text, beast::error_code& ec) {
    co_await asio::async_write(stream, asio::buffer(text), asio::redirect_error(use_awaitable, ec));
  }

  // Waits until the peer closes (or the server stops), reading and discarding whatever it sends.
  template <class Stream>
  awaitable<void> HoldOpen(Stream& stream) {
    char scratch[1024];
    for (;;) {
      beast::error_code ec;
      co_await stream.async_read_some(asio::buffer(scratch), asio::redirect_error(use_awaitable, ec));
      if (ec) co_return;
    }
  }

  // Returns false when the connection must end.
  template <class Stream>
  awaitable<bool> Answer(Stream& stream, const Request& req, Plan plan, bool keep_alive) {
    Response& r = plan.response;
    if (r.action == Response::Action::NeverAnswer) {
      co_await HoldOpen(stream);
      co_return false;
    }
    // Placed ahead of the drop, so a connection can be held for a while before it is dropped.
    co_await Wait(r.delay);
    if (r.action == Response::Action::Drop) {
      CloseNow(LowestSocket(stream));
      co_return false;
    }
    bool cut = plan.cut_after_headers || r.action == Response::Action::CloseAfterHeaders;
    keep_alive = keep_alive && !r.close && !cut;
    // These answers carry no body by the rules of HTTP; on a kept connection the client would read
    // one as the start of the next answer. For HEAD the headers still announce the length.
    bool head_only = req.method == "HEAD" || r.status == 204 || r.status == 304 || (r.status >= 100 && r.status < 200);
    size_t length = r.body.size();
    if (!r.pieces.empty()) {
      length = 0;
      for (const auto& p : r.pieces) length += p.size();
    }
    beast::error_code ec;
    co_await WriteText(stream, HeadText(r, keep_alive, length), ec);
    if (ec) co_return false;
    if (cut) {
      CloseNow(LowestSocket(stream));
      co_return false;
    }
    if (!head_only) {
      if (r.pieces.empty()) {
        if (!r.body.empty()) co_await WriteText(stream, r.body, ec);
      } else {
        for (size_t i = 0; i < r.pieces.size() && !ec; ++i) {
          if (i > 0) co_await Wait(r.piece_interval);
          const std::string& p = r.pieces[i];
          if (r.chunked) {
            if (p.empty()) continue;  // an empty chunk would end the body early
            char size_line[32];
            // A chunk is its size in hex, a line break, the data and another line break: 26 bytes
            // go out under "1a".
            std::snprintf(size_line, sizeof size_line, "%zx\r\n", p.size());
            co_await WriteText(stream, size_line + p + "\r\n", ec);
          } else {
            co_await WriteText(stream, p, ec);
          }
        }
        // The zero-size chunk ends the body; without it the client would wait for more.
        if (r.chunked && !ec) co_await WriteText(stream, "0\r\n\r\n", ec);
      }
    }
    if (ec) co_return false;
    if (!keep_alive) {
      CloseNow(LowestSocket(stream));
      co_return false;
    }
    co_return true;
  }

  template <class Stream>
  awaitable<void> ServeHttp(Stream stream, std::string client_cert) {
    // Outlives the single request because a read may already take in the start of the next one,
    // which the next turn of the loop needs. The parser is new each turn, as it holds one message.
    beast::flat_buffer buffer;
    for (;;) {
      OrderedRequestParser parser;
      beast::error_code ec;
      co_await http::async_read_header(stream, buffer, parser, asio::redirect_error(use_awaitable, ec));
      if (ec) co_return;
      if (EqualsNoCase(std::string(parser.message[http::field::expect]), "100-continue")) {
        // The client may hold its body back until this arrives, so it has to go out before the
        // body is read.
        co_await WriteText(stream, "HTTP/1.1 100 Continue\r\n\r\n", ec);
        if (ec) co_return;
      }
      if (!parser.is_done()) {
        co_await http::async_read(stream, buffer, parser, asio::redirect_error(use_awaitable, ec));
        if (ec) co_return;
      }
      Request req = ToRequest(parser, client_cert);
      bool keep_alive = parser.keep_alive();

      if (websocket::is_upgrade(parser.message)) {
        // An upgrade request without a matching websocket route falls through and is answered as
        // plain HTTP.
        if (std::optional<WsRoute> route = FindWsRoute(req)) {
          Record(req);
          std::optional<Failure> failure = TakeFailure(req);
          std::optional<Response> refusal;
          if (failure) {
            Plan plan;
            plan.response.status = failure->status;
            plan.response.body = failure->body;
            if (failure->kind == Failure::Kind::NeverAnswer) plan.response.action = Response::Action::NeverAnswer;
            if (failure->kind == Failure::Kind::Drop) plan.response.action = Response::Action::Drop;
            if (failure->kind == Failure::Kind::CloseAfterHeaders) plan.cut_after_headers = true;
            // Any switch but Delay takes the place of the handshake and ends the connection; Delay
            // only postpones it.
            if (failure->kind != Failure::Kind::Delay) {
              co_await Answer(stream, req, std::move(plan), false);
              co_return;
            }
            co_await Wait(failure->delay);
          }
          if (route->handlers.accept) {
            try {
              refusal = route->handlers.accept(req);
            } catch (...) {
              refusal = Response::Text("handler failed", 500);
            }
          }
          if (refusal) {
            Plan plan;
            plan.response = std::move(*refusal);
            co_await Answer(stream, req, std::move(plan), false);
            co_return;
          }
          co_await ServeWebSocket(std::move(stream), std::move(parser.message), std::move(req),
                                  std::move(route->handlers));
          co_return;
        }
      }

      Plan plan = Decide(req);
      // Recorded after Decide so that the entry has the route's params, and before Answer so that
      // a request left unanswered is still counted. When WaitForRequests returns, the client may
      // therefore not have its answer yet.
      Record(req);
      if (!co_await Answer(stream, req, std::move(plan), keep_alive)) co_return;
    }
  }

  template <class Stream>
  awaitable<void> ServeWebSocket(Stream stream, http::request<http::string_body> upgrade, Request req,
                                 WebSocketHandlers handlers) {
    beast::get_lowest_layer(stream).expires_never();
    auto conn = std::make_shared<WsConn<Stream>>(std::move(stream));
    conn->ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    beast::error_code ec;
    co_await conn->ws.async_accept(upgrade, asio::redirect_error(use_awaitable, ec));
    if (ec) co_return;

    auto peer = std::make_shared<PeerImpl>(req, gate);
    // Attached before it joins peers, so a test woken by WaitForWebSockets does not meet a peer
    // that was never opened. The on_open callback may still be running at that point.
    peer->Attach(conn);
    {
      std::lock_guard lock(mu);
      peers.push_back(peer);
      cv.notify_all();
    }
    auto call = [&](auto&& f) {
      try {
        f();
      } catch (...) {
        // A throwing test callback must not take the server down.
      }
    };
    if (handlers.on_open) call([&] { handlers.on_open(*peer); });

    // 1006 is the websocket protocol's code for a connection that ended without a close frame; it
    // stands unless a close frame is read.
    uint16_t close_code = 1006;
    std::string close_reason;
    for (;;) {
      beast::flat_buffer buffer;
      co_await conn->ws.async_read(buffer, asio::redirect_error(use_awaitable, ec));
      if (ec) {
        if (ec == websocket::error::closed) {
          close_code = static_cast<uint16_t>(conn->ws.reason().code);
          close_reason = std::string(conn->ws.reason().reason.c_str());
          // If the server sent its close first, the frame read here is only the client's reply and
          // does not count as a close by the client.
          if (!conn->close_sent) peer->OnClientClose(close_code, close_reason);
        }
        break;
      }
      std::string text = beast::buffers_to_string(buffer.data());
      peer->OnMessage(text);
      if (handlers.on_message) call([&] { handlers.on_message(*peer, text); });
    }
    // Set before the callback, so that anything on_close sends is dropped instead of being written
    // to an ended stream.
    conn->finished = true;
    // A close begun by the server does not call on_close; one begun by the client, or a connection
    // that breaks before any close, does.
    if (!conn->close_sent || peer->ClientClose()) {
      if (handlers.on_close) call([&] { handlers.on_close(*peer, close_code, close_reason); });
    }
    // Comes last, so that WaitForEnd does not return while on_close is still running.
    peer->OnEnd();
  }

  awaitable<void> Connection(tcp::socket socket) {
    beast::error_code ec;
    // Without this, Nagle's algorithm could hold back the small pieces of a slow answer and merge
    // them.
    socket.set_option(tcp::no_delay(true), ec);
    if (ssl_ctx) {
      beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(socket)), *ssl_ctx);
      co_await stream.async_handshake(ssl::stream_base::server, asio::redirect_error(use_awaitable, ec));
      if (ec) co_return;
      std::string client_cert = CertificatePemOf(stream.native_handle());
      co_await ServeHttp(std::move(stream), std::move(client_cert));
    } else {
      co_await ServeHttp(beast::tcp_stream(std::move(socket)), std::string());
    }
  }

  awaitable<void> AcceptLoop() {
    for (;;) {
      // Each connection gets its own strand, so its read loop, write loop and posted sends do not
      // run at the same time, even with several threads.
      tcp::socket socket(asio::make_strand(*ioc));
      beast::error_code ec;
      co_await acceptor->async_accept(socket, asio::redirect_error(use_awaitable, ec));
      if (ec) {
        // An aborted accept or a closed acceptor ends the loop; other errors concern a single
        // connection attempt or pass, so accepting goes on.
        if (ec == asio::error::operation_aborted || !acceptor->is_open()) co_return;
        continue;
      }
      {
        std::lock_guard lock(mu);
        ++connections;
      }
      // Taken before the socket is moved from, since the order in which a call's arguments are
      // evaluated is not fixed.
      auto executor = socket.get_executor();
      asio::co_spawn(executor, Connection(std::move(socket)), asio::detached);
    }
  }

  void SetUpTls() {
    // If either half is missing, both are generated, as a certificate works only with its own key.
    // This is repeated at each Start, so a client should take CertificatePem after it.
    if (options.certificate_pem.empty() || options.private_key_pem.empty()) {
      CertificateAndKey made = MakeSelfSignedCertificate();
      cert_pem = made.certificate_pem;
      key_pem = made.private_key_pem;
    } else {
      cert_pem = options.certificate_pem;
      key_pem = options.private_key_pem;
    }
    ssl_ctx.emplace(ssl::context::tls_server);
    ssl_ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3);
    ssl_ctx->use_certificate_chain(asio::buffer(cert_pem));
    ssl_ctx->use_private_key(asio::buffer(key_pem), ssl::context::pem);
    // Requiring a certificate and naming a CA are separate choices. With only a CA, a client may
    // send none, but one it sends must verify; with only the requirement, one must be sent but any
    // will do.
    if (options.require_client_certificate || !options.client_ca_pem.empty()) {
      ssl::verify_mode mode = ssl::verify_peer;
      if (options.require_client_certificate) mode |= ssl::verify_fail_if_no_peer_cert;
      ssl_ctx->set_verify_mode(mode);
      if (!options.client_ca_pem.empty()) {
        ssl_ctx->add_certificate_authority(asio::buffer(options.client_ca_pem));
      } else {
        // Any certificate is welcome; the handler sees it in Request::client_certificate_pem.
        ssl_ctx->set_verify_callback([](bool, ssl::verify_context&) { return true; });
      }
    }
  }

  void Start() {
    {
      std::lock_guard lock(mu);
      if (running) return;
    }
    ioc = std::make_unique<asio::io_context>(options.threads);
    try {
      if (options.tls) SetUpTls();
      acceptor.emplace(*ioc);
      tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), options.port);
      acceptor->open(endpoint.protocol());
      acceptor->set_option(tcp::acceptor::reuse_address(true));
      acceptor->bind(endpoint);
      acceptor->listen(asio::socket_base::max_listen_connections);
      // With options.port 0 the kernel picks the port, so the real number is read back; it may
      // differ after a restart.
      port = acceptor->local_endpoint().port();
    } catch (const std::exception& e) {
      acceptor.reset();
      ssl_ctx.reset();
      ioc.reset();
      throw std::runtime_error(std::string("loopback server: cannot listen on 127.0.0.1:") +
                               std::to_string(options.port) + ": " + e.what());
    }
    {
      std::lock_guard lock(mu);
      running = true;
    }
    {
      std::lock_guard lock(gate->mu);
      gate->open = true;
    }
    // Spawned before the threads start, since run returns at once when an io_context has no work.
    asio::co_spawn(*ioc, AcceptLoop(), asio::detached);
    int count = std::max(1, options.threads);
    for (int i = 0; i < count; ++i) threads.emplace_back([this] { ioc->run(); });
  }

  void Stop() {
    {
      std::lock_guard lock(mu);
      if (!running) return;
      // Checked before any state changes, so after the exception the server is still running.
      for (const auto& t : threads)
        if (t.get_id() == std::this_thread::get_id())
          throw std::logic_error("loopback server: Stop from one of its own handlers would wait for itself");
      running = false;
    }
    {
      std::lock_guard lock(gate->mu);
      // Closed before the io_context stops: taking the gate's lock waits for a Push under way, and
      // later ones turn back.
      gate->open = false;
    }
    ioc->stop();
    // Joining before the resets makes sure that no handler still runs when the objects it uses are
    // destroyed.
    for (auto& t : threads) t.join();
    threads.clear();
    acceptor.reset();
    // Destroying the io_context destroys every pending coroutine and so closes every socket.
    ioc.reset();
    ssl_ctx.reset();
    std::vector<std::shared_ptr<PeerImpl>> ended;
    {
      std::lock_guard lock(mu);
      // Coroutines destroyed with the io_context do not reach their own OnEnd, so Stop marks their
      // peers as ended, which wakes WaitForEnd; on_close is not called for them. The list is
      // copied so that the server's lock is free meanwhile.
      ended = peers;
    }
    for (auto& p : ended) p->OnEnd();
  }
};

// ---------------------------------------------------------------------------------------------

Server::Server(ServerOptions options) : impl_(std::make_shared<Impl>()) { impl_->options = std::move(options); }

Server::~Server() { Stop(); }

void Server::Route(std::string method, std::string pattern, Handler handler) {
  std::lock_guard lock(impl_->mu);
  impl_->routes.push_back({std::move(method), std::move(pattern), std::move(handler)});
}

void Server::Fallback(Handler handler) {
  std::lock_guard lock(impl_->mu);
  impl_->fallback = std::move(handler);
}

void Server::WebSocket(std::string pattern, WebSocketHandlers handlers) {
  std::lock_guard lock(impl_->mu);
  impl_->ws_routes.push_back({std::move(pattern), std::move(handlers)});
}

void Server::Start() { impl_->Start(); }
void Server::Stop() { impl_->Stop(); }

// Set by Start: 0 before the first one, and still the last number after Stop.
uint16_t Server::Port() const { return impl_->port; }

std::string Server::BaseUrl() const {
  return std::string(impl_->options.tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(impl_->port);
}

std::string Server::WebSocketBaseUrl() const {
  return std::string(impl_->options.tls ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(impl_->port);
}

std::string Server::CertificatePem() const { return impl_->cert_pem; }

std::vector<Request> Server::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->recorded;
}

// Compares the decoded path without its query, so a request for "/a%20b?x=1" is found as "/a b".
std::vector<Request> Server::RequestsTo(std::string_view method, std::string_view path) const {
  std::lock_guard lock(impl_->mu);
  std::vector<Request> out;
  for (const Request& r : impl_->recorded)
    if (r.method == method && r.path == path) out.push_back(r);
  return out;
}

size_t Server::RequestCount() const {
  std::lock_guard lock(impl_->mu);
  return impl_->recorded.size();
}

size_t Server::ConnectionCount() const {
  std::lock_guard lock(impl_->mu);
  return impl_->connections;
}

void Server::ClearRequests() {
  std::lock_guard lock(impl_->mu);
  impl_->recorded.clear();
}

// Counts everything recorded so far, including requests that came before the call; to wait for new
// ones only, call ClearRequests first.
bool Server::WaitForRequests(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->recorded.size() >= count; });
}

void Server::AddFailure(Failure failure) {
  std::lock_guard lock(impl_->mu);
  // Read before failure is moved into the list. Zero or less becomes -1, which TakeFailure does
  // not count down.
  int remaining = failure.times > 0 ? failure.times : -1;
  impl_->failures.push_back({std::move(failure), remaining});
}

void Server::FailWith(int status, std::string body) {
  Failure f;
  f.kind = Failure::Kind::Status;
  f.status = status;
  f.body = std::move(body);
  AddFailure(std::move(f));
}

void Server::DelayAnswers(std::chrono::milliseconds delay) {
  Failure f;
  f.kind = Failure::Kind::Delay;
  f.delay = delay;
  AddFailure(std::move(f));
}

void Server::NeverAnswer() {
  Failure f;
  f.kind = Failure::Kind::NeverAnswer;
  AddFailure(std::move(f));
}

void Server::DropConnections() {
  Failure f;
  f.kind = Failure::Kind::Drop;
  AddFailure(std::move(f));
}

void Server::CloseAfterHeaders() {
  Failure f;
  f.kind = Failure::Kind::CloseAfterHeaders;
  AddFailure(std::move(f));
}

void Server::ClearFailures() {
  std::lock_guard lock(impl_->mu);
  impl_->failures.clear();
}

// Peers are not removed when they end, so the list holds ended ones as well, and WaitForWebSockets
// counts every one opened so far.
std::vector<std::shared_ptr<WebSocketPeer>> Server::WebSockets() const {
  std::lock_guard lock(impl_->mu);
  return {impl_->peers.begin(), impl_->peers.end()};
}

bool Server::WaitForWebSockets(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->peers.size() >= count; });
}

// Works on the copy that WebSockets returns, so the server's lock is not held during the sends. If
// a peer closes between the check and Send, Push drops the text.
void Server::Broadcast(const std::string& text, std::string_view path_prefix) {
  for (const auto& peer : WebSockets()) {
    if (!peer->IsOpen()) continue;
    if (!path_prefix.empty() && peer->Handshake().path.rfind(path_prefix, 0) != 0) continue;
    peer->Send(text);
  }
}

}  // namespace pelora::testing
