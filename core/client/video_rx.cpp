#include "core/client/video_rx.h"

#include <algorithm>
#include <cstring>

#include "core/client/crypto.h"
#include "core/client/datagram.h"
#include "core/client/reed_solomon.h"

namespace pelora::client::video {

namespace {

uint32_t le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}
uint32_t be32(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}
uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

}  // namespace

std::vector<uint8_t> makePing(const std::vector<uint8_t>& payload, uint32_t counter) {
  if (payload.size() != 16) return {'P', 'I', 'N', 'G'};
  std::vector<uint8_t> ping = payload;
  ping.push_back(static_cast<uint8_t>(counter >> 24));
  ping.push_back(static_cast<uint8_t>(counter >> 16));
  ping.push_back(static_cast<uint8_t>(counter >> 8));
  ping.push_back(static_cast<uint8_t>(counter));
  return ping;
}

// ---------------------------------------------------------------------------
// Depacketizer

VideoDepacketizer::VideoDepacketizer(uint32_t videoFormat, int32_t minimumParityShards, uint32_t packetSize)
    : videoFormat_(videoFormat),
      minimumParity_(minimumParityShards < 1 ? 2 : minimumParityShards),
      packetSize_(packetSize) {}

bool VideoDepacketizer::isValidPacket(const uint8_t* data, size_t size) {
  return data && size >= packet::kHeaderSize && (data[0] & 0x10) != 0 && data[1] == 0;
}

void VideoDepacketizer::startFrame(uint32_t number) {
  currentFrame_ = number;
  inProgress_ = true;
  rtpTimestamp_ = 0;
  blockCount_ = 0;
  blocks_.clear();
  pending_.clear();
}

void VideoDepacketizer::abandonFrame() {
  ++dropCount_;
  frameFailed();
  lastFinished_ = currentFrame_;
  inProgress_ = false;
  blocks_.clear();
  pending_.clear();
}

// Where a packet's frame number lies against the frame followed: the frame
// in progress, else the last one finished. Video is not authenticated, so
// one packet with a flipped bit in its frame number must not become the
// frame followed, after which every real packet would look old.
VideoDepacketizer::Place VideoDepacketizer::place(uint32_t f) const {
  if (inProgress_) {
    if (f == currentFrame_) return Place::Current;
    if (f > currentFrame_) return f - currentFrame_ <= kFrameWindow ? Place::New : Place::Outside;
    if (lastFinished_ != 0 && f <= lastFinished_)
      return lastFinished_ - f <= kFrameWindow ? Place::Late : Place::Outside;
    // Newer than the last frame finished but older than the one in progress.
    return currentFrame_ - f <= kFrameWindow ? Place::Behind : Place::Outside;
  }
  if (lastFinished_ == 0) return Place::New;
  if (f > lastFinished_) return f - lastFinished_ <= kFrameWindow ? Place::New : Place::Outside;
  return lastFinished_ - f <= kFrameWindow ? Place::Late : Place::Outside;
}

bool VideoDepacketizer::wantsPacket(uint32_t frameNumber, const uint8_t* header) const {
  if (frameNumber == 0) return false;
  const Place where = place(frameNumber);
  return !((where == Place::Late || where == Place::Behind) && matchesSeenFrame(frameNumber, header));
}

namespace {
uint16_t blockFirstOf(const uint8_t* data) {
  const auto shardIndex = static_cast<uint16_t>((le32(data + 28) >> 12) & 0x3ff);
  return static_cast<uint16_t>(be16(data + 2) - shardIndex);
}
}  // namespace

bool VideoDepacketizer::matchesSeenFrame(uint32_t f, const uint8_t* data) const {
  const SeenFrame& s = seen_[f % kSeenFrames];
  // A frame not seen at all (lost whole, or older than the ring) proves
  // nothing either way: its packets are taken as stragglers.
  if (s.number != f) return true;
  if (s.timestamp != be32(data + 4)) return false;
  const int block = (data[27] >> 4) & 0x3;
  return (s.blocksSeen & (1u << block)) == 0 || s.blockFirst[block] == blockFirstOf(data);
}

