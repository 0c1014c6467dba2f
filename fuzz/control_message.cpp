// The host's control-stream messages. The input is a sequence of records (see splitRecords); the first
// byte of each picks how it arrives: odd, as raw bytes of a frame (corrupt and forged frames); even,
// as a message (type, length, payload) that this target seals with the session key, as the host does,
// so the readers behind the decryption (termination, rumble, cursor, clipboard chunks) see it.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/client/control_stream.h"
#include "core/client/crypto.h"
#include "core/client/enet_transport.h"
#include "fuzz/stream_listener.h"

namespace {

using namespace pelora::client;
using Bytes = std::vector<uint8_t>;

// Sends nothing anywhere: the stream under test only ever receives.
class SilentTransport : public net::IControlTransport {
 public:
  bool connect(const std::string&, uint16_t, uint32_t, int) override { return true; }
  void setCancelFlag(const std::atomic<bool>*) override {}
  bool send(uint8_t, const Bytes&) override { return true; }
  void setOnReceive(ReceiveFn) override {}
  void setOnConnected(std::function<void()>) override {}
  void setOnDisconnected(std::function<void()>) override {}
  uint64_t schedule(int64_t, std::function<void()>) override { return 1; }
  void cancel(uint64_t) override {}
  uint32_t roundTripTimeMs() const override { return 0; }
  uint32_t roundTripTimeVarianceMs() const override { return 0; }
  void disconnect() override {}
};

void appendLe16(Bytes& b, uint32_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}

Bytes seal(const Bytes& key, uint32_t sequence, const uint8_t* plain, size_t size) {
  const auto sealed = crypto::aesGcmSeal(crypto::ByteView(plain, size), key,
                                         crypto::makeGcmNonce(sequence, crypto::kFromHost, crypto::kChannelControl));
  Bytes frame;
  appendLe16(frame, 1);
  appendLe16(frame, static_cast<uint32_t>(16 + sealed.ciphertext.size()));
  for (int i = 0; i < 4; ++i) frame.push_back(static_cast<uint8_t>(sequence >> (8 * i)));
  frame.insert(frame.end(), sealed.tag.begin(), sealed.tag.end());
  frame.insert(frame.end(), sealed.ciphertext.begin(), sealed.ciphertext.end());
  return frame;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Bytes key(16, 0x42);
  control::ControlStreamConfig config;
  config.host = "127.0.0.1";
  config.port = 1;
  config.key = key;
  pelora::fuzz::TouchingListener listener;
  control::ControlStream stream(std::move(config), &listener);
  stream.setTransportFactory(
      [](std::function<void(const std::string&)>) { return std::make_unique<SilentTransport>(); });
  if (!stream.init()) return 0;
  uint32_t sequence = 0;
  for (const auto& record : pelora::fuzz::splitRecords(data, size)) {
    if (record.empty()) continue;
    const uint8_t channel = record[0] >> 1;
    if (record[0] & 1) {
      stream.dispatch(channel, record.data() + 1, record.size() - 1);
    } else {
      const Bytes frame = seal(key, ++sequence, record.data() + 1, record.size() - 1);
      stream.dispatch(channel, frame.data(), frame.size());
    }
  }
  return 0;
}
