// Video reception: RTP datagrams from the host's video port, optionally
// AES-GCM encrypted, each one shard of a frame. Shards are grouped into FEC
// blocks, rebuilt with Reed-Solomon when some are lost, and whole frames are
// handed to the listener as VideoDecodeUnit records.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/client/records.h"
#include "core/client/reed_solomon.h"

namespace pelora::client::net {
class IDatagramTransport;
}

namespace pelora::client::video {

struct VideoReceiverConfig {
  std::string host;
  uint16_t port = 0;
  std::vector<uint8_t> pingPayload;  // used only when exactly 16 bytes
  uint32_t videoFormat = 0;          // 1 = HEVC, otherwise H.264
  uint32_t packetSize = 0;           // payload bytes per packet; 0 = take the first packet's
  int32_t minimumParityShards = 2;   // 0 or less means 2
  bool encrypted = false;            // packets are AES-GCM encrypted
  std::vector<uint8_t> key;          // 16-byte AES key
};

// Layout of one video packet after decryption.
namespace packet {
inline constexpr size_t kHeaderSize = 32;       // RTP header and the stream's FEC header
inline constexpr size_t kShardHeader = 16;      // bytes 16..31 travel with each shard
inline constexpr size_t kEncryptedHeader = 64;  // clear header, nonce, frame number, tag
}  // namespace packet

struct FecBlock {
  struct Shard {
    std::vector<uint8_t> bytes;
    bool present = false;
    uint8_t flags = 0;
    uint32_t timestamp = 0;  // the packet's RTP time
  };
  uint16_t firstSequence = 0;
  uint16_t firstParitySequence = 0;
  uint16_t lastSequence = 0;
  int32_t dataShards = 0;
  int32_t parityShards = 0;
  int32_t fecPercentage = 0;
  bool initialised = false;
  std::vector<Shard> shards;  // data, then parity
  int32_t presentData = 0;
  int32_t presentTotal = 0;
  // Packets whose sequence number less their shard index is not the block's
  // first sequence number: one of the two was damaged on the way. They wait
  // here (whole, a few at most) until more packets of the block say whether
  // they or the block's first packet were wrong.
  struct Disputed {
    uint16_t firstSequence = 0;
    int32_t shardIndex = 0;
    std::vector<uint8_t> packet;
  };
  std::vector<Disputed> disputed;
};

// One assembled frame; `bitstream` points into a buffer of the
// depacketizer's and stays valid until the next packet is added.
struct AssembledFrame {
  const uint8_t* bitstream = nullptr;
  uint64_t size = 0;
  uint32_t frameType = 0;  // 1 = IDR
  uint32_t frameNumber = 0;
  uint32_t rtpTimestamp = 0;
  uint64_t presentationTimeUs = 0;
  uint16_t latencyField = 0;  // host processing time, tenths of a millisecond
  bool repaired = false;
};

// Groups accepted packets into frames. Not thread-safe: one receive thread.
class VideoDepacketizer {
 public:
  VideoDepacketizer(uint32_t videoFormat, int32_t minimumParityShards, uint32_t packetSize);

  // Adds one clear packet. Returns the number of frames it completed, which
  // frames() then describes in order: more than one when it made the
  // depacketizer follow a run of packets it had kept aside, which are then
  // added again.
  size_t addPacket(const uint8_t* data, size_t size);
  const std::vector<AssembledFrame>& frames() const { return frames_; }
  // The last frame completed; only after addPacket returned more than 0.
  const AssembledFrame& frame() const { return frames_.back(); }

  uint32_t dropCount() const { return dropCount_; }
  // Packets thrown away because they did not fit the stream: frame numbers
  // far from the current one, short packets.
  uint32_t discardedCount() const { return discarded_; }
  // Times the depacketizer gave up the frame numbers it followed for the
  // ones that packets kept bringing.
  uint32_t resyncCount() const { return resyncs_; }
  // False for a packet of frame `frameNumber` that would surely be ignored
  // (a late packet of a frame already finished or passed, whose clear
  // header matches that frame): the receiver drops such encrypted packets
  // before it decrypts them. `header` is the packet's clear 32 bytes.
  bool wantsPacket(uint32_t frameNumber, const uint8_t* header) const;