// Called for packets of the frame followed only. A slot that holds the same
// number with another time is an earlier stream's frame (a host that started
// its numbering again reuses numbers seen before): the frame followed takes
// the slot over, so that its own late packets (the parity that comes after
// its data completed it) are known as its stragglers.
void VideoDepacketizer::rememberFrame(uint32_t f, const uint8_t* data) {
  SeenFrame& s = seen_[f % kSeenFrames];
  const uint32_t timestamp = be32(data + 4);
  if (s.number != f || s.timestamp != timestamp) s = SeenFrame{f, timestamp, {0, 0, 0, 0}, 0};
  const int block = (data[27] >> 4) & 0x3;
  if ((s.blocksSeen & (1u << block)) == 0) {
    s.blocksSeen = static_cast<uint8_t>(s.blocksSeen | (1u << block));
    s.blockFirst[block] = blockFirstOf(data);
  }
}

void VideoDepacketizer::recordFrame() {
  SeenFrame s{currentFrame_, rtpTimestamp_, {0, 0, 0, 0}, 0};
  // Which time most of the frame's packets carry; the frame's own on a tie.
  std::vector<std::pair<uint32_t, uint32_t>> times;  // time, packets
  for (const auto& [number, block] : blocks_) {
    if (!block.initialised || number < 0 || number > 3) continue;
    s.blocksSeen = static_cast<uint8_t>(s.blocksSeen | (1u << number));
    s.blockFirst[number] = block.firstSequence;
    for (const auto& shard : block.shards) {
      if (!shard.present) continue;
      auto it = std::find_if(times.begin(), times.end(), [&](const auto& t) { return t.first == shard.timestamp; });
      if (it != times.end())
        ++it->second;
      else if (times.size() < 8)
        times.emplace_back(shard.timestamp, 1);
    }
  }
  if (times.empty()) return;  // nothing stored: what the packets said stands
  uint32_t most = 0;
  for (const auto& [time, count] : times)
    if (count > most || (count == most && time == rtpTimestamp_)) {
      most = count;
      s.timestamp = time;
    }
  seen_[currentFrame_ % kSeenFrames] = s;
}

const VideoDepacketizer::Candidate* VideoDepacketizer::runContinued(uint32_t f, uint16_t sequence) const {
  const Candidate* best = nullptr;
  for (const auto& c : candidates_) {
    if (c.generation != generation_ || c.agreeing == 0) continue;
    const auto step = static_cast<uint16_t>(sequence - c.sequence);
    // A few packets of the run may be lost on the way; junk with random
    // numbers lands here by chance too rarely to build a run.
    const bool agrees = (f == c.frame && step >= 1 && step <= 8) || (f == c.frame + 1 && step >= 1 && step <= 64);
    if (agrees && (!best || c.agreeing > best->agreeing)) best = &c;
  }
  return best;
}

std::shared_ptr<std::vector<std::vector<uint8_t>>> VideoDepacketizer::runPackets(const Candidate& run) const {
  // The run's packets end with this one's unless another packet continued
  // it before: then the two runs part here, and this one gets its own copy.
  if (run.packets && run.packets->size() == run.agreeing) return run.packets;
  auto own = std::make_shared<std::vector<std::vector<uint8_t>>>();
  if (run.packets)
    own->assign(run.packets->begin(), run.packets->begin() + std::min<size_t>(run.agreeing, run.packets->size()));
  return own;
}

size_t VideoDepacketizer::packetsKeptAside() const {
  std::vector<const void*> counted;
  size_t n = 0;
  for (const auto& c : candidates_) {
    if (!c.packets || std::find(counted.begin(), counted.end(), c.packets.get()) != counted.end()) continue;
    counted.push_back(c.packets.get());
    n += c.packets->size();
  }
  return n;
}

