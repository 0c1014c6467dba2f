/*
 * Serves a small host API over a plain and a TLS listener on the loopback address. Each listener
 * has one accept thread, which gives an accepted connection to a worker thread; the worker reads
 * one request head, records it, applies any fault set for its path, routes it to a handler, frames
 * the answer and closes. Handlers and tests meet in HostState, while the mutex in Impl guards just
 * the open sockets and the worker list. Start must succeed before the ports can be asked for, and
 * a stopped host cannot be started again.
 */
#include "testing/streamhost/host_http.h"

#include <array>
#include <atomic>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include "testing/streamhost/host_pairing.h"
#include "testing/streamhost/host_xml.h"

namespace pelora::testing::streamhost {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;
namespace hc = hostcrypto;

namespace {

// The limit is tested before a read, not after it, so a head that completes within the next
// 4096-byte read may end slightly above 65536 bytes and still be accepted.
constexpr size_t kMaxRequestHead = 64 * 1024;

// Empty when the client showed no certificate. The get1 call hands over a reference, hence the
// X509_free, and the text has to be copied out before BIO_free because data points into the BIO's
// own memory.
std::string peerCertificatePem(SSL* ssl) {
  X509* cert = SSL_get1_peer_certificate(ssl);
  if (!cert) return {};
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string pem = n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
  BIO_free(bio);
  X509_free(cert);
  return pem;
}

// Splits at the raw '&' and '=' first and decodes the pieces afterwards, so an encoded "%26"
// inside a value does not split it. "/launch?appid=5&mode" gives path "/launch" and the pairs
// ("appid", "5") and ("mode", ""). Repeated names are all kept, in order.
RecordedRequest parseTarget(const std::string& target, bool tls, std::string clientCert) {
  RecordedRequest r;
  r.tls = tls;
  r.target = target;
  r.clientCertPem = std::move(clientCert);
  const size_t q = target.find('?');
  r.path = hc::percentDecode(target.substr(0, q));
  if (q == std::string::npos) return r;
  const std::string query = target.substr(q + 1);
  size_t pos = 0;
  // pos may equal the size after a trailing '&'; that last item is empty and skipped. After the
  // final item pos is size + 1, which ends the loop.
  while (pos <= query.size()) {
    size_t amp = query.find('&', pos);
    if (amp == std::string::npos) amp = query.size();
    const std::string item = query.substr(pos, amp - pos);
    if (!item.empty()) {
      const size_t eq = item.find('=');
      // Only the first '=' separates, so "a=b=c" yields the value "b=c". Without one, substr(0,
      // npos) takes the whole item as the name.
      r.query.emplace_back(hc::percentDecode(item.substr(0, eq)),
                           eq == std::string::npos ? std::string() : hc::percentDecode(item.substr(eq + 1)));
    }
    pos = amp + 1;
  }
  return r;
}

// Reads the request head; empty when the client sent no complete head.
template <typename Stream>
std::string readHead(Stream& stream) {
  std::string head;
  std::array<char, 4096> buf;
  // The whole head is searched again after each read, so a terminator split across two reads is
  // still found.
  while (head.find("\r\n\r\n") == std::string::npos) {
    if (head.size() > kMaxRequestHead) return {};
    error_code ec;
    const size_t n = stream.read_some(asio::buffer(buf), ec);
    // A closed or failed connection ends the wait here; a partial head is thrown away rather than
    // parsed.
    if (n == 0 && ec) return {};
    head.append(buf.data(), n);
  }
  return head;
}

const char* reasonOf(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 404:
      return "Not Found";
    default:
      return "Status";
  }
}

// Builds the complete reply bytes. Truncation takes precedence over the chosen framing, since it
// works by announcing a length that the body does not reach.
std::string frame(const HostAnswer& a, ReplyFraming framing, bool truncated) {
  std::string out = "HTTP/1.1 " + std::to_string(a.httpStatus) + " " + reasonOf(a.httpStatus) +
                    "\r\nContent-Type: application/xml\r\nConnection: close\r\n";
  if (truncated) {
    // Promises 100 bytes more than follow: a 40-byte body is announced as 140, and the connection
    // then closes early.
    out += "Content-Length: " + std::to_string(a.body.size() + 100) + "\r\n\r\n" + a.body;
    return out;
  }
  switch (framing) {
    case ReplyFraming::ContentLength:
      out += "Content-Length: " + std::to_string(a.body.size()) + "\r\n\r\n" + a.body;
      break;
    case ReplyFraming::ContentLengthUpperCase:
      out += "CONTENT-LENGTH: " + std::to_string(a.body.size()) + "\r\n\r\n" + a.body;
      break;
    case ReplyFraming::UntilClose:
      // No length is given, so the closing of the connection is what marks the end of the body.
      out += "\r\n" + a.body;
      break;
    case ReplyFraming::Chunked: {
      out += "Transfer-Encoding: chunked\r\n\r\n";
      bool first = true;
      // Cuts the body into pieces of at most 100 bytes with their sizes in hex: 250 bytes become
      // chunks "64", "64" and "32". The first size line also carries an extension and the end a
      // trailer, both of which a client's parser has to skip. An empty body gives just the closing
      // zero chunk.
      for (size_t i = 0; i < a.body.size(); i += 100) {
        const std::string piece = a.body.substr(i, 100);
        char size[32];
        std::snprintf(size, sizeof size, "%zx", piece.size());
        out += std::string(size) + (first ? ";ext=1" : "") + "\r\n" + piece + "\r\n";
        first = false;
      }
      out += "0\r\nX-Trailer: 1\r\n\r\n";
      break;
    }
  }
  return out;
}

// The status in the XML root and the HTTP status are separate: by default an API error travels in
// an HTTP 200 reply, and http must be passed to change that.
HostAnswer xmlAnswer(int status, const std::string& children, const std::string& message = "OK", int http = 200) {
  return HostAnswer{HostAnswer::Action::Answer, http, xmlRoot(status, children, message)};
}

HostAnswer notAuthorized() {
  return xmlAnswer(401, {}, "The client is not authorized. Certificate verification failed.", 401);
}

// ok is true only if the whole text was a number: "12x" returns 12 with ok false, while empty,
// non-numeric or overflowing text returns 0 with ok false. Callers must look at ok before they
// rely on the value.
int64_t toInt(const std::string& s, bool& ok) {
  ok = false;
  if (s.empty()) return 0;
  size_t used = 0;
  try {
    const long long v = std::stoll(s, &used);
    ok = used == s.size();
    return v;
  } catch (const std::exception&) {
    return 0;
  }
}

}  // namespace

