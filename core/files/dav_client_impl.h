// Inside of DavClient: the TLS context with its pin, the connection pool, the
// watchdog and the shared request executor. Included only by the client's own
// sources (it pulls in Boost.Asio and Beast).
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "core/files/dav_client.h"

namespace pelora::client::files {

using DavHeaders = std::vector<std::pair<std::string, std::string>>;

inline constexpr int kDavMaxConnections = 6;
inline constexpr size_t kDavBodyLimit = 64u * 1024u * 1024u;
inline constexpr size_t kDavTransferBuffer = 256u * 1024u;
inline constexpr const char* kDavUserAgent = "pelora-files-client";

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
  ConnectionPtr connect(std::string& error);
  void setSocketTimeouts(Connection& connection, int32_t seconds);
  void raiseTimeout(Connection& connection, int32_t seconds);
  void restoreTimeout(Connection& connection);
  // Writes the request head (and the body, when given) of one request.
  std::string requestHead(const std::string& method, const std::string& target, const DavHeaders& headers,
                          const std::string& body) const;
  TDavResult execute(const std::string& method, const std::string& target, const DavHeaders& headers,
                     const std::string& body, std::string* replyBody, int32_t timeoutSeconds);
  void watchdog();
  void watchdogPassLocked();

  TDavConfig config;
  boost::asio::ssl::context context;
  std::vector<unsigned char> pin;  // DER of the pinned host certificate
  DavClock clock;
  std::mutex mutex;
  std::condition_variable slotFree;
  std::vector<ConnectionPtr> idle;
  std::vector<Connection*> busy;
  int count = 0;
  std::condition_variable watchdogWake;
  bool stop = false;
  std::thread watchdogThread;
};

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
    touch();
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
    touch();
    size_t n = connection_.stream.write_some(buffers, ec);
    touch();
    return n;
  }

 private:
  void touch() { connection_.lastActivity.store(impl_.now()); }
  DavClient::Impl& impl_;
  DavClient::Impl::Connection& connection_;
};

}  // namespace pelora::client::files
