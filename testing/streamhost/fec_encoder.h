// Parity computation of the test streaming host. Written apart from the
// client's decoder (its own field arithmetic, no shared tables), so a fault
// in one is not mirrored by the other.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace pelora::testing::streamhost {

// Multiplication in GF(2^8) with x^8 + x^4 + x^3 + x^2 + 1, shift-and-add.
uint8_t gf256Mul(uint8_t a, uint8_t b);
// Multiplicative inverse (a^254); 0 for 0.
uint8_t gf256Inv(uint8_t a);

// Systematic encoder: P parity rows over D data shards.
class FecEncoder {
 public:
  // Cauchy rows as the host sends them for video: [r][c] = 1 / ((P + c) XOR r).
  static FecEncoder cauchy(int dataShards, int parityShards);
  // The host's fixed audio rows over blocks of four packets.
  static FecEncoder audio();

  int dataShards() const { return d_; }
  int parityShards() const { return p_; }
  uint8_t coefficient(int row, int column) const {
    return rows_[static_cast<size_t>(row) * static_cast<size_t>(d_) + static_cast<size_t>(column)];
  }

  // parity[r] = sum over c of coefficient(r, c) * data[c], each `length`
  // bytes; data shards shorter than `length` count as zero-padded.
  std::vector<std::vector<uint8_t>> encode(const std::vector<std::vector<uint8_t>>& data, size_t length) const;

 private:
  FecEncoder(int d, int p, std::vector<uint8_t> rows) : d_(d), p_(p), rows_(std::move(rows)) {}
  int d_;
  int p_;
  std::vector<uint8_t> rows_;
};

}  // namespace pelora::testing::streamhost
