// GF(2^8) arithmetic of the erasure decoder (x^8 + x^4 + x^3 + x^2 + 1) and
// its byte-range kernels.
//
// Every kernel exists in a scalar form (one row of the 64 KiB product table
// per constant) and, on x86, in SIMD forms: split-nibble table shuffles with
// SSSE3 and AVX2, and GFNI affine transforms where the processor has them.
// All forms give the same bytes; the scalar one is the fallback and the
// reference the others are tested against. The fastest form the processor
// runs is chosen once, at start-up.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace pelora::client::fec {

enum class Kernel { Scalar, Ssse3, Avx2, Gfni };

struct GfKernels {
  Kernel kind;
  const char* name;  // "scalar", "ssse3", "avx2", "gfni"
  // dst[i] ^= c * src[i]; nothing for c = 0, a plain XOR for c = 1.
  void (*mulAdd)(uint8_t* dst, const uint8_t* src, uint8_t c, size_t n);
  // dst[i] = c * dst[i]; nothing for c = 0 or 1.
  void (*scale)(uint8_t* dst, uint8_t c, size_t n);
  // dst[i] = c * src[i]; zeros for c = 0, a copy for c = 1.
  void (*mul)(uint8_t* dst, const uint8_t* src, uint8_t c, size_t n);
  // dst[i] = sum over j < count of coeffs[j] * srcs[j][i] (zeros for count
  // 0); dst overlaps no source. The sums of a column of dst stay in
  // registers while every source is read once, and dst is written once.
  void (*dot)(uint8_t* dst, const uint8_t* const* srcs, const uint8_t* coeffs, size_t count, size_t n);
  // The dot product of two (dot2) or four (dot4) coefficient rows at once:
  // dsts[o][i] = sum over j < count of coeffs[o][j] * srcs[j][i]. Each
  // source byte is read once for all the outputs, so a rebuild of k shards
  // passes over its inputs about k / 4 times instead of k. No dst overlaps a
  // source or another dst.
  void (*dot2)(uint8_t* const* dsts, const uint8_t* const* coeffs, const uint8_t* const* srcs, size_t count, size_t n);
  void (*dot4)(uint8_t* const* dsts, const uint8_t* const* coeffs, const uint8_t* const* srcs, size_t count, size_t n);
  // The k rows of `count` coefficients that rebuild k erased columns of a
  // Cauchy code (entries 1 / (x + y), x and y distinct values):
  //   rows[i * stride + q] = S(i) * T(q) / (w[q] + y[i]),
  //   S(i) = prod_r (x[r] + y[i]) / prod_{c != i} (y[i] + y[c]),
  //   T(q) = prod_c (w[q] + y[c]) / prod_{r, x[r] != w[q]} (w[q] + x[r]),
  // x the k row values used, y the k erased column values, w the inputs'
  // values (1 <= k, count <= 255; no w[q] among the y). The scalar form works
  // with logarithms; the GFNI form multiplies whole vectors of values in the
  // field (as the processor's field, through its isomorphism with this one).
  void (*cauchy)(uint8_t* rows, size_t stride, const uint8_t* x, const uint8_t* y, size_t k, const uint8_t* w,
                 size_t count);
  // The GFNI form's products take each coefficient as a bit matrix. A caller
  // that applies the same rows to many blocks lays the matrices out once
  // (`matrices`) and passes them with the coefficients (which serve the last
  // bytes); a small block then spends nothing per call on looking them up.
  // Null in the other forms.
  void (*matrices)(uint64_t* out, const uint8_t* coeffs, size_t count);
  void (*dotMats)(uint8_t* dst, const uint8_t* const* srcs, const uint8_t* coeffs, const uint64_t* mats, size_t count,
                  size_t n);
  void (*dot2Mats)(uint8_t* const* dsts, const uint8_t* const* coeffs, const uint64_t* const* mats,
                   const uint8_t* const* srcs, size_t count, size_t n);
  void (*dot4Mats)(uint8_t* const* dsts, const uint8_t* const* coeffs, const uint64_t* const* mats,
                   const uint8_t* const* srcs, size_t count, size_t n);
};

// `outputs` dot products over the same sources with one form: groups of
// four, then two, then one.
void dotRows(const GfKernels& kernels, uint8_t* const* dsts, const uint8_t* const* coeffs, size_t outputs,
             const uint8_t* const* srcs, size_t count, size_t n);
// The same with the rows' matrices laid out by `kernels.matrices` (when the
// form has them; `mats` null otherwise).
void dotRows(const GfKernels& kernels, uint8_t* const* dsts, const uint8_t* const* coeffs, const uint64_t* const* mats,
             size_t outputs, const uint8_t* const* srcs, size_t count, size_t n);

// The kernels of one form, or null when this processor (or this build's
// target) cannot run them.
const GfKernels* kernelsFor(Kernel kind);

// Every form this processor runs, scalar first.
std::vector<Kernel> availableKernels();

// The form codecs use: the fastest available one, chosen at start-up,
// unless a test or benchmark picked another with useKernels.
const GfKernels& activeKernels();

// Makes codecs created from now on use `kind` (tests and benchmarks compare
// the forms this way). False, and nothing changes, when it is unavailable.
bool useKernels(Kernel kind);

uint8_t gfMul(uint8_t a, uint8_t b);
uint8_t gfInv(uint8_t a);

// Logarithms to the base 2 (the field's generator) and the powers, for
// products and quotients of many terms: log[0] is unused, exp[i] = 2^i for
// 0 <= i < 3 * 255, so a sum of three logarithms needs no reduction.
struct GfLogTables {
  uint8_t log[256];
  uint8_t exp[3 * 255];
};
const GfLogTables& gfLogTables();

}  // namespace pelora::client::fec
