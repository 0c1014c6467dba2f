// One connected UDP socket with its own I/O thread, used by the video and
// audio receivers. Received datagrams, sends, periodic timers and posted
// functions all run on that one thread, so the receivers' packet state needs
// no lock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace pelora::client::net {

class IDatagramTransport {
 public:
  // The data is valid only during the call.
  using DatagramFn = std::function<void(const uint8_t* data, uint64_t size)>;
  using OpenResultFn = std::function<void(bool ok, const std::string& detail)>;

  virtual ~IDatagramTransport() = default;
  // Resolves host:port, connects the socket and starts receiving. Blocks
  // while the name is resolved. Never call from the I/O thread.
  virtual bool open(const std::string& host, uint16_t port) = 0;
  // Stops receiving, timers and posts and joins the I/O thread. Called on
  // the I/O thread itself (from a callback), it only stops: the join waits
  // for the next close() or the destruction on another thread.
  virtual void close() = 0;
  // Copies the bytes; the I/O thread sends them as one datagram.
  virtual void send(const uint8_t* data, uint64_t size) = 0;
  virtual void setOnDatagram(DatagramFn fn) = 0;
  // Runs fn on the I/O thread every intervalMs until cancelled or closed.
  virtual uint64_t schedule(int64_t intervalMs, std::function<void()> fn) = 0;
  virtual void cancel(uint64_t id) = 0;
  virtual void post(std::function<void()> fn) = 0;
  virtual void setOnOpenResult(OpenResultFn fn) = 0;
};

class AsioDatagramTransport final : public IDatagramTransport {
 public:
  // Largest datagram delivered; a longer one is dropped and reported, never
  // handed on cut (a cut packet would parse as a valid, shorter one).
  static constexpr uint64_t kMaxDatagram = 4096;

  // `name` prefixes every reported line ("video-rx", "audio-rx"); `onError`
  // receives those lines and may be empty.
  AsioDatagramTransport(std::string name, std::function<void(const std::string&)> onError);
  ~AsioDatagramTransport() override;
  AsioDatagramTransport(const AsioDatagramTransport&) = delete;
  AsioDatagramTransport& operator=(const AsioDatagramTransport&) = delete;

  bool open(const std::string& host, uint16_t port) override;
  void close() override;
  void send(const uint8_t* data, uint64_t size) override;
  void setOnDatagram(DatagramFn fn) override;
  uint64_t schedule(int64_t intervalMs, std::function<void()> fn) override;
  void cancel(uint64_t id) override;
  void post(std::function<void()> fn) override;
  void setOnOpenResult(OpenResultFn fn) override;

  // The receive buffer the next open asks the system for (0, the default:
  // the system's own size). A key frame arrives as one burst of hundreds of
  // datagrams, faster than the I/O thread may read them. The system may
  // grant less (or, as Linux does, report twice the size for its own
  // bookkeeping); receiveBufferBytes() says what the socket got.
  void setReceiveBufferBytes(int bytes);
  int receiveBufferBytes() const;

  // Local UDP port of the connected socket (0 when not open); for tests
  // and diagnostics.
  uint16_t localPort() const;
  // Datagrams dropped for being longer than kMaxDatagram.
  uint64_t oversizedDropped() const;

 private:
  struct Impl;
  // Shared with the running I/O thread, so a transport destroyed from one of
  // its own callbacks leaves that thread a live object to finish on.
  std::shared_ptr<Impl> impl_;
};

}  // namespace pelora::client::net
