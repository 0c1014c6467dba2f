#include <algorithm>
#include <memory>
#include <numeric>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "core/client/reed_solomon.h"
#include "core/client/tests/media_test_support.h"
#include "testing/streamhost/fec_encoder.h"

namespace fec = pelora::client::fec;
using pelora::testing::streamhost::FecEncoder;

namespace {

using Shards = std::vector<std::vector<uint8_t>>;

Shards randomShards(std::mt19937& rng, int count, size_t len) {
  Shards s(static_cast<size_t>(count), std::vector<uint8_t>(len));
  for (auto& v : s)
    for (auto& b : v) b = static_cast<uint8_t>(rng());
  return s;
}

// Data then parity, as one block.
Shards block(const Shards& data, const FecEncoder& enc, size_t len) {
  Shards all = data;
  for (auto& p : enc.encode(data, len)) all.push_back(std::move(p));
  return all;
}

int decodeWith(fec::ReedSolomonCodec* codec, Shards& shards, const std::vector<int>& missing, size_t len) {
  std::vector<uint8_t*> ptrs;
  std::vector<uint8_t> marks(shards.size(), 0);
  for (auto& s : shards) ptrs.push_back(s.data());
  for (int m : missing) {
    marks[static_cast<size_t>(m)] = 1;
    std::fill(shards[static_cast<size_t>(m)].begin(), shards[static_cast<size_t>(m)].end(), 0xEE);
  }
  return fec::decode(codec, ptrs.data(), marks.data(), static_cast<int>(shards.size()), static_cast<int>(len));
}

// The decoding tests run once per kernel form this processor runs; codecs
// created inside a test use that form.
class MediaReedSolomonKernels : public ::testing::TestWithParam<fec::Kernel> {
 protected:
  void SetUp() override {
    if (!fec::useKernels(GetParam())) GTEST_SKIP() << "this processor cannot run the kernel";
  }
  void TearDown() override { fec::useKernels(saved_); }

