#include "core/client/reed_solomon.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace pelora::client::fec {

namespace {

constexpr uint8_t kAudioMatrix[2][4] = {{0x77, 0x40, 0x38, 0x0e}, {0xc7, 0xa7, 0x0d, 0x6c}};

void growTo(std::vector<uint8_t>& v, size_t n) {
  if (v.size() < n) v.resize(n, 0);
}

}  // namespace

struct ReedSolomonCodec {
  int dataShards = 0;
  int parityShards = 0;
  int totalShards = 0;
  const GfKernels* kernels = nullptr;
  uint8_t* parity = nullptr;  // P rows of D coefficients
  // The rebuild of the last loss pattern: up to min(D, P) rows of D + k
  // bytes. Row r ends as the coefficients that give missing data shard r
  // from the inputs (present data shards, then the parity shards used).
  uint8_t* work = nullptr;
  uint8_t* pattern = nullptr;  // D + P marks (1 = missing) `work` was made for
  // The rebuild rows as the kernels' bit matrices (their GFNI form only; null
  // otherwise): laid out with the rows, once per loss pattern, so a repeated
  // pattern looks nothing up per block. Row r at r x D.
  uint64_t* mats = nullptr;
  bool cached = false;
  // The parity matrix is the Cauchy matrix create() made (not replaced, as
  // the audio block replaces it), so the rebuild rows have a closed form.
  bool cauchy = true;
  int missingCount = 0;
  int order[255] = {};      // present data indices, then the missing ones
  int parityRow[255] = {};  // the parity row standing in for each missing shard
};

ReedSolomonCodec* create(int d, int p) {
  if (d < 1 || p < 1 || d > 255 || p > 255 || d + p > 255) return nullptr;
  auto* codec = new (std::nothrow) ReedSolomonCodec;
  if (!codec) return nullptr;
  const size_t maxMissing = static_cast<size_t>(d < p ? d : p);
  const size_t parityBytes = static_cast<size_t>(p) * static_cast<size_t>(d);
  const size_t workBytes = maxMissing * (static_cast<size_t>(d) + maxMissing);
  auto* area = static_cast<uint8_t*>(std::calloc(parityBytes + workBytes + static_cast<size_t>(d + p), 1));
  if (!area) {
    delete codec;
    return nullptr;
  }
  codec->dataShards = d;
  codec->parityShards = p;
  codec->totalShards = d + p;
  codec->kernels = &activeKernels();
  codec->parity = area;
  codec->work = area + parityBytes;
  codec->pattern = codec->work + workBytes;
  if (codec->kernels->matrices) {
    codec->mats = static_cast<uint64_t*>(std::malloc(maxMissing * static_cast<size_t>(d) * sizeof(uint64_t)));
    if (!codec->mats) {
      std::free(area);
      delete codec;
      return nullptr;
    }
  }
  for (int r = 0; r < p; ++r)
    for (int c = 0; c < d; ++c) codec->parity[r * d + c] = gfInv(static_cast<uint8_t>((p + c) ^ r));
  return codec;
}

void destroy(ReedSolomonCodec* codec) {
  if (!codec) return;
  std::free(codec->mats);
  std::free(codec->parity);
  delete codec;
}

