/*
 * Turns audio datagrams into PCM: AudioReceiver sorts them by payload type, AudioFecQueue puts
 * them in sequence, and an Opus multistream decoder fills the frames passed to the listener. The
 * queue files packets in blocks of four data shards and two parity shards, and calls its output
 * synchronously, in order, with either a payload or a loss for the number it has reached. That
 * output is decode(), so receiving, ordering and decoding run as one call chain from the
 * transport's callback. The packet state has no lock; setters therefore post their changes to the
 * transport while it runs.
 */
#include "core/client/audio_rx.h"

#include <cstdlib>
#include <cstring>

#include <opus/opus_multistream.h>

#include "core/client/crypto.h"
#include "core/client/datagram.h"
#include "core/client/reed_solomon.h"
#include "core/client/video_rx.h"  // makePing: both receivers ping alike

namespace pelora::client::audio {

namespace {

constexpr size_t kRtpHeader = 12;
// The 12 RTP bytes and 12 more, in which byte 12 holds the shard index and bytes 14 and 15 the
// first sequence number of the block.
constexpr size_t kParityHeader = 24;
constexpr int kMaxFrameSamples = 5760;  // 120 ms at 48 kHz: the largest Opus frame
// Parity blocks kept before the first data packet gives the run a position.
constexpr size_t kMaxPendingBlocks = kAudioResyncWindow / 4 + 2;

// Signed distance a - b on the 16-bit sequence circle.
int16_t seqDiff(uint16_t a, uint16_t b) { return static_cast<int16_t>(static_cast<uint16_t>(a - b)); }

}  // namespace

// ---------------------------------------------------------------------------
// Queue

AudioFecQueue::AudioFecQueue(Output output, int32_t reorderLimit)
    : output_(std::move(output)), reorderLimit_(reorderLimit < 1 ? 8 : reorderLimit) {}

// Packets ahead of next_ are stored and delivered, packets behind it go to addBehind(), and a
// distant one restarts the run. The queue copies what it keeps, so the caller may reuse the
// buffer.
void AudioFecQueue::addData(const uint8_t* packet, size_t size) {
  if (!packet || size <= kRtpHeader) return;
  const uint16_t s = static_cast<uint16_t>((packet[2] << 8) | packet[3]);
  // A first packet, or one so far from the run that concealing the gap
  // packet by packet would stall this thread for seconds (a jump of 32,000
  // is 160 s of audio), starts the run here.
  const int distance = seqDiff(s, next_);
  // The distance wraps with the sequence numbers: next_ 65534 and s 2 give 4, a small step
  // forward.
  if (!started_ || distance > kAudioResyncWindow || distance < -kAudioResyncWindow) {
    restartAt(s);
  } else if (distance < 0) {
    addBehind(s, packet, size);
    return;
  } else if (!behind_.empty()) {
    // Packets that went back, continued in sequence by this one: the host
    // numbers from further back now.
    uint16_t last = behind_.front().first;
    // Finds the newest kept number on the circle; they are stored in order of arrival, so the last
    // entry need not be it.
    for (const auto& [q, p] : behind_)
      if (seqDiff(q, last) > 0) last = q;
    const int step = seqDiff(s, last);
    // If the kept packets end at 102 and this one is 103, the step is 1 and the run moves back to
    // them. Otherwise this packet confirms the current run, and the kept ones are dropped.
    if (step >= 1 && step <= static_cast<int>(kAudioRunAgrees)) followBehind();
    behind_.clear();
  }
  if (seqDiff(s, highest_) > 0) highest_ = s;
  store(s, packet, size);
  deliver();
}

// The first copy of a shard wins. The block's key is the number with its low two bits cleared:
// 0x1236 goes to block 0x1234, index 2. Data shards keep their RTP header, which deliver() strips.
void AudioFecQueue::store(uint16_t s, const uint8_t* packet, size_t size) {
  Block& block = blocks_[static_cast<uint16_t>(s & 0xfffc)];
  const size_t index = s & 3;
  if (!block.present[index]) {
    block.shards[index].assign(packet, packet + size);
    block.present[index] = true;
    if (block.shardLength == 0) block.shardLength = size;
  }
}

// A packet rebuilt from parity is as long as its block's shards, the
// original zero-padded: the trailing zeros do not count.
uint32_t AudioFecQueue::fingerprint(const uint8_t* packet, size_t size) {
  while (size > kRtpHeader && packet[size - 1] == 0) --size;
  uint32_t h = 2166136261u;  // FNV-1a over the payload
  for (size_t i = kRtpHeader; i < size; ++i) h = (h ^ packet[i]) * 16777619u;
  return h;
}

// Collects packets numbered before next_, which are either stragglers or the start of a run the
// host numbers from further back. The run moves only when kAudioRunAgrees different numbers have
// gathered near each other.
void AudioFecQueue::addBehind(uint16_t s, const uint8_t* packet, size_t size) {
  const Delivered& d = delivered_[s % delivered_.size()];
  // The sequence must be compared too, because numbers a multiple of the ring's size apart share
  // an entry. A number that was reported lost has valid unset, so its late packet is not taken for
  // a copy.
  if (d.valid && d.sequence == s && d.fingerprint == fingerprint(packet, size)) return;  // a copy, late
  for (const auto& [q, p] : behind_)
    if (q == s) return;
  // A packet far from those kept starts the set again: lone late packets
  // and junk never gather a block's worth near each other.
  if (!behind_.empty() && std::abs(seqDiff(s, behind_.front().first)) >= static_cast<int>(2 * kAudioRunAgrees))
    behind_.clear();
  behind_.emplace_back(s, std::vector<uint8_t>(packet, packet + size));
  if (behind_.size() >= kAudioRunAgrees) {
    followBehind();
    deliver();
  }
}

// Makes the kept packets the current run. behind_ must not be empty, and the caller has to call
// deliver() afterwards.
void AudioFecQueue::followBehind() {
  auto kept = std::move(behind_);
  behind_.clear();
  uint16_t first = kept.front().first;
  for (const auto& [q, p] : kept)
    if (seqDiff(q, first) < 0) first = q;
  // The old run's packets still waiting carry numbers the new one will use.
  blocks_.clear();
  // Starts at the earliest number: packets kept as 102, 100, 101 give next_ 100, and the loop
  // below raises highest_ to 102.
  next_ = highest_ = first;
  for (const auto& [q, p] : kept) {
    if (seqDiff(q, highest_) > 0) highest_ = q;
    store(q, p.data(), p.size());
  }
}

// Files a parity shard, index 4 or 5, under the first sequence number of its block. That number
// has to be a multiple of four to meet the data shards, since store() and deliver() form their
// keys that way.
void AudioFecQueue::addParity(int shardIndex, uint16_t firstSequence, const uint8_t* payload, size_t size) {
  if ((shardIndex != 4 && shardIndex != 5) || !payload || size == 0) return;
  if (started_) {
    // A block is of use until its fourth packet has been passed. With firstSequence 100 it is
    // still accepted at next_ 103, but not at 104.
    if (seqDiff(static_cast<uint16_t>(firstSequence + 3), next_) < 0) return;
    if (seqDiff(firstSequence, next_) > kAudioResyncWindow) return;  // not of this run yet
  } else if (blocks_.size() >= kMaxPendingBlocks && !blocks_.count(firstSequence)) {
    return;  // before the first data packet nothing would ever release them
  }
  Block& block = blocks_[firstSequence];
  const auto index = static_cast<size_t>(shardIndex);
  if (!block.present[index]) {
    block.shards[index].assign(payload, payload + size);
    block.present[index] = true;
    if (block.shardLength == 0) block.shardLength = size;
  }
  // Before the first data packet there is no position to deliver from.
  if (started_) deliver();
}

// Moves the position to s without reporting the numbers in between as lost. Blocks that reach s or
// lie within the window ahead survive, so parity that came before the first data packet can still
// help.
void AudioFecQueue::restartAt(uint16_t s) {
  started_ = true;
  behind_.clear();
  next_ = highest_ = s;
  for (auto b = blocks_.begin(); b != blocks_.end();) {
    const int from = seqDiff(static_cast<uint16_t>(b->first + 3), s);
    if (from < 0 || seqDiff(b->first, s) > kAudioResyncWindow)
      b = blocks_.erase(b);
    else
      ++b;
  }
}

// Returns true once all four data shards are there, received or recovered. The rebuilt flag spares
// later calls the work.
bool AudioFecQueue::rebuild(Block& block) {
  if (block.rebuilt) return true;
  if (block.shardLength == 0) return false;
  if (block.present[0] && block.present[1] && block.present[2] && block.present[3]) {
    block.rebuilt = true;
    return true;
  }
  int count = 0;
  for (bool b : block.present) count += b ? 1 : 0;
  // Four shards of either kind are enough: data 0, 1 and 3 with parity 4 bring back data 2. With
  // fewer, the block waits for another shard.
  if (count < 4) return false;
  if (!fec::recoverAudioBlock(block.shardLength, block.shards, block.present)) return false;
  for (size_t i = 0; i < 4; ++i) block.present[i] = true;
  block.rebuilt = true;
  return true;
}

// Advances next_ one number at a time until a missing packet is still worth waiting for. It also
// stops after the newest packet, where the distance to highest_ becomes negative.
void AudioFecQueue::deliver() {
  for (;;) {
    const uint16_t n = next_;
    const size_t index = n & 3;
    auto it = blocks_.find(static_cast<uint16_t>(n & 0xfffc));
    bool have = false;
    if (it != blocks_.end()) {
      Block& block = it->second;
      // A packet that arrived is used as it is; recovery is tried only when the wanted one is
      // missing.
      have = block.present[index] || (rebuild(block) && block.present[index]);
    }
    Delivered& record = delivered_[n % delivered_.size()];
    if (have) {
      const auto& shard = it->second.shards[index];
      // Cleared first, so that a shard without payload, which is reported as lost, leaves no
      // fingerprint to match.
      record = Delivered{n, false, 0};
      if (shard.size() <= kRtpHeader) {
        output_(nullptr, 0, true);
      } else {
        record.valid = true;
        record.fingerprint = fingerprint(shard.data(), shard.size());
        // The pointer leads into the block's own shard, which may be erased below, so it holds
        // only during the call.
        output_(shard.data() + kRtpHeader, shard.size() - kRtpHeader, false);
      }
    } else if (seqDiff(highest_, n) <= reorderLimit_) {
      return;  // wait: it may still arrive or be rebuilt
    } else {
      // Given up: with a limit of 8 and next_ 100, highest_ 108 still waits, while 109 reports 100
      // as lost and then waits for 101.
      record = Delivered{n, false, 0};
      output_(nullptr, 0, true);
    }
    // The cast wraps 65535 to 0.
    next_ = static_cast<uint16_t>(n + 1);
    // After a block's fourth number, every block that ends before next_ goes, including the one
    // just used: at next_ 104, block 100 ends at 103 and is erased.
    if (index == 3) {
      for (auto b = blocks_.begin(); b != blocks_.end();) {
        if (seqDiff(static_cast<uint16_t>(b->first + 3), next_) < 0)
          b = blocks_.erase(b);
        else
          ++b;
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Receiver

AudioReceiver::AudioReceiver(AudioReceiverConfig config, IStreamListener* listener)
    : config_(std::move(config)),
      listener_(listener),
      queue_(
          std::make_unique<AudioFecQueue>([this](const uint8_t* b, uint64_t n, bool lost) { decode(b, n, lost); }, 8)),
      toSkip_(config_.packetsToSkip < 0 ? 0 : config_.packetsToSkip) {}

// Takes a ready transport; start() creates its own only when there is none.
AudioReceiver::AudioReceiver(AudioReceiverConfig config, IStreamListener* listener,
                             std::unique_ptr<net::IDatagramTransport> transport)
    : AudioReceiver(std::move(config), listener) {
  transport_ = std::move(transport);
}

// The transport goes before the decoder, because its datagram callback leads to decode(), which
// uses decoder_.
AudioReceiver::~AudioReceiver() {
  stop();
  transport_.reset();
  if (decoder_) opus_multistream_decoder_destroy(decoder_);
}

void AudioReceiver::log(const std::string& line) {
  if (listener_) listener_->onLogMessage(line);
}

void AudioReceiver::onIoThread(std::function<void()> fn) {
  if (transport_ && !stopped_.load())
    transport_->post(std::move(fn));
  else
    fn();  // no I/O thread runs: nothing races the packet state
}

// The three values change in one task, so no packet is decrypted with the new key and the old key
// id.
void AudioReceiver::setEncryption(bool enabled, std::vector<uint8_t> key, uint32_t keyId) {
  onIoThread([this, enabled, key = std::move(key), keyId]() mutable {
    config_.encrypted = enabled;
    config_.key = std::move(key);
    config_.keyId = keyId;
  });
}

void AudioReceiver::setPingPayload(std::vector<uint8_t> payload) {
  onIoThread([this, payload = std::move(payload)]() mutable {
    config_.pingPayload = std::move(payload);
    pingCounter_ = 0;
  });
}

// Can be called again after a failure to open: a decoder and transport that already exist are
// kept.
bool AudioReceiver::start() {
  pingCounter_ = 0;
  if (!decoder_) {
    const uint32_t ch = config_.channels, st = config_.streams, cs = config_.coupledStreams;
    int err = OPUS_OK;
    OpusMSDecoder* dec = nullptr;
    // Each coupled stream carries two channels and each other stream one, so six channels fit four
    // streams with two coupled. The sum is taken in 64 bits so that large values cannot wrap past
    // the check.
    if (ch >= 1 && ch <= 8 && st >= 1 && static_cast<uint64_t>(st) + cs <= ch) {
      dec = opus_multistream_decoder_create(static_cast<opus_int32>(config_.sampleRate), static_cast<int>(ch),
                                            static_cast<int>(st), static_cast<int>(cs), config_.channelMapping.data(),
                                            &err);
    }
    if (!dec || err != OPUS_OK) {
      if (dec) opus_multistream_decoder_destroy(dec);
      log("audio-rx: opus decoder not created (config: ch=" + std::to_string(ch) + " streams=" + std::to_string(st) +
          ")");
      return false;
    }
    decoder_ = dec;
  }
  // Room for the largest frame on all channels, 11,520 samples for stereo; decode() relies on this
  // size.
  pcm_.assign(static_cast<size_t>(config_.channels) * kMaxFrameSamples, 0);
  if (!transport_) {
    transport_ =
        std::make_unique<net::AsioDatagramTransport>("audio-rx", [this](const std::string& line) { log(line); });
  }
  // The callback is set before opening, so the first datagram already finds it.
  transport_->setOnDatagram([this](const uint8_t* d, uint64_t n) { handleDatagram(d, n); });
  // Cleared before the first ping is posted, because sendPing() does nothing while stopped_ is
  // set.
  stopped_ = false;
  if (!transport_->open(config_.host, config_.port)) {
    log("audio-rx: transport failed to open");
    stopped_ = true;
    return false;
  }
  // Sends one ping without waiting for the 500 ms timer.
  transport_->post([this] { sendPing(); });
  pingTimer_ = transport_->schedule(500, [this] { sendPing(); });
  log("audio-rx: 500ms ping + RTP/Opus receive on " + config_.host + ":" + std::to_string(config_.port) +
      (config_.encrypted ? " (audio encryption \xC2\xA7"
                           "10.3 enabled)"
                         : ""));
  return true;
}

void AudioReceiver::stop() {
  // The exchange lets only one of several callers close the transport.
  if (stopped_.exchange(true)) return;
  if (transport_) transport_->close();
}

void AudioReceiver::sendPing() {
  if (stopped_.load() || !transport_) return;
  const auto ping = video::makePing(config_.pingPayload, pingCounter_);
  if (config_.pingPayload.size() == 16) ++pingCounter_;
  transport_->send(ping.data(), ping.size());
}

void AudioReceiver::handleDatagram(const uint8_t* data, uint64_t size) {
  // Counts what arrived, including datagrams dropped below.
  bytesReceived_.fetch_add(size, std::memory_order_relaxed);
  if (!firstDatagramLogged_) {
    firstDatagramLogged_ = true;
    log("audio-rx: first datagram (" + std::to_string(size) +
        " bytes, type=" + std::to_string(size >= 2 ? data[1] : 0) + ", enc=" + (config_.encrypted ? "1" : "0") + ")");
  }
  const auto length = static_cast<size_t>(size);
  if (length < kRtpHeader) return;
  const uint8_t type = data[1];
  if (type == kAudioParityPayloadType) {
    if (length < kParityHeader) return;
    const uint16_t first = static_cast<uint16_t>((data[14] << 8) | data[15]);
    queue_->addParity(data[12], first, data + kParityHeader, length - kParityHeader);
    return;
  }
  if (type != kAudioPayloadType) return;
  if (config_.encrypted && config_.key.size() == 16) {
    const uint16_t seq = static_cast<uint16_t>((data[2] << 8) | data[3]);
    // The IV depends on the key id and this packet's own number, so a lost packet does not hinder
    // decrypting the next.
    const auto iv = crypto::makeCbcIv(static_cast<int32_t>(config_.keyId), seq);
    const auto plain = crypto::aesCbcDecrypt(crypto::ByteView(data + kRtpHeader, length - kRtpHeader), config_.key, iv);
    if (plain.empty()) return;
    // The RTP header is put back in front, since the queue reads the sequence number from it and
    // skips its 12 bytes.
    decrypted_.resize(kRtpHeader + plain.size());
    std::memcpy(decrypted_.data(), data, kRtpHeader);
    std::memcpy(decrypted_.data() + kRtpHeader, plain.data(), plain.size());
    queue_->addData(decrypted_.data(), decrypted_.size());
    return;
  }
  queue_->addData(data, length);
}

// Called by the queue once for each number it delivers or gives up.
void AudioReceiver::decode(const uint8_t* bytes, uint64_t size, bool lost) {
  // Lost packets count towards the skipped ones too.
  if (toSkip_ > 0) {
    --toSkip_;
    return;
  }
  if (!decoder_) return;
  int samples;
  if (lost || !bytes || size == 0) {
    // Opus conceals as many samples as it is asked for, so the length comes from the configured
    // frame, capped to what pcm_ holds.
    const int conceal =
        static_cast<int>(config_.frameSamples > kMaxFrameSamples ? kMaxFrameSamples : config_.frameSamples);
    samples = opus_multistream_decode(decoder_, nullptr, 0, pcm_.data(), conceal, 0);
  } else {
    const auto len = static_cast<opus_int32>(size > 0x7fffffff ? 0x7fffffff : size);
    samples = opus_multistream_decode(decoder_, bytes, len, pcm_.data(), kMaxFrameSamples, 0);
  }
  // Negative values are Opus errors; such a packet yields no frame.
  if (samples <= 0) return;
  if (!firstPcmLogged_) {
    firstPcmLogged_ = true;
    log("audio-rx: first PCM frame (samples/ch=" + std::to_string(samples) + " ch=" + std::to_string(config_.channels) +
        ")");
  }
  AudioFrame frame;
  // Points into pcm_, which the next decode overwrites; a listener that needs the samples longer
  // has to copy them.
  frame.samples = pcm_.data();
  frame.samplesPerChannel = static_cast<uint32_t>(samples);
  frame.channels = config_.channels;
  frame.sampleRate = config_.sampleRate;
  if (listener_) (void)listener_->onAudioFrame(frame);
  pcmFrames_.fetch_add(1);
}

}  // namespace pelora::client::audio