struct StreamHost::Impl {
  StreamHostOptions options;
  // Made together with Impl, so the certificate can be read before start().
  hc::CertAndKey identity = hc::makeSelfSigned("Pelora test host");
  HostState state;
  // Never run: the sockets use it as their context, but accepts, reads and writes here are
  // blocking calls on their own threads.
  asio::io_context io;
  tcp::acceptor plain{io};
  tcp::acceptor secure{io};
  ssl::context tlsContext{ssl::context::tls_server};
  std::thread plainThread, secureThread;
  // Guards live and workers, which the accept threads, the workers and stop() all touch.
  std::mutex mutex;
  std::set<std::shared_ptr<tcp::socket>> live;
  // A finished worker stays in this list until stop() joins it.
  std::vector<std::thread> workers;
  std::atomic<bool> stopping{false};
  bool started = false;

  // Port 0 lets the system choose. The reuse option has to be set before bind, so that a fixed
  // port can be taken again while old connections linger. Failures throw and are wrapped by
  // start().
  void listen(tcp::acceptor& acc, uint16_t port = 0) {
    const tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
    acc.open(ep.protocol());
    acc.set_option(tcp::acceptor::reuse_address(true));
    acc.bind(ep);
    acc.listen();
  }

  void setUpTls() {
    SSL_CTX* ctx = tlsContext.native_handle();
    // tlsLeaf changes what the handshake presents and nothing else; pairing still hands out and
    // signs with identity.
    const hc::CertAndKey& leaf = options.tlsLeaf ? *options.tlsLeaf : identity;
    tlsContext.use_certificate(asio::buffer(leaf.certPem), ssl::context::pem);
    tlsContext.use_private_key(asio::buffer(leaf.keyPem), ssl::context::pem);
    for (const auto& pem : options.tlsExtraChain) {
      BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
      X509* extra = bio ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
      BIO_free(bio);
      // On success the context takes ownership of extra, so it is freed here only on failure;
      // X509_free accepts the null left by a failed parse.
      if (!extra || SSL_CTX_add_extra_chain_cert(ctx, extra) != 1) {
        X509_free(extra);
        throw std::runtime_error("extra chain certificate");
      }
    }
    // Ask every client for its certificate but let any through the
    // handshake: whether it is paired is the API's business.
    tlsContext.set_verify_mode(ssl::verify_peer);
    // Returning true overrides OpenSSL's own verdict, without which a self-signed client
    // certificate would end the handshake. A client with no certificate gets through as well, and
    // its requests then carry an empty one.
    tlsContext.set_verify_callback([](bool, ssl::verify_context&) { return true; });
    static const unsigned char sid[] = "pelora-test-host";
    // OpenSSL wants a session id context on a server that asks for client certificates, or
    // resuming a session fails. The - 1 leaves out the string's terminating zero.
    SSL_CTX_set_session_id_context(ctx, sid, sizeof sid - 1);
    if (options.maxTlsVersion || options.minTlsVersion) {
      // Old protocol versions need the lowest security level to be offered at all.
      SSL_CTX_set_security_level(ctx, 0);
      SSL_CTX_set_cipher_list(ctx, "DEFAULT:@SECLEVEL=0");
      if (options.minTlsVersion) SSL_CTX_set_min_proto_version(ctx, options.minTlsVersion);
      if (options.maxTlsVersion) SSL_CTX_set_max_proto_version(ctx, options.maxTlsVersion);
    }
  }