namespace {

// Each missing data shard, in the order of the missing list, takes the next
// unused present parity shard; the present data shards come first in
// `order`, then the missing ones. False when the parity runs out.
bool choosePattern(ReedSolomonCodec& c, const uint8_t* marks) {
  const int D = c.dataShards;
  const int total = c.totalShards;
  int n = 0;
  for (int i = 0; i < D; ++i)
    if (!marks[i]) c.order[n++] = i;
  int k = 0;
  for (int i = 0; i < D; ++i)
    if (marks[i]) c.order[n + k++] = i;
  c.missingCount = k;
  int nextParity = D;
  for (int r = 0; r < k; ++r) {
    while (nextParity < total && marks[nextParity]) ++nextParity;
    if (nextParity >= total) return false;
    c.parityRow[r] = nextParity - D;
    ++nextParity;
  }
  return true;
}

// The rebuild rows of a Cauchy parity matrix in closed form: with X the
// row values of the parity shards used, Y the column values of the missing
// data and W the value of an input (a present data shard's column value, or
// a used parity shard's row value), the coefficient of input q in the row of
// missing shard i is S(i) T(q) / (W(q) + Y(i)) (see GfKernels::cauchy),
// which is what inverting the k x k matrix of the missing columns gives: the
// rows come from interpolating, over the missing columns, the rational
// function sum_r a(r) / (X(r) + z) that is 1 at Y(i) and 0 at the other
// missing columns. O(k D) work, where elimination costs O(k^2 D) and calls
// the kernels on rows too short for them.
void cauchyRebuild(ReedSolomonCodec& c) {
  const int D = c.dataShards;
  const int P = c.parityShards;
  const int k = c.missingCount;
  const int n = D - k;
  const size_t width = static_cast<size_t>(D) + static_cast<size_t>(k);
  uint8_t x[255], y[255], w[255];
  for (int r = 0; r < k; ++r) x[r] = static_cast<uint8_t>(c.parityRow[r]);
  for (int i = 0; i < k; ++i) y[i] = static_cast<uint8_t>(P + c.order[n + i]);
  for (int j = 0; j < n; ++j) w[j] = static_cast<uint8_t>(P + c.order[j]);
  for (int r = 0; r < k; ++r) w[n + r] = x[r];
  c.kernels->cauchy(c.work + k, width, x, y, static_cast<size_t>(k), w, static_cast<size_t>(D));
}

// The rebuild rows of any parity matrix (the audio block's): with M the
// coefficients of the missing data in the parity rows used and N those of
// the present data, the missing data is M^-1 (parity - N data): Gauss-Jordan
// on [M | N | I] leaves [I | M^-1 N | M^-1]. Elimination runs without
// pivoting; a zero pivot can only come from a matrix that is not MDS, and
// rather than return garbage as data the block fails. The rows are a few
// bytes long, so the product table serves.
bool eliminateRebuild(ReedSolomonCodec& c) {
  const int D = c.dataShards;
  const int k = c.missingCount;
  const int n = D - k;
  const size_t width = static_cast<size_t>(D) + static_cast<size_t>(k);
  const GfKernels& scalar = *kernelsFor(Kernel::Scalar);
  uint8_t* aug = c.work;
  std::memset(aug, 0, static_cast<size_t>(k) * width);
  for (int r = 0; r < k; ++r) {
    uint8_t* row = aug + static_cast<size_t>(r) * width;
    const uint8_t* coeffs = c.parity + static_cast<size_t>(c.parityRow[r]) * static_cast<size_t>(D);
    for (int j = 0; j < k; ++j) row[j] = coeffs[c.order[n + j]];
    for (int j = 0; j < n; ++j) row[k + j] = coeffs[c.order[j]];
    row[k + n + r] = 1;
  }
  for (int p = 0; p < k; ++p) {
    uint8_t* pivotRow = aug + static_cast<size_t>(p) * width;
    const uint8_t pivot = pivotRow[p];
    if (pivot == 0) return false;
    scalar.scale(pivotRow + p, gfInv(pivot), width - static_cast<size_t>(p));
    for (int q = p + 1; q < k; ++q) {
      uint8_t* row = aug + static_cast<size_t>(q) * width;
      scalar.mulAdd(row + p, pivotRow + p, row[p], width - static_cast<size_t>(p));
    }
  }
  for (int p = k - 1; p > 0; --p) {
    const uint8_t* pivotRow = aug + static_cast<size_t>(p) * width;
    for (int q = 0; q < p; ++q) {
      uint8_t* row = aug + static_cast<size_t>(q) * width;
      scalar.mulAdd(row + p, pivotRow + p, row[p], width - static_cast<size_t>(p));
    }
  }
  return true;
}

// Works out, for the loss pattern `marks`, which parity shard stands in for
// each missing data shard and the rebuild rows: row r holds the
// coefficients that give missing data shard r from the inputs (present data
// shards, then the parity shards used), from byte k of the row on.
bool buildRebuild(ReedSolomonCodec& c, const uint8_t* marks) {
  c.cached = false;
  if (!choosePattern(c, marks)) return false;
  if (c.missingCount > 0) {
    if (c.cauchy)
      cauchyRebuild(c);
    else if (!eliminateRebuild(c))
      return false;
  }
  if (c.mats) {
    const size_t width = static_cast<size_t>(c.dataShards) + static_cast<size_t>(c.missingCount);
    for (int r = 0; r < c.missingCount; ++r)
      c.kernels->matrices(c.mats + static_cast<size_t>(r) * static_cast<size_t>(c.dataShards),
                          c.work + static_cast<size_t>(r) * width + static_cast<size_t>(c.missingCount),
                          static_cast<size_t>(c.dataShards));
  }
  std::memcpy(c.pattern, marks, static_cast<size_t>(c.totalShards));
  c.cached = true;
  return true;
}

}  // namespace