  // How far ahead of the frame followed a packet may start a new frame, and
  // how many packets outside that window, agreeing with each other, make
  // the depacketizer follow them instead.
  static constexpr uint32_t kFrameWindow = 32;
  static constexpr uint32_t kResyncAfter = 16;
  // Packets of candidate runs kept whole now (each run keeps at most
  // kResyncAfter), so that the run followed is added from its first packet:
  // a host that starts its numbering again starts it with a key frame.
  size_t packetsKeptAside() const;
  // True while frames are held back until a key frame: the stream's
  // numbering went back (a host that re-created its encoder), and frames
  // that are not key frames would be decoded on the old stream's pictures.
  bool awaitingKeyFrame() const { return awaitingKeyFrame_; }
  uint32_t currentFrameNumber() const { return currentFrame_; }
  uint32_t lastFinishedFrame() const { return lastFinished_; }
  uint32_t packetSize() const { return packetSize_; }
  // Times a learned packet size was given up for the length the stream's
  // packets kept having while frames failed.
  uint32_t relearnCount() const { return relearns_; }
  // How many frames in a row must fail before the packet size is learned again.
  static constexpr uint32_t kRelearnAfterFailures = 2;
  bool frameInProgress() const { return inProgress_; }

  // True for a packet the receiver accepts at all (size and RTP bytes).
  static bool isValidPacket(const uint8_t* data, size_t size);

 private:
  enum class Place { New, Current, Late, Behind, Outside };
  Place place(uint32_t frameNumber) const;
  void addOne(const uint8_t* data, size_t size);
  enum class Admit { Refused, Accepted, Replayed };
  Admit admit(const uint8_t* data, size_t size);
  // A late packet that belongs to the frame of that number seen before:
  // same RTP timestamp, and the same block start where that block was seen.
  bool matchesSeenFrame(uint32_t frameNumber, const uint8_t* data) const;
  void rememberFrame(uint32_t frameNumber, const uint8_t* data);
  // The frame in progress ends (finished or abandoned): its seen slot takes
  // the time most of its shards carry and the blocks' starts as they stand,
  // so that one odd packet does not make its own late packets look foreign.
  void recordFrame();
  void resyncTo(uint32_t frameNumber, bool backwards);
  // Follows a run that agreed: the depacketizer starts again at the run's
  // first packet and adds the run's packets again, in the order they came.
  // `counted` of them were counted as discarded.
  void followRun(std::vector<std::vector<uint8_t>> packets, bool backwards, size_t counted);
  void endRuns();
  bool storeShard(const uint8_t* data, size_t size);
  bool learnPacketSize();
  void startFrame(uint32_t number);
  void abandonFrame();
  bool tryFinish();
  // A frame was lost or did not fit its own header; a frame that came whole
  // ends the run.
  void frameFailed();
  void frameCameWhole();
  void initialiseBlock(FecBlock& block, const uint8_t* data);
  // The block's first packet disagreed with the later ones: the block is
  // built again on the sequence numbers most of its packets share.
  bool rebaseBlock(FecBlock& block, uint16_t firstSequence, const uint8_t* data, size_t size);

  uint32_t videoFormat_;
  int32_t minimumParity_;
  uint32_t packetSize_;
  uint32_t currentFrame_ = 0;
  uint32_t lastFinished_ = 0;
  bool inProgress_ = false;
  uint32_t rtpTimestamp_ = 0;
  int32_t blockCount_ = 0;
  std::map<int, FecBlock> blocks_;
  uint32_t dropCount_ = 0;
  uint32_t discarded_ = 0;
  uint32_t resyncs_ = 0;
  // The last packets from outside the frames followed, each with the length
  // of the run of agreeing packets it ends: consecutive sequence numbers
  // within one frame, or the next frame. Junk that merely looks like packets
  // never agrees, and the runs of real packets survive many junk packets
  // between them, so junk never becomes the stream followed. A packet of
  // the frames followed ends every run (a new generation).
  struct Candidate {
    uint32_t frame = 0;
    uint16_t sequence = 0;
    uint32_t agreeing = 0;
    uint32_t originFrame = 0;  // the run's first frame number
    uint32_t generation = 0;
    // The run's packets up to this one, whole, in the order they came; a
    // later packet that continues this one shares them.
    std::shared_ptr<std::vector<std::vector<uint8_t>>> packets;
  };
  // The packets of the run `run` ends, for a packet that continues it.
  std::shared_ptr<std::vector<std::vector<uint8_t>>> runPackets(const Candidate& run) const;
  // Packets that fit neither the frame followed nor a frame seen: the run
  // of agreeing packets this one continues, or null.
  const Candidate* runContinued(uint32_t frameNumber, uint16_t sequence) const;
  static constexpr size_t kCandidates = 64;
  std::vector<Candidate> candidates_ = std::vector<Candidate>(kCandidates);
  size_t nextCandidate_ = 0;
  uint32_t generation_ = 1;
  bool runsKept_ = false;  // some candidate holds packets
  bool replaying_ = false;
  // Frames seen lately, by frame number modulo the ring's size: a late
  // packet of one of them is a straggler, anything else with that number
  // comes from another stream (or is junk).
  struct SeenFrame {
    uint32_t number = 0;
    uint32_t timestamp = 0;
    uint16_t blockFirst[4] = {0, 0, 0, 0};
    uint8_t blocksSeen = 0;
  };
  static constexpr size_t kSeenFrames = 128;
  std::vector<SeenFrame> seen_ = std::vector<SeenFrame>(kSeenFrames);
  uint32_t lastDelivered_ = 0;  // the last frame handed on; 0 before the first
  bool awaitingKeyFrame_ = false;
  // The packet size came from the stream (not from the configuration), so
  // the stream may correct it: the frames failed in a row since the last
  // whole one, and the payload lengths of the packets seen meanwhile.
  bool sizeLearned_ = false;
  uint32_t failedInARow_ = 0;
  uint32_t fittingPackets_ = 0;
  std::map<uint32_t, uint32_t> otherLengths_;
  uint32_t relearns_ = 0;
  // Until the packet size is known: the current frame's packets, kept whole.
  std::vector<std::vector<uint8_t>> pending_;
  std::vector<uint8_t> frameBuffer_;
  std::vector<bool> presentBits_;
  fec::VideoBlockDecoder recovery_;
  AssembledFrame frame_;
  // The frames the packet being added completed, each with its own buffer;
  // the buffers are used again once the next packet is added.
  std::vector<AssembledFrame> frames_;
  std::vector<std::vector<uint8_t>> buffers_, spare_;
};

class VideoReceiver {
 public:
  VideoReceiver(VideoReceiverConfig config, IStreamListener* listener, std::function<void()> requestIdr);
  ~VideoReceiver();
  VideoReceiver(const VideoReceiver&) = delete;
  VideoReceiver& operator=(const VideoReceiver&) = delete;

