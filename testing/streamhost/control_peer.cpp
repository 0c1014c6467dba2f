/*
 * Acts as the host end of the control connection. serve runs on its own thread, where it seals and
 * sends queued messages and passes arriving frames to receive, which decrypts them and records the
 * result in log_. mutex_ guards the log, the outgoing queue and the disconnect request, and cv_
 * wakes waitFor whenever the log changes. host_ is created before the thread starts and destroyed
 * after it is joined; peer_ is used by that thread alone.
 */
#include "testing/streamhost/control_peer.h"

#include <stdexcept>

#include <enet/enet.h>

#include "testing/streamhost/media_crypto.h"
#include "testing/streamhost/rtsp_server.h"

namespace pelora::testing::streamhost {
namespace {

uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}
uint32_t be32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
         p[3];
}
void putLe16(std::vector<uint8_t>& o, uint16_t v) {
  o.push_back(static_cast<uint8_t>(v));
  o.push_back(static_cast<uint8_t>(v >> 8));
}
void putLe32(std::vector<uint8_t>& o, uint32_t v) {
  putLe16(o, static_cast<uint16_t>(v));
  putLe16(o, static_cast<uint16_t>(v >> 16));
}

}  // namespace

// Keeps a reference, so the state must outlive this object.
ControlPeer::ControlPeer(HostState& state) : state_(state) {}

ControlPeer::~ControlPeer() { stop(); }

void ControlPeer::start(uint16_t port) {
  if (enet_initialize() != 0) throw std::runtime_error("control peer: enet_initialize failed");
  ENetAddress address{};
  enet_address_set_host(&address, "127.0.0.1");
  address.port = port;
  host_ = enet_host_create(&address, 4, 48, 0, 0);
  if (!host_) throw std::runtime_error("control peer: enet_host_create failed");
  ENetAddress bound{};
  // Asks the socket for its port, since port 0 lets the system choose one. port_ is set before the
  // thread starts.
  enet_socket_get_address(host_->socket, &bound);
  port_ = bound.port;
  thread_ = std::thread([this] { serve(); });
}

void ControlPeer::stop() {
  // The flag comes first, then the join, then the destroy, because serve uses host_ until it
  // returns. The flag is not cleared again, so an object serves one start. A second stop finds
  // nothing to do.
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
  if (host_) {
    enet_host_destroy(host_);
    host_ = nullptr;
  }
}

ControlLog ControlPeer::log() const {
  std::lock_guard lock(mutex_);
  return log_;
}

void ControlPeer::sendMessage(uint16_t type, std::vector<uint8_t> payload, uint8_t channel) {
  std::lock_guard lock(mutex_);
  outgoing_.push_back({type, std::move(payload), channel});
}

void ControlPeer::sendRumble(uint16_t controller, uint16_t low, uint16_t high) {
  // Four zero bytes come before the three little-endian values, ten bytes in all.
  std::vector<uint8_t> p(4, 0);
  putLe16(p, controller);
  putLe16(p, low);
  putLe16(p, high);
  sendMessage(0x010b, std::move(p));
}

void ControlPeer::sendCursor(bool hasImage, uint16_t width, uint16_t height, uint16_t hotX, uint16_t hotY,
                             const std::vector<uint8_t>& pixels) {
  std::vector<uint8_t> p{static_cast<uint8_t>(hasImage ? 1 : 0), 0};
  putLe16(p, width);
  putLe16(p, height);
  putLe16(p, hotX);
  putLe16(p, hotY);
  p.insert(p.end(), pixels.begin(), pixels.end());
  sendMessage(0x010c, std::move(p));
}

void ControlPeer::sendClipboard(const std::string& text) {
  const size_t n = text.size();
  for (size_t pos = 0; pos < n; pos += 60000) {
    const size_t len = std::min<size_t>(60000, n - pos);
    // Bit 0 marks the first chunk and bit 1 the last. 130000 bytes go out as 60000 with flag 1,
    // 60000 with 0 and 10000 with 2; a text that fits one chunk has flag 3, and an empty text
    // sends nothing. The chunk size keeps each message within the 16-bit length field.
    std::vector<uint8_t> c{static_cast<uint8_t>((pos == 0 ? 1 : 0) | (pos + len == n ? 2 : 0)), 0, 0, 0};
    putLe32(c, static_cast<uint32_t>(n));
    c.insert(c.end(), text.begin() + static_cast<std::ptrdiff_t>(pos),
             text.begin() + static_cast<std::ptrdiff_t>(pos + len));
    sendMessage(0x010d, std::move(c), 2);
  }
}

void ControlPeer::disconnectClient() {
  std::lock_guard lock(mutex_);
  disconnectRequested_ = true;
}