  void acceptLoop(tcp::acceptor& acc, bool tls) {
    while (!stopping) {
      auto sock = std::make_shared<tcp::socket>(io);
      error_code ec;
      acc.accept(*sock, ec);
      // Checked again after accept because stop() wakes this thread by shutting the listener down;
      // a connection that arrives at that moment is not served.
      if (stopping) break;
      if (ec) {
        // These errors mean the listener itself is unusable, so trying again would spin; after
        // others, such as an aborted connection, the loop carries on.
        if (ec == asio::error::bad_descriptor || ec == asio::error::invalid_argument) break;
        continue;
      }
      // Held until the worker is in the list, so a worker that finishes at once waits before it
      // removes its socket.
      std::lock_guard<std::mutex> lock(mutex);
      live.insert(sock);
      workers.emplace_back([this, sock, tls] {
        serve(*sock, tls);
        // Under the lock: stop() shuts the live sockets down from its own thread.
        std::lock_guard<std::mutex> l(mutex);
        error_code ignored;
        sock->shutdown(tcp::socket::shutdown_both, ignored);
        sock->close(ignored);
        live.erase(sock);
      });
    }
  }

  void serve(tcp::socket& sock, bool tls) {
    if (!tls) {
      const std::string head = readHead(sock);
      if (head.empty()) return;
      respond(sock, head, false, {});
      return;
    }
    // The stream only refers to sock, so closing it stays with the worker in acceptLoop.
    ssl::stream<tcp::socket&> stream(sock, tlsContext);
    error_code ec;
    stream.handshake(ssl::stream_base::server, ec);
    if (ec) return;
    const std::string cert = peerCertificatePem(stream.native_handle());
    const std::string head = readHead(stream);
    if (head.empty()) return;
    // The TLS goodbye is left out after a dropped request, so the client sees the connection break
    // off. Errors from it are ignored because the answer is already written.
    if (respond(stream, head, true, cert)) stream.shutdown(ec);
  }

