// Plain TCP for the SSH proxy and the tunnel's port probes: a connection
// opened under a time-out and the command context, with TCP_NODELAY set (SSH
// sends many small packets and waits for each answer), and a test whether a
// loopback port is free to listen on.
//
//   TcpConn c;
//   if (Error e = dialTcp(ctx, "203.0.113.7:48022", std::chrono::seconds(10), c)) return e;
//   ... c.fd() ...   // closed when c goes
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "cli/context.h"
#include "cli/errors.h"

namespace pelora::cli {

// An open TCP socket; closes it when destroyed.
class TcpConn {
 public:
  TcpConn() = default;
  explicit TcpConn(int fd) : fd_(fd) {}
  TcpConn(TcpConn&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  TcpConn& operator=(TcpConn&& o) noexcept;
  TcpConn(const TcpConn&) = delete;
  TcpConn& operator=(const TcpConn&) = delete;
  ~TcpConn() { close(); }
  int fd() const { return fd_; }
  bool open() const { return fd_ >= 0; }
  void close();

 private:
  int fd_ = -1;
};

// "host:port" or "[v6]:port" split into its parts; false when malformed.
bool splitHostPort(std::string_view address, std::string& host, uint16_t& port);
// host and port joined; an IPv6 address goes in square brackets.
std::string joinHostPort(std::string_view host, int port);

// Connects to address ("host:port"), trying each address the name resolves
// to, within `timeout` and while ctx lives. The error of a context that ended
// wraps its error; a time-out reads "dial tcp <address>: i/o timeout".
Error dialTcp(const Context& ctx, std::string_view address, std::chrono::milliseconds timeout, TcpConn& out);

// True when nothing listens on 127.0.0.1:port and we could bind it.
bool loopbackPortFree(uint16_t port);

}  // namespace pelora::cli
