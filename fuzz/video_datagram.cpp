// The video receiver's one entry per datagram, fed a sequence of datagrams. The first byte picks the
// configuration: bit 0 encrypted packets, bit 1 HEVC, bit 2 a packet size taken from the first packet
// (else 1024), bits 4-7 the minimum parity shards.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/client/video_rx.h"
#include "fuzz/stream_listener.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pelora::client::video;
  if (size < 1) return 0;
  const uint8_t pick = data[0];
  VideoReceiverConfig config;
  config.encrypted = (pick & 1) != 0;
  config.key = std::vector<uint8_t>(16, 0x42);
  config.videoFormat = (pick >> 1) & 1;
  config.packetSize = (pick & 4) ? 0 : 1024;
  config.minimumParityShards = pick >> 4;
  pelora::fuzz::TouchingListener listener;
  VideoReceiver receiver(config, &listener, [] {});
  for (const auto& datagram : pelora::fuzz::splitRecords(data + 1, size - 1))
    receiver.handleDatagram(datagram.data(), datagram.size());
  return 0;
}