  // True when an answer was written (so a TLS goodbye makes sense).
  template <typename Stream>
  bool respond(Stream& stream, const std::string& head, bool tls, std::string cert) {
    // In "GET /serverinfo HTTP/1.1" the spaces are at 3 and 15, which makes the target the 11
    // characters from 4. The method is not looked at.
    const size_t sp1 = head.find(' ');
    const size_t sp2 = head.find(' ', sp1 + 1);
    if (sp1 == std::string::npos || sp2 == std::string::npos) return false;
    RecordedRequest req = parseTarget(head.substr(sp1 + 1, sp2 - sp1 - 1), tls, std::move(cert));
    // Recording comes before any fault is applied, so tests also see requests that get no answer.
    // The fault is looked up by the decoded path, without the query.
    const auto [fault, framing] = state.with([&](HostData& d) {
      d.requests.push_back(req);
      auto it = d.requestFaults.find(req.path);
      return std::pair{it == d.requestFaults.end() ? RequestFault::None : it->second, d.framing};
    });
    if (fault == RequestFault::Drop) return false;
    // The worker parks here with the connection open. stop() calls state.stop() before it joins
    // the workers.
    if (fault == RequestFault::NeverAnswer) {
      state.waitForStop();
      return false;
    }
    // The handler runs even when a fault below replaces its answer, so a "/launch" with
    // ErrorStatus can still set the session.
    HostAnswer a = route(req);
    if (a.action == HostAnswer::Action::Drop) return false;
    if (a.action == HostAnswer::Action::NeverAnswer) {
      state.waitForStop();
      return false;
    }
    switch (fault) {
      case RequestFault::ErrorStatus:
        a = xmlAnswer(401, {}, "The client is not authorized.");
        break;
      case RequestFault::HttpNotFound:
        a.httpStatus = 404;
        break;
      case RequestFault::NotXml:
        a.body = "<<this is not xml";
        break;
      case RequestFault::EmptyBody:
        a.body.clear();
        break;
      case RequestFault::NoSessionUrl:
        a = xmlAnswer(200, xmlElement("gamesession", "0"));
        break;
      default:
        break;
    }
    // TruncatedBody falls through the switch because it concerns framing, not content. Framing
    // comes last, so the announced length fits a body that a fault has replaced.
    const std::string bytes = frame(a, framing, fault == RequestFault::TruncatedBody);
    error_code ec;
    asio::write(stream, asio::buffer(bytes), ec);
    return !ec;
  }

  bool pairedTls(const RecordedRequest& req) const { return req.tls && state.isPaired(req.clientCertPem); }

  HostAnswer route(const RecordedRequest& req) {
    if (req.path == "/serverinfo") return serverInfo(req);
    if (req.path == "/applist") return appList(req);
    if (req.path == "/launch") return launch(req);
    if (req.path == "/cancel") return cancel(req);
    if (req.path == "/pair") return handlePair(state, req, identity);
    if (req.path == "/unpair") return handleUnpair(state);
    return xmlAnswer(404, {}, "Not found", 404);
  }

  HostAnswer serverInfo(const RecordedRequest& req) {
    // Asks the state itself, so it is worked out before the state.with call below. Over plain HTTP
    // it is false for every client.
    const bool paired = pairedTls(req);
    const uint16_t httpsPort = secure.local_endpoint().port();
    return state.with([&](HostData& d) {
      std::string x;
      x += xmlElement("hostname", d.hostname);
      x += xmlElement("appversion", "7.1.431.0");
      x += xmlElement("GfeVersion", "3.23.0.74");
      x += xmlElement("uniqueid", d.uniqueId);
      x += xmlElement("HttpsPort", std::to_string(httpsPort));
      x += xmlElement("FilesPort", std::to_string(d.filesPort));
      x += xmlElement("mac", "00:00:00:00:00:00");
      x += xmlElement("MaxLumaPixelsHEVC", "1869449984");
      x += xmlElement("ServerCodecModeSupport", "259");
      x += "<DisplayMode><Width>1920</Width><Height>1080</Height><RefreshRate>60</RefreshRate></DisplayMode>";
      x += xmlElement("PairStatus", paired ? "1" : "0");
      x += xmlElement("currentapp", d.session ? std::to_string(d.session->appId) : "0");
      x += xmlElement("state", d.session ? "PELORA_HOST_BUSY" : "PELORA_HOST_FREE");
      x += xmlElement("gputype", "Test GPU");
      return xmlAnswer(200, x);
    });
  }

  HostAnswer appList(const RecordedRequest& req) {
    if (!pairedTls(req)) return notAuthorized();
    return state.with([](HostData& d) {
      std::string x;
      for (const auto& app : d.apps)
        x += "<App>" + xmlElement("AppTitle", app.title) + xmlElement("ID", std::to_string(app.id)) +
             xmlElement("IsHdrSupported", app.hdr ? "1" : "0") + "</App>";
      return xmlAnswer(200, x);
    });
  }

