// The control stream's transport: one ENet client host with a single peer,
// a blocking connect with a deadline and a cancel flag, and a service thread
// that delivers received packets and runs periodic functions. Every failure
// is one text line, prefixed with the transport's name, to an error callback.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// The library's own tag names, declared here so its header stays out of ours.
struct _ENetHost;  // NOLINT(bugprone-reserved-identifier)
struct _ENetPeer;  // NOLINT(bugprone-reserved-identifier)

namespace pelora::client::net {

class IControlTransport {
 public:
  using ReceiveFn = std::function<void(uint8_t channel, const uint8_t* data, uint64_t size)>;

  virtual ~IControlTransport() = default;
  virtual bool connect(const std::string& host, uint16_t port, uint32_t connectData, int timeoutMs) = 0;
  virtual void setCancelFlag(const std::atomic<bool>* flag) = 0;
  // Service thread only (ENet is not locked).
  virtual bool send(uint8_t channel, const std::vector<uint8_t>& bytes) = 0;
  virtual void setOnReceive(ReceiveFn fn) = 0;
  virtual void setOnConnected(std::function<void()> fn) = 0;
  virtual void setOnDisconnected(std::function<void()> fn) = 0;
  virtual uint64_t schedule(int64_t intervalMs, std::function<void()> fn) = 0;
  virtual void cancel(uint64_t id) = 0;
  virtual uint32_t roundTripTimeMs() const = 0;
  virtual uint32_t roundTripTimeVarianceMs() const = 0;
  virtual void disconnect() = 0;
};

class EnetControlTransport final : public IControlTransport {
 public:
  EnetControlTransport(std::string name, std::function<void(const std::string&)> onError, uint64_t channelCount,
                       uint32_t peerTimeoutMs);
  ~EnetControlTransport() override;
  EnetControlTransport(const EnetControlTransport&) = delete;
  EnetControlTransport& operator=(const EnetControlTransport&) = delete;

  bool connect(const std::string& host, uint16_t port, uint32_t connectData, int timeoutMs) override;
  void setCancelFlag(const std::atomic<bool>* flag) override { cancel_ = flag; }
  bool send(uint8_t channel, const std::vector<uint8_t>& bytes) override;
  void setOnReceive(ReceiveFn fn) override { onReceive_ = std::move(fn); }
  void setOnConnected(std::function<void()> fn) override { onConnected_ = std::move(fn); }
  void setOnDisconnected(std::function<void()> fn) override { onDisconnected_ = std::move(fn); }
  uint64_t schedule(int64_t intervalMs, std::function<void()> fn) override;
  void cancel(uint64_t id) override;
  uint32_t roundTripTimeMs() const override { return rtt_.load(); }
  uint32_t roundTripTimeVarianceMs() const override { return rttVariance_.load(); }
  void disconnect() override;

  bool connected() const { return connected_.load(); }

 private:
  struct ScheduledCall {
    uint64_t id = 0;
    int64_t intervalNs = 0;
    int64_t dueNs = 0;
    std::function<void()> fn;
    bool cancelled = false;
  };
  void report(const std::string& text);
  void serviceLoop();
  void releaseLibrary();

  std::string name_;
  std::function<void(const std::string&)> onError_;
  uint64_t channelCount_;
  uint32_t peerTimeoutMs_;
  ReceiveFn onReceive_;
  std::function<void()> onConnected_;
  std::function<void()> onDisconnected_;
  _ENetHost* host_ = nullptr;
  _ENetPeer* peer_ = nullptr;
  bool libraryRef_ = false;
  const std::atomic<bool>* cancel_ = nullptr;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  bool cleanedUp_ = false;
  std::atomic<bool> connected_{false};
  std::atomic<uint32_t> rtt_{0};
  std::atomic<uint32_t> rttVariance_{0};
  std::mutex mutex_;
  std::vector<ScheduledCall> scheduled_;
  std::atomic<uint64_t> nextId_{1};
};

}  // namespace pelora::client::net
