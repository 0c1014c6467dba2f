// A TCP listener and its accepted sockets, for the sign-in's loopback redirect.
//
//   auto listener = std::make_shared<StreamSocketListener>();
//   listener->ConnectionReceived([](std::shared_ptr<StreamSocket> socket) {  // pool thread
//     [](std::shared_ptr<StreamSocket> s) -> fire_and_forget {
//       std::string request = co_await s->LoadAsync(2048);  // no thread waits meanwhile
//       co_await s->WriteAsync("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n...");
//       s->Close();
//     }(socket);
//   });
//   co_await listener->BindEndpointAsync("127.0.0.1", "8765");  // hresult_error when taken
//
// Connections are reported on thread-pool threads, each connection once, possibly several at
// the same time. Accepting, and the waits of LoadAsync and WriteAsync, happen on one event loop
// thread that all listeners and sockets share, as the platform's own completions do: a peer that
// is slow to send or to read holds no thread. A listener accepts a few connections in a row and
// then lets the loop's other work run, so a flood of new connections delays no read or write.
// ReadSome and Write block the calling thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/async.h"
#include "platform/error.h"

namespace pelora::platform {

// One accepted connection. Reads and writes block the calling thread; Close from another
// thread ends a blocked read or write.
class StreamSocket {
 public:
  ~StreamSocket();
  StreamSocket(const StreamSocket&) = delete;
  StreamSocket& operator=(const StreamSocket&) = delete;

  // One load: waits for data and gives what arrived, at most max_bytes; empty at the end of
  // the stream or once the socket is closed. A timeout of zero waits as long as it takes;
  // otherwise an empty result after that long without data. Raises hresult_error on errors.
  std::string ReadSome(size_t max_bytes, std::chrono::milliseconds timeout = {});
  // The same load without a thread waiting; Close ends it with the empty text, Cancel with
  // hresult_canceled. Bytes that have arrived already complete it at once, on the caller's
  // thread.
  IAsyncOperation<std::string> LoadAsync(size_t max_bytes);
  // Writes all of it. Raises hresult_error when the connection is gone.
  void Write(std::string_view data);
  IAsyncAction WriteAsync(std::string data);
  void Close();

  std::string RemoteAddress() const;
  uint16_t RemotePort() const;

  struct Impl;
  explicit StreamSocket(std::unique_ptr<Impl> impl);

 private:
  std::shared_ptr<Impl> impl_;
};

class StreamSocketListener {
 public:
  using ConnectionHandler = std::function<void(std::shared_ptr<StreamSocket> socket)>;

  StreamSocketListener();
  // Closes the listener; connections already reported stay open with their owners.
  ~StreamSocketListener();
  StreamSocketListener(const StreamSocketListener&) = delete;
  StreamSocketListener& operator=(const StreamSocketListener&) = delete;

  int64_t ConnectionReceived(ConnectionHandler handler);
  void ConnectionReceived(int64_t token);

  // Binds host (an IPv4 or IPv6 address literal) and port (its decimal text; "0" or empty for
  // any free one) and starts listening. Raises hresult_error at once when the address can't be
  // bound (the port is taken) or the text is not valid. Binds once.
  void BindEndpoint(const std::string& host, const std::string& port);
  IAsyncAction BindEndpointAsync(std::string host, std::string port);
  // The bound port; 0 before binding.
  uint16_t LocalPort() const;
  // Stops listening; idempotent. Connections not yet handed to a handler are not reported.
  void Close();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace pelora::platform
