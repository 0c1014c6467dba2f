/*
 * Produces a stereo sine test stream and sends it over UDP in blocks of four data packets and two
 * parity packets. sendBlock takes a finished block from makeBlock, decides which packets to lose,
 * shuffle or repeat, and sends the rest; makeBlock calls encodeNext once per data packet.
 * sampleCursor_ drives both the phase of the tone and the RTP timestamps. Blocks start on sequence
 * numbers that are multiples of four, which the constructor and restartNumbering both enforce.
 */
#include "testing/streamhost/audio_sender.h"

#include <algorithm>
#include <cmath>

#include <opus/opus_multistream.h>

#include "testing/streamhost/fec_encoder.h"
#include "testing/streamhost/media_crypto.h"

namespace pelora::testing::streamhost {

namespace {

void putBe16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void putBe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

}  // namespace

// opt_ is declared before the members initialised from it. Clearing the low two bits rounds the
// first sequence down to a block start: 7 becomes 4.
AudioSender::AudioSender(AudioSenderOptions options)
    : opt_(std::move(options)),
      socket_(opt_.port),
      rng_(opt_.seed),
      nextSequence_(static_cast<uint16_t>(opt_.firstSequence & 0xfffc)) {
  const unsigned char mapping[2] = {0, 1};
  int err = OPUS_OK;
  encoder_ = opus_multistream_encoder_create(static_cast<opus_int32>(opt_.sampleRate), 2, 1, 1, mapping,
                                             OPUS_APPLICATION_AUDIO, &err);
  // A null encoder makes ready() false and sendBlock return at once.
  if (err != OPUS_OK) encoder_ = nullptr;
  if (encoder_) {
    opus_multistream_encoder_ctl(encoder_, OPUS_SET_BITRATE(opt_.bitrate));
    opus_multistream_encoder_ctl(encoder_, OPUS_SET_VBR(0));
    // Every packet of a block must be the same size for the parity:
    // pad each to the constant-bitrate size.
    opusSize_ = static_cast<size_t>(opt_.bitrate) * opt_.frameSamples / opt_.sampleRate / 8;
  }
}

AudioSender::~AudioSender() {
  if (encoder_) opus_multistream_encoder_destroy(encoder_);
}

bool AudioSender::waitForClient(std::chrono::milliseconds timeout) { return socket_.receivePing(timeout).has_value(); }

std::vector<uint8_t> AudioSender::encodeNext() {
  std::vector<int16_t> pcm(static_cast<size_t>(opt_.frameSamples) * 2);
  const double wl = 2 * M_PI * opt_.leftHz / opt_.sampleRate, wr = 2 * M_PI * opt_.rightHz / opt_.sampleRate;
  for (uint32_t i = 0; i < opt_.frameSamples; ++i) {
    // The phase follows the running sample index, so the tone continues across packets without a
    // jump.
    const double t = static_cast<double>(sampleCursor_ + i);
    pcm[2 * i] = static_cast<int16_t>(std::lround(opt_.amplitude * 32767 * std::sin(wl * t)));
    pcm[2 * i + 1] = static_cast<int16_t>(std::lround(opt_.amplitude * 32767 * std::sin(wr * t)));
  }
  sampleCursor_ += opt_.frameSamples;
  std::vector<uint8_t> out(std::max<size_t>(opusSize_, 1500));
  int n = opus_multistream_encode(encoder_, pcm.data(), static_cast<int>(opt_.frameSamples), out.data(),
                                  static_cast<opus_int32>(out.size()));
  if (n < 0) return {};
  // The last argument is the stream count and must match the encoder's single stream. If padding
  // fails, the packet keeps its shorter size.
  if (static_cast<size_t>(n) < opusSize_ &&
      opus_multistream_packet_pad(out.data(), n, static_cast<opus_int32>(opusSize_), 1) == OPUS_OK)
    n = static_cast<int>(opusSize_);
  out.resize(static_cast<size_t>(n));
  return out;
}

AudioSender::Block AudioSender::makeBlock() {
  Block block;
  block.firstSequence = nextSequence_;
  std::vector<std::vector<uint8_t>> clear;
  for (int i = 0; i < 4; ++i) {
    // Wraps from 65535 to 0; 65536 is a multiple of four, so blocks stay aligned.
    const uint16_t seq = nextSequence_++;
    std::vector<uint8_t> pkt(12, 0);
    pkt[0] = 0x80;
    pkt[1] = 97;
    putBe16(pkt.data() + 2, seq);
    // Read before encodeNext advances the cursor, so it is the packet's first sample: 0, 240, 480,
    // 720 in the first default block.
    putBe32(pkt.data() + 4, static_cast<uint32_t>(sampleCursor_));
    putBe32(pkt.data() + 8, 0x41554449);
    auto opus = encodeNext();
    pkt.insert(pkt.end(), opus.begin(), opus.end());
    clear.push_back(pkt);
  }
  // Parity covers the clear packets, header included: the client rebuilds
  // after decryption.
  size_t len = 0;
  for (auto& p : clear) len = std::max(len, p.size());
  auto parity = FecEncoder::audio().encode(clear, len);
  for (int j = 0; j < 2; ++j) {
    std::vector<uint8_t> pkt(24, 0);
    pkt[0] = 0x80;
    pkt[1] = 127;
    putBe16(pkt.data() + 2, paritySequence_++);
    putBe32(pkt.data() + 4, static_cast<uint32_t>(sampleCursor_));
    // Shard index within the block: data packets are 0 to 3, parity 4 and 5. With the block's
    // first sequence below, it ties the parity to its data.
    pkt[12] = static_cast<uint8_t>(4 + j);
    putBe16(pkt.data() + 14, block.firstSequence);
    pkt.insert(pkt.end(), parity[static_cast<size_t>(j)].begin(), parity[static_cast<size_t>(j)].end());
    block.parity.push_back(std::move(pkt));
  }
  for (auto& pkt : clear) {
    if (opt_.encrypted) {
      const uint16_t seq = static_cast<uint16_t>((pkt[2] << 8) | pkt[3]);
      std::vector<uint8_t> iv(16, 0);
      // The IV is the key id plus the packet's sequence in big-endian order, then twelve zero
      // bytes. The RTP header stays clear, so the sequence can be read before decrypting.
      putBe32(iv.data(), opt_.keyId + seq);
      auto cipher = cbcEncrypt(pkt.data() + 12, pkt.size() - 12, opt_.key, iv);
      pkt.resize(12);
      pkt.insert(pkt.end(), cipher.begin(), cipher.end());
    }
    block.data.push_back(std::move(pkt));
  }
  return block;
}

void AudioSender::sendBlock() {
  if (!encoder_) return;
  Block block = makeBlock();
  // Points into `block`, which must outlive the items; shuffling moves only these small entries.
  struct Item {
    const std::vector<uint8_t>* bytes;
    bool isData;
  };
  std::vector<Item> items;
  std::uniform_real_distribution<double> uni(0, 1);
  int forced = 0;
  std::vector<size_t> randomLoss;
  std::vector<Item> all;
  for (int i = 0; i < 4; ++i) all.push_back({&block.data[static_cast<size_t>(i)], true});
  if (opt_.sendParity)
    for (int j = 0; j < 2; ++j) all.push_back({&block.parity[static_cast<size_t>(j)], false});
  std::vector<bool> drop(all.size(), false);
  for (size_t i = 0; i < all.size(); ++i) {
    const bool isData = i < 4;
    const bool forcedDrop = isData ? opt_.dropData && opt_.dropData(static_cast<uint16_t>(block.firstSequence + i))
                                   : opt_.dropParity && opt_.dropParity(block.firstSequence, static_cast<int>(i));
    if (forcedDrop) {
      drop[i] = true;
      ++forced;
    } else if (opt_.lossRate > 0 && uni(rng_) < opt_.lossRate) {
      randomLoss.push_back(i);
    }
  }
  if (opt_.lossWithinParity) {
    // Two parity packets can make up for two losses. One forced drop leaves room for one random
    // loss, two or more leave none; forced drops themselves are not capped. The shuffle keeps the
    // cut from favouring low indexes.
    const size_t room = forced >= 2 ? 0 : static_cast<size_t>(2 - forced);
    std::shuffle(randomLoss.begin(), randomLoss.end(), rng_);
    if (randomLoss.size() > room) randomLoss.resize(room);
  }
  for (size_t i : randomLoss) drop[i] = true;
  for (size_t i = 0; i < all.size(); ++i)
    if (!drop[i]) items.push_back(all[i]);
  if (opt_.reorderBlocks) std::shuffle(items.begin(), items.end(), rng_);
  if (opt_.oversizedPerBlock) {
    std::vector<uint8_t> junk(5000, 0);
    // The junk starts with a real packet's bytes, so it carries a plausible RTP header.
    std::copy(block.data[0].begin(), block.data[0].end(), junk.begin());
    socket_.send(junk);
  }
  for (const auto& item : items) {
    socket_.send(*item.bytes);
    // Counts each data packet once; duplicates, late packets and parity are left out.
    if (item.isData) ++dataSent_;
    if (opt_.duplicateRate > 0 && uni(rng_) < opt_.duplicateRate) socket_.send(*item.bytes);
  }
  // Runs before this block joins older_, so the first block sends none. Dropped packets are stored
  // too, so a late packet may be one that was never sent on time.
  for (int i = 0; i < opt_.latePacketsPerBlock && !older_.empty(); ++i) socket_.send(older_[rng_() % older_.size()]);
  // Keep the block before last as the source of late packets: by the time
  // they arrive the client has delivered past it.
  if (older_.size() >= 12) older_.erase(older_.begin(), older_.begin() + 6);
  for (auto& d : block.data) older_.push_back(d);
  for (auto& p : block.parity) older_.push_back(p);
}

}  // namespace pelora::testing::streamhost