// A packet of the frames followed ends every run; their packets go.
void VideoDepacketizer::endRuns() {
  ++generation_;
  if (!runsKept_) return;
  for (auto& c : candidates_) c.packets.reset();
  runsKept_ = false;
}

void VideoDepacketizer::resyncTo(uint32_t f, bool backwards) {
  ++resyncs_;
  // After a jump forward the frames between are lost. Numbers that went
  // back start a new stream with its key frame, which the run's packets
  // kept bring whole: what it loses, it counts as it goes.
  if (!backwards) {
    ++dropCount_;
    frameFailed();
  }
  // What the frame in progress held was not of the stream followed now.
  for (const auto& [number, block] : blocks_) discarded_ += static_cast<uint32_t>(block.presentTotal);
  discarded_ += static_cast<uint32_t>(pending_.size());
  lastFinished_ = 0;
  inProgress_ = false;
  blocks_.clear();
  pending_.clear();
  endRuns();
  // Numbers that went back belong to a new stream (a host that re-created
  // its encoder): its frames reference its own pictures, which the decoder
  // has not seen, even once they pass the numbers shown before.
  if (backwards && lastDelivered_ != 0) awaitingKeyFrame_ = true;
  startFrame(f);
}

void VideoDepacketizer::followRun(std::vector<std::vector<uint8_t>> packets, bool backwards, size_t counted) {
  discarded_ -= std::min<uint32_t>(discarded_, static_cast<uint32_t>(counted));
  resyncTo(le32(packets.front().data() + 20), backwards);
  // The run's frames lie within the window from its first, so none of its
  // packets is taken for a candidate again.
  replaying_ = true;
  for (const auto& p : packets) addOne(p.data(), p.size());
  replaying_ = false;
}

VideoDepacketizer::Admit VideoDepacketizer::admit(const uint8_t* data, size_t size) {
  const uint32_t f = le32(data + 20);
  const uint16_t sequence = be16(data + 2);
  const Place where = place(f);
  const uint32_t followed = std::max(lastFinished_, currentFrame_);
  if (where == Place::Current || where == Place::New) {
    // Packets that went back and agree with each other, now continued past
    // the old numbers: the run is the new stream's, and this frame follows
    // its frames, not the frame shown last.
    if (where == Place::New && !replaying_) {
      const Candidate* run = runContinued(f, sequence);
      if (run && run->agreeing >= 2 && run->originFrame <= followed) {
        const auto kept = runPackets(*run);
        std::vector<std::vector<uint8_t>> packets(*kept);
        packets.emplace_back(data, data + size);
        followRun(std::move(packets), true, kept->size());
        return Admit::Replayed;
      }
    }
    endRuns();
    if (where == Place::New) {
      if (inProgress_) {  // the current frame can no longer complete
        recordFrame();
        ++dropCount_;
        frameFailed();
      }
      startFrame(f);
    }
    rememberFrame(f, data);
    return Admit::Accepted;
  }
  // A straggler of a frame seen before: ignored.
  if ((where == Place::Late || where == Place::Behind) && matchesSeenFrame(f, data)) return Admit::Refused;
  if (replaying_) return Admit::Refused;
  // From elsewhere than the frames followed: either the frame followed was a
  // stray packet's, the stream jumped further than the window (a long
  // outage), the host started its numbering again, or it is junk. Packets
  // that agree with each other are followed once there are enough of them;
  // each run keeps its packets whole (at most kResyncAfter of them), so the
  // run followed is added from its first packet on.
  ++discarded_;
  Candidate next{f, sequence, 1, f, generation_, nullptr};
  if (const Candidate* run = runContinued(f, sequence)) {
    next.agreeing = run->agreeing + 1;
    next.originFrame = run->originFrame;
    next.packets = runPackets(*run);
  } else {
    next.packets = std::make_shared<std::vector<std::vector<uint8_t>>>();
  }
  next.packets->emplace_back(data, data + size);
  runsKept_ = true;
  const bool follow = next.agreeing >= kResyncAfter;
  const bool backwards = next.originFrame <= followed;
  auto packets = follow ? *next.packets : std::vector<std::vector<uint8_t>>{};
  candidates_[nextCandidate_] = std::move(next);
  nextCandidate_ = (nextCandidate_ + 1) % kCandidates;
  if (!follow) return Admit::Refused;
  const size_t counted = packets.size();
  followRun(std::move(packets), backwards, counted);
  return Admit::Replayed;
}

