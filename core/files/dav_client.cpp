#include "core/files/dav_client.h"

#include <algorithm>
#include <chrono>
#include <optional>

#include <boost/asio/post.hpp>
#include <boost/beast/http.hpp>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include "core/files/dav_client_impl.h"
#include "core/files/dav_paths.h"
#include "core/files/dav_xml.h"

namespace pelora::client::files {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;

namespace {

std::vector<unsigned char> pemToDer(const std::string& pem) {
  std::vector<unsigned char> der;
  if (pem.empty()) return der;
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return der;
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (!cert) return der;
  int length = i2d_X509(cert, nullptr);
  if (length > 0) {
    der.resize(static_cast<size_t>(length));
    unsigned char* out = der.data();
    i2d_X509(cert, &out);
  }
  X509_free(cert);
  return der;
}

// Runs the connection's own I/O context until `ec` has been set by a handler
// or the time-out has passed; a time-out cancels the operation.
void runWithDeadline(DavClient::Impl::Connection& connection, boost::system::error_code& ec, int32_t seconds) {
  connection.io.restart();
  connection.io.run_for(std::chrono::seconds(std::max(seconds, 1)));
  if (ec == asio::error::would_block) {
    boost::system::error_code ignored;
    connection.stream.next_layer().close(ignored);
    connection.io.restart();
    connection.io.run();
    ec = asio::error::timed_out;
  }
}

// True when the idle connection's socket has something to read: stray bytes
// or the peer's end of the connection.
bool readable(DavClient::Impl::Connection& connection) {
  pollfd p{};
  p.fd = connection.fd;
  p.events = POLLIN;
  return connection.fd < 0 || ::poll(&p, 1, 0) != 0;
}

}  // namespace

DavClient::Impl::Impl(TDavConfig configIn, DavClock clockIn)
    : config(std::move(configIn)), context(ssl::context::tls_client), clock(std::move(clockIn)) {
  pin = pemToDer(config.hostCertPem);
  context.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                      ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 | ssl::context::no_compression);
  SSL_CTX_set_min_proto_version(context.native_handle(), TLS1_2_VERSION);
  if (!config.clientCertPem.empty()) {
    context.use_certificate(asio::buffer(config.clientCertPem), ssl::context::pem);
    context.use_private_key(asio::buffer(config.clientKeyPem), ssl::context::pem);
  }
  context.set_verify_mode(ssl::verify_peer);
  // The library's own verdict is disregarded: the peer is trusted exactly
  // when each certificate it presents is, byte for byte, the pinned one.
  context.set_verify_callback([this](bool, ssl::verify_context& verify) {
    X509* cert = X509_STORE_CTX_get_current_cert(verify.native_handle());
    if (!cert || pin.empty()) return false;
    int length = i2d_X509(cert, nullptr);
    if (length <= 0 || static_cast<size_t>(length) != pin.size()) return false;
    std::vector<unsigned char> der(static_cast<size_t>(length));
    unsigned char* out = der.data();
    i2d_X509(cert, &out);
    return der == pin;
  });
  if (!clock.manualWatchdog) watchdogThread = std::thread([this] { watchdog(); });
}

DavClient::Impl::~Impl() {
  {
    std::lock_guard<std::mutex> lock(mutex);
    stop = true;
  }
  watchdogWake.notify_all();
  if (watchdogThread.joinable()) watchdogThread.join();
  idle.clear();
}

