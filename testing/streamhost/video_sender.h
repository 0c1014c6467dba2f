// The test host's video sender: frames an Annex B bitstream into the
// host's RTP video packets (frame header, fixed-size shards, FEC blocks with
// Cauchy parity, sequence and frame numbers, block and FEC words), optionally
// AES-GCM encrypted, and sends them over UDP to the client. Switches inject
// loss, reordering, duplicates, late packets and oversized datagrams.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <random>
#include <vector>

#include "testing/streamhost/media_udp.h"

namespace pelora::testing::streamhost {

struct VideoSenderOptions {
  uint16_t port = 0;               // the UDP port sent from; 0: a free one
  uint32_t packetSize = 1024;      // payload bytes per packet
  int fecPercentage = 20;          // written into the FEC word
  int minimumParityShards = 2;     // what the client assumes (the session passes 2)
  int maxDataShardsPerBlock = 64;  // smaller values spread a frame over more blocks (at most 4)
  uint16_t firstSequence = 0;
  uint32_t firstFrameNumber = 1;
  uint16_t latencyTenthsMs = 0;  // host processing time in the frame header
  bool encrypted = false;
  std::vector<uint8_t> key;  // 16-byte AES-GCM key when encrypted
  uint32_t seed = 1;

  // Faults.
  double lossRate = 0;             // chance that a shard is not sent
  bool lossWithinParity = true;    // never lose more shards of a block than it has parity
  bool reorder = false;            // shuffle each frame's packets
  double duplicateRate = 0;        // chance that a packet is sent twice
  int latePacketsPerFrame = 0;     // resend this many packets of the previous frame after each frame
  bool oversizedPerFrame = false;  // send a 5000-byte datagram before each frame
  // Called per packet before the random faults; true drops it.
  std::function<bool(uint32_t frameNumber, int block, int shardIndex, int dataShards)> dropPacket;
};

struct VideoPacketInfo {
  std::vector<uint8_t> bytes;  // as sent (encrypted when enabled)
  uint32_t frameNumber = 0;
  int block = 0;
  int shardIndex = 0;
  int dataShards = 0;
  int parityShards = 0;
};

class VideoSender {
 public:
  explicit VideoSender(VideoSenderOptions options);

  uint16_t port() const { return socket_.port(); }
  MediaUdpSocket& socket() { return socket_; }

  // Waits (bounded) for the client's first ping; false on time-out.
  bool waitForClient(std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // Builds the packets of one frame (no faults applied). Empty when the
  // frame does not fit in four blocks. Advances the frame and sequence
  // numbers.
  std::vector<VideoPacketInfo> packetize(const std::vector<uint8_t>& annexB, bool idr, uint32_t rtpTimestamp);

  // Packetizes one frame, applies the faults and sends it. Returns the
  // frame number used (0 when the frame did not fit).
  uint32_t sendFrame(const std::vector<uint8_t>& annexB, bool idr);

  // The next frame is numbered `nextFrame`, as a host that re-creates its
  // encoder starts its numbering again; the RTP time goes on.
  void restartNumbering(uint32_t nextFrame) { nextFrame_ = nextFrame; }
  uint32_t nextFrameNumber() const { return nextFrame_; }

  // Sends raw bytes as one datagram (for malformed-packet cases).
  bool sendRaw(const std::vector<uint8_t>& d);

  // Bytes of every datagram sent that the client should count (oversized
  // datagrams excluded).
  uint64_t bytesSent() const { return bytesSent_; }
  // Datagrams handed to the socket so far, of every kind (any thread).
  uint64_t datagramsSent() const { return datagramsSent_.load(); }
  uint64_t shardsDropped() const { return shardsDropped_; }
  uint32_t lastFrameNumber() const { return nextFrame_ - 1; }
  // Frames in which some block lost more shards than it has parity.
  uint32_t framesLostBeyondParity() const { return framesBeyondParity_; }
  // Frames that lost at least one data shard but no block beyond its parity:
  // the client must rebuild exactly these.
  uint32_t framesNeedingRepair() const { return framesNeedingRepair_; }

 private:
  std::vector<uint8_t> seal(const std::vector<uint8_t>& clear, uint32_t frameNumber);
  void transmit(const std::vector<uint8_t>& d);

  VideoSenderOptions opt_;
  MediaUdpSocket socket_;
  std::mt19937 rng_;
  uint16_t nextSequence_;
  uint32_t nextFrame_;
  uint32_t framesTimed_ = 0;  // frames given to sendFrame: their RTP time
  uint32_t streamPacketIndex_ = 0;
  uint32_t gcmCounter_ = 0;
  uint64_t bytesSent_ = 0;
  std::atomic<uint64_t> datagramsSent_{0};
  uint64_t shardsDropped_ = 0;
  uint32_t framesBeyondParity_ = 0;
  uint32_t framesNeedingRepair_ = 0;
  std::vector<std::vector<uint8_t>> previousFrame_;
};

}  // namespace pelora::testing::streamhost