namespace {

// The FEC fields of a packet, and whether they describe a shard at all.
struct ShardHeader {
  int block = 0, blockCount = 0;
  int32_t dataShards = 0, shardIndex = 0;
};
ShardHeader readShardHeader(const uint8_t* data) {
  ShardHeader h;
  h.block = (data[27] >> 4) & 0x3;
  h.blockCount = ((data[27] >> 6) & 0x3) + 1;
  const uint32_t fecWord = le32(data + 28);
  h.dataShards = static_cast<int32_t>(fecWord >> 22);
  h.shardIndex = static_cast<int32_t>((fecWord >> 12) & 0x3ff);
  return h;
}

int32_t parityFor(int32_t dataShards, int32_t percentage, int32_t minimum) {
  return dataShards < 1 ? 0 : std::max((dataShards * percentage + 99) / 100, minimum);
}

}  // namespace

// The packet size is the length most shards of a block share: more than
// half of the block's data and parity shards must have it. Every packet of
// a stream is one packet size long, so two forged or cut copies that
// arrive first (two packets of one block that agree) cannot set it.
bool VideoDepacketizer::learnPacketSize() {
  const auto& last = pending_.back();
  const ShardHeader h = readShardHeader(last.data());
  const int32_t percentage = static_cast<int32_t>((le32(last.data() + 28) >> 4) & 0xff);
  const int32_t total = h.dataShards + parityFor(h.dataShards, percentage, minimumParity_);
  std::vector<bool> seen(static_cast<size_t>(std::max(total, 1)), false);
  int32_t agreeing = 0;
  for (const auto& p : pending_) {
    const ShardHeader o = readShardHeader(p.data());
    if (p.size() != last.size() || o.block != h.block || o.dataShards != h.dataShards || o.shardIndex >= total ||
        seen[static_cast<size_t>(o.shardIndex)])
      continue;
    seen[static_cast<size_t>(o.shardIndex)] = true;
    ++agreeing;
  }
  if (2 * agreeing <= total) return false;
  packetSize_ = static_cast<uint32_t>(last.size() - packet::kHeaderSize);
  sizeLearned_ = true;
  return true;
}

void VideoDepacketizer::frameCameWhole() {
  failedInARow_ = 0;
  fittingPackets_ = 0;
  otherLengths_.clear();
}

// A learned size is learned again when frames keep failing while packets of
// one other length keep arriving, more of them than of the size in force.
void VideoDepacketizer::frameFailed() {
  if (!sizeLearned_ || ++failedInARow_ < kRelearnAfterFailures) return;
  uint32_t best = 0, count = 0;
  for (const auto& [length, n] : otherLengths_)
    if (n > count) {
      best = length;
      count = n;
    }
  if (best == 0 || count <= fittingPackets_ || count < 2) return;
  packetSize_ = best;
  ++relearns_;
  frameCameWhole();
}

size_t VideoDepacketizer::addPacket(const uint8_t* data, size_t size) {
  for (auto& b : buffers_)
    if (spare_.size() < 2) spare_.push_back(std::move(b));
  buffers_.clear();
  frames_.clear();
  addOne(data, size);
  return frames_.size();
}