 private:
  fec::Kernel saved_ = fec::activeKernels().kind;
};

INSTANTIATE_TEST_SUITE_P(Forms, MediaReedSolomonKernels,
                         ::testing::Values(fec::Kernel::Scalar, fec::Kernel::Ssse3, fec::Kernel::Avx2,
                                           fec::Kernel::Gfni),
                         pelora::client::testsupport::KernelName);

TEST(MediaReedSolomon, FieldAgreesWithTheSendersArithmetic) {
  for (int a = 0; a < 256; ++a) {
    EXPECT_EQ(fec::gfInv(static_cast<uint8_t>(a)), pelora::testing::streamhost::gf256Inv(static_cast<uint8_t>(a)));
    for (int b = 0; b < 256; b += 7)
      ASSERT_EQ(fec::gfMul(static_cast<uint8_t>(a), static_cast<uint8_t>(b)),
                pelora::testing::streamhost::gf256Mul(static_cast<uint8_t>(a), static_cast<uint8_t>(b)));
  }
}

TEST(MediaReedSolomon, CreateRejectsShapesOutsideTheField) {
  struct Case {
    int d, p;
    bool ok;
  };
  for (auto c : {Case{200, 56, false}, Case{0, 2, false}, Case{4, 0, false}, Case{255, 1, false}, Case{1, 255, false},
                 Case{-1, 3, false}, Case{254, 1, true}, Case{1, 1, true}, Case{200, 55, true}}) {
    std::unique_ptr<fec::ReedSolomonCodec, fec::CodecDeleter> codec(fec::create(c.d, c.p));
    EXPECT_EQ(codec != nullptr, c.ok) << c.d << "x" << c.p;
  }
}

TEST_P(MediaReedSolomonKernels, FourPlusTwoRebuildsTwoMissingDataShards) {
  std::mt19937 rng(1);
  const size_t len = 100;
  Shards data = randomShards(rng, 4, len);
  Shards all = block(data, FecEncoder::cauchy(4, 2), len);
  std::unique_ptr<fec::ReedSolomonCodec, fec::CodecDeleter> codec(fec::create(4, 2));
  ASSERT_EQ(decodeWith(codec.get(), all, {1, 2}, len), 0);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(all[static_cast<size_t>(i)], data[static_cast<size_t>(i)]) << i;
}

TEST_P(MediaReedSolomonKernels, DecodeFailsOnBadArgumentsAndTooFewParity) {
  std::mt19937 rng(2);
  const size_t len = 32;
  Shards all = block(randomShards(rng, 4, len), FecEncoder::cauchy(4, 2), len);
  std::unique_ptr<fec::ReedSolomonCodec, fec::CodecDeleter> codec(fec::create(4, 2));
  EXPECT_EQ(decodeWith(codec.get(), all, {0, 1, 4}, len), -1);  // two lost data, one parity left
  std::vector<uint8_t*> ptrs;
  for (auto& s : all) ptrs.push_back(s.data());
  std::vector<uint8_t> marks(6, 0);
  EXPECT_EQ(fec::decode(nullptr, ptrs.data(), marks.data(), 6, 32), -1);
  EXPECT_EQ(fec::decode(codec.get(), nullptr, marks.data(), 6, 32), -1);
  EXPECT_EQ(fec::decode(codec.get(), ptrs.data(), nullptr, 6, 32), -1);
  EXPECT_EQ(fec::decode(codec.get(), ptrs.data(), marks.data(), 5, 32), -1);
  EXPECT_EQ(fec::decode(codec.get(), ptrs.data(), marks.data(), 6, 0), -1);
}

// Every (D, P) up to 32 x 8 against the sender's encoder, with random missing
// sets of every size up to P, mixing data and parity losses.
TEST_P(MediaReedSolomonKernels, RandomRoundTripAgainstTheSendersEncoder) {
  std::mt19937 rng(12345);
  for (int d = 1; d <= 32; ++d) {
    for (int p = 1; p <= 8; ++p) {
      const size_t len = 1 + rng() % 80;
      const FecEncoder enc = FecEncoder::cauchy(d, p);
      std::unique_ptr<fec::ReedSolomonCodec, fec::CodecDeleter> codec(fec::create(d, p));
      ASSERT_TRUE(codec);
      for (int trial = 0; trial < 6; ++trial) {
        Shards data = randomShards(rng, d, len);
        Shards all = block(data, enc, len);
        std::vector<int> idx(static_cast<size_t>(d + p));
        std::iota(idx.begin(), idx.end(), 0);
        std::shuffle(idx.begin(), idx.end(), rng);
        const int k = static_cast<int>(rng() % static_cast<unsigned>(p + 1));
        std::vector<int> missing(idx.begin(), idx.begin() + k);
        ASSERT_EQ(decodeWith(codec.get(), all, missing, len), 0) << d << "x" << p << " k=" << k;
        for (int i = 0; i < d; ++i)
          ASSERT_EQ(all[static_cast<size_t>(i)], data[static_cast<size_t>(i)])
              << d << "x" << p << " k=" << k << " shard " << i;
      }
    }
  }
}

// The shapes the host sends at high rates, each loss pattern new (its
// rebuild rows worked out afresh): up to all parity used, data and parity
// lost together, shard lengths with and without a tail past the kernels'
// columns, and the rows grouped four, two and one to a pass.
TEST_P(MediaReedSolomonKernels, LargeBlocksRebuildUnderNewLossPatterns) {
  std::mt19937 rng(77);
  struct Shape {
    int d, p;
    size_t len;
  };
  for (const Shape& sh : {Shape{32, 7, 1040}, Shape{200, 40, 1024}, Shape{200, 55, 1040}, Shape{60, 12, 333},
                          Shape{254, 1, 64}, Shape{1, 254, 17}}) {
    const FecEncoder enc = FecEncoder::cauchy(sh.d, sh.p);
    std::unique_ptr<fec::ReedSolomonCodec, fec::CodecDeleter> codec(fec::create(sh.d, sh.p));
    ASSERT_TRUE(codec);
    const Shards data = randomShards(rng, sh.d, sh.len);
    const Shards sent = block(data, enc, sh.len);
    for (int trial = 0; trial < 8; ++trial) {
      Shards all = sent;
      std::vector<int> idx(static_cast<size_t>(sh.d + sh.p));
      std::iota(idx.begin(), idx.end(), 0);
      std::shuffle(idx.begin(), idx.end(), rng);
      // Every parity shard's worth of losses in half the trials.
      const int k = trial % 2 ? sh.p : 1 + static_cast<int>(rng() % static_cast<unsigned>(sh.p));
      std::vector<int> missing(idx.begin(), idx.begin() + k);
      ASSERT_EQ(decodeWith(codec.get(), all, missing, sh.len), 0) << sh.d << "x" << sh.p << " k=" << k;
      for (int i = 0; i < sh.d; ++i)
        ASSERT_EQ(all[static_cast<size_t>(i)], data[static_cast<size_t>(i)])
            << sh.d << "x" << sh.p << " k=" << k << " shard " << i;
    }
  }
}

TEST_P(MediaReedSolomonKernels, VideoBlockRecoveryCases) {
  std::mt19937 rng(3);
  const size_t len = 64 + 16;
  {  // ten data, two parity, three lost: fails at once
    Shards all = block(randomShards(rng, 10, len), FecEncoder::cauchy(10, 2), len);
    std::vector<bool> present(12, true);
    present[0] = present[3] = present[11] = false;
    EXPECT_FALSE(fec::recoverVideoBlock(10, 2, len, all, present));
  }
  {  // all data present, parity lost: no buffer is touched
    Shards all = block(randomShards(rng, 4, len), FecEncoder::cauchy(4, 2), len);
    Shards before = all;
    std::vector<bool> present = {true, true, true, true, false, false};
    EXPECT_TRUE(fec::recoverVideoBlock(4, 2, len, all, present));
    EXPECT_EQ(all, before);
  }
  {  // a lost shard whose buffer is short is extended; headers do not matter
    Shards data = randomShards(rng, 5, len);
    Shards all = block(data, FecEncoder::cauchy(5, 3), len);
    for (auto& s : all) std::fill(s.begin(), s.begin() + 16, 0x5A);  // per-packet headers
    all[2].resize(3);
    all[4].clear();
    std::vector<bool> present = {true, true, false, true, false, true, false, true};
    ASSERT_TRUE(fec::recoverVideoBlock(5, 3, len, all, present));
    for (int i : {2, 4}) {
      ASSERT_EQ(all[static_cast<size_t>(i)].size(), len);
      EXPECT_TRUE(std::equal(all[static_cast<size_t>(i)].begin() + 16, all[static_cast<size_t>(i)].end(),
                             data[static_cast<size_t>(i)].begin() + 16));
    }
  }
  {  // bad shapes
    Shards all(3);
    EXPECT_FALSE(fec::recoverVideoBlock(0, 3, len, all, std::vector<bool>(3, false)));
    EXPECT_FALSE(fec::recoverVideoBlock(2, 1, len, all, std::vector<bool>(2, false)));
    Shards two(2, std::vector<uint8_t>(len));
    EXPECT_FALSE(fec::recoverVideoBlock(2, 0, len, two, {true, false}));
  }
}

TEST_P(MediaReedSolomonKernels, AudioBlockUsesTheHostsMatrix) {
  std::mt19937 rng(4);
  const size_t len = 72;
  Shards data = randomShards(rng, 4, len);
  struct Case {
    std::vector<bool> present;
    bool ok;
  };
  for (const auto& c :
       {Case{{false, true, true, true, false, true}, true}, Case{{true, false, false, true, true, true}, true},
        Case{{true, true, true, false, true, false}, true}, Case{{false, false, true, true, true, false}, false}}) {
    Shards all = block(data, FecEncoder::audio(), len);
    for (size_t i = 0; i < 6; ++i)
      if (!c.present[i]) all[i].assign(len, 0xEE);
    all[0].resize(c.present[0] ? len : 10);  // short buffers are extended
    ASSERT_EQ(fec::recoverAudioBlock(len, all, c.present), c.ok);
    if (c.ok) {
      for (size_t i = 0; i < 4; ++i) EXPECT_EQ(all[i], data[i]) << i;
    }
  }
  Shards five(5);
  EXPECT_FALSE(fec::recoverAudioBlock(len, five, std::vector<bool>(5, true)));
  Shards six = block(data, FecEncoder::audio(), len);
  EXPECT_FALSE(fec::recoverAudioBlock(0, six, std::vector<bool>(6, true)));
}

// The rebuild matrix is kept per loss pattern: repeating a pattern with new
// data, switching patterns, and a failed pattern in between must all still
// rebuild exactly.
TEST_P(MediaReedSolomonKernels, RepeatedAndAlternatingLossPatternsOnOneCodec) {
  std::mt19937 rng(6);
  const size_t len = 1024 + 3;
  const int d = 20, p = 6;
  const FecEncoder enc = FecEncoder::cauchy(d, p);
  std::unique_ptr<fec::ReedSolomonCodec, fec::CodecDeleter> codec(fec::create(d, p));
  ASSERT_TRUE(codec);
  const std::vector<std::vector<int>> patterns = {
      {3, 7, 19},                // three data shards
      {3, 7, 19},                // the same again, new data
      {3, 7, 20},                // same count, one data loss became a parity loss
      {0, 1, 2, 3, 4, 5, 6},     // more than the parity: fails
      {3, 7, 19},                // back to the first
      {19, 21, 22, 23, 24, 25},  // one data shard, rebuilt from the last parity
      {}};
  for (size_t i = 0; i < patterns.size(); ++i) {
    Shards data = randomShards(rng, d, len);
    Shards all = block(data, enc, len);
    const bool ok = patterns[i].size() <= static_cast<size_t>(p);
    ASSERT_EQ(decodeWith(codec.get(), all, patterns[i], len), ok ? 0 : -1) << "pattern " << i;
    if (!ok) continue;
    for (int s = 0; s < d; ++s)
      ASSERT_EQ(all[static_cast<size_t>(s)], data[static_cast<size_t>(s)]) << "pattern " << i << " shard " << s;
  }
}

// The receiver's decoder keeps codecs of several block shapes (a frame's
// blocks differ in size) and picks the right one for each block.
TEST_P(MediaReedSolomonKernels, VideoBlockDecoderServesEveryShapeOfAFrame) {
  std::mt19937 rng(7);
  const size_t len = 16 + 512;
  fec::VideoBlockDecoder decoder;
  struct Shape {
    int d, p;
  };
  const std::vector<Shape> frame = {{60, 12}, {60, 12}, {60, 12}, {23, 5}};
  for (int pass = 0; pass < 3; ++pass) {
    for (const Shape& sh : frame) {
      Shards data = randomShards(rng, sh.d, len);
      for (auto& s : data) std::fill(s.begin(), s.begin() + 16, 0);  // rebuilt shards carry no header
      Shards all = block(data, FecEncoder::cauchy(sh.d, sh.p), len);
      std::vector<bool> present(all.size(), true);
      for (int lost : {1, sh.d - 1, sh.d + 1}) {
        present[static_cast<size_t>(lost)] = false;
        all[static_cast<size_t>(lost)].assign(len, 0xEE);
      }
      ASSERT_TRUE(decoder.recover(sh.d, sh.p, len, all, present)) << sh.d << "x" << sh.p;
      for (int s = 0; s < sh.d; ++s)
        ASSERT_EQ(all[static_cast<size_t>(s)], data[static_cast<size_t>(s)]) << sh.d << "x" << sh.p << " shard " << s;
    }
  }
}

}  // namespace
