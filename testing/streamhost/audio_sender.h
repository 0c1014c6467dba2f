// The test host's audio sender: a sine tone encoded with libopus in 5 ms
// constant-size packets, sent as RTP (payload type 97) with two parity
// packets (payload type 127) per block of four computed with the host's
// audio matrix, optionally AES-CBC encrypted. Switches inject loss,
// reordering, duplicates, late packets and oversized datagrams.
#pragma once

#include <cstdint>
#include <functional>
#include <random>
#include <vector>

#include "testing/streamhost/media_udp.h"

struct OpusMSEncoder;

namespace pelora::testing::streamhost {

struct AudioSenderOptions {
  uint16_t port = 0;  // the UDP port sent from; 0: a free one
  uint32_t sampleRate = 48000;
  uint32_t frameSamples = 240;  // 5 ms
  double leftHz = 440;          // tone on channel 0
  double rightHz = 440;         // tone on channel 1
  double amplitude = 0.5;       // of full scale
  int bitrate = 96000;
  uint16_t firstSequence = 0;  // rounded down to a block start (multiple of 4)
  bool encrypted = false;
  std::vector<uint8_t> key;  // 16 bytes
  uint32_t keyId = 0;
  bool sendParity = true;
  uint32_t seed = 1;

  // Faults.
  double lossRate = 0;           // chance that a packet (data or parity) is not sent
  bool lossWithinParity = true;  // at most two of a block's six packets are lost
  bool reorderBlocks = false;    // shuffle the six packets of each block
  double duplicateRate = 0;
  int latePacketsPerBlock = 0;     // resend packets of an older block after each block
  bool oversizedPerBlock = false;  // a 5000-byte datagram before each block
  // Called per data packet sequence number before the random faults; true drops it.
  std::function<bool(uint16_t sequence)> dropData;
  std::function<bool(uint16_t firstSequence, int shardIndex)> dropParity;
};

class AudioSender {
 public:
  explicit AudioSender(AudioSenderOptions options);
  ~AudioSender();
  AudioSender(const AudioSender&) = delete;
  AudioSender& operator=(const AudioSender&) = delete;

  uint16_t port() const { return socket_.port(); }
  MediaUdpSocket& socket() { return socket_; }
  bool waitForClient(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  bool ready() const { return encoder_ != nullptr; }

  // Encodes and sends the next block of four packets and its parity.
  void sendBlock();
  // The four clear data packets and two parity packets of the next block,
  // without faults, as they would go on the wire (encrypted when enabled).
  struct Block {
    std::vector<std::vector<uint8_t>> data;    // 4 packets
    std::vector<std::vector<uint8_t>> parity;  // 2 packets
    uint16_t firstSequence = 0;
  };
  Block makeBlock();

  bool sendRaw(const std::vector<uint8_t>& d) { return socket_.send(d); }

  uint64_t packetsSent() const { return dataSent_; }
  uint16_t nextSequence() const { return nextSequence_; }
  // The next block is numbered from `next` (rounded down to a block start),
  // as a host that re-creates its audio encoder starts its numbering again.
  void restartNumbering(uint16_t next) { nextSequence_ = static_cast<uint16_t>(next & 0xfffc); }
  size_t opusPacketSize() const { return opusSize_; }

 private:
  std::vector<uint8_t> encodeNext();

  AudioSenderOptions opt_;
  MediaUdpSocket socket_;
  OpusMSEncoder* encoder_ = nullptr;
  std::mt19937 rng_;
  uint16_t nextSequence_;
  uint16_t paritySequence_ = 0;
  uint64_t sampleCursor_ = 0;
  size_t opusSize_ = 0;
  uint64_t dataSent_ = 0;
  std::vector<std::vector<uint8_t>> older_;
};

}  // namespace pelora::testing::streamhost
