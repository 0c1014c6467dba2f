// Every SIMD kernel form against the scalar one, byte for byte: every
// constant, every length up to 4096, heads and tails at every alignment,
// and no byte written outside the range.
#include <algorithm>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/client/gf256.h"
#include "core/client/tests/media_test_support.h"

namespace fec = pelora::client::fec;

namespace {

class MediaGfKernels : public ::testing::TestWithParam<fec::Kernel> {
 protected:
  void SetUp() override {
    form_ = fec::kernelsFor(GetParam());
    if (!form_) GTEST_SKIP() << "this processor cannot run the kernel";
    scalar_ = fec::kernelsFor(fec::Kernel::Scalar);
    std::mt19937 rng(11);
    for (auto& b : src_) b = static_cast<uint8_t>(rng());
    for (auto& b : dst_) b = static_cast<uint8_t>(rng());
  }

  // Runs all three kernels of both forms on [srcOff, srcOff + n) and
  // [dstOff, dstOff + n) of copies of the same buffers; the whole buffers
  // must agree afterwards.
  void check(uint8_t c, size_t n, size_t srcOff, size_t dstOff) {
    const std::string where = "c=" + std::to_string(c) + " n=" + std::to_string(n) + " src+" + std::to_string(srcOff) +
                              " dst+" + std::to_string(dstOff);
    std::vector<uint8_t> want(dst_), got(dst_);
    scalar_->mulAdd(want.data() + dstOff, src_.data() + srcOff, c, n);
    form_->mulAdd(got.data() + dstOff, src_.data() + srcOff, c, n);
    ASSERT_EQ(got, want) << "mulAdd " << where;
    scalar_->scale(want.data() + dstOff, c, n);
    form_->scale(got.data() + dstOff, c, n);
    ASSERT_EQ(got, want) << "scale " << where;
    scalar_->mul(want.data() + dstOff, src_.data() + srcOff, c, n);
    form_->mul(got.data() + dstOff, src_.data() + srcOff, c, n);
    ASSERT_EQ(got, want) << "mul " << where;
  }

