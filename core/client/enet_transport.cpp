#include "core/client/enet_transport.h"

#include <algorithm>
#include <chrono>

#include <enet/enet.h>

namespace pelora::client::net {
namespace {

std::atomic<uint32_t> g_enetUsers{0};
std::mutex g_enetInitMutex;

int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

EnetControlTransport::EnetControlTransport(std::string name, std::function<void(const std::string&)> onError,
                                           uint64_t channelCount, uint32_t peerTimeoutMs)
    : name_(std::move(name)),
      onError_(std::move(onError)),
      channelCount_(channelCount),
      peerTimeoutMs_(peerTimeoutMs) {}

EnetControlTransport::~EnetControlTransport() { disconnect(); }

void EnetControlTransport::report(const std::string& text) {
  if (onError_) onError_(name_ + text);
}

void EnetControlTransport::releaseLibrary() {
  if (!libraryRef_) return;
  libraryRef_ = false;
  std::lock_guard lock(g_enetInitMutex);
  if (g_enetUsers.fetch_sub(1) == 1) enet_deinitialize();
}

bool EnetControlTransport::connect(const std::string& host, uint16_t port, uint32_t connectData, int timeoutMs) {
  if (host_ || libraryRef_) {
    report(": connect called twice");
    return false;
  }
  {
    // The count and the library's own set-up change together, so a
    // second transport never uses ENet half initialised.
    std::lock_guard lock(g_enetInitMutex);
    if (g_enetUsers.fetch_add(1) == 0 && enet_initialize() != 0) {
      g_enetUsers.fetch_sub(1);
      report(": enet_initialize failed");
      return false;
    }
  }
  libraryRef_ = true;
  host_ = enet_host_create(nullptr, 1, static_cast<size_t>(channelCount_), 0, 0);
  if (!host_) {
    releaseLibrary();
    report(": enet_host_create failed");
    return false;
  }
  ENetAddress address{};
  if (enet_address_set_host(&address, host.c_str()) != 0) {
    report(": enet_address_set_host failed for " + host);
    return false;
  }
  address.port = port;
  peer_ = enet_host_connect(host_, &address, static_cast<size_t>(channelCount_), connectData);
  if (!peer_) {
    report(": enet_host_connect failed (no free peer)");
    return false;
  }
  enet_peer_timeout(peer_, 0, peerTimeoutMs_, peerTimeoutMs_);

  bool connected = false;
  const int64_t deadline = nowNs() + static_cast<int64_t>(timeoutMs) * 1'000'000;
  while (nowNs() < deadline) {
    if (cancel_ && cancel_->load()) {
      report(": ENet CONNECT cancelled");
      break;
    }
    ENetEvent event;
    const int64_t leftMs = (deadline - nowNs()) / 1'000'000;
    const enet_uint32 wait = static_cast<enet_uint32>(std::clamp<int64_t>(leftMs, 1, 100));
    const int r = enet_host_service(host_, &event, wait);
    if (r > 0) {
      if (event.type == ENET_EVENT_TYPE_CONNECT) {
        connected = true;
        break;
      }
      if (event.type == ENET_EVENT_TYPE_RECEIVE) enet_packet_destroy(event.packet);
    }
  }
  if (!connected) {
    enet_peer_reset(peer_);
    peer_ = nullptr;
    report(": ENet CONNECT timeout");
    return false;
  }
  connected_ = true;
  report(": ENet peer established (connect-data=" + std::to_string(connectData) + ")");
  thread_ = std::thread([this] { serviceLoop(); });
  return true;
}

void EnetControlTransport::serviceLoop() {
  try {
    if (onConnected_) onConnected_();
    if (stopping_) return;
    for (;;) {
      const int64_t now = nowNs();
      std::vector<std::function<void()>> due;
      {
        std::lock_guard lock(mutex_);
        for (auto& call : scheduled_) {
          if (call.cancelled || call.dueNs > now) continue;
          due.push_back(call.fn);
          call.dueNs += call.intervalNs;
          if (call.dueNs < now) call.dueNs = now + call.intervalNs;
        }
      }
      for (auto& fn : due) fn();
      if (peer_) {
        rtt_ = peer_->roundTripTime;
        rttVariance_ = peer_->roundTripTimeVariance;
      }
      ENetEvent event;
      bool lost = false;
      // Drain every event that is ready, waiting at most 10 ms for the first.
      int r = enet_host_service(host_, &event, 10);
      while (r > 0) {
        if (event.type == ENET_EVENT_TYPE_RECEIVE) {
          if (onReceive_) onReceive_(event.channelID, event.packet->data, event.packet->dataLength);
          enet_packet_destroy(event.packet);
        } else if (event.type == ENET_EVENT_TYPE_DISCONNECT) {
          lost = true;
          break;
        }
        if (stopping_) break;
        r = enet_host_check_events(host_, &event);
      }
      if (lost) {
        report(": ENet peer disconnected");
        connected_ = false;
        peer_ = nullptr;
        if (onDisconnected_) onDisconnected_();
        return;
      }
      if (stopping_) return;
    }
  } catch (...) {
    report(": uncaught exception in loop thread");
  }
}

bool EnetControlTransport::send(uint8_t channel, const std::vector<uint8_t>& bytes) {
  if (!peer_ || !connected_ || bytes.empty()) return false;
  ENetPacket* packet = enet_packet_create(bytes.data(), bytes.size(), ENET_PACKET_FLAG_RELIABLE);
  if (!packet) return false;
  if (enet_peer_send(peer_, channel, packet) != 0) {
    enet_packet_destroy(packet);
    return false;
  }
  enet_host_flush(host_);
  return true;
}

uint64_t EnetControlTransport::schedule(int64_t intervalMs, std::function<void()> fn) {
  ScheduledCall call;
  call.id = nextId_.fetch_add(1);
  call.intervalNs = intervalMs * 1'000'000;
  call.dueNs = nowNs() + call.intervalNs;
  call.fn = std::move(fn);
  std::lock_guard lock(mutex_);
  scheduled_.push_back(std::move(call));
  return scheduled_.back().id;
}

void EnetControlTransport::cancel(uint64_t id) {
  std::lock_guard lock(mutex_);
  for (auto& call : scheduled_)
    if (call.id == id) call.cancelled = true;
}

void EnetControlTransport::disconnect() {
  const bool self = thread_.joinable() && thread_.get_id() == std::this_thread::get_id();
  stopping_ = true;
  // Called from a callback on the service thread: the loop ends at its next
  // pass, and the call from the owner's thread joins it and cleans up.
  if (self) return;
  if (thread_.joinable()) thread_.join();
  if (cleanedUp_) return;
  cleanedUp_ = true;
  if (host_ && peer_) {
    enet_peer_disconnect(peer_, 0);
    const int64_t until = nowNs() + 1'000'000'000;
    ENetEvent event;
    while (nowNs() < until) {
      const int r = enet_host_service(host_, &event, 50);
      if (r < 0) break;
      if (r == 0) continue;
      if (event.type == ENET_EVENT_TYPE_RECEIVE) enet_packet_destroy(event.packet);
      if (event.type == ENET_EVENT_TYPE_DISCONNECT) break;
    }
    peer_ = nullptr;
  }
  connected_ = false;
  if (host_) {
    enet_host_destroy(host_);
    host_ = nullptr;
  }
  releaseLibrary();
}

}  // namespace pelora::client::net