int64_t DavClient::Impl::now() const {
  if (clock.nowMs) return clock.nowMs();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

DavClient::Impl::ConnectionPtr DavClient::Impl::acquire(std::string& error) {
  // A connection handed out is fresh for one request: not stalled, and no
  // reply byte counted beyond what is already buffered.
  auto handOut = [&](ConnectionPtr connection, bool reused) {
    connection->reused = reused;
    connection->lastActivity.store(now());
    connection->stalled.store(false);
    connection->deadline.store(0);
    connection->deadlinePassed.store(false);
    connection->replyBytes = 0;
    busy.push_back(connection.get());
    return connection;
  };
  std::unique_lock<std::mutex> lock(mutex);
  auto stopped = [&] {
    error = "the client was stopped";
    return nullptr;
  };
  while (true) {
    slotFree.wait(lock, [&] { return aborted || !idle.empty() || count < kDavMaxConnections; });
    if (aborted) return stopped();
    if (idle.empty()) break;
    ConnectionPtr connection = std::move(idle.back());
    idle.pop_back();
    // Anything that arrived on an idle connection (stray bytes, or the
    // server's close) would be read as the next reply: such a connection
    // is closed and another one taken.
    if (!readable(*connection)) return handOut(std::move(connection), true);
    --count;
    boost::system::error_code ignored;
    connection->stream.next_layer().close(ignored);
  }
  ++count;
  // A connection being opened is not lent yet, so abort() reaches it
  // through this list: it closes the socket, ending the connect or the
  // handshake at once instead of at the configured time-out.
  auto connection = std::make_unique<Connection>(context);
  connecting.push_back(connection.get());
  lock.unlock();
  const bool opened = connect(*connection, error);
  lock.lock();
  connecting.erase(std::remove(connecting.begin(), connecting.end(), connection.get()), connecting.end());
  if (aborted) {
    boost::system::error_code ignored;
    connection->stream.next_layer().close(ignored);
    stopped();
  }
  if (!opened || aborted) {
    --count;
    lock.unlock();
    slotFree.notify_one();
    return nullptr;
  }
  return handOut(std::move(connection), false);
}

void DavClient::Impl::release(ConnectionPtr connection, bool keep) {
  {
    std::lock_guard<std::mutex> lock(mutex);
    busy.erase(std::remove(busy.begin(), busy.end(), connection.get()), busy.end());
    if (keep) {
      connection->reused = false;
      idle.push_back(std::move(connection));
    } else {
      --count;
    }
  }
  slotFree.notify_one();
  // A connection not kept is out of the busy list, so the watchdog can no
  // longer reach it; it closes here, outside the mutex.
  // A kept connection was moved out above, so only one not kept is closed here.
  if (connection) {  // NOLINT(bugprone-use-after-move)
    boost::system::error_code ignored;
    connection->stream.next_layer().close(ignored);  // NOLINT(bugprone-use-after-move)
  }
}

bool DavClient::Impl::connect(Connection& connection, std::string& error) {
  try {
    tcp::resolver resolver(connection.io);
    auto endpoints = resolver.resolve(config.host, std::to_string(config.port));
    // Connect and handshake run under a deadline of their own: the connection
    // is not lent yet, so the watchdog does not see it.
    boost::system::error_code ec = asio::error::would_block;
    asio::async_connect(connection.stream.next_layer(), endpoints,
                        [&ec](const boost::system::error_code& e, const tcp::endpoint&) { ec = e; });
    runWithDeadline(connection, ec, config.timeoutSeconds);
    if (ec) throw boost::system::system_error(ec);
    connection.stream.next_layer().set_option(tcp::no_delay(true));
    setSocketTimeouts(connection, config.timeoutSeconds);
    ec = asio::error::would_block;
    connection.stream.async_handshake(ssl::stream_base::client, [&ec](const boost::system::error_code& e) { ec = e; });
    runWithDeadline(connection, ec, config.timeoutSeconds);
    if (ec) throw boost::system::system_error(ec);
    connection.fd = connection.stream.next_layer().native_handle();
    // The deadlines above made the socket non-blocking; every later read and
    // write is synchronous, and on a non-blocking socket each one that finds
    // nothing waiting costs a failed read and a poll besides the read itself.
    connection.stream.next_layer().non_blocking(false);
    return true;
  } catch (const std::exception& e) {
    error = e.what();
    return false;
  }
}

void DavClient::Impl::setSocketTimeouts(Connection& connection, int32_t seconds) {
  // Kept as the other platforms expect; on Linux a blocking read does not
  // end by itself, so the watchdog's shutdown is what ends a stalled request.
  int fd = connection.stream.next_layer().native_handle();
  if (fd < 0) return;
  timeval tv{};
  tv.tv_sec = seconds;
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

void DavClient::Impl::raiseTimeout(Connection& connection, int32_t seconds) {
  if (seconds <= config.timeoutSeconds) return;
  connection.requestTimeout.store(seconds);
  setSocketTimeouts(connection, seconds);
}

void DavClient::Impl::restoreTimeout(Connection& connection) {
  if (connection.requestTimeout.load() == 0) return;
  connection.requestTimeout.store(0);
  if (connection.stream.next_layer().is_open()) setSocketTimeouts(connection, config.timeoutSeconds);
}

std::string DavClient::Impl::requestHead(const std::string& method, const std::string& target,
                                         const DavHeaders& headers, const std::string& body) const {
  std::string head;
  head.reserve(256 + body.size());
  head += method;
  head += ' ';
  head += target;
  head += " HTTP/1.1\r\nHost: ";
  head += config.host;
  head += "\r\nUser-Agent: ";
  head += kDavUserAgent;
  head += "\r\n";
  for (const auto& [name, value] : headers) {
    head += name;
    head += ": ";
    head += value;
    head += "\r\n";
  }
  if (!body.empty()) {
    head += "Content-Type: application/xml; charset=utf-8\r\nContent-Length: ";
    head += std::to_string(body.size());
    head += "\r\n";
  }
  head += "\r\n";
  head += body;
  return head;
}

int64_t DavClient::Impl::callAllowanceMs(int32_t timeoutSeconds) const {
  return kDavCallDeadlineFactor * 1000 * static_cast<int64_t>(std::max(timeoutSeconds, config.timeoutSeconds));
}

int64_t DavClient::Impl::callDeadline(int32_t timeoutSeconds) const { return now() + callAllowanceMs(timeoutSeconds); }

bool DavClient::Impl::drained(Connection& connection) const {
  if (connection.buffer.size() != 0) return false;
  // Bytes the TLS layer holds, decrypted or not, are left over too.
  SSL* ssl = const_cast<Connection&>(connection).stream.native_handle();
  if (SSL_pending(ssl) > 0 || SSL_has_pending(ssl)) return false;
  BIO* in = SSL_get_rbio(ssl);
  return !in || BIO_ctrl_pending(in) == 0;
}

DavClient::Impl::ReplyOutcome DavClient::Impl::readReply(Connection& connection, DavActivityStream& stream,
                                                         DavBodyReader* reader) {
  if (!connection.readBuffer) connection.readBuffer.reset(new char[kDavReadBuffer]);
  char* const piece = connection.readBuffer.get();
  http::response_parser<http::buffer_body> parser;
  parser.header_limit(64 * 1024);
  parser.body_limit(kDavBodyLimit);
  // The head alone first: a parser fed the head and body bytes in one go
  // would lose its own verdict on the stated length.
  boost::beast::error_code headEc;
  http::read_header(stream, connection.buffer, parser, headEc);
  if (headEc == http::error::body_limit) throw DavRefusal(kDavTooLarge);
  if (headEc) throw boost::system::system_error(headEc);
  if (auto length = parser.content_length(); length && *length > kDavBodyLimit) throw DavRefusal(kDavTooLarge);
  auto& reply = parser.get();
  ReplyOutcome outcome;
  outcome.status = static_cast<int>(reply.result_int());
  const bool wanted = reader && reader->start(outcome.status);
  uint64_t drainedBytes = 0;
  bool whole = true;
  while (!parser.is_done()) {
    reply.body().data = piece;
    reply.body().size = kDavReadBuffer;
    boost::beast::error_code ec;
    http::read(stream, connection.buffer, parser, ec);
    if (ec == http::error::need_buffer) ec = {};
    if (ec == http::error::body_limit) throw DavRefusal(kDavTooLarge);
    const size_t n = kDavReadBuffer - reply.body().size;
    if (wanted && n > 0 && !reader->feed(piece, n)) {
      outcome.rejected = true;
      whole = false;
      break;
    }
    if (ec) throw boost::system::system_error(ec);
    if (!wanted) {
      drainedBytes += n;
      if (drainedBytes >= kDavDrainLimit && !parser.is_done()) {
        whole = false;  // nobody reads it: the connection goes instead
        break;
      }
    }
  }
  if (whole && wanted && !reader->finish()) outcome.rejected = true;
  outcome.keep = whole && reply.keep_alive() && drained(connection);
  return outcome;
}

TDavResult DavClient::Impl::execute(const std::string& method, const std::string& target, const DavHeaders& headers,
                                    const std::string& body, DavBodyReader* reader, int32_t timeoutSeconds,
                                    bool* unsure) {
  const std::string request = requestHead(method, target, headers, body);
  const int64_t deadline = callDeadline(timeoutSeconds);
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::string error;
    ConnectionPtr connection = acquire(error);
    if (!connection) return {0, error};
    const bool reused = connection->reused;
    connection->deadline.store(deadline);
    raiseTimeout(*connection, timeoutSeconds);
    bool written = false;
    try {
      DavActivityStream stream(*this, *connection);
      asio::write(stream, asio::buffer(request));
      written = true;
      connection->lastActivity.store(now());
      const ReplyOutcome outcome = readReply(*connection, stream, reader);
      restoreTimeout(*connection);
      release(std::move(connection), outcome.keep);
      if (unsure) *unsure = attempt == 1;
      return {outcome.status, {}};
    } catch (const std::exception& e) {
      restoreTimeout(*connection);
      const bool overdue = connection->deadlinePassed.load();
      const bool refused = overdue || dynamic_cast<const DavRefusal*>(&e) != nullptr;
      // A failure on a pooled connection is met with one more attempt. A
      // MOVE, DELETE or MKCOL is made again only when the connection failed
      // before any byte of a reply arrived (the server had closed it while it
      // was idle): once a reply began, or when the watchdog ended a stall, the
      // server may have acted on it, and running it twice would misreport it.
      // A reply this client refused, or a call out of time, is not asked again.
      const bool changesNamespace = method == "MOVE" || method == "DELETE" || method == "MKCOL";
      const bool retry = reused && attempt == 0 && !refused &&
                         (!changesNamespace || (connection->replyBytes == 0 && !connection->stalled.load()));
      // The request went whole and no answer came: the connection broke,
      // the host answered nothing within the answer limit (or the call's
      // time), or the client is stopping. The server may have carried it
      // out, so only the share's state can tell. A reply that came but that
      // this client refused (too large, trickled past the call's time) is
      // the host's answer, and stands.
      if (unsure) *unsure = written && (connection->replyBytes == 0 || !refused);
      std::string text = overdue ? kDavTooSlow : e.what();
      release(std::move(connection), false);
      if (!retry) return {0, text};
    }
  }
  return {0, "request failed"};
}

void DavClient::Impl::watchdog() {
  std::unique_lock<std::mutex> lock(mutex);
  while (true) {
    watchdogWake.wait_for(lock, std::chrono::seconds(1), [this] { return stop; });
    if (stop) return;
    watchdogPassLocked();
    lock.unlock();
    lock.lock();
  }
}

void DavClient::Impl::watchdogPassLocked() {
  const int64_t current = now();
  for (Connection* connection : busy) {
    const int64_t limit =
        static_cast<int64_t>(std::max(config.timeoutSeconds, connection->requestTimeout.load())) * 1000;
    const int64_t deadline = connection->deadline.load();
    if (deadline != 0 && current >= deadline) connection->deadlinePassed.store(true);
    if (connection->lastActivity.load() <= current - limit || (deadline != 0 && current >= deadline)) {
      connection->stalled.store(true);
      if (connection->fd >= 0) ::shutdown(connection->fd, SHUT_RDWR);
      connection->lastActivity.store(current);
    }
  }
}

DavClient::DavClient(TDavConfig config) : DavClient(std::move(config), DavClock{}) {}

DavClient::DavClient(TDavConfig config, DavClock clock)
    : impl_(std::make_unique<Impl>(std::move(config), std::move(clock))) {}

DavClient::~DavClient() = default;

void DavClient::abort() {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->aborted = true;
  for (Impl::Connection* connection : impl_->busy) {
    connection->stalled.store(true);
    if (connection->fd >= 0) ::shutdown(connection->fd, SHUT_RDWR);
  }
  // The socket of a connection being opened belongs to its io_context's
  // thread: the close runs there, in the connect or handshake it ends.
  for (Impl::Connection* connection : impl_->connecting)
    asio::post(connection->io, [connection] {
      boost::system::error_code ignored;
      connection->stream.next_layer().close(ignored);
    });
  impl_->slotFree.notify_all();
}

void DavClient::watchdogPass() {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->watchdogPassLocked();
}

namespace {

// Feeds a reply body to one of the streaming XML readers when the reply has
// the status that carries it.
template <class Reader>
class XmlBodyReader : public DavBodyReader {
 public:
  XmlBodyReader(Reader& reader, int status) : reader_(reader), status_(status) {}
  bool start(int status) override {
    reader_.reset();
    read_ = status == status_;
    parsed_ = false;
    return read_;
  }
  bool feed(const char* data, size_t size) override { return reader_.feed(data, size); }
  bool finish() override { return parsed_ = reader_.finish(); }
  bool parsed() const { return read_ && parsed_; }

 private:
  Reader& reader_;
  const int status_;
  bool read_ = false;
  bool parsed_ = false;
};

}  // namespace

void DavClient::Impl::logLeftOut(const TDavLeftOut& leftOut, const char* where, const std::string& path) const {
  if (leftOut.empty() || !log) return;
  for (const std::string& name : leftOut.paths)
    log("dav: " + std::string(where) + " of \"" + escapeName(path) + "\" leaves out a name that is not safe here: \"" +
        escapeName(name) + "\"");
  if (leftOut.more > 0)
    log("dav: " + std::string(where) + " of \"" + escapeName(path) + "\" leaves out " + std::to_string(leftOut.more) +
        " more");
}

void DavClient::setLog(std::function<void(const std::string&)> log) { impl_->log = std::move(log); }

TDavResult DavClient::propfind(const std::string& path, bool depthOne, std::vector<TDavEntry>& entries) {
  // The listing is read as it arrives; no copy of the body is kept.
  MultistatusReader reader(path, depthOne);
  XmlBodyReader<MultistatusReader> body(reader, 207);
  TDavResult result =
      impl_->execute("PROPFIND", encodePath(path), {{"Depth", depthOne ? "1" : "0"}}, kPropfindBody, &body, 0);
  if (result.status != 207) return result;
  entries.clear();
  if (!body.parsed()) return {0, "multistatus parse error"};
  entries.swap(reader.entries());
  impl_->logLeftOut(reader.leftOut(), "the listing", path);
  return result;
}

std::string bareEtag(std::string etag) {
  if (etag.rfind("W/", 0) == 0) etag.erase(0, 2);
  if (etag.size() >= 2 && etag.front() == '"' && etag.back() == '"') etag = etag.substr(1, etag.size() - 2);
  return etag;
}

TDavLook lookAt(DavClient& client, const std::string& path) {
  std::vector<TDavEntry> entries;
  const TDavResult r = client.propfind(path, false, entries);
  TDavLook look{r.status, std::nullopt};
  if (r.status == 207 && entries.size() == 1) look.item = std::move(entries[0]);
  return look;
}

// A refusal of a change sent twice cannot tell a first request carried out
// from one that never arrived (the server closed the idle connection under
// it), nor can a lost answer tell anything: the share is asked, and what it
// shows decides.
TDavResult DavClient::Impl::settleUnsure(const char* method, const std::string& path, TDavResult refused, bool done,
                                         int doneStatus) const {
  if (!done) return refused;
  if (log)
    log("dav: " + std::string(method) + " \"" + escapeName(path) + "\" " +
        (refused.status ? "asked again was refused (" + std::to_string(refused.status) + ")" : "got no answer") +
        ", but the share shows it done");
  return {doneStatus, {}};
}

TDavResult DavClient::mkcol(const std::string& path) {
  bool unsure = false;
  TDavResult r = impl_->execute("MKCOL", encodePath(path), {}, {}, nullptr, 0, &unsure);
  if (!unsure || (r.status != 0 && r.status != 405)) return r;
  const TDavLook there = lookAt(*this, path);
  return impl_->settleUnsure("MKCOL", path, r, there.item && there.item->isCollection, 201);
}

TDavResult DavClient::move(const std::string& from, const std::string& to, bool overwrite) {
  // Overwrite T with no version named, or Overwrite F.
  return moveSettled(from, to, overwrite ? TDavCondition{} : TDavCondition{"", true}, std::nullopt);
}

TDavResult DavClient::move(const std::string& from, const std::string& to, const TDavCondition& target) {
  return moveSettled(from, to, target, std::nullopt);
}

TDavResult DavClient::move(const std::string& from, const std::string& to, const TDavCondition& target,
                           const TDavItem& item) {
  return moveSettled(from, to, target, item);
}

TDavResult DavClient::moveSettled(const std::string& from, const std::string& to, const TDavCondition& target,
                                  const std::optional<TDavItem>& item) {
  const std::string destination = encodePath(to);
  DavHeaders headers{{"Destination", destination}, {"Overwrite", target.absent ? "F" : "T"}};
  // If-Match would name the source; a tagged list names the destination.
  if (!target.absent)
    for (auto& [name, value] : conditionHeaders(TDavCondition{target.etag}))
      if (name == "If-Match") headers.emplace_back("If", "<" + destination + "> ([" + value + "])");
  bool unsure = false;
  TDavResult r = impl_->execute("MOVE", encodePath(from), headers, {}, nullptr, 0, &unsure);
  if (!unsure || (r.status != 0 && r.status != 404 && r.status != 412)) return r;
  // Done: the source gone, and at the destination the item it was.
  if (lookAt(*this, from).status != 404) return r;
  const TDavLook there = lookAt(*this, to);
  const bool same =
      there.item && (!item || (there.item->isCollection == item->isCollection &&
                               (item->etag.empty() || bareEtag(there.item->etag) == bareEtag(item->etag))));
  return impl_->settleUnsure("MOVE", from, r, same, target.absent ? 201 : 204);
}

TDavResult DavClient::remove(const std::string& path) { return remove(path, TDavCondition{}); }

TDavResult DavClient::remove(const std::string& path, const TDavCondition& condition) {
  bool unsure = false;
  TDavResult r = impl_->execute("DELETE", encodePath(path), conditionHeaders(condition), {}, nullptr, 0, &unsure);
  if (!unsure || (r.status != 0 && r.status != 404 && r.status != 412)) return r;
  return impl_->settleUnsure("DELETE", path, r, lookAt(*this, path).status == 404, 204);
}

DavHeaders conditionHeaders(const TDavCondition& condition) {
  DavHeaders headers;
  // A weak tag is named by its opaque part: a share may mark the tag of a
  // file written moments ago weak (Apache does for a second) and give the
  // same tag strong later. Should it stand for another version after all,
  // the write is refused, which costs the caller a copy, never a loss. A tag
  // with a byte an entity tag cannot hold (a line break from a hostile
  // listing) is not sent at all: the request goes ahead as without a tag.
  std::string tag = condition.etag;
  if (tag.rfind("W/", 0) == 0) tag.erase(0, 2);
  bool usable = !tag.empty();
  for (unsigned char c : tag) usable = usable && c >= 0x21 && c <= 0x7E && c != '"';
  if (usable) headers.emplace_back("If-Match", "\"" + tag + "\"");
  if (condition.absent) headers.emplace_back("If-None-Match", "*");
  return headers;
}

TDavResult DavClient::changes(const std::string& since, int32_t waitSeconds, TDavChanges& out,
                              const std::string& path) {
  const int32_t timeout = waitSeconds >= 1 ? waitSeconds + 10 : 0;
  ChangesReader reader;
  XmlBodyReader<ChangesReader> body(reader, 200);
  TDavResult result =
      impl_->execute("REPORT", encodePath(path), {}, changesRequestBody(since, waitSeconds), &body, timeout);
  if (result.status != 200) return result;
  out = TDavChanges{};
  if (!body.parsed()) return {0, "change feed parse error"};
  out = std::move(reader.changes());
  impl_->logLeftOut(reader.leftOut(), "the change feed", path);
  return result;
}

}  // namespace pelora::client::files