  bool start();
  void stop();
  // Called on the receive thread for every IDR frame handed on; set before start.
  void setKeyFrameObserver(std::function<void()> observer) { keyFrameObserver_ = std::move(observer); }

  // One received datagram. The transport calls it on its I/O thread;
  // benchmarks call it directly.
  void handleDatagram(const uint8_t* data, uint64_t size);

  uint32_t framesAssembled() const { return framesAssembled_.load(); }
  uint32_t idrFrames() const { return idrFrames_.load(); }
  uint32_t repairedFrames() const { return repairedFrames_.load(); }
  uint32_t lastFrameNumber() const { return lastFrameNumber_.load(); }
  uint32_t framesDropped() const { return framesDropped_.load(); }
  uint32_t packetsDiscarded() const { return packetsDiscarded_.load(); }
  uint64_t bytesReceived() const { return bytesReceived_.load(); }
  double hostLatencyMs() const { return hostLatencyMs_.load(); }

  // Local UDP port of the receive socket; 0 before start.
  uint16_t localPort() const;
  // The receive buffer the socket asks for: a key frame of a desktop is
  // hundreds of KB, arriving in one burst at the link's speed.
  static constexpr int kReceiveBufferBytes = 8 << 20;
  // What the system granted of it; 0 before start.
  int receiveBufferBytes() const;

 private:
  void sendPing();
  void log(const std::string& line);
  void deliver(const AssembledFrame& frame);

  VideoReceiverConfig config_;
  IStreamListener* listener_;
  std::function<void()> requestIdr_;
  std::function<void()> keyFrameObserver_;
  std::unique_ptr<net::IDatagramTransport> transport_;
  uint64_t pingTimer_ = 0;
  VideoDepacketizer depacketizer_;
  std::vector<uint8_t> decrypted_;
  std::atomic<bool> stopped_{true};
  uint32_t pingCounter_ = 0;
  uint32_t lastDropSeen_ = 0;
  bool firstFrameLogged_ = false;

  std::atomic<uint32_t> framesAssembled_{0};
  std::atomic<uint32_t> idrFrames_{0};
  std::atomic<uint32_t> repairedFrames_{0};
  std::atomic<uint32_t> lastFrameNumber_{0};
  std::atomic<uint32_t> framesDropped_{0};
  std::atomic<uint32_t> packetsDiscarded_{0};
  uint32_t lastResyncSeen_ = 0;
  uint32_t lastRelearnSeen_ = 0;
  std::atomic<uint64_t> bytesReceived_{0};
  std::atomic<double> hostLatencyMs_{0};
};

// The ping the receivers send every 500 ms: a 16-byte payload followed by
// the counter (big-endian), or "PING" when the payload is not 16 bytes.
std::vector<uint8_t> makePing(const std::vector<uint8_t>& payload, uint32_t counter);

}  // namespace pelora::client::video
