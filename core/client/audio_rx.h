// Audio reception: RTP packets of Opus data from the host's audio port,
// optionally AES-CBC encrypted, protected in blocks of four data and two
// parity packets. Packets are put back in order, rebuilt when possible,
// decoded with an Opus multistream decoder and handed on as AudioFrame PCM.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/client/records.h"

struct OpusMSDecoder;  // libopus, kept out of this header

namespace pelora::client::net {
class IDatagramTransport;
}

namespace pelora::client::audio {

// Defaults are what a stream session uses: 48 kHz stereo as one coupled
// Opus stream, mapping 0, 1 (left and right from the coupled pair), 5 ms
// packets and the first 100 packets skipped.
struct AudioReceiverConfig {
  std::string host;
  uint16_t port = 0;
  std::vector<uint8_t> pingPayload;  // used only when exactly 16 bytes
  bool encrypted = false;            // payloads are AES-CBC encrypted
  std::vector<uint8_t> key;          // 16-byte AES key
  uint32_t keyId = 0;                // seeds each packet's IV
  uint32_t sampleRate = 48000;
  uint32_t channels = 2;        // 1 to 8
  uint32_t streams = 1;         // at least 1
  uint32_t coupledStreams = 1;  // at most channels - streams
  std::array<uint8_t, 8> channelMapping{0, 1, 2, 3, 4, 5, 6, 7};
  uint32_t frameSamples = 240;  // samples per channel of one packet; conceals a lost one
  int32_t packetsToSkip = 100;  // discarded before decoding starts; negative counts as 0
};

inline constexpr uint8_t kAudioPayloadType = 97;
// How far (in packets, either way) a data packet may be from the next one to
// deliver and still count as the same run: within it a gap is concealed
// packet by packet; beyond it the queue starts afresh at that packet. Parity
// beyond it is not kept, so the queue holds a bounded number of blocks.
// Within it, packets behind the next one that agree with each other (a
// whole block's worth in sequence, or a few that the next packet continues)
// are a host that started its numbering again, and start the run there.
inline constexpr int kAudioResyncWindow = 64;
inline constexpr size_t kAudioRunAgrees = 4;
inline constexpr uint8_t kAudioParityPayloadType = 127;

// Puts data packets back in sequence order, fills gaps from the parity of
// their block, and outputs each sequence number once: as its Opus payload,
// or as lost when it cannot be had within the reorder limit.
class AudioFecQueue {
 public:
  using Output = std::function<void(const uint8_t* bytes, uint64_t size, bool lost)>;

  explicit AudioFecQueue(Output output, int32_t reorderLimit = 8);

  // A whole data packet, RTP header included (decrypted).
  void addData(const uint8_t* packet, size_t size);
  // Parity shard 4 or 5 of the block whose first sequence number is given.
  void addParity(int shardIndex, uint16_t firstSequence, const uint8_t* payload, size_t size);

  size_t blockCount() const { return blocks_.size(); }
  // Packets behind the run kept now, whole, in case they start a new run.
  size_t packetsKeptAside() const { return behind_.size(); }

 private:
  struct Block {
    std::vector<std::vector<uint8_t>> shards = std::vector<std::vector<uint8_t>>(6);
    std::vector<bool> present = std::vector<bool>(6, false);
    size_t shardLength = 0;
    bool rebuilt = false;
  };
  bool rebuild(Block& block);
  void deliver();
  // Starts the run at sequence s, dropping every block outside the window.
  void restartAt(uint16_t s);
  void store(uint16_t s, const uint8_t* packet, size_t size);
  // A packet behind the next one to deliver: a copy of one delivered, a
  // lone late one, or one of a numbering that started again.
  void addBehind(uint16_t s, const uint8_t* packet, size_t size);
  // The packets kept behind agreed: the run starts again at the first of
  // them, without the old run's packets that wait.
  void followBehind();
  static uint32_t fingerprint(const uint8_t* packet, size_t size);

  Output output_;
  int32_t reorderLimit_;
  std::map<uint16_t, Block> blocks_;
  uint16_t next_ = 0;
  uint16_t highest_ = 0;
  bool started_ = false;
  // What was delivered at each of the last kAudioResyncWindow sequence
  // numbers, so that a copy of it that comes late is known for one.
  struct Delivered {
    uint16_t sequence = 0;
    bool valid = false;
    uint32_t fingerprint = 0;
  };
  std::vector<Delivered> delivered_ = std::vector<Delivered>(kAudioResyncWindow);
  // Packets behind the next one to deliver that are not copies of what was
  // delivered, near each other; at most kAudioRunAgrees.
  std::vector<std::pair<uint16_t, std::vector<uint8_t>>> behind_;
};

class AudioReceiver {
 public:
  AudioReceiver(AudioReceiverConfig config, IStreamListener* listener);
  // Receives through the caller's transport instead of a UDP socket of its own (datagrams fed by hand).
  AudioReceiver(AudioReceiverConfig config, IStreamListener* listener,
                std::unique_ptr<net::IDatagramTransport> transport);
  ~AudioReceiver();
  AudioReceiver(const AudioReceiver&) = delete;
  AudioReceiver& operator=(const AudioReceiver&) = delete;

  void setEncryption(bool enabled, std::vector<uint8_t> key, uint32_t keyId);
  void setPingPayload(std::vector<uint8_t> payload);
  bool start();
  void stop();

  // One received datagram; the transport calls it on its I/O thread.
  void handleDatagram(const uint8_t* data, uint64_t size);

  uint64_t bytesReceived() const { return bytesReceived_.load(); }
  uint32_t pcmFramesDelivered() const { return pcmFrames_.load(); }

 private:
  void sendPing();
  void decode(const uint8_t* bytes, uint64_t size, bool lost);
  void log(const std::string& line);
  // Runs fn on the I/O thread while receiving, at once otherwise.
  void onIoThread(std::function<void()> fn);

  AudioReceiverConfig config_;
  IStreamListener* listener_;
  std::unique_ptr<net::IDatagramTransport> transport_;
  uint64_t pingTimer_ = 0;
  std::unique_ptr<AudioFecQueue> queue_;
  OpusMSDecoder* decoder_ = nullptr;
  std::vector<int16_t> pcm_;
  std::vector<uint8_t> decrypted_;
  int32_t toSkip_;
  std::atomic<bool> stopped_{true};
  uint32_t pingCounter_ = 0;
  bool firstPcmLogged_ = false;
  bool firstDatagramLogged_ = false;
  std::atomic<uint32_t> pcmFrames_{0};
  std::atomic<uint64_t> bytesReceived_{0};
};

}  // namespace pelora::client::audio