int decode(ReedSolomonCodec* codec, uint8_t** shards, const uint8_t* missing, int shardCount, int shardLength) {
  if (!codec || !shards || !missing) return -1;
  const int D = codec->dataShards;
  const int total = codec->totalShards;
  if (shardCount < total || shardLength < 1) return -1;
  const size_t len = static_cast<size_t>(shardLength);

  uint8_t marks[255];
  bool anyDataMissing = false;
  for (int i = 0; i < total; ++i) {
    marks[i] = missing[i] ? 1 : 0;
    if (i < D && marks[i]) anyDataMissing = true;
  }
  if (!anyDataMissing) return 0;
  if (!codec->cached || std::memcmp(codec->pattern, marks, static_cast<size_t>(total)) != 0) {
    if (!buildRebuild(*codec, marks)) return -1;
  }

  // Each missing data shard is its rebuild row applied to the inputs; up to
  // four rows share one pass over the inputs. The inputs are never written,
  // so the order of the rows does not matter.
  const int k = codec->missingCount;
  const int n = D - k;
  const uint8_t* inputs[255];
  uint8_t* outputs[255];
  const uint8_t* rows[255];
  const uint64_t* mats[255];
  for (int j = 0; j < n; ++j) inputs[j] = shards[codec->order[j]];
  for (int r = 0; r < k; ++r) inputs[n + r] = shards[D + codec->parityRow[r]];
  const size_t width = static_cast<size_t>(D) + static_cast<size_t>(k);
  for (int r = 0; r < k; ++r) {
    outputs[r] = shards[codec->order[n + r]];
    rows[r] = codec->work + static_cast<size_t>(r) * width + static_cast<size_t>(k);
    mats[r] = codec->mats ? codec->mats + static_cast<size_t>(r) * static_cast<size_t>(D) : nullptr;
  }
  dotRows(*codec->kernels, outputs, rows, codec->mats ? mats : nullptr, static_cast<size_t>(k), inputs,
          static_cast<size_t>(D), len);
  return 0;
}

namespace {

bool decodeBlock(ReedSolomonCodec* codec, size_t shardLength, std::vector<std::vector<uint8_t>>& shards,
                 const std::vector<bool>& present) {
  const int total = codec->totalShards;
  uint8_t* ptrs[255];
  uint8_t marks[255];
  for (int i = 0; i < total; ++i) {
    growTo(shards[static_cast<size_t>(i)], shardLength);
    ptrs[i] = shards[static_cast<size_t>(i)].data();
    marks[i] = present[static_cast<size_t>(i)] ? 0 : 1;
  }
  return decode(codec, ptrs, marks, total, static_cast<int>(shardLength)) == 0;
}

}  // namespace

bool VideoBlockDecoder::recover(int D, int P, size_t shardLength, std::vector<std::vector<uint8_t>>& shards,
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

  const GfKernels* kernels = &activeKernels();
  ReedSolomonCodec* codec = nullptr;
  for (Entry& e : entries_)
    if (e.codec && e.dataShards == D && e.parityShards == P && e.kernels == kernels) codec = e.codec.get();
  if (!codec) {
    Entry& e = entries_[next_];
    next_ = (next_ + 1) % (sizeof entries_ / sizeof entries_[0]);
    e.codec.reset(create(D, P));
    if (!e.codec) return false;
    e.dataShards = D;
    e.parityShards = P;
    e.kernels = kernels;
    codec = e.codec.get();
  }
  return decodeBlock(codec, shardLength, shards, present);
}

bool recoverVideoBlock(int D, int P, size_t shardLength, std::vector<std::vector<uint8_t>>& shards,
                       const std::vector<bool>& present) {
  VideoBlockDecoder decoder;
  return decoder.recover(D, P, shardLength, shards, present);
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
  std::memcpy(codec->parity, kAudioMatrix, sizeof kAudioMatrix);  // before any decode: nothing cached yet
  codec->cauchy = false;
  return decodeBlock(codec.get(), shardLength, shards, present);
}

}  // namespace pelora::client::fec
