#include "core/client/enet_transport.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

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

// Everything the service loop touches. The transport and the running service
// thread each hold it, so a transport destroyed from its own callback leaves
// the loop a live object to finish on.
struct EnetControlTransport::State {
  struct ScheduledCall {
    uint64_t id = 0;
    int64_t intervalNs = 0;
    int64_t dueNs = 0;
    std::function<void()> fn;
    bool cancelled = false;
  };

  std::string name;
  std::function<void(const std::string&)> onError;
  uint64_t channelCount = 0;
  uint32_t peerTimeoutMs = 0;
  ReceiveFn onReceive;
  std::function<void()> onConnected;
  std::function<void()> onDisconnected;
  ENetHost* host = nullptr;
  ENetPeer* peer = nullptr;
  bool libraryRef = false;
  const std::atomic<bool>* cancel = nullptr;
  std::thread thread;
  std::atomic<bool> stopping{false};
  bool cleanedUp = false;
  std::atomic<bool> connected{false};
  std::atomic<uint32_t> rtt{0};
  std::atomic<uint32_t> rttVariance{0};
  std::mutex mutex;
  std::vector<ScheduledCall> scheduled;
  std::atomic<uint64_t> nextId{1};

  ~State() { cleanUp(); }

  bool onServiceThread() const { return thread.joinable() && thread.get_id() == std::this_thread::get_id(); }

  void report(const std::string& text) {
    if (onError) onError(name + text);
  }

  void releaseLibrary() {
    if (!libraryRef) return;
    libraryRef = false;
    std::lock_guard lock(g_enetInitMutex);
    if (g_enetUsers.fetch_sub(1) == 1) enet_deinitialize();
  }

  void serviceLoop();

  // Ends the connection gracefully and releases the host and the library.
  // Runs once the service thread is joined, or on that thread after its loop.
  void cleanUp() {
    if (cleanedUp) return;
    cleanedUp = true;
    if (host && peer) {
      enet_peer_disconnect(peer, 0);
      const int64_t until = nowNs() + 1'000'000'000;
      ENetEvent event;
      while (nowNs() < until) {
        const int r = enet_host_service(host, &event, 50);
        if (r < 0) break;
        if (r == 0) continue;
        if (event.type == ENET_EVENT_TYPE_RECEIVE) enet_packet_destroy(event.packet);
        if (event.type == ENET_EVENT_TYPE_DISCONNECT) break;
      }
      peer = nullptr;
    }
    connected = false;
    if (host) {
      enet_host_destroy(host);
      host = nullptr;
    }
    releaseLibrary();
  }
};

EnetControlTransport::EnetControlTransport(std::string name, std::function<void(const std::string&)> onError,
                                           uint64_t channelCount, uint32_t peerTimeoutMs)
    : state_(std::make_shared<State>()) {
  state_->name = std::move(name);
  state_->onError = std::move(onError);
  state_->channelCount = channelCount;
  state_->peerTimeoutMs = peerTimeoutMs;
}

EnetControlTransport::~EnetControlTransport() {
  State& s = *state_;
  if (s.onServiceThread()) {
    // Destroyed from its own thread: the loop ends when the current callback
    // returns (or has ended already), and the thread's own reference to the
    // state does the clean-up when it lets go.
    s.stopping = true;
    s.thread.detach();
    return;
  }
  disconnect();
}

void EnetControlTransport::setCancelFlag(const std::atomic<bool>* flag) { state_->cancel = flag; }
void EnetControlTransport::setOnReceive(ReceiveFn fn) { state_->onReceive = std::move(fn); }
void EnetControlTransport::setOnConnected(std::function<void()> fn) { state_->onConnected = std::move(fn); }
void EnetControlTransport::setOnDisconnected(std::function<void()> fn) { state_->onDisconnected = std::move(fn); }
uint32_t EnetControlTransport::roundTripTimeMs() const { return state_->rtt.load(); }
uint32_t EnetControlTransport::roundTripTimeVarianceMs() const { return state_->rttVariance.load(); }
bool EnetControlTransport::connected() const { return state_->connected.load(); }

bool EnetControlTransport::connect(const std::string& hostText, uint16_t port, uint32_t connectData, int timeoutMs) {
  State& s = *state_;
  if (s.host || s.libraryRef || s.cleanedUp) {
    s.report(": connect called twice");
    return false;
  }
  {
    // The count and the library's own set-up change together, so a
    // second transport never uses ENet half initialised.
    std::lock_guard lock(g_enetInitMutex);
    if (g_enetUsers.fetch_add(1) == 0 && enet_initialize() != 0) {
      g_enetUsers.fetch_sub(1);
      s.report(": enet_initialize failed");
      return false;
    }
  }
  s.libraryRef = true;
  s.host = enet_host_create(nullptr, 1, static_cast<size_t>(s.channelCount), 0, 0);
  if (!s.host) {
    s.releaseLibrary();
    s.report(": enet_host_create failed");
    return false;
  }
  ENetAddress address{};
  if (enet_address_set_host(&address, hostText.c_str()) != 0) {
    s.report(": enet_address_set_host failed for " + hostText);
    return false;
  }
  address.port = port;
  s.peer = enet_host_connect(s.host, &address, static_cast<size_t>(s.channelCount), connectData);
  if (!s.peer) {
    s.report(": enet_host_connect failed (no free peer)");
    return false;
  }
  enet_peer_timeout(s.peer, 0, s.peerTimeoutMs, s.peerTimeoutMs);

  bool connected = false;
  const int64_t deadline = nowNs() + static_cast<int64_t>(timeoutMs) * 1'000'000;
  while (nowNs() < deadline) {
    if (s.cancel && s.cancel->load()) {
      s.report(": ENet CONNECT cancelled");
      break;
    }
    ENetEvent event;
    const int64_t leftMs = (deadline - nowNs()) / 1'000'000;
    const enet_uint32 wait = static_cast<enet_uint32>(std::clamp<int64_t>(leftMs, 1, 100));
    const int r = enet_host_service(s.host, &event, wait);
    if (r > 0) {
      if (event.type == ENET_EVENT_TYPE_CONNECT) {
        connected = true;
        break;
      }
      if (event.type == ENET_EVENT_TYPE_RECEIVE) enet_packet_destroy(event.packet);
    }
  }
  if (!connected) {
    enet_peer_reset(s.peer);
    s.peer = nullptr;
    s.report(": ENet CONNECT timeout");
    return false;
  }
  s.connected = true;
  s.report(": ENet peer established (connect-data=" + std::to_string(connectData) + ")");
  s.thread = std::thread([keep = state_] { keep->serviceLoop(); });
  return true;
}

