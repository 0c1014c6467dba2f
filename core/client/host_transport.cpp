/*
 * Sends one GET per connection to the host, over plain TCP or TLS, and decodes the reply as its
 * bytes arrive. A call to get runs request on the caller's thread. Request builds the target, then
 * connects, writes and reads through an Exchange, whose private I/O context turns each
 * asynchronous step into a blocking one with a deadline. The bytes read go to HttpReplyReader,
 * which picks the body framing from the headers and settles on Done or Failed. Requests share the
 * pinned certificate and the TLS context cached for it, both guarded by certMutex_; a TLS request
 * needs setServerCert to have been called first.
 */
#include "core/client/host_transport.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "core/client/crypto.h"
#include "core/client/identity.h"
#include "core/client/tls_context.h"
#include "core/client/util.h"

namespace pelora::client {

namespace {

// Bounds the bytes buffered while a chunk line lacks its CRLF. The body cap counts decoded bytes
// only, so it would not stop raw_ from growing here.
constexpr size_t kMaxChunkLine = 4096;

// The cast to unsigned char matters: std::tolower is undefined for negative values other than EOF,
// which a plain char above 127 can be.
std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
  return s.substr(b, e - b);
}

// Decimal with optional leading white space and sign; stops at the first
// non-digit; no digits give 0. Saturates instead of overflowing.
int64_t readSignedDecimal(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  bool negative = false;
  // The increment steps over either sign, and only '-' sets the flag.
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  int64_t value = 0;
  for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
    // The threshold is 922337203685477579: one more digit on that gives at most
    // 9223372036854775799, which still fits. Anything larger saturates before the multiplication,
    // so the value never overflows and can be negated.
    if (value > (INT64_MAX - 9) / 10) return negative ? INT64_MIN : INT64_MAX;
    value = value * 10 + (text[i] - '0');
  }
  return negative ? -value : value;
}

}  // namespace

// The '?' is added unconditionally, so path must not carry a query of its own. Path and keys go in
// unescaped and must already be fit for a request line.
std::string buildRequestTarget(const std::string& path, const IHostTransport::Query& query,
                               const std::string& uuidHex) {
  std::string target = path;
  target += "?uniqueid=6451501326FFFFBB&uuid=";
  target += uuidHex;
  for (const auto& [key, value] : query) {
    target += '&';
    target += key;
    target += '=';
    target += util::UrlEncode(value);
  }
  return target;
}

HttpReplyReader::HttpReplyReader(size_t maxHeaderBytes, size_t maxBodyBytes)
    : maxHeader_(maxHeaderBytes), maxBody_(maxBodyBytes) {}

// Done and Failed are final: later bytes are ignored and the same state comes back. Pieces may be
// cut anywhere, even inside the blank line that ends the headers.
HttpReplyReader::State HttpReplyReader::feed(const char* data, size_t size) {
  if (state_ != State::NeedMore) return state_;
  if (!inHeaders_) return state_ = feedBody(data, size);

  // The terminator may straddle two pieces, so the search starts three bytes before the old end.
  // With 100 bytes held that end in CR LF CR, it starts at 97 and matches there once the LF
  // arrives.
  const size_t searchFrom = head_.size() >= 3 ? head_.size() - 3 : 0;
  head_.append(data, size);
  const size_t end = head_.find("\r\n\r\n", searchFrom);
  if (end == std::string::npos) {
    if (head_.size() > maxHeader_) state_ = State::Failed;
    return state_;
  }
  // The cap includes the blank line but not body bytes that came in the same piece. This check is
  // needed besides the one above because a single large piece can bring an oversized block with
  // its terminator.
  if (end + 4 > maxHeader_) return state_ = State::Failed;
  // Body bytes that arrived with the headers are copied out before the resize discards them.
  std::string rest = head_.substr(end + 4);
  head_.resize(end + 2);  // keep the last header line's CRLF
  state_ = parseHeaders(end);
  if (state_ != State::NeedMore) return state_;
  inHeaders_ = false;
  if (framing_ == Framing::Length && length_ == 0) return state_ = State::Done;
  return state_ = feedBody(rest.data(), rest.size());
}

