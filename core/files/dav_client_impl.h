// Inside of DavClient: the TLS context with its pin, the connection pool, the
// watchdog and the shared request executor. Included only by the client's own
// sources (it pulls in Boost.Asio and Beast).
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "core/files/dav_client.h"
#include "core/files/dav_xml.h"

namespace pelora::client::files {

class DavActivityStream;
using DavHeaders = std::vector<std::pair<std::string, std::string>>;

inline constexpr int kDavMaxConnections = 6;
// The most a reply body read by the executor may hold.
inline constexpr uint64_t kDavBodyLimit = 64u * 1024u * 1024u;
// The most of a body nobody reads (an error page, a reply to MKCOL) that is
// drained to keep the connection; past it the connection is closed.
inline constexpr uint64_t kDavDrainLimit = 64u * 1024u;
inline constexpr size_t kDavTransferBuffer = 256u * 1024u;
// The most a GET's first hand-over to its sink carries.
inline constexpr size_t kDavFirstPiece = 64u * 1024u;
inline constexpr size_t kDavReadBuffer = 64u * 1024u;
// A whole call may take this many times its time-out, however steadily the
// host trickles bytes; a transfer earns the allowance again with each full
// transfer buffer it moves.
inline constexpr int64_t kDavCallDeadlineFactor = 4;
inline constexpr const char* kDavUserAgent = "pelora-files-client";

inline constexpr const char* kDavTooLarge = "the host's reply is larger than 64 MiB";
inline constexpr const char* kDavTooSlow = "the host did not finish its reply within the time the call allows";

// A reply this client refuses by its own checks (too large, too slow). Such a
// reply came from the host as it is: asking again would give the same.
struct DavRefusal : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Receives the body of an executor reply as it arrives. Each attempt starts
// with start(); a reader that wants the body gets it in pieces, then finish().
class DavBodyReader {
 public:
  virtual ~DavBodyReader() = default;
  // The reply has this status; true: its body is wanted.
  virtual bool start(int status) = 0;
  // False: the body is not what was expected; the rest is not read.
  virtual bool feed(const char* data, size_t size) = 0;
  // The body ended; false when it is not what was expected.
  virtual bool finish() = 0;
};

struct DavClient::Impl {
  struct Connection {
    explicit Connection(boost::asio::ssl::context& context) : stream(io, context) {}
    boost::asio::io_context io;
    boost::asio::ssl::stream<boost::asio::ip::tcp::socket> stream;
    boost::beast::flat_buffer buffer;  // bytes after one reply serve the next
    bool reused = false;
    std::atomic<int64_t> lastActivity{0};
    std::atomic<int32_t> requestTimeout{0};
    // Set by the watchdog when it shuts the socket down; such a failure is a
    // stall, not a connection that the server closed.
    std::atomic<bool> stalled{false};
    // Monotonic milliseconds by which the running call must be done; 0: none.
    std::atomic<int64_t> deadline{0};
    std::atomic<bool> deadlinePassed{false};
    std::unique_ptr<char[]> readBuffer;  // kDavReadBuffer bytes, made on first use
    // Reply bytes received by the running request; a request is made again
    // only when its connection failed before any byte of a reply came.
    uint64_t replyBytes = 0;
    int fd = -1;  // the socket's descriptor, for the watchdog's shutdown
  };
  using ConnectionPtr = std::unique_ptr<Connection>;

  Impl(TDavConfig config, DavClock clock);
  ~Impl();

