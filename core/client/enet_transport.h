// The control stream's transport: one ENet client host with a single peer,
// a blocking connect with a deadline and a cancel flag, and a service thread
// that delivers received packets and runs periodic functions. Every failure
// is one text line, prefixed with the transport's name, to an error callback.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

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

// Stopped or destroyed from one of its own callbacks (on the service
// thread), it cannot join that thread: disconnect() then only asks the loop
// to end after the callback returns, and the join waits for the next
// disconnect() or the destruction on another thread. Destroyed on the
// service thread, it leaves the thread to end on its own; the thread holds
// the state it works on, so nothing runs on a destroyed object.
class EnetControlTransport final : public IControlTransport {
 public:
  // Once the host has sent nothing for `peerTimeoutMs`, the transport ends the
  // connection itself and reports it: ENet's own give-up waits for a backed-off
  // retransmission and came seconds late on a real path.
  EnetControlTransport(std::string name, std::function<void(const std::string&)> onError, uint64_t channelCount,
                       uint32_t peerTimeoutMs);
  ~EnetControlTransport() override;
  EnetControlTransport(const EnetControlTransport&) = delete;
  EnetControlTransport& operator=(const EnetControlTransport&) = delete;

  bool connect(const std::string& host, uint16_t port, uint32_t connectData, int timeoutMs) override;
  void setCancelFlag(const std::atomic<bool>* flag) override;
  bool send(uint8_t channel, const std::vector<uint8_t>& bytes) override;
  void setOnReceive(ReceiveFn fn) override;
  void setOnConnected(std::function<void()> fn) override;
  void setOnDisconnected(std::function<void()> fn) override;
  uint64_t schedule(int64_t intervalMs, std::function<void()> fn) override;
  void cancel(uint64_t id) override;
  uint32_t roundTripTimeMs() const override;
  uint32_t roundTripTimeVarianceMs() const override;
  void disconnect() override;

  bool connected() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace pelora::client::net