// Chooses the framing; NeedMore means success here. Chunked wins over Content-Length, and with
// neither the body runs to the end of the stream. A repeated header replaces the earlier value.
HttpReplyReader::State HttpReplyReader::parseHeaders(size_t /*headerEnd*/) {
  int64_t contentLength = -1;
  bool chunked = false;
  size_t pos = head_.find("\r\n");  // skip the status line; its status is not judged
  pos = pos == std::string::npos ? head_.size() : pos + 2;
  while (pos < head_.size()) {
    size_t eol = head_.find("\r\n", pos);
    if (eol == std::string::npos) eol = head_.size();
    const std::string line = head_.substr(pos, eol - pos);
    pos = eol + 2;
    if (line.empty()) break;
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string name = lower(line.substr(0, colon));
    const std::string value = line.substr(colon + 1);
    if (name == "content-length") {
      // The value needs no trimming, since the reader skips leading white space and stops at the
      // first non-digit. Text without digits gives 0, hence an empty body. A huge number saturates
      // and then meets the body cap below.
      contentLength = readSignedDecimal(value);
      if (contentLength < 0) return State::Failed;
    } else if (name == "transfer-encoding") {
      // The last coding decides; only chunked frames the body itself.
      std::string codings = lower(trim(value));
      const size_t comma = codings.rfind(',');
      // "gzip, chunked" selects chunked decoding; "chunked, gzip" does not.
      chunked = trim(comma == std::string::npos ? codings : codings.substr(comma + 1)) == "chunked";
    }
  }
  if (chunked) {
    framing_ = Framing::Chunked;
  } else if (contentLength >= 0) {
    // An oversized reply is refused on its announced length, before its body is collected.
    if (static_cast<uint64_t>(contentLength) > maxBody_) return State::Failed;
    framing_ = Framing::Length;
    length_ = static_cast<uint64_t>(contentLength);
  } else {
    framing_ = Framing::UntilClose;
  }
  return State::NeedMore;
}

HttpReplyReader::State HttpReplyReader::feedBody(const char* data, size_t size) {
  switch (framing_) {
    case Framing::Length: {
      // Cannot wrap, because body_ never grows past length_. With length 10 and 8 bytes held, want
      // is 2, so a piece of 5 adds 2 and drops 3.
      const size_t want = static_cast<size_t>(length_) - body_.size();
      body_.append(data, std::min(want, size));  // bytes past the length are not part of the reply
      return body_.size() == length_ ? State::Done : State::NeedMore;
    }
    // This framing never reports Done by itself; finish does so when the stream ends.
    case Framing::UntilClose:
      if (body_.size() + size > maxBody_) return State::Failed;
      body_.append(data, size);
      return State::NeedMore;
    case Framing::Chunked:
      raw_.append(data, size);
      return feedChunked();
  }
  return State::Failed;
}