void VideoDepacketizer::addOne(const uint8_t* data, size_t size) {
  if (!isValidPacket(data, size)) return;
  const uint32_t frameNumber = le32(data + 20);
  if (frameNumber == 0) return;
  if (admit(data, size) != Admit::Accepted) return;
  if (packetSize_ != 0) {
    storeShard(data, size);
    return;
  }

  // Until the size is known the frame's packets wait whole; only a packet
  // whose FEC fields describe a shard may help to learn it.
  const ShardHeader h = readShardHeader(data);
  if (h.dataShards < 1 || h.shardIndex >= 255 || h.block >= h.blockCount || size == packet::kHeaderSize) {
    ++discarded_;
    return;
  }
  if (pending_.size() >= 1024) return;
  pending_.emplace_back(data, data + size);
  if (!learnPacketSize()) return;
  auto waiting = std::move(pending_);
  pending_.clear();
  bool produced = false;
  for (const auto& p : waiting) {
    if (!inProgress_ || produced) break;
    produced = storeShard(p.data(), p.size());
  }
}

void VideoDepacketizer::initialiseBlock(FecBlock& block, const uint8_t* data) {
  const uint32_t fecWord = le32(data + 28);
  const int32_t shardIndex = static_cast<int32_t>((fecWord >> 12) & 0x3ff);
  block = FecBlock{};
  block.initialised = true;
  block.dataShards = static_cast<int32_t>(fecWord >> 22);
  block.fecPercentage = static_cast<int32_t>((fecWord >> 4) & 0xff);
  const int32_t d = block.dataShards;
  block.parityShards = parityFor(d, block.fecPercentage, minimumParity_);
  block.firstSequence = static_cast<uint16_t>(be16(data + 2) - shardIndex);
  block.firstParitySequence = static_cast<uint16_t>(block.firstSequence + d);
  block.lastSequence = static_cast<uint16_t>(block.firstSequence + d - 1 + block.parityShards);
  if (d + block.parityShards >= 1)
    block.shards.resize(static_cast<size_t>(d) + static_cast<size_t>(block.parityShards));
}

bool VideoDepacketizer::rebaseBlock(FecBlock& block, uint16_t firstSequence, const uint8_t* data, size_t size) {
  // What was stored disagrees with the packets that came since: it goes
  // (the parity covers it), and the packets that waited are stored instead.
  auto waiting = std::move(block.disputed);
  discarded_ += static_cast<uint32_t>(block.presentTotal);
  initialiseBlock(block, data);
  for (const auto& d : waiting) {
    if (d.firstSequence != firstSequence) continue;
    if (storeShard(d.packet.data(), d.packet.size())) return true;
    if (!inProgress_) return false;
  }
  return storeShard(data, size);
}

bool VideoDepacketizer::storeShard(const uint8_t* data, size_t size) {
  const size_t payloadLength = size - packet::kHeaderSize;
  if (sizeLearned_) {
    if (payloadLength == packetSize_)
      ++fittingPackets_;
    else if (otherLengths_.size() < 16 || otherLengths_.count(static_cast<uint32_t>(payloadLength)))
      ++otherLengths_[static_cast<uint32_t>(payloadLength)];
  }
  // Every shard of the stream is one packet size long; a shorter one is a
  // runt whose zero padding would go into the picture.
  if (payloadLength < packetSize_) {
    ++discarded_;
    return false;
  }
  if (rtpTimestamp_ == 0) rtpTimestamp_ = be32(data + 4);

  const ShardHeader h = readShardHeader(data);
  const int blockNumber = h.block;
  blockCount_ = h.blockCount;
  const int32_t shardIndex = h.shardIndex;
  const uint16_t firstSequence = static_cast<uint16_t>(be16(data + 2) - shardIndex);

  FecBlock& block = blocks_[blockNumber];
  if (!block.initialised) initialiseBlock(block, data);
  if (block.shards.empty()) return false;
  if (firstSequence != block.firstSequence) {
    // The shard index and the sequence number disagree with the block: one
    // of them was damaged, and a shard stored under a wrong index would
    // rebuild the block wrong without any error. Most packets of the block
    // decide which: until this packet's placing has more packets behind it
    // than the block's, it waits aside and the parity covers it.
    int32_t votes = 1;
    for (const auto& d : block.disputed)
      if (d.firstSequence == firstSequence && d.shardIndex != shardIndex) ++votes;
    if (votes > block.presentTotal) return rebaseBlock(block, firstSequence, data, size);
    ++discarded_;
    if (block.disputed.size() < 8) block.disputed.push_back({firstSequence, shardIndex, {data, data + size}});
    return false;
  }
  if (shardIndex >= static_cast<int32_t>(block.shards.size())) return false;
  FecBlock::Shard& shard = block.shards[static_cast<size_t>(shardIndex)];
  if (shard.present) return false;  // duplicate

  // Shard = packet bytes 16..31 and the payload, cut to the packet size.
  // Sizes are in size_t: nothing is read past the datagram.
  const size_t shardLength = static_cast<size_t>(packetSize_) + packet::kShardHeader;
  const size_t available = size - packet::kShardHeader;
  shard.bytes.assign(shardLength, 0);
  std::memcpy(shard.bytes.data(), data + packet::kShardHeader, std::min(available, shardLength));
  shard.present = true;
  shard.flags = data[24];
  shard.timestamp = be32(data + 4);
  ++block.presentTotal;
  if (shardIndex < block.dataShards) ++block.presentData;
  return tryFinish();
}

