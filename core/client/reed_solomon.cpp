#include "core/client/reed_solomon.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace pelora::client::fec {

namespace {

// GF(2^8) with x^8 + x^4 + x^3 + x^2 + 1. The 64 KiB product table keeps
// every kernel a row lookup; both tables are built once on first use.
struct Tables {
  uint8_t mul[256][256];
  uint8_t inv[256];

  Tables() {
    uint8_t exp[512];
    int log[256] = {0};
    int x = 1;
    for (int i = 0; i < 255; ++i) {
      exp[i] = static_cast<uint8_t>(x);
      log[x] = i;
      x <<= 1;
      if (x & 0x100) x ^= 0x11d;
    }
    for (int i = 255; i < 512; ++i) exp[i] = exp[i - 255];
    for (int a = 0; a < 256; ++a) {
      for (int b = 0; b < 256; ++b) {
        mul[a][b] = (a == 0 || b == 0) ? 0 : exp[log[a] + log[b]];
      }
    }
    inv[0] = 0;
    for (int a = 1; a < 256; ++a) inv[a] = exp[255 - log[a]];
  }
};

const Tables& tables() {
  static const Tables t;
  return t;
}

// Touch the tables at start-up so the first decode on a receive thread
// does not pay for building them.
[[maybe_unused]] const Tables& g_warm = tables();

void xorInto(uint8_t* dst, const uint8_t* src, size_t n) {
  size_t i = 0;
  for (; i + 64 <= n; i += 64) {
    uint64_t a[8], b[8];
    std::memcpy(a, dst + i, 64);
    std::memcpy(b, src + i, 64);
    for (int w = 0; w < 8; ++w) a[w] ^= b[w];
    std::memcpy(dst + i, a, 64);
  }
  for (; i < n; ++i) dst[i] ^= src[i];
}

// dst ^= c * src
void mulAdd(uint8_t* dst, const uint8_t* src, uint8_t c, size_t n) {
  if (c == 0) return;
  if (c == 1) {
    xorInto(dst, src, n);
    return;
  }
  const uint8_t* row = tables().mul[c];
  for (size_t i = 0; i < n; ++i) dst[i] ^= row[src[i]];
}

// dst = c * dst
void scale(uint8_t* dst, uint8_t c, size_t n) {
  if (c == 0 || c == 1) return;
  const uint8_t* row = tables().mul[c];
  for (size_t i = 0; i < n; ++i) dst[i] = row[dst[i]];
}

constexpr uint8_t kAudioMatrix[2][4] = {{0x77, 0x40, 0x38, 0x0e}, {0xc7, 0xa7, 0x0d, 0x6c}};

void growTo(std::vector<uint8_t>& v, size_t n) {
  if (v.size() < n) v.resize(n, 0);
}

}  // namespace

struct ReedSolomonCodec {
  int dataShards = 0;
  int parityShards = 0;
  int totalShards = 0;
  uint8_t* parity = nullptr;  // P rows of D coefficients
  uint8_t* work = nullptr;    // D x D bytes
};

uint8_t gfMul(uint8_t a, uint8_t b) { return tables().mul[a][b]; }
uint8_t gfInv(uint8_t a) { return tables().inv[a]; }

ReedSolomonCodec* create(int d, int p) {
  if (d < 1 || p < 1 || d > 255 || p > 255 || d + p > 255) return nullptr;
  auto* codec = new (std::nothrow) ReedSolomonCodec;
  if (!codec) return nullptr;
  const size_t bytes = static_cast<size_t>(p) * d + static_cast<size_t>(d) * d;
  auto* area = static_cast<uint8_t*>(std::calloc(bytes, 1));
  if (!area) {
    delete codec;
    return nullptr;
  }
  codec->dataShards = d;
  codec->parityShards = p;
  codec->totalShards = d + p;
  codec->parity = area;
  codec->work = area + static_cast<size_t>(p) * d;
  const auto& t = tables();
  for (int r = 0; r < p; ++r)
    for (int c = 0; c < d; ++c) codec->parity[r * d + c] = t.inv[(p + c) ^ r];
  return codec;
}

void destroy(ReedSolomonCodec* codec) {
  if (!codec) return;
  std::free(codec->parity);
  delete codec;
}

