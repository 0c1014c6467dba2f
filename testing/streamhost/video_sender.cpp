/*
 * Cuts an encoded frame into fixed-size shards, adds parity and headers, and sends the packets
 * with chosen faults. sendFrame drives it: packetize builds the packets and passes each through
 * seal when encryption is on, then losses are marked block by block, the survivors are put in
 * order, and transmit sends and counts them. The sequence, packet-index and nonce counters run on
 * from frame to frame. Random faults draw from one seeded generator, so the same options and
 * frames give the same choices.
 */
#include "testing/streamhost/video_sender.h"

#include <algorithm>
#include <cstring>

#include "testing/streamhost/fec_encoder.h"
#include "testing/streamhost/media_crypto.h"

namespace pelora::testing::streamhost {

namespace {

// The RTP fields are big-endian, the host's own words little-endian, hence the two writers.
void putLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void putBe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

// Rounds the percentage up: at 20 percent, 10 data shards get (200 + 99) / 100 = 2 parity shards
// and 11 get 3. A minimum below 1 counts as 2.
int parityFor(int d, int pct, int minimum) {
  if (d < 1) return 0;
  return std::max((d * pct + 99) / 100, minimum < 1 ? 2 : minimum);
}

}  // namespace

// The later members read opt_, not the moved-from argument; this relies on opt_ being declared
// first in the class.
VideoSender::VideoSender(VideoSenderOptions options)
    : opt_(std::move(options)),
      socket_(opt_.port),
      rng_(opt_.seed),
      nextSequence_(opt_.firstSequence),
      nextFrame_(opt_.firstFrameNumber) {}

bool VideoSender::waitForClient(std::chrono::milliseconds timeout) { return socket_.receivePing(timeout).has_value(); }

std::vector<VideoPacketInfo> VideoSender::packetize(const std::vector<uint8_t>& annexB, bool idr,
                                                    uint32_t rtpTimestamp) {
  const size_t ps = opt_.packetSize;
  // The 8-byte frame header is sharded with the data, so even an empty bitstream gives one shard.
  std::vector<uint8_t> frame(8 + annexB.size());
  std::copy(annexB.begin(), annexB.end(), frame.begin() + 8);
  const size_t shards = (frame.size() + ps - 1) / ps;
  // Used bytes in the last shard, header included, from 1 to ps: with ps 1024, 2041 bitstream
  // bytes make 2049, so 3 shards and a last one of 1 byte.
  const uint32_t lastBytes = static_cast<uint32_t>(frame.size() - ps * (shards - 1));
  frame[0] = idr ? 2 : 1;
  frame[2] = static_cast<uint8_t>(opt_.latencyTenthsMs);
  frame[3] = static_cast<uint8_t>(opt_.latencyTenthsMs >> 8);
  putLe32(frame.data() + 4, lastBytes);

  size_t blocks = (shards + opt_.maxDataShardsPerBlock - 1) / static_cast<size_t>(opt_.maxDataShardsPerBlock);
  // Block number and last block have two bits each in the packet, so four is the limit. Beyond it
  // the blocks grow past maxDataShardsPerBlock: 300 shards at 64 make 4 blocks of 75.
  blocks = std::clamp<size_t>(blocks, 1, 4);
  std::vector<int> dataPerBlock(blocks);
  for (size_t b = 0; b < blocks; ++b)
    dataPerBlock[b] = static_cast<int>(shards / blocks + (b < shards % blocks ? 1 : 0));
  // Checked before any counter moves, so a refused frame uses up no frame or sequence number.
  for (int d : dataPerBlock)
    if (d + parityFor(d, opt_.fecPercentage, opt_.minimumParityShards) > 255) return {};

  const uint32_t frameNumber = nextFrame_++;
  std::vector<VideoPacketInfo> out;
  size_t shardCursor = 0;
  for (size_t b = 0; b < blocks; ++b) {
    const int d = dataPerBlock[b];
    const int p = parityFor(d, opt_.fecPercentage, opt_.minimumParityShards);
    // Zero-filled, so the parity of a short last shard is computed over the same padding that is
    // sent.
    std::vector<std::vector<uint8_t>> payloads(static_cast<size_t>(d), std::vector<uint8_t>(ps, 0));
    for (int i = 0; i < d; ++i, ++shardCursor) {
      const size_t from = shardCursor * ps;
      const size_t n = std::min(ps, frame.size() - from);
      std::memcpy(payloads[static_cast<size_t>(i)].data(), frame.data() + from, n);
    }
    auto parity = FecEncoder::cauchy(d, p).encode(payloads, ps);
    for (int i = 0; i < d + p; ++i) {
      const auto& payload = i < d ? payloads[static_cast<size_t>(i)] : parity[static_cast<size_t>(i - d)];
      std::vector<uint8_t> pkt(32 + ps, 0);
      pkt[0] = 0x90;  // RTP version 2 with the extension bit
      pkt[1] = 0;
      const uint16_t seq = nextSequence_++;
      pkt[2] = static_cast<uint8_t>(seq >> 8);
      pkt[3] = static_cast<uint8_t>(seq);
      putBe32(pkt.data() + 4, rtpTimestamp);
      putBe32(pkt.data() + 8, 0x50454c4f);
      putLe32(pkt.data() + 16, streamPacketIndex_++);
      putLe32(pkt.data() + 20, frameNumber);
      pkt[24] = static_cast<uint8_t>(i == 0 ? 0x04 : 0x01);
      // Block in bits 4-5, last block in bits 6-7: block 1 of 3 gives 0x10 | 0x80 = 0x90.
      pkt[27] = static_cast<uint8_t>((b << 4) | ((blocks - 1) << 6));
      // Data shards from bit 22, shard index from bit 12, percentage from bit 4: 44 shards, index
      // 2 and 20 percent give 0x0b002140. Indexes from d upwards are parity.
      const uint32_t fecWord = (static_cast<uint32_t>(d) << 22) | (static_cast<uint32_t>(i) << 12) |
                               (static_cast<uint32_t>(opt_.fecPercentage & 0xff) << 4);
      putLe32(pkt.data() + 28, fecWord);
      std::memcpy(pkt.data() + 32, payload.data(), ps);
      VideoPacketInfo info;
      info.bytes = opt_.encrypted ? seal(pkt, frameNumber) : std::move(pkt);
      info.frameNumber = frameNumber;
      info.block = static_cast<int>(b);
      info.shardIndex = i;
      info.dataShards = d;
      info.parityShards = p;
      out.push_back(std::move(info));
    }
  }
  return out;
}

// Leaves the 32 header bytes readable and puts nonce, frame number and tag before the ciphertext;
// the frame number lands at 32 + 12 = 44.
std::vector<uint8_t> VideoSender::seal(const std::vector<uint8_t>& clear, uint32_t frameNumber) {
  std::vector<uint8_t> nonce(12, 0);
  // GCM must not see a nonce twice under one key. This counter is separate from the frame number,
  // so restartNumbering does not bring old nonces back.
  putLe32(nonce.data(), ++gcmCounter_);
  nonce[11] = 'V';
  std::vector<uint8_t> plain(clear.begin() + 32, clear.end());
  auto sealed = gcmSealWithTag(plain, opt_.key, nonce);
  if (sealed.size() < 16) return {};
  std::vector<uint8_t> out(clear.begin(), clear.begin() + 32);
  out.insert(out.end(), nonce.begin(), nonce.end());
  out.resize(out.size() + 4);
  putLe32(out.data() + 44, frameNumber);
  out.insert(out.end(), sealed.end() - 16, sealed.end());    // tag
  out.insert(out.end(), sealed.begin(), sealed.end() - 16);  // ciphertext
  return out;
}

void VideoSender::transmit(const std::vector<uint8_t>& d) {
  if (socket_.send(d)) {
    bytesSent_ += d.size();
    datagramsSent_.fetch_add(1);
  }
}

bool VideoSender::sendRaw(const std::vector<uint8_t>& d) {
  const bool ok = socket_.send(d);
  if (ok) datagramsSent_.fetch_add(1);
  if (ok && d.size() <= 4096) bytesSent_ += d.size();
  return ok;
}

uint32_t VideoSender::sendFrame(const std::vector<uint8_t>& annexB, bool idr) {
  // Advances before packetize can refuse the frame, so a refused frame still takes its slot of
  // time.
  const uint32_t ts = framesTimed_++ * 1500;  // 90 kHz at 60 frames per second
  auto packets = packetize(annexB, idr, ts);
  if (packets.empty()) return 0;
  const uint32_t frameNumber = packets.front().frameNumber;

  // Decide the losses block by block.
  std::vector<bool> drop(packets.size(), false);
  std::uniform_real_distribution<double> uni(0.0, 1.0);
  bool beyond = false, dataLost = false;
  size_t start = 0;
  while (start < packets.size()) {
    size_t end = start;
    while (end < packets.size() && packets[end].block == packets[start].block) ++end;
    const int p = packets[start].parityShards;
    std::vector<size_t> lost;
    // Drops asked for by the callback are final; random ones are only collected, because they may
    // be trimmed below.
    for (size_t i = start; i < end; ++i) {
      const auto& info = packets[i];
      if (opt_.dropPacket && opt_.dropPacket(info.frameNumber, info.block, info.shardIndex, info.dataShards))
        drop[i] = true;
      else if (opt_.lossRate > 0 && uni(rng_) < opt_.lossRate)
        lost.push_back(i);
    }
    int forced = 0;
    for (size_t i = start; i < end; ++i) forced += drop[i] ? 1 : 0;
    if (opt_.lossWithinParity) {
      // Shuffled before the cut, or the low shard indexes would be lost more often. With 3 parity
      // shards and 1 forced drop, 2 random losses remain.
      std::shuffle(lost.begin(), lost.end(), rng_);
      const size_t room = forced >= p ? 0 : static_cast<size_t>(p - forced);
      if (lost.size() > room) lost.resize(room);
    }
    for (size_t i : lost) drop[i] = true;
    int dropped = 0;
    for (size_t i = start; i < end; ++i) dropped += drop[i] ? 1 : 0;
    // With lossWithinParity on, only the callback can bring a block here.
    if (dropped > p) beyond = true;
    for (size_t i = start; i < end; ++i)
      if (drop[i] && packets[i].shardIndex < packets[i].dataShards) dataLost = true;
    start = end;
  }
  if (beyond)
    ++framesBeyondParity_;
  else if (dataLost)
    ++framesNeedingRepair_;

  std::vector<size_t> order;
  for (size_t i = 0; i < packets.size(); ++i) {
    if (drop[i])
      ++shardsDropped_;
    else
      order.push_back(i);
  }
  if (opt_.reorder) std::shuffle(order.begin(), order.end(), rng_);

  if (opt_.oversizedPerFrame) {
    std::vector<uint8_t> junk(5000, 0);
    // Starts like a valid packet of this frame, so a cut copy would be accepted.
    std::copy(packets.front().bytes.begin(), packets.front().bytes.end(), junk.begin());
    // Bypasses transmit, which would add these bytes to bytesSent_.
    if (socket_.send(junk)) datagramsSent_.fetch_add(1);
  }
  for (size_t i : order) {
    transmit(packets[i].bytes);
    if (opt_.duplicateRate > 0 && uni(rng_) < opt_.duplicateRate) transmit(packets[i].bytes);
  }
  // Picks with repetition among all packets of the previous frame, dropped ones included, so a
  // late packet may be the first copy to arrive.
  for (int i = 0; i < opt_.latePacketsPerFrame && !previousFrame_.empty(); ++i)
    transmit(previousFrame_[rng_() % previousFrame_.size()]);
  previousFrame_.clear();
  // Moves the bytes away, so it has to follow the last transmit of this frame.
  for (auto& p : packets) previousFrame_.push_back(std::move(p.bytes));
  return frameNumber;
}

}  // namespace pelora::testing::streamhost