  static constexpr size_t kMax = 4096;
  const fec::GfKernels* form_ = nullptr;
  const fec::GfKernels* scalar_ = nullptr;
  std::vector<uint8_t> src_ = std::vector<uint8_t>(kMax + 64);
  std::vector<uint8_t> dst_ = std::vector<uint8_t>(kMax + 64);
};

TEST_P(MediaGfKernels, EveryConstantAtEveryVectorBoundary) {
  for (int c = 0; c < 256; ++c)
    for (size_t n : {0, 1, 15, 16, 17, 31, 32, 33, 47, 48, 63, 64, 65, 95, 96, 127, 128, 129, 1040, 4096})
      ASSERT_NO_FATAL_FAILURE(
          check(static_cast<uint8_t>(c), n, static_cast<size_t>(c) % 33, (static_cast<size_t>(c) * 7) % 64));
}

TEST_P(MediaGfKernels, EveryLengthWithUnalignedHeadsAndTails) {
  for (size_t n = 0; n <= kMax; ++n) {
    // Constants 0 and 1 take their own paths; the rest cycle through.
    for (uint8_t c : {static_cast<uint8_t>(n % 256), static_cast<uint8_t>(2 + n * 37 % 254)})
      ASSERT_NO_FATAL_FAILURE(check(c, n, n % 61, (n / 61) % 64));
  }
}

// The dot product of every form (scalar included) against the scalar
// multiply-accumulate run input by input: every column width and tail, many
// inputs and none, constants 0 and 1 among the others, sources at odd
// offsets, and nothing written past the range.
TEST(MediaGfDot, EveryFormSumsItsInputsLikeRepeatedMultiplyAdd) {
  const fec::GfKernels* scalar = fec::kernelsFor(fec::Kernel::Scalar);
  std::mt19937 rng(23);
  constexpr size_t kInputs = 201;
  constexpr size_t kLen = 1100;
  std::vector<std::vector<uint8_t>> inputs(kInputs, std::vector<uint8_t>(kLen + 64));
  for (auto& in : inputs)
    for (auto& b : in) b = static_cast<uint8_t>(rng());
  std::vector<uint8_t> coeffs(kInputs);
  for (auto& c : coeffs) c = static_cast<uint8_t>(rng());
  coeffs[1] = 0;
  coeffs[2] = 1;
  for (fec::Kernel kind : fec::availableKernels()) {
    const fec::GfKernels* form = fec::kernelsFor(kind);
    SCOPED_TRACE(form->name);
    for (size_t count : {0, 1, 3, 7, 32, 201}) {
      for (size_t n : {0, 1, 15, 16, 17, 31, 32, 33, 63, 64, 65, 127, 128, 129, 255, 256, 257, 300, 1024, 1040, 1100}) {
        const size_t srcOff = (count + n) % 29;
        const size_t dstOff = n % 7;
        std::vector<const uint8_t*> srcs;
        for (size_t j = 0; j < count; ++j) srcs.push_back(inputs[j].data() + srcOff + (j % 3));
        std::vector<uint8_t> want(kLen + 32, 0xA5), got(want);
        for (size_t j = 0; j < count; ++j) scalar->mulAdd(want.data() + dstOff, srcs[j], coeffs[j], n);
        // The sum starts from zero, not from what dst held.
        for (size_t b = dstOff; b < dstOff + n; ++b) want[b] ^= 0xA5;
        form->dot(got.data() + dstOff, srcs.data(), coeffs.data(), count, n);
        ASSERT_EQ(got, want) << "count=" << count << " n=" << n;
      }
    }
  }
}

// The two- and four-output dot products of every form, and the grouping
// that serves any number of outputs, against one scalar dot product per
// output: every column width and tail of the forms (64, 128, 256 bytes, the
// single vectors, the table's last bytes), unaligned sources and outputs,
// rows with zeros and ones, many inputs and none, and nothing written
// outside the outputs' ranges.
TEST(MediaGfDot, MultiOutputFormsMatchOneScalarDotPerOutput) {
  const fec::GfKernels* scalar = fec::kernelsFor(fec::Kernel::Scalar);
  std::mt19937 rng(29);
  constexpr size_t kInputs = 200;
  constexpr size_t kLen = 1100;
  constexpr size_t kMaxOut = 9;
  std::vector<std::vector<uint8_t>> inputs(kInputs, std::vector<uint8_t>(kLen + 64));
  for (auto& in : inputs)
    for (auto& b : in) b = static_cast<uint8_t>(rng());
  std::vector<std::vector<uint8_t>> coeffs(kMaxOut, std::vector<uint8_t>(kInputs));
  for (auto& row : coeffs)
    for (auto& c : row) c = static_cast<uint8_t>(rng());
  coeffs[0][3] = 0;
  coeffs[1][3] = 1;
  coeffs[2].assign(kInputs, 1);  // a row of plain XORs
  coeffs[3][0] = 0;
  struct Case {
    size_t count, n;
  };
  const Case cases[] = {{0, 64},  {1, 1},   {1, 16},   {2, 31},     {3, 32},     {7, 33},   {32, 63},
                        {32, 64}, {32, 65}, {7, 127},  {7, 128},    {40, 129},   {40, 200}, {5, 255},
                        {5, 256}, {5, 257}, {33, 300}, {200, 1024}, {160, 1040}, {13, 1100}};
  for (fec::Kernel kind : fec::availableKernels()) {
    const fec::GfKernels* form = fec::kernelsFor(kind);
    SCOPED_TRACE(form->name);
    for (const Case& c : cases) {
      for (size_t outputs : {1, 2, 3, 4, 5, 6, 7, 8, 9}) {
        const size_t srcOff = (c.count + c.n + outputs) % 31;
        std::vector<const uint8_t*> srcs;
        for (size_t j = 0; j < c.count; ++j) srcs.push_back(inputs[j].data() + srcOff + (j % 5));
        std::vector<const uint8_t*> rows;
        for (size_t o = 0; o < outputs; ++o) rows.push_back(coeffs[o].data());
        std::vector<std::vector<uint8_t>> want(outputs, std::vector<uint8_t>(kLen + 48, 0xA5)), got(want);
        std::vector<uint8_t*> dsts;
        for (size_t o = 0; o < outputs; ++o) {
          const size_t dstOff = (o * 7 + c.n) % 13;
          scalar->dot(want[o].data() + dstOff, srcs.data(), rows[o], c.count, c.n);
          dsts.push_back(got[o].data() + dstOff);
        }
        const std::string where =
            "count=" + std::to_string(c.count) + " n=" + std::to_string(c.n) + " outputs=" + std::to_string(outputs);
        if (outputs == 2 || outputs == 4) {
          (outputs == 2 ? form->dot2 : form->dot4)(dsts.data(), rows.data(), srcs.data(), c.count, c.n);
          ASSERT_EQ(got, want) << (outputs == 2 ? "dot2 " : "dot4 ") << where;
          for (auto& g : got) std::fill(g.begin(), g.end(), 0xA5);
        }
        fec::dotRows(*form, dsts.data(), rows.data(), outputs, srcs.data(), c.count, c.n);
        ASSERT_EQ(got, want) << "dotRows " << where;
      }
    }
  }
}

// The rebuild rows of a Cauchy code: every form against the scalar one
// (logarithms), which the codec tests hold to the sender's encoder; row
// counts and input counts across the GFNI form's vectors of 32, parity
// inputs among the inputs, and nothing written past a row's inputs.
TEST(MediaGfCauchy, EveryFormMatchesTheScalarRows) {
  const fec::GfKernels* scalar = fec::kernelsFor(fec::Kernel::Scalar);
  std::mt19937 rng(31);
  struct Case {
    size_t k, count, parityInputs;
  };
  const Case cases[] = {{1, 1, 0},    {1, 4, 1},    {2, 6, 2},     {7, 32, 7},    {7, 39, 7},      {31, 33, 5},
                        {32, 64, 32}, {33, 100, 0}, {40, 200, 40}, {55, 200, 55}, {127, 128, 127}, {1, 253, 0}};
  for (fec::Kernel kind : fec::availableKernels()) {
    const fec::GfKernels* form = fec::kernelsFor(kind);
    SCOPED_TRACE(form->name);
    for (const Case& c : cases) {
      std::vector<uint8_t> values(255);
      std::iota(values.begin(), values.end(), 0);
      std::shuffle(values.begin(), values.end(), rng);
      std::vector<uint8_t> x(values.begin(), values.begin() + c.k), y(values.begin() + c.k, values.begin() + 2 * c.k);
      std::vector<uint8_t> w(values.begin() + 2 * c.k, values.begin() + 2 * c.k + (c.count - c.parityInputs));
      w.insert(w.end(), x.begin(), x.begin() + c.parityInputs);
      ASSERT_EQ(w.size(), c.count);
      const size_t stride = c.count + 5;
      std::vector<uint8_t> want(c.k * stride + 40, 0xA5), got(want);
      scalar->cauchy(want.data(), stride, x.data(), y.data(), c.k, w.data(), c.count);
      form->cauchy(got.data(), stride, x.data(), y.data(), c.k, w.data(), c.count);
      ASSERT_EQ(got, want) << "k=" << c.k << " count=" << c.count;
      for (size_t i = 0; i < c.k; ++i)
        for (size_t q = c.count; q < stride; ++q) ASSERT_EQ(got[i * stride + q], 0xA5) << "written past row " << i;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Forms, MediaGfKernels,
                         ::testing::Values(fec::Kernel::Ssse3, fec::Kernel::Avx2, fec::Kernel::Gfni),
                         pelora::client::testsupport::KernelName);

TEST(MediaGfKernelChoice, TheActiveFormIsTheFastestAvailableAndScalarAlwaysRuns) {
  const std::vector<fec::Kernel> forms = fec::availableKernels();
  ASSERT_FALSE(forms.empty());
  EXPECT_EQ(forms.front(), fec::Kernel::Scalar);
  EXPECT_EQ(fec::activeKernels().kind, forms.back());
  for (fec::Kernel k : {fec::Kernel::Scalar, fec::Kernel::Ssse3, fec::Kernel::Avx2, fec::Kernel::Gfni}) {
    const bool listed = std::find(forms.begin(), forms.end(), k) != forms.end();
    EXPECT_EQ(fec::kernelsFor(k) != nullptr, listed);
  }
}

}  // namespace
