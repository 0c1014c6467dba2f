// The audio receiver's one entry per datagram (data and parity packets, reordering, Opus decoding),
// fed a sequence of datagrams. The first byte picks the configuration: bit 0 encrypted payloads,
// bit 1 5.1 surround (else stereo), bit 2 no packets skipped before decoding (else the usual 100).
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/client/audio_rx.h"
#include "core/client/datagram.h"
#include "fuzz/stream_listener.h"

namespace {

// Stands in for the UDP socket: opening it starts no thread and binds nothing, so an input costs only
// what the receiver does with its datagrams.
class NoTransport final : public pelora::client::net::IDatagramTransport {
 public:
  bool open(const std::string&, uint16_t) override { return true; }
  void close() override {}
  void send(const uint8_t*, uint64_t) override {}
  void setOnDatagram(DatagramFn) override {}
  uint64_t schedule(int64_t, std::function<void()>) override { return 1; }
  void cancel(uint64_t) override {}
  void post(std::function<void()>) override {}
  void setOnOpenResult(OpenResultFn) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pelora::client::audio;
  if (size < 1) return 0;
  const uint8_t pick = data[0];
  AudioReceiverConfig config;
  config.encrypted = (pick & 1) != 0;
  config.key = std::vector<uint8_t>(16, 0x42);
  config.keyId = 7;
  config.host = "127.0.0.1";
  config.port = 9;
  if (pick & 2) {
    config.channels = 6;
    config.streams = 4;
    config.coupledStreams = 2;
  }
  if (pick & 4) config.packetsToSkip = 0;
  pelora::fuzz::TouchingListener listener;
  AudioReceiver receiver(config, &listener, std::make_unique<NoTransport>());
  // The Opus decoder is made by start(); the datagrams below are the receiver's only input.
  receiver.start();
  for (const auto& datagram : pelora::fuzz::splitRecords(data + 1, size - 1)) {
    receiver.handleDatagram(datagram.data(), datagram.size());
  }
  receiver.stop();
  return 0;
}