  int64_t now() const;
  // An idle connection or a new one (waiting while all are busy), ready for
  // one request; nullptr with the error when connecting failed.
  ConnectionPtr acquire(std::string& error);
  void release(ConnectionPtr connection, bool keep);
  // Opens the connection and runs its handshake; false with the reason in error.
  bool connect(Connection& connection, std::string& error);
  void setSocketTimeouts(Connection& connection, int32_t seconds);
  void raiseTimeout(Connection& connection, int32_t seconds);
  void restoreTimeout(Connection& connection);
  // Writes the request head (and the body, when given) of one request.
  std::string requestHead(const std::string& method, const std::string& target, const DavHeaders& headers,
                          const std::string& body) const;
  // The deadline of a call that starts now with this time-out (0: the configured one).
  int64_t callDeadline(int32_t timeoutSeconds) const;
  // How long a call may take, in milliseconds.
  int64_t callAllowanceMs(int32_t timeoutSeconds) const;
  struct ReplyOutcome {
    int status = 0;
    bool keep = false;      // the connection may serve the next request
    bool rejected = false;  // the reader refused the body
  };
  // Reads one reply: the head first (a stated length over the limit is
  // refused before any body byte is read), then the body into the reader
  // when it wants it, else drained up to kDavDrainLimit. Throws on failures.
  ReplyOutcome readReply(Connection& connection, DavActivityStream& stream, DavBodyReader* reader);
  // True when nothing of a reply is left over: bytes past a reply's end would
  // answer the next request on the connection.
  bool drained(Connection& connection) const;
  // `unsure`, when given, is set when the server may have carried out the
  // request without this result saying so: the reply answers the request's
  // second sending (the first one's connection failed), or no reply came
  // after the request went whole.
  TDavResult execute(const std::string& method, const std::string& target, const DavHeaders& headers,
                     const std::string& body, DavBodyReader* reader, int32_t timeoutSeconds, bool* unsure = nullptr);
  // A change whose answer may have been lost, refused or unanswered: done
  // (logged, reported as `doneStatus`) when the share shows it done, else
  // the result as it came.
  TDavResult settleUnsure(const char* method, const std::string& path, TDavResult refused, bool done,
                          int doneStatus) const;
  void watchdog();
  void watchdogPassLocked();
  // Logs the names a listing or the change feed left out, escaped.
  void logLeftOut(const TDavLeftOut& leftOut, const char* where, const std::string& path) const;

  TDavConfig config;
  boost::asio::ssl::context context;
  std::vector<unsigned char> pin;  // DER of the pinned host certificate
  DavClock clock;
  std::mutex mutex;
  std::condition_variable slotFree;
  std::vector<ConnectionPtr> idle;
  std::vector<Connection*> busy;
  std::vector<Connection*> connecting;  // being opened, not lent yet
  int count = 0;
  std::condition_variable watchdogWake;
  bool stop = false;
  bool aborted = false;  // abort(): no new request, the running ones ended
  std::thread watchdogThread;
  std::function<void(const std::string&)> log;
};

// An ETag without its weak marker and quotes, so a header and a listing compare.
std::string bareEtag(std::string etag);

// What the share holds at `path` by a depth 0 listing: the item, or none
// (status 404), or no answer (status 0).
struct TDavLook {
  int status = 0;
  std::optional<TDavEntry> item;
};
TDavLook lookAt(DavClient& client, const std::string& path);

// A stream wrapper for Beast's synchronous reads and writes: it refreshes the
// connection's activity time around every read and write and counts the reply
// bytes that arrived.
class DavActivityStream {
 public:
  DavActivityStream(DavClient::Impl& impl, DavClient::Impl::Connection& connection)
      : impl_(impl), connection_(connection) {}

  using executor_type = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>::executor_type;
  executor_type get_executor() { return connection_.stream.get_executor(); }

  template <class Buffers>
  size_t read_some(const Buffers& buffers) {
    boost::system::error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
  template <class Buffers>
  size_t read_some(const Buffers& buffers, boost::system::error_code& ec) {
    if (overdue(ec)) return 0;
    size_t n = connection_.stream.read_some(buffers, ec);
    connection_.replyBytes += n;
    touch();
    return n;
  }
  template <class Buffers>
  size_t write_some(const Buffers& buffers) {
    boost::system::error_code ec;
    size_t n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
  template <class Buffers>
  size_t write_some(const Buffers& buffers, boost::system::error_code& ec) {
    if (overdue(ec)) return 0;
    size_t n = connection_.stream.write_some(buffers, ec);
    touch();
    return n;
  }

 private:
  void touch() { connection_.lastActivity.store(impl_.now()); }
  // The call's deadline passed: no more reads or writes for it. Otherwise
  // the connection is active as of now.
  bool overdue(boost::system::error_code& ec) {
    const int64_t now = impl_.now();
    connection_.lastActivity.store(now);
    const int64_t deadline = connection_.deadline.load();
    if (deadline == 0 || now < deadline) return false;
    connection_.deadlinePassed.store(true);
    ec = boost::asio::error::timed_out;
    return true;
  }
  DavClient::Impl& impl_;
  DavClient::Impl::Connection& connection_;
};

}  // namespace pelora::client::files
