// The listening half of a test proxy: a socket on 127.0.0.1 on a free port
// whose connections go to a handler on the accepting thread, which starts
// threads for them with run(). The descriptors it is given with keep() stay
// open until stop(), which shuts them all down (ending every blocked read),
// joins the threads and only then closes them, so that no shutdown ever
// reaches a number reused meanwhile.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace pelora::testing::webdav {

class LoopbackListener {
 public:
  // `accepted` gets each new connection's descriptor.
  explicit LoopbackListener(std::function<void(int client)> accepted);
  ~LoopbackListener();
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  uint16_t port() const { return port_; }
  bool stopping() const { return stopping_.load(); }
  // Holds `fd` until stop(); false (and `fd` closed) once stopping.
  bool keep(int fd);
  // Runs `body` on a thread of its own, joined by stop().
  void run(std::function<void()> body);
  // Closes the listener and every connection; idempotent.
  void stop();

 private:
  void acceptLoop();

  std::function<void(int)> accepted_;
  uint16_t port_ = 0;
  int listener_ = -1;
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::vector<int> sockets_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

// A connected socket to 127.0.0.1:`port`, or -1.
int connectLoopback(uint16_t port);

}  // namespace pelora::testing::webdav