// Each pass consumes either chunk data or one whole line from rawPos_ on; an incomplete line stays
// in raw_ for the next feed. For "5", "hello", "0" and an empty line, each ended by CRLF, the
// steps are Size, Data, DataEnd, Size, Trailer, and the body is "hello".
HttpReplyReader::State HttpReplyReader::feedChunked() {
  for (;;) {
    if (chunkStep_ == ChunkStep::Data) {
      const size_t have = raw_.size() - rawPos_;
      const size_t take = static_cast<size_t>(std::min<uint64_t>(chunkLeft_, have));
      body_.append(raw_, rawPos_, take);
      rawPos_ += take;
      chunkLeft_ -= take;
      if (chunkLeft_ > 0) break;
      chunkStep_ = ChunkStep::DataEnd;
      continue;
    }
    const size_t eol = raw_.find("\r\n", rawPos_);
    if (eol == std::string::npos) {
      // Only the unfinished line after rawPos_ is counted. Trailer lines get the header cap
      // because they are header fields.
      if (raw_.size() - rawPos_ > (chunkStep_ == ChunkStep::Trailer ? maxHeader_ : kMaxChunkLine)) return State::Failed;
      break;
    }
    std::string line = raw_.substr(rawPos_, eol - rawPos_);
    rawPos_ = eol + 2;
    if (chunkStep_ == ChunkStep::DataEnd) {
      // The CRLF must follow the chunk data directly. A chunk announced as 5 but sent as "hello!"
      // leaves "!" here and fails.
      if (!line.empty()) return State::Failed;
      chunkStep_ = ChunkStep::Size;
    } else if (chunkStep_ == ChunkStep::Size) {
      // Chunk extensions after ';' are ignored: "1A;x=1" is a chunk of 26 bytes.
      const size_t semi = line.find(';');
      const std::string digits = trim(semi == std::string::npos ? line : line.substr(0, semi));
      // Fifteen hex digits are 60 bits, so n cannot overflow. Leading zeros count towards the
      // limit.
      if (digits.empty() || digits.size() > 15) return State::Failed;
      uint64_t n = 0;
      for (char c : digits) {
        const int v = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                      : (c >= 'a' && c <= 'f')                    ? c - 'a' + 10
                      : (c >= 'A' && c <= 'F')                    ? c - 'A' + 10
                                                                  : -1;
        if (v < 0) return State::Failed;
        n = n * 16 + static_cast<uint64_t>(v);
      }
      // Written as a subtraction so that no sum can overflow; body_ never exceeds maxBody_, so it
      // does not wrap either. The announced size is judged before its data is taken.
      if (n > maxBody_ - body_.size()) return State::Failed;
      if (n == 0) {
        chunkStep_ = ChunkStep::Trailer;
      } else {
        chunkLeft_ = n;
        chunkStep_ = ChunkStep::Data;
      }
    } else {  // trailer fields until an empty line
      if (line.empty()) return State::Done;
    }
  }
  // Drop consumed bytes now and then so the raw buffer stays small.
  if (rawPos_ > 64 * 1024) {
    // rawPos_ is an index into raw_, so both must change together.
    raw_.erase(0, rawPos_);
    rawPos_ = 0;
  }
  return State::NeedMore;
}

// Headers cut short, a Content-Length of 10 with 8 bytes read, or chunks without the closing empty
// line all end as Failed. A reply that was already settled keeps its state.
HttpReplyReader::State HttpReplyReader::finish() {
  if (state_ != State::NeedMore) return state_;
  if (!inHeaders_ && framing_ == Framing::UntilClose) return state_ = State::Done;
  return state_ = State::Failed;
}

}  // namespace pelora::client

// ---------------------------------------------------------------------------

namespace pelora::linux_client {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

namespace {

// Runs the I/O context until the started operation has set `done` or the
// deadline passes; on time-out `abort` closes what the operation waits on and
// the cancelled handlers are drained. True when the operation completed.
template <typename Abort>
bool runUntil(asio::io_context& io, const bool& done, Clock::time_point deadline, Abort abort) {
  // A context that ran out of work in an earlier step stays stopped, and would run nothing without
  // this.
  io.restart();
  while (!done) {
    const auto now = Clock::now();
    if (now >= deadline) break;
    // Zero handlers can mean a time-out or a lack of work. Only the stopped context ends the loop
    // here; a time-out goes round to the deadline check.
    if (io.run_one_for(deadline - now) == 0 && io.stopped()) break;
  }
  if (done) return true;
  abort();
  // The handlers write to the caller's locals by reference, so they must all have run before this
  // returns. The result stays false even if one of them sets done now.
  io.restart();
  io.run();
  return false;
}

// A host may hold its answer back until what it sent last (the end of the
// TLS handshake) is acknowledged. Acknowledge at once rather than when the
// delayed-acknowledgement timer fires, which would add its 40 ms to every
// request. The kernel forgets this after a while, so it is asked again
// before each read.
void AcknowledgePromptly(tcp::socket& socket) {
#ifdef TCP_QUICKACK
  const int one = 1;
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
#else
  (void)socket;
#endif
}

// The I/O of one request. Handlers run only inside runUntil on the calling thread, so their
// captured locals need no lock. The limits are held by reference and must outlive this object, and
// io must be declared before the resolver built on it.
struct Exchange {
  asio::io_context io;
  tcp::resolver resolver{io};
  const pelora::client::HostTransportLimits& limits;

  explicit Exchange(const pelora::client::HostTransportLimits& l) : limits(l) {}

