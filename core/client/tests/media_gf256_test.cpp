// Every SIMD kernel form against the scalar one, byte for byte: every
// constant, every length up to 4096, heads and tails at every alignment,
// and no byte written outside the range.
#include <algorithm>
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

}  // namespace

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