  HostAnswer launch(const RecordedRequest& req) {
    if (!pairedTls(req)) return notAuthorized();
    bool ok1 = false, ok2 = false;
    LaunchedSession s;
    s.appId = static_cast<int>(toInt(req.param("appid"), ok1));
    const int64_t keyId = toInt(req.param("rikeyid"), ok2);
    s.key = hc::unhex(req.param("rikey"));
    int w = 0, h = 0, f = 0;
    char extra = 0;
    // The extra %c catches trailing text: "1920x1080x60" converts three fields and passes,
    // "1920x1080x60x" converts four and is refused.
    const bool modeOk =
        std::sscanf(req.param("mode").c_str(), "%dx%dx%d%c", &w, &h, &f, &extra) == 3 && w > 0 && h > 0 && f > 0;
    // unhex gives an empty result for bad hex, so the size test also covers a malformed key.
    if (!ok1 || !ok2 || !modeOk || s.key.size() != 16 || keyId < INT32_MIN || keyId > INT32_MAX)
      return xmlAnswer(400, {}, "Invalid launch request");
    bool ok3 = false;
    s.surroundAudioInfo = static_cast<uint32_t>(toInt(req.param("surroundAudioInfo"), ok3));
    // Keeps the bit pattern of a negative id: -1 becomes 4294967295.
    s.keyId = static_cast<uint32_t>(static_cast<int32_t>(keyId));
    s.width = w;
    s.height = h;
    s.fps = f;
    s.reflow = req.param("reflow") == "1";
    // Checks the app and stores the session in one step on the state. An unknown app leaves a
    // running session alone; a known one replaces it.
    return state.with([&](HostData& d) {
      bool known = false;
      for (const auto& app : d.apps) known = known || app.id == s.appId;
      if (!known) return xmlAnswer(404, {}, "No such application");
      s.sessionUrl =
          std::string(d.encryptedRtsp ? "rtspenc://" : "rtsp://") + "127.0.0.1:" + std::to_string(d.rtspPort);
      d.session = s;
      return xmlAnswer(200, xmlElement("sessionUrl0", s.sessionUrl) + xmlElement("gamesession", "1"));
    });
  }

  HostAnswer cancel(const RecordedRequest& req) {
    if (!pairedTls(req)) return notAuthorized();
    // Succeeds without a session too, and is counted either way.
    state.with([](HostData& d) {
      d.session.reset();
      ++d.cancelCount;
    });
    return xmlAnswer(200, xmlElement("cancel", "1"));
  }
};

StreamHost::StreamHost(StreamHostOptions options) : impl_(std::make_unique<Impl>()) { impl_->options = options; }

StreamHost::~StreamHost() { stop(); }

void StreamHost::start(uint16_t httpPort) {
  Impl& i = *impl_;
  if (i.started) return;
  try {
    // The TLS context must be ready before the secure listener accepts, as the workers build their
    // streams from it.
    i.setUpTls();
    i.listen(i.plain, httpPort);
    i.listen(i.secure);
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("test stream host: ") + e.what());
  }
  // Set after both listeners are open, so stop() does nothing if start() threw.
  i.started = true;
  i.plainThread = std::thread([&i] { i.acceptLoop(i.plain, false); });
  i.secureThread = std::thread([&i] { i.acceptLoop(i.secure, true); });
}

// Order matters: release waiting handlers, wake and join the accept threads, shut the live sockets
// down, then join the workers. A repeated call returns at once.
void StreamHost::stop() {
  Impl& i = *impl_;
  if (!i.started || i.stopping.exchange(true)) return;
  i.state.stop();
  // Shutting a listening socket down wakes a thread blocked in accept.
  ::shutdown(i.plain.native_handle(), SHUT_RDWR);
  ::shutdown(i.secure.native_handle(), SHUT_RDWR);
  // Once both accept threads are joined, no new socket or worker can appear, so the lists below
  // are final.
  i.plainThread.join();
  i.secureThread.join();
  std::vector<std::thread> workers;
  {
    // Shutting the sockets down frees workers blocked in a read. The list is swapped out so that
    // the joins run without the mutex, which each worker needs to finish.
    std::lock_guard<std::mutex> lock(i.mutex);
    for (const auto& s : i.live) {
      error_code ignored;
      s->shutdown(tcp::socket::shutdown_both, ignored);
    }
    workers.swap(i.workers);
  }
  for (auto& t : workers) t.join();
  error_code ignored;
  i.plain.close(ignored);
  i.secure.close(ignored);
}

// Throws unless the listener is open, so both port getters are for use between start() and stop().
uint16_t StreamHost::httpPort() const { return impl_->plain.local_endpoint().port(); }
uint16_t StreamHost::httpsPort() const { return impl_->secure.local_endpoint().port(); }
const std::string& StreamHost::certPem() const { return impl_->identity.certPem; }
const hostcrypto::CertAndKey& StreamHost::identity() const { return impl_->identity; }
HostState& StreamHost::state() { return impl_->state; }

}  // namespace pelora::testing::streamhost