  bool resolveAndConnect(tcp::socket& socket, const std::string& host, uint16_t port) {
    // One deadline covers both steps: if the look-up takes 4 of 10 seconds, 6 remain for
    // connecting.
    const auto deadline = Clock::now() + limits.connectTimeout;
    bool done = false;
    error_code ec;
    tcp::resolver::results_type endpoints;
    // A host given by its address (as the service gives it) needs no look-up,
    // which would start the resolver's own thread for every request.
    error_code notAnAddress;
    const auto address = asio::ip::make_address(host, notAnAddress);
    if (!notAnAddress) {
      endpoints = tcp::resolver::results_type::create(tcp::endpoint(address, port), host, std::to_string(port));
    } else {
      resolver.async_resolve(host, std::to_string(port), [&](const error_code& e, tcp::resolver::results_type r) {
        ec = e;
        endpoints = std::move(r);
        done = true;
      });
      if (!runUntil(io, done, deadline, [&] { resolver.cancel(); }) || ec) return false;
      // The flag is reused; left true, it would make the connect step look finished at once.
      done = false;
    }
    asio::async_connect(socket, endpoints, [&](const error_code& e, const tcp::endpoint&) {
      ec = e;
      done = true;
    });
    auto closeSocket = [&] {
      error_code ignored;
      socket.close(ignored);
    };
    return runUntil(io, done, deadline, closeSocket) && !ec;
  }

  // The socket is passed beside the stream because closing it is what aborts a pending operation,
  // also beneath TLS. The buffer only refers to bytes, which stays valid because this returns
  // after the handler has run.
  template <typename Stream>
  bool write(Stream& stream, tcp::socket& socket, const std::string& bytes) {
    bool done = false;
    error_code ec;
    asio::async_write(stream, asio::buffer(bytes), [&](const error_code& e, size_t) {
      ec = e;
      done = true;
    });
    return runUntil(io, done, Clock::now() + limits.writeTimeout,
                    [&] {
                      error_code ignored;
                      socket.close(ignored);
                    }) &&
           !ec;
  }