int decode(ReedSolomonCodec* codec, uint8_t** shards, const uint8_t* missing, int shardCount, int shardLength) {
  if (!codec || !shards || !missing) return -1;
  const int D = codec->dataShards;
  const int total = codec->totalShards;
  if (shardCount < total || shardLength < 1) return -1;
  const size_t len = static_cast<size_t>(shardLength);

  // B: present data indices first, then the missing ones (A).
  int order[255];
  int parityRow[255];
  int n = 0;
  for (int i = 0; i < D; ++i)
    if (!missing[i]) order[n++] = i;
  int k = 0;
  for (int i = 0; i < D; ++i)
    if (missing[i]) order[n + k++] = i;
  if (k == 0) return 0;

  // Each missing data shard takes the next unused present parity shard.
  int nextParity = D;
  for (int r = 0; r < k; ++r) {
    while (nextParity < total && missing[nextParity]) ++nextParity;
    if (nextParity >= total) return -1;
    parityRow[r] = nextParity - D;
    std::memcpy(shards[order[n + r]], shards[nextParity], len);
    ++nextParity;
  }

  uint8_t* M = codec->work;
  const uint8_t* A = codec->parity;
  for (int r = 0; r < k; ++r)
    for (int c = 0; c < k; ++c) M[r * k + c] = A[parityRow[r] * D + order[n + c]];

  // Remove the known data from each copied parity.
  for (int r = 0; r < k; ++r) {
    uint8_t* dst = shards[order[n + r]];
    for (int j = 0; j < n; ++j) mulAdd(dst, shards[order[j]], A[parityRow[r] * D + order[j]], len);
  }

  // Every leading minor of a Cauchy submatrix is itself a Cauchy matrix and
  // so invertible: no pivoting is needed. A zero pivot can only come from a
  // non-MDS matrix; rather than return garbage as data, fail the block.
  const auto& t = tables();
  for (int p = 0; p < k; ++p) {
    const uint8_t pivot = M[p * k + p];
    if (pivot == 0) return -1;
    const uint8_t s = t.inv[pivot];
    scale(M + p * k + p, s, static_cast<size_t>(k - p));
    scale(shards[order[n + p]], s, len);
    for (int q = p + 1; q < k; ++q) {
      const uint8_t c = M[q * k + p];
      mulAdd(M + q * k, M + p * k, c, static_cast<size_t>(k));
      mulAdd(shards[order[n + q]], shards[order[n + p]], c, len);
    }
  }
  for (int r = k - 1; r >= 0; --r)
    for (int j = 0; j < r; ++j) mulAdd(shards[order[n + j]], shards[order[n + r]], M[j * k + r], len);
  return 0;
}

namespace {

bool decodeBlock(ReedSolomonCodec* codec, size_t shardLength, std::vector<std::vector<uint8_t>>& shards,
                 const std::vector<bool>& present) {
  const int total = codec->totalShards;
  std::vector<uint8_t*> ptrs(static_cast<size_t>(total));
  std::vector<uint8_t> marks(static_cast<size_t>(total));
  for (int i = 0; i < total; ++i) {
    growTo(shards[static_cast<size_t>(i)], shardLength);
    ptrs[static_cast<size_t>(i)] = shards[static_cast<size_t>(i)].data();
    marks[static_cast<size_t>(i)] = present[static_cast<size_t>(i)] ? 0 : 1;
  }
  return decode(codec, ptrs.data(), marks.data(), total, static_cast<int>(shardLength)) == 0;
}

}  // namespace

bool recoverVideoBlock(int D, int P, size_t shardLength, std::vector<std::vector<uint8_t>>& shards,
                       const std::vector<bool>& present) {
  if (D < 1 || P < 0 || D + P < 1) return false;
  const size_t total = static_cast<size_t>(D) + static_cast<size_t>(P);
  if (shards.size() != total || present.size() != total) return false;
  int presentData = 0, presentAll = 0;
  for (size_t i = 0; i < total; ++i) {
    if (!present[i]) continue;
    ++presentAll;
    if (i < static_cast<size_t>(D)) ++presentData;
  }
  if (presentData == D) return true;
  if (presentAll < D || P == 0) return false;
  if (shardLength < 1 || shardLength > static_cast<size_t>(INT32_MAX)) return false;
  for (size_t i = 0; i < total; ++i)
    if (present[i] && shards[i].size() >= 16) std::memset(shards[i].data(), 0, 16);
  std::unique_ptr<ReedSolomonCodec, CodecDeleter> codec(create(D, P));
  if (!codec) return false;
  return decodeBlock(codec.get(), shardLength, shards, present);
}

bool recoverAudioBlock(size_t shardLength, std::vector<std::vector<uint8_t>>& shards,
                       const std::vector<bool>& present) {
  if (shardLength == 0 || shards.size() != 6 || present.size() != 6) return false;
  if (present[0] && present[1] && present[2] && present[3]) return true;
  int count = 0;
  for (bool b : present) count += b ? 1 : 0;
  if (count < 4) return false;
  if (shardLength > static_cast<size_t>(INT32_MAX)) return false;
  std::unique_ptr<ReedSolomonCodec, CodecDeleter> codec(create(4, 2));
  if (!codec) return false;
  std::memcpy(codec->parity, kAudioMatrix, sizeof kAudioMatrix);
  return decodeBlock(codec.get(), shardLength, shards, present);
}

}  // namespace pelora::client::fec
