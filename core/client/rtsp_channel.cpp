/*
 * Sends one request over a new TCP connection and collects the reply until the peer closes. Each
 * step posts an asynchronous operation on an io_context local to the call, and one helper drives
 * it, so the code reads in sequence yet can be cut short by the stop flag or a deadline.
 * Connecting has its own time budget; writing and reading share a second one. A failure leaves its
 * text in lastError_ for the caller to fetch.
 */
#include "core/client/rtsp_channel.h"

#include <chrono>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

namespace pelora::client::net {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

AsioRtspChannel::AsioRtspChannel(std::string host, uint16_t port, const std::atomic<bool>* stopFlag,
                                 RtspChannelTimeouts timeouts)
    : host_(std::move(host)), port_(port), stopFlag_(stopFlag), timeouts_(timeouts) {}

int AsioRtspChannel::exchange(const std::vector<uint8_t>& request, std::vector<uint8_t>& reply) {
  reply.clear();
  asio::io_context io;
  boost::system::error_code ec;
  tcp::resolver resolver(io);
  auto endpoints = resolver.resolve(host_, std::to_string(port_), ec);
  if (ec) {
    lastError_ = "resolve: " + ec.message();
    return 1;
  }
  auto stopped = [this] { return stopFlag_ && stopFlag_->load(); };

  // Runs the posted operation until it completes, the stop flag is set or
  // the deadline passes; the last two close the socket, which ends it.
  tcp::socket socket(io);
  enum class Wait { Done, Stopped, Expired };
  auto runUntil = [&](bool& done, Clock::time_point deadline) {
    // An io_context that has run out of work stays stopped, and run_for would then return at once
    // without running the new operation's handler.
    io.restart();
    while (!done) {
      // Short slices bound how long a stop or an expired deadline can go unnoticed to about 20 ms.
      io.run_for(std::chrono::milliseconds(20));
      if (done) break;
      if (stopped() || Clock::now() >= deadline) {
        const Wait why = stopped() ? Wait::Stopped : Wait::Expired;
        boost::system::error_code ignored;
        socket.close(ignored);
        io.restart();
        // The handler writes to the caller's locals by reference, so it has to run before this
        // returns and those locals go out of scope.
        io.run();  // let the aborted handler run
        return why;
      }
    }
    return Wait::Done;
  };

  const auto connectDeadline = Clock::now() + std::chrono::milliseconds(timeouts_.connectMs);
  std::string lastConnectError = "no attempt";
  for (;;) {
    if (stopped()) {
      lastError_ = "cancelled";
      return 1;
    }
    bool done = false;
    boost::system::error_code cec;
    // Each attempt starts on a new socket; runUntil holds the variable by reference, so it closes
    // the current one.
    socket = tcp::socket(io);
    asio::async_connect(socket, endpoints, [&](const boost::system::error_code& e, const tcp::endpoint&) {
      cec = e;
      done = true;
    });
    const Wait w = runUntil(done, connectDeadline);
    if (w == Wait::Stopped) {
      lastError_ = "cancelled";
      return 1;
    }
    if (w == Wait::Done && !cec) break;
    if (w == Wait::Done) lastConnectError = cec.message();
    // An expired wait always ends here, reporting the error of the last attempt that finished, or
    // "no attempt" if none did.
    if (Clock::now() >= connectDeadline) {
      // 10000 gives "10 s", while 1500 gives "1500 ms".
      const std::string within = timeouts_.connectMs % 1000 == 0 ? std::to_string(timeouts_.connectMs / 1000) + " s"
                                                                 : std::to_string(timeouts_.connectMs) + " ms";
      lastError_ = "RTSP port did not open within " + within + ": " + lastConnectError;
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  socket.set_option(tcp::no_delay(true), ec);

  // Set once for both phases: with 10000 ms, a write that takes 4 s leaves 6 s for the whole
  // reply.
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeouts_.exchangeMs);
  {
    bool done = false;
    boost::system::error_code wec;
    asio::async_write(socket, asio::buffer(request), [&](const boost::system::error_code& e, size_t) {
      wec = e;
      done = true;
    });
    const Wait w = runUntil(done, deadline);
    if (w != Wait::Done || wec) {
      lastError_ = "write: " + (w == Wait::Stopped   ? std::string("cancelled")
                                : w == Wait::Expired ? "no progress within the deadline"
                                                     : wec.message());
      return 2;
    }
  }

  std::vector<uint8_t> buffer(4096);
  for (;;) {
    bool done = false;
    boost::system::error_code rec;
    size_t got = 0;
    socket.async_read_some(asio::buffer(buffer), [&](const boost::system::error_code& e, size_t n) {
      rec = e;
      got = n;
      done = true;
    });
    const Wait w = runUntil(done, deadline);
    if (w == Wait::Stopped) {
      lastError_ = "read: cancelled";
      return 3;
    }
    if (w == Wait::Expired) {
      lastError_ = "read: no complete reply within " + std::to_string(timeouts_.exchangeMs) + " ms";
      return 3;
    }
    reply.insert(reply.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(got));
    // Checked after each append, so reply passes the cap by at most one 4096-byte buffer before
    // the exchange fails.
    if (reply.size() > kMaxRtspReply) {
      lastError_ = "read: reply larger than " + std::to_string(kMaxRtspReply) + " bytes";
      socket.close(ec);
      return 3;
    }
    // End of stream is the only successful way out, even with an empty reply, so the caller must
    // judge whether the reply is complete.
    if (rec == asio::error::eof) break;
    if (rec) {
      lastError_ = "read: " + rec.message();
      return 3;
    }
  }
  socket.shutdown(tcp::socket::shutdown_both, ec);
  socket.close(ec);
  return 0;
}

}  // namespace pelora::client::net
