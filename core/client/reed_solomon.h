// Erasure decoding over GF(2^8) for the forward error correction of the
// host's video and audio packets.
//
// A block of D data shards is followed by P parity shards; any D of the D + P
// shards rebuild the missing data. The parity rows come from a Cauchy matrix
// (row values 0 .. P-1, column values P .. P+D-1) for video, and from the
// host's fixed 2 x 4 matrix for audio. The client only decodes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/client/gf256.h"

namespace pelora::client::fec {

// Opaque codec: the parity matrix and a work area, allocated together.
struct ReedSolomonCodec;

// Null unless 1 <= D, 1 <= P and D + P <= 255 (or when allocation fails).
// The codec uses the kernels active when it is created.
ReedSolomonCodec* create(int dataShards, int parityShards);

// Rebuilds the missing data shards in place. `shards` and `missing` hold
// at least D + P entries (missing[i] = 1 when shard i is lost); every buffer
// is at least `shardLength` bytes. Returns 0 on success, -1 when the block
// cannot be rebuilt (too few parity shards left, bad arguments). The codec
// keeps the rebuild matrix of its last loss pattern: a following decode that
// loses the same shards does no matrix inversion.
int decode(ReedSolomonCodec* codec, uint8_t** shards, const uint8_t* missing, int shardCount, int shardLength);

void destroy(ReedSolomonCodec* codec);

// Owns a codec for the length of a scope.
struct CodecDeleter {
  void operator()(ReedSolomonCodec* c) const { destroy(c); }
};

// The video block: D data then P parity shards, each a whole shard (16-byte
// packet header area, then the payload). Present shards are at least the
// shard length on return; the first 16 bytes of present shards are zeroed
// (the rebuilt shards do not carry a header). On success every data shard
// holds its data; the caller marks them present.
bool recoverVideoBlock(int dataShards, int parityShards, size_t shardLength, std::vector<std::vector<uint8_t>>& shards,
                       const std::vector<bool>& present);

// recoverVideoBlock with the codecs of the last few block shapes kept, so
// consecutive blocks that lose the same shard positions share one matrix
// inversion. A frame has at most four blocks, hence four shapes. One
// receive thread uses it.
class VideoBlockDecoder {
 public:
  bool recover(int dataShards, int parityShards, size_t shardLength, std::vector<std::vector<uint8_t>>& shards,
               const std::vector<bool>& present);

 private:
  struct Entry {
    int dataShards = 0;
    int parityShards = 0;
    const GfKernels* kernels = nullptr;
    std::unique_ptr<ReedSolomonCodec, CodecDeleter> codec;
  };
  Entry entries_[4];
  size_t next_ = 0;
};

// The audio block: four data shards (whole RTP packets) and two parity
// shards, rebuilt with the host's audio matrix.
bool recoverAudioBlock(size_t shardLength, std::vector<std::vector<uint8_t>>& shards, const std::vector<bool>& present);

}  // namespace pelora::client::fec