void ControlPeer::serve() {
  while (!stopping_) {
    std::vector<Outgoing> out;
    bool disconnect = false;
    if (peer_) {
      // Until the client's connection is through (it may count itself
      // connected a moment before this side does), what is asked waits.
      std::lock_guard lock(mutex_);
      // Swapping empties the queue in one step, so the lock is not held while sealing and sending.
      out.swap(outgoing_);
      disconnect = disconnectRequested_;
      disconnectRequested_ = false;
    }
    if (peer_) {
      const auto session = state_.session();
      const std::vector<uint8_t> key = session ? session->key : std::vector<uint8_t>{};
      for (auto& m : out) {
        std::vector<uint8_t> plain;
        putLe16(plain, m.type);
        putLe16(plain, static_cast<uint16_t>(m.payload.size()));
        plain.insert(plain.end(), m.payload.begin(), m.payload.end());
        // The number advances even if sealing fails, so the next message gets a fresh nonce.
        const uint32_t seq = sendSequence_++;
        const auto sealed = gcmSealWithTag(plain, key, hostgcm::nonce(seq, 'H', 'C'));
        if (sealed.size() < 16) continue;
        std::vector<uint8_t> frame;
        putLe16(frame, 1);
        // Counts tag and ciphertext, not the 8 header bytes. A rumble has 10 payload bytes, 14
        // with type and length, 30 sealed, and 38 as a frame.
        putLe16(frame, static_cast<uint16_t>(sealed.size()));
        putLe32(frame, seq);
        // The sealed data ends with the 16-byte tag, but the frame carries the tag first.
        frame.insert(frame.end(), sealed.end() - 16, sealed.end());
        frame.insert(frame.end(), sealed.begin(), sealed.end() - 16);
        ENetPacket* packet = enet_packet_create(frame.data(), frame.size(), ENET_PACKET_FLAG_RELIABLE);
        enet_peer_send(peer_, m.channel, packet);
      }
      if (disconnect) enet_peer_disconnect(peer_, 0);
      enet_host_flush(host_);
    }
    ENetEvent event;
    // Waits up to 5 ms, which also bounds how long stop and newly queued messages wait for an idle
    // loop.
    int r = enet_host_service(host_, &event, 5);
    while (r > 0) {
      if (event.type == ENET_EVENT_TYPE_CONNECT) {
        peer_ = event.peer;
        std::lock_guard lock(mutex_);
        log_.connected = true;
        log_.connectData = event.data;
        cv_.notify_all();
      } else if (event.type == ENET_EVENT_TYPE_RECEIVE) {
        // The data belongs to the packet, so it must be handled before the packet is destroyed.
        receive(event.channelID, event.packet->data, event.packet->dataLength);
        enet_packet_destroy(event.packet);
      } else if (event.type == ENET_EVENT_TYPE_DISCONNECT) {
        // An earlier client's disconnect must not clear a newer connection.
        if (event.peer == peer_) peer_ = nullptr;
        std::lock_guard lock(mutex_);
        log_.disconnected = true;
        cv_.notify_all();
      }
      r = enet_host_check_events(host_, &event);
    }
  }
}

void ControlPeer::receive(uint8_t channel, const uint8_t* data, size_t size) {
  const auto session = state_.session();
  const std::vector<uint8_t> key = session ? session->key : std::vector<uint8_t>{};
  std::lock_guard lock(mutex_);
  bool ok = false;
  std::vector<uint8_t> plain;
  // Frame layout: kind at 0, length at 2, sequence at 4, tag at 8, ciphertext from 24.
  if (size >= 24 && le16(data) == 1) {
    const uint32_t seq = le32(data + 4);
    plain = hostgcm::open(data + 24, size - 24, data + 8, key, hostgcm::nonce(seq, 'C', 'C'), ok);
    // Sequences must strictly rise; anyReceived_ lets the first one be 0. The check follows
    // decryption, so a frame that fails to open cannot move lastSequence_. A replay counts under
    // badFrames as well.
    if (ok && anyReceived_ && seq <= lastSequence_) {
      ++log_.replayed;
      ok = false;
    }
    if (ok) {
      anyReceived_ = true;
      lastSequence_ = seq;
      // A wrong length is only counted; the message is still processed.
      if (le16(data + 2) != size - 8) ++log_.lengthMismatches;
    }
  }
  if (!ok || plain.size() < 4) {
    ++log_.badFrames;
    cv_.notify_all();
    return;
  }
  const uint16_t type = le16(plain.data());
  const size_t length = le16(plain.data() + 2);
  if (length != plain.size() - 4) ++log_.lengthMismatches;
  const uint8_t* p = plain.data() + 4;
  const size_t n = plain.size() - 4;
  ++log_.messages[type];
  if (type == 0x0302) {
    log_.idrRequestTimes.push_back(std::chrono::steady_clock::now());
    idrRequests_.fetch_add(1);
  }
  log_.channelOf[type] = channel;
  if (type == 0x0206 && n >= 8) {
    HostInput in;
    in.channel = channel;
    in.type = le32(p + 4);
    // The big-endian size covers the 4-byte type and the payload but not itself: with n = 12 it
    // must be 8, leaving 4 payload bytes. On a mismatch the input is still logged, with an empty
    // payload.
    const uint32_t declared = be32(p);
    if (declared == n - 4)
      in.payload.assign(p + 8, p + n);
    else
      ++log_.lengthMismatches;
    log_.inputs.push_back(std::move(in));
  } else if (type == 0x010d && n >= 8) {
    if (p[0] & 1) {
      clipText_.clear();
      clipTotal_ = le32(p + 4);
    }
    clipText_.append(reinterpret_cast<const char*>(p + 8), n - 8);
    // Logged only when the last chunk brings the text to the announced size; otherwise the text is
    // not recorded.
    if ((p[0] & 2) && clipText_.size() == clipTotal_) log_.clipboard.push_back(clipText_);
  }
  cv_.notify_all();
}

}  // namespace pelora::testing::streamhost