void EnetControlTransport::State::serviceLoop() {
  // After every call into the owner the loop looks at the stopping flag
  // before it calls the owner again: the call may have stopped or destroyed
  // the transport.
  try {
    uint32_t heardPackets = host->totalReceivedPackets;
    int64_t heardNs = nowNs();
    if (onConnected) onConnected();
    if (stopping) return;
    for (;;) {
      const int64_t now = nowNs();
      std::vector<std::function<void()>> due;
      {
        std::lock_guard lock(mutex);
        for (auto& call : scheduled) {
          if (call.cancelled || call.dueNs > now) continue;
          due.push_back(call.fn);
          call.dueNs += call.intervalNs;
          if (call.dueNs < now) call.dueNs = now + call.intervalNs;
        }
      }
      for (auto& fn : due) {
        fn();
        if (stopping) return;
      }
      if (peer) {
        rtt = peer->roundTripTime;
        rttVariance = peer->roundTripTimeVariance;
      }
      ENetEvent event;
      bool lost = false;
      // Drain every event that is ready, waiting at most 10 ms for the first.
      int r = enet_host_service(host, &event, 10);
      while (r > 0) {
        if (event.type == ENET_EVENT_TYPE_RECEIVE) {
          if (onReceive) onReceive(event.channelID, event.packet->data, event.packet->dataLength);
          enet_packet_destroy(event.packet);
        } else if (event.type == ENET_EVENT_TYPE_DISCONNECT) {
          lost = true;
          break;
        }
        if (stopping) return;
        r = enet_host_check_events(host, &event);
      }
      // ENet gives up on a silent peer only when a retransmission falls due
      // after the time-out, and retransmissions back off to many round
      // trips apart: on a real path the end came seconds late. A live host
      // acknowledges every reliable send (the control stream sends every
      // 50 ms, ENet pings when idle), so this long without a datagram from
      // it means the host is gone. The host has this one peer, so its
      // received-datagram count is the peer's.
      if (host->totalReceivedPackets != heardPackets) {
        heardPackets = host->totalReceivedPackets;
        heardNs = nowNs();
      }
      if (!lost && peer && peerTimeoutMs > 0 && nowNs() - heardNs >= int64_t(peerTimeoutMs) * 1'000'000) {
        report(": ENet peer timed out (nothing from the host for " + std::to_string(peerTimeoutMs) + " ms)");
        enet_peer_reset(peer);
        lost = true;
      }
      if (lost) {
        report(": ENet peer disconnected");
        connected = false;
        peer = nullptr;
        if (!stopping && onDisconnected) onDisconnected();
        return;
      }
      if (stopping) return;
    }
  } catch (...) {
    report(": uncaught exception in loop thread");
  }
}

bool EnetControlTransport::send(uint8_t channel, const std::vector<uint8_t>& bytes) {
  State& s = *state_;
  if (!s.peer || !s.connected || bytes.empty()) return false;
  ENetPacket* packet = enet_packet_create(bytes.data(), bytes.size(), ENET_PACKET_FLAG_RELIABLE);
  if (!packet) return false;
  if (enet_peer_send(s.peer, channel, packet) != 0) {
    enet_packet_destroy(packet);
    return false;
  }
  enet_host_flush(s.host);
  return true;
}

uint64_t EnetControlTransport::schedule(int64_t intervalMs, std::function<void()> fn) {
  State& s = *state_;
  State::ScheduledCall call;
  call.id = s.nextId.fetch_add(1);
  call.intervalNs = intervalMs * 1'000'000;
  call.dueNs = nowNs() + call.intervalNs;
  call.fn = std::move(fn);
  std::lock_guard lock(s.mutex);
  s.scheduled.push_back(std::move(call));
  return s.scheduled.back().id;
}

void EnetControlTransport::cancel(uint64_t id) {
  State& s = *state_;
  std::lock_guard lock(s.mutex);
  for (auto& call : s.scheduled)
    if (call.id == id) call.cancelled = true;
}

void EnetControlTransport::disconnect() {
  State& s = *state_;
  s.stopping = true;
  // Called from a callback on the service thread: the loop ends as that
  // callback returns; joining and cleaning up wait for the next call from
  // another thread, or the destruction.
  if (s.onServiceThread()) return;
  if (s.thread.joinable()) s.thread.join();
  s.cleanUp();
}

}  // namespace pelora::client::net