bool VideoDepacketizer::tryFinish() {
  if (blockCount_ < 1 || static_cast<int32_t>(blocks_.size()) < blockCount_) return false;
  for (int b = 0; b < blockCount_; ++b) {
    auto it = blocks_.find(b);
    if (it == blocks_.end() || !it->second.initialised || it->second.presentTotal < it->second.dataShards) return false;
  }
  recordFrame();

  const size_t shardLength = static_cast<size_t>(packetSize_) + packet::kShardHeader;
  bool repaired = false;
  uint64_t totalData = 0;
  for (int b = 0; b < blockCount_; ++b) {
    FecBlock& block = blocks_[b];
    totalData += static_cast<uint64_t>(std::max(block.dataShards, 0));
    if (block.presentData >= block.dataShards) continue;
    std::vector<std::vector<uint8_t>> work(block.shards.size());
    presentBits_.assign(block.shards.size(), false);
    for (size_t i = 0; i < block.shards.size(); ++i) {
      presentBits_[i] = block.shards[i].present;
      work[i] = std::move(block.shards[i].bytes);
      if (!presentBits_[i]) work[i].assign(shardLength, 0);
    }
    if (!recovery_.recover(block.dataShards, block.parityShards, shardLength, work, presentBits_)) {
      abandonFrame();
      return false;
    }
    for (size_t i = 0; i < block.shards.size(); ++i) {
      block.shards[i].bytes = std::move(work[i]);
      if (i < static_cast<size_t>(block.dataShards)) block.shards[i].present = true;
    }
    block.presentData = block.dataShards;
    repaired = true;
  }

  frameBuffer_.clear();
  frameBuffer_.reserve(static_cast<size_t>(totalData) * packetSize_);
  for (int b = 0; b < blockCount_; ++b) {
    const FecBlock& block = blocks_[b];
    for (int32_t i = 0; i < block.dataShards; ++i) {
      const auto& bytes = block.shards[static_cast<size_t>(i)].bytes;
      frameBuffer_.insert(frameBuffer_.end(), bytes.begin() + packet::kShardHeader, bytes.end());
    }
  }

  // Frame header: type, latency, and how much of the last data shard is
  // used. The header must be there before any of it is read.
  if (frameBuffer_.size() < 8) {
    abandonFrame();
    return false;
  }
  const uint8_t headerType = frameBuffer_[0];
  const uint16_t latency = static_cast<uint16_t>(frameBuffer_[2] | (frameBuffer_[3] << 8));
  const uint32_t lastShardBytes = le32(frameBuffer_.data() + 4);
  uint64_t frameLength = frameBuffer_.size();
  if (lastShardBytes != 0 && totalData >= 1) {
    // 64-bit: packet size x shards and the host's length cannot wrap.
    const uint64_t claimed = static_cast<uint64_t>(packetSize_) * (totalData - 1) + lastShardBytes;
    frameLength = std::min(frameLength, claimed);
  }
  if (frameLength < 8) {
    abandonFrame();
    return false;
  }

  frame_.bitstream = frameBuffer_.data() + 8;
  frame_.size = frameLength - 8;
  frame_.frameType = (headerType == 2 || headerType == 5) ? 1 : 0;
  frame_.frameNumber = currentFrame_;
  frame_.rtpTimestamp = rtpTimestamp_;
  frame_.presentationTimeUs = static_cast<uint64_t>(rtpTimestamp_) * 1000 / 90;
  frame_.latencyField = latency;
  frame_.repaired = repaired;
  // A last shard said to hold more than a shard does: the frame was cut from
  // packets of another size than the one in force.
  if (lastShardBytes > packetSize_)
    frameFailed();
  else
    frameCameWhole();

  lastFinished_ = currentFrame_;
  inProgress_ = false;
  blocks_.clear();
  if (awaitingKeyFrame_ && frame_.frameType != 1) {
    ++dropCount_;  // asks for the key frame again
    return false;
  }
  awaitingKeyFrame_ = false;
  lastDelivered_ = currentFrame_;
  // The frame keeps its buffer until the next packet is added (a packet
  // that replays a run completes several frames).
  frames_.push_back(frame_);
  buffers_.push_back(std::move(frameBuffer_));
  frameBuffer_.clear();
  if (!spare_.empty()) {
    frameBuffer_ = std::move(spare_.back());
    spare_.pop_back();
  }
  return true;
}

