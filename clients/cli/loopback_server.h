// A tiny HTTP/1.1 server on loopback listeners: the sign-in redirect
// target. One request per connection, closed once answered; reading a
// request's headers is limited to 10 seconds; at most 64 connections wait
// at a time (a newer one pushes out the oldest), and never more than half
// the descriptors the process has free when it starts serving, so that a
// flood leaves the rest of the program room to work; running out of
// descriptors all the same makes it hold fewer and rest a moment before it
// accepts again.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "cli/errors.h"
#include "cli/url.h"

namespace pelora::cli {

struct LoopbackReply {
  int status = 200;
  std::string contentType = "text/plain; charset=utf-8";
  std::string body;
};

// Called on the server's thread with the path and the query of each request.
using LoopbackHandler = std::function<LoopbackReply(const std::string& path, const Form& query)>;

class LoopbackServer {
 public:
  LoopbackServer();
  ~LoopbackServer();  // closes
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  // Adds a listener on host:port (an IPv4 or IPv6 address; port 0: any
  // free port). port() is the first listener's.
  Error listen(const std::string& host, int port);
  // Listens on 127.0.0.1 and [::1] on the same port (port 0: any port free
  // on both), as a name like localhost may lead a browser to either; on a
  // computer without IPv6, on 127.0.0.1 alone. Either address taken fails.
  Error listenLoopback(int port);
  int port() const;
  // Serves on a thread of its own until close().
  void serve(LoopbackHandler handler);
  // Stops accepting, finishes the reply being written, ends open connections
  // and releases the listeners.
  void close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace pelora::cli
