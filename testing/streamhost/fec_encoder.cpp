/*
 * Computes parity shards over GF(2^8), where addition is XOR. cauchy and audio build the
 * coefficient rows, and encode multiplies each data shard by its coefficient and adds the products
 * up.
 */
#include "testing/streamhost/fec_encoder.h"

#include <array>

namespace pelora::testing::streamhost {

uint8_t gf256Mul(uint8_t a, uint8_t b) {
  unsigned x = a, y = b, r = 0;
  while (y) {
    if (y & 1) r ^= x;
    y >>= 1;
    x <<= 1;
    // Reduces x back to eight bits after each doubling: 0x80 times 2 gives 0x100, which becomes
    // 0x1d.
    if (x & 0x100) x ^= 0x11d;
  }
  return static_cast<uint8_t>(r);
}

uint8_t gf256Inv(uint8_t a) {
  // a^254 = a^-1 in GF(2^8): square-and-multiply.
  uint8_t result = 1, base = a;
  for (unsigned e = 254; e; e >>= 1) {
    if (e & 1) result = gf256Mul(result, base);
    base = gf256Mul(base, base);
  }
  return a == 0 ? 0 : result;
}

// Since p + c is at least p and r is below p, the XOR is never zero and has an inverse. d + p must
// not exceed 256, or the cast would repeat values.
FecEncoder FecEncoder::cauchy(int d, int p) {
  std::vector<uint8_t> rows(static_cast<size_t>(d) * static_cast<size_t>(p));
  for (int r = 0; r < p; ++r)
    for (int c = 0; c < d; ++c)
      rows[static_cast<size_t>(r) * static_cast<size_t>(d) + static_cast<size_t>(c)] =
          gf256Inv(static_cast<uint8_t>((p + c) ^ r));
  return FecEncoder(d, p, std::move(rows));
}

FecEncoder FecEncoder::audio() { return FecEncoder(4, 2, {0x77, 0x40, 0x38, 0x0e, 0xc7, 0xa7, 0x0d, 0x6c}); }

std::vector<std::vector<uint8_t>> FecEncoder::encode(const std::vector<std::vector<uint8_t>>& data,
                                                     size_t length) const {
  std::vector<std::vector<uint8_t>> parity(static_cast<size_t>(p_), std::vector<uint8_t>(length, 0));
  for (int r = 0; r < p_; ++r) {
    auto& out = parity[static_cast<size_t>(r)];
    for (int c = 0; c < d_ && c < static_cast<int>(data.size()); ++c) {
      const uint8_t k = coefficient(r, c);
      std::array<uint8_t, 256> row;
      // Tabulates the products of this coefficient once, so the byte loop needs only a lookup and
      // an XOR.
      for (int v = 0; v < 256; ++v) row[static_cast<size_t>(v)] = gf256Mul(k, static_cast<uint8_t>(v));
      const auto& in = data[static_cast<size_t>(c)];
      const size_t n = in.size() < length ? in.size() : length;
      for (size_t i = 0; i < n; ++i) out[i] ^= row[in[i]];
    }
  }
  return parity;
}

}  // namespace pelora::testing::streamhost