  // Reads the reply to its end; the body when it is complete, else empty.
  template <typename Stream>
  std::string readReply(Stream& stream, tcp::socket& socket) {
    using pelora::client::HttpReplyReader;
    HttpReplyReader reader(limits.maxHeaderBytes, limits.maxBodyBytes);
    // Set once, outside the loop, so a host that sends slowly cannot extend it with each read.
    const auto deadline = Clock::now() + limits.replyTimeout;
    std::array<char, 16 * 1024> buffer;
    while (reader.state() == HttpReplyReader::State::NeedMore) {
      bool done = false;
      error_code ec;
      size_t got = 0;
      if (socket.is_open()) AcknowledgePromptly(socket);
      stream.async_read_some(asio::buffer(buffer), [&](const error_code& e, size_t n) {
        ec = e;
        got = n;
        done = true;
      });
      if (!runUntil(io, done, deadline, [&] {
            error_code ignored;
            socket.close(ignored);
          }))
        return {};  // deadline: never a partial reply
      // Bytes are fed before the error is examined, since a read may deliver both.
      if (got > 0) reader.feed(buffer.data(), got);
      if (ec) {
        // End of stream (or a broken one): the framing decides.
        reader.finish();
        break;
      }
    }
    return reader.state() == HttpReplyReader::State::Done ? reader.body() : std::string();
  }
};

}  // namespace

// The identity is kept as a plain pointer and must outlive the transport.
AsioHostTransport::AsioHostTransport(std::string host, uint16_t httpPort, uint16_t httpsPort,
                                     const pelora::client::ClientIdentity* identity,
                                     pelora::client::HostTransportLimits limits)
    : host_(std::move(host)), httpPort_(httpPort), httpsPort_(httpsPort), identity_(identity), limits_(limits) {}

AsioHostTransport::~AsioHostTransport() = default;

// The cached TLS context is left alone; the next TLS request sees that its pin differs and makes a
// new one. An empty pem makes later TLS requests fail before connecting.
void AsioHostTransport::setServerCert(const std::string& pem) {
  std::lock_guard<std::mutex> lock(certMutex_);
  if (&pem == &serverCert_) return;
  serverCert_ = pem;
}

std::string AsioHostTransport::serverCert() const {
  std::lock_guard<std::mutex> lock(certMutex_);
  return serverCert_;
}

// The lock is released while a context is made, so certificate calls need not wait for it. Two
// threads may then both make one; each uses its own and the last stored stays cached. A failure is
// not cached, so the next request tries again.
std::shared_ptr<asio::ssl::context> AsioHostTransport::tlsContext(const std::string& pinned) const {
  {
    std::lock_guard<std::mutex> lock(certMutex_);
    if (tls_ && tlsPin_ == pinned) return tls_;
  }
  std::shared_ptr<asio::ssl::context> made = pelora::client::makePinnedTlsContext(identity_, pinned);
  if (!made) return nullptr;
  std::lock_guard<std::mutex> lock(certMutex_);
  // Requests under way keep the context they began with.
  tls_ = made;
  tlsPin_ = pinned;
  return made;
}

void AsioHostTransport::get(const std::string& path, const Query& query, bool tls, Callback callback) {
  std::string body;
  try {
    body = request(path, query, tls);
  } catch (const std::exception&) {
    body.clear();  // nothing leaves get: the callback reports the failure
  }
  // Called with no lock held and outside the try block: the callback may use this transport again,
  // and what it throws reaches the caller. An empty body counts as failure even if the reply was
  // complete.
  if (callback) callback(!body.empty(), body);
}

std::string AsioHostTransport::request(const std::string& path, const Query& query, bool tls) const {
  // The pin is copied once, so the check and the TLS context use the same certificate even if
  // setServerCert runs meanwhile.
  const std::string pinned = tls ? serverCert() : std::string();
  if (tls && pinned.empty()) return {};  // nothing is connected without a pinned certificate

  const std::string target = pelora::client::buildRequestTarget(
      path, query, pelora::client::util::HexEncode(pelora::client::crypto::randomBytes(16)));
  // "Connection: close" asks the host to end the stream after its reply, which is what completes a
  // reply without a length or chunks.
  const std::string requestBytes =
      "GET " + target + " HTTP/1.1\r\nHost: " + host_ + "\r\nConnection: close\r\nUser-Agent: pelora-linux\r\n\r\n";

  // Declared before the sockets so that it is destroyed after them; they depend on its I/O
  // context.
  Exchange ex(limits_);
  if (!tls) {
    tcp::socket socket(ex.io);
    if (!ex.resolveAndConnect(socket, host_, httpPort_)) return {};
    if (!ex.write(socket, socket, requestBytes)) return {};
    std::string body = ex.readReply(socket, socket);
    error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    return body;
  }

  // This local pointer keeps the context alive for the stream if another request replaces the
  // cached one.
  auto ctx = tlsContext(pinned);
  if (!ctx) return {};
  asio::ssl::stream<tcp::socket> stream(ex.io, *ctx);
  tcp::socket& socket = stream.next_layer();
  if (!ex.resolveAndConnect(socket, host_, httpsPort_)) return {};
  error_code ignored;
  // Must follow the connect, since the socket is not open before it. Small writes then go out
  // without waiting for acknowledgements; a failure costs only time, so it is ignored.
  socket.set_option(tcp::no_delay(true), ignored);

  bool done = false;
  error_code ec;
  stream.async_handshake(asio::ssl::stream_base::client, [&](const error_code& e) {
    ec = e;
    done = true;
  });
  // The request is written only after the handshake has succeeded, so a host that fails it never
  // sees the path or query.
  if (!runUntil(ex.io, done, Clock::now() + limits_.handshakeTimeout, [&] { socket.close(ignored); }) || ec) return {};
  if (!ex.write(stream, socket, requestBytes)) return {};
  std::string body = ex.readReply(stream, socket);

  // Say goodbye politely, but never wait long for the host's answer.
  if (socket.is_open()) {
    done = false;
    stream.async_shutdown([&](const error_code&) { done = true; });
    // The body is already settled, so the outcome is ignored. A reply that timed out has closed
    // the socket and skips this step.
    runUntil(ex.io, done, Clock::now() + std::chrono::milliseconds(500), [&] { socket.close(ignored); });
  }
  return body;
}

}  // namespace pelora::linux_client