// ---------------------------------------------------------------------------
// Receiver

VideoReceiver::VideoReceiver(VideoReceiverConfig config, IStreamListener* listener, std::function<void()> requestIdr)
    : config_(std::move(config)),
      listener_(listener),
      requestIdr_(std::move(requestIdr)),
      depacketizer_(config_.videoFormat, config_.minimumParityShards, config_.packetSize) {}

VideoReceiver::~VideoReceiver() {
  stop();
  transport_.reset();
}

void VideoReceiver::log(const std::string& line) {
  if (listener_) listener_->onLogMessage(line);
}

bool VideoReceiver::start() {
  stopped_ = false;
  pingCounter_ = 0;
  if (!transport_) {
    auto transport =
        std::make_unique<net::AsioDatagramTransport>("video-rx", [this](const std::string& line) { log(line); });
    transport->setReceiveBufferBytes(kReceiveBufferBytes);
    transport_ = std::move(transport);
  }
  transport_->setOnDatagram([this](const uint8_t* d, uint64_t n) { handleDatagram(d, n); });
  if (!transport_->open(config_.host, config_.port)) {
    log("video-rx: transport failed to open");
    stopped_ = true;
    return false;
  }
  log("video-rx: receive buffer " + std::to_string(receiveBufferBytes()) + " bytes (asked for " +
      std::to_string(kReceiveBufferBytes) + ")");
  transport_->post([this] { sendPing(); });
  pingTimer_ = transport_->schedule(500, [this] { sendPing(); });
  log("video-rx: 500ms ping + RTP receive on " + config_.host + ":" + std::to_string(config_.port) +
      (config_.encrypted ? " (video encryption \xC2\xA7"
                           "9.3 enabled)"
                         : ""));
  return true;
}

void VideoReceiver::stop() {
  if (stopped_.exchange(true)) return;
  if (transport_) transport_->close();
}

uint16_t VideoReceiver::localPort() const {
  auto* t = dynamic_cast<net::AsioDatagramTransport*>(transport_.get());
  return t ? t->localPort() : 0;
}

int VideoReceiver::receiveBufferBytes() const {
  auto* t = dynamic_cast<net::AsioDatagramTransport*>(transport_.get());
  return t ? t->receiveBufferBytes() : 0;
}

void VideoReceiver::sendPing() {
  if (stopped_.load() || !transport_) return;
  const auto ping = makePing(config_.pingPayload, pingCounter_);
  if (config_.pingPayload.size() == 16) ++pingCounter_;
  transport_->send(ping.data(), ping.size());
}

void VideoReceiver::handleDatagram(const uint8_t* data, uint64_t size) {
  bytesReceived_.fetch_add(size, std::memory_order_relaxed);
  const uint8_t* pkt = data;
  size_t length = static_cast<size_t>(size);
  if (config_.encrypted) {
    if (length < packet::kEncryptedHeader) return;
    const uint32_t clearFrame = le32(data + 44);
    if (clearFrame != 0 && !depacketizer_.wantsPacket(clearFrame, data)) return;
    const auto plain = crypto::aesGcmOpen(crypto::ByteView(data + 64, length - 64), crypto::ByteView(data + 48, 16),
                                          config_.key, crypto::ByteView(data + 32, 12));
    if (plain.empty()) return;
    decrypted_.resize(packet::kHeaderSize + plain.size());
    std::memcpy(decrypted_.data(), data, packet::kHeaderSize);
    std::memcpy(decrypted_.data() + packet::kHeaderSize, plain.data(), plain.size());
    pkt = decrypted_.data();
    length = decrypted_.size();
  }
  if (!VideoDepacketizer::isValidPacket(pkt, length)) return;

  const size_t produced = depacketizer_.addPacket(pkt, length);
  packetsDiscarded_.store(depacketizer_.discardedCount(), std::memory_order_relaxed);
  if (depacketizer_.resyncCount() != lastResyncSeen_) {
    lastResyncSeen_ = depacketizer_.resyncCount();
    log("video-rx: frame numbers jumped \xE2\x80\x94 following the stream from frame " +
        std::to_string(depacketizer_.currentFrameNumber()) + " (" + std::to_string(depacketizer_.discardedCount()) +
        " packets discarded so far)");
  }
  if (depacketizer_.relearnCount() != lastRelearnSeen_) {
    lastRelearnSeen_ = depacketizer_.relearnCount();
    log("video-rx: frames kept failing while packets of another length arrived \xE2\x80\x94 packet size now " +
        std::to_string(depacketizer_.packetSize()) + " bytes");
  }
  const uint32_t drops = depacketizer_.dropCount();
  if (drops != lastDropSeen_) {
    lastDropSeen_ = drops;
    framesDropped_.store(drops);
    if (requestIdr_) requestIdr_();
    log("video-rx: frame loss \xE2\x80\x94 IDR requested (drop#" + std::to_string(drops) + ")");
  }
  for (size_t i = 0; i < produced; ++i) deliver(depacketizer_.frames()[i]);
}

void VideoReceiver::deliver(const AssembledFrame& f) {
  if (f.repaired) repairedFrames_.fetch_add(1);
  framesAssembled_.fetch_add(1);
  lastFrameNumber_.store(f.frameNumber);
  if (f.frameType == 1) {
    idrFrames_.fetch_add(1);
    if (keyFrameObserver_) keyFrameObserver_();
  }
  if (f.latencyField != 0) {
    const double sample = f.latencyField / 10.0;
    const double stored = hostLatencyMs_.load();
    hostLatencyMs_.store(stored > 0 ? stored * 0.9 + sample * 0.1 : sample);
  }
  if (!firstFrameLogged_) {
    firstFrameLogged_ = true;
    log("video-rx: first frame assembled (frame=" + std::to_string(f.frameNumber) +
        " type=" + (f.frameType == 1 ? "IDR" : "P") + " bytes=" + std::to_string(f.size) + ")");
  }
  VideoDecodeUnit unit;
  unit.data = f.bitstream;
  unit.size = f.size;
  unit.frameType = f.frameType;
  unit.frameNumber = f.frameNumber;
  unit.presentationTimeUs = f.presentationTimeUs;
  unit.videoFormat = config_.videoFormat;
  unit.flagByte = 0;
  unit.count = 1;
  if (listener_) listener_->onVideoUnit(unit);
}

}  // namespace pelora::client::video
