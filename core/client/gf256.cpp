/*
 * Does the bulk arithmetic of an erasure code in the 256-element field with polynomial 0x11d,
 * where adding is XOR: multiply-add, scaling, dot products for one, two or four outputs, and the
 * rows of a Cauchy solve. A single set of tables feeds four kernel families (scalar, SSSE3, AVX2,
 * GFNI) that return the same bytes. Each family is a table of function pointers; an atomic pointer
 * names the active one, set at start-up to the fastest the processor supports and changed through
 * useKernels. dotRows splits a matrix product into groups of four, two and one output over such a
 * table. Vector forms work from wide blocks down to single vectors and finish the last bytes
 * through the product table.
 */
#include "core/client/gf256.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
// Defined only on x86. Elsewhere the name stays undefined, which the later #if tests read as 0, so
// just the scalar family is compiled.
#define PELORA_GF_X86 1
#endif

namespace pelora::client::fec {

namespace {

// The 64 KiB product table serves the scalar kernels; the split-nibble
// halves (c·x for the low and the high four bits of x) serve the shuffle
// kernels, and the bit matrices of "multiply by c" serve the GFNI affine
// transform, which works for any field polynomial, not only its own.
struct Tables {
  // Row c holds c·x for every x, so a loop with a fixed coefficient takes one row pointer and then
  // does one look-up per byte.
  uint8_t mul[256][256];
  uint8_t inv[256];
  // The kernels read these rows with aligned 16-byte loads, which fault on a misaligned address.
  // Each row is 16 bytes long, so aligning the array aligns every row; changing the row length or
  // dropping the alignment breaks those loads.
  alignas(16) uint8_t nibLo[256][16];
  alignas(16) uint8_t nibHi[256][16];
  uint64_t affine[256];
  // The isomorphism onto the field GFNI multiplies in (x^8 + x^4 + x^3 + x
  // + 1) and back: a byte table there (the values taken there are few and
  // scalar) and a bit matrix back (the results are whole vectors).
  uint8_t toAes[256];
  uint64_t fromAesMatrix = 0;

  // A linear map given by the images of the eight bits, as a GFNI matrix.
  static uint64_t matrixOf(const uint8_t images[8]) {
    // Row i collects bit i of each image and goes into byte 7 - i, the order the affine
    // instruction expects. With images[j] = 1 << j (the identity map), row 0 is 0x01 in the top
    // byte and row 7 is 0x80 in the lowest, giving 0x0102040810204080, the constant the inversion
    // code uses.
    uint64_t m = 0;
    for (int i = 0; i < 8; ++i) {
      uint64_t row = 0;
      for (int j = 0; j < 8; ++j) row |= static_cast<uint64_t>((images[j] >> i) & 1) << j;
      m |= row << (8 * (7 - i));
    }
    return m;
  }
  // Shift-and-add multiplication in the other field. The top bit has to be read before the shift,
  // because the cast back to a byte drops it; when it was set, x^8 is replaced by 0x1b. For a =
  // 0x80 and b = 2, the first round turns a into 0x1b and the second adds it, so the result is
  // 0x1b.
  static uint8_t aesMul(uint8_t a, uint8_t b) {
    uint8_t p = 0;
    for (int i = 0; i < 8; ++i) {
      if (b & 1) p ^= a;
      const bool carry = a & 0x80;
      a = static_cast<uint8_t>(a << 1);
      if (carry) a ^= 0x1b;
      b >>= 1;
    }
    return p;
  }

  // The order matters: the logarithms give the products, the products give the nibble halves and
  // matrices, and the map to the other field comes last because its way back is found by searching
  // the finished toAes table.
  Tables() {
    uint8_t exp[512];
    int log[256] = {0};
    int x = 1;
    // Walks the powers of 2, which run through all 255 non-zero values before repeating. When a
    // shift reaches bit 8, 0x11d is XORed in: after 0x80 comes 0x100 ^ 0x11d = 0x1d, so exp[8] =
    // 0x1d and log[0x1d] = 8.
    for (int i = 0; i < 255; ++i) {
      exp[i] = static_cast<uint8_t>(x);
      log[x] = i;
      x <<= 1;
      if (x & 0x100) x ^= 0x11d;
    }
    // A second period saves a modulo in the product: two logarithms add up to at most 254 + 254 =
    // 508, still inside the array.
    for (int i = 255; i < 512; ++i) exp[i] = exp[i - 255];
    for (int a = 0; a < 256; ++a) {
      for (int b = 0; b < 256; ++b) {
        // Zero has no logarithm, and log[0] merely keeps its initial 0, so products with zero are
        // set apart. Otherwise the logarithms add: 2 · 0x80 gives exp[1 + 7] = 0x1d.
        mul[a][b] = (a == 0 || b == 0) ? 0 : exp[log[a] + log[b]];
      }
    }
    // Zero has no inverse; its entry is a plain 0 that callers have to rule out themselves. For
    // the others the exponent is negated modulo 255: inv[2] = exp[254] = 0x8e, and 2 · 0x8e =
    // 0x11c, which reduces to 1.
    inv[0] = 0;
    for (int a = 1; a < 256; ++a) inv[a] = exp[255 - log[a]];
    for (int c = 0; c < 256; ++c) {
      for (int i = 0; i < 16; ++i) {
        // Multiplication distributes over XOR, so c·x is the XOR of one entry from each half. For
        // c = 2 and x = 0x93, nibLo[2][3] = 0x06 and nibHi[2][9] = 0x3d give 0x3b, the same as
        // 0x126 ^ 0x11d.
        nibLo[c][i] = mul[c][i];
        nibHi[c][i] = mul[c][i << 4];
      }
      // Output bit i is the parity of (row i AND x); row i sits in byte
      // 7 - i of the matrix and has bit j set when c·2^j has bit i set.
      uint64_t m = 0;
      for (int i = 0; i < 8; ++i) {
        uint64_t row = 0;
        for (int j = 0; j < 8; ++j) row |= static_cast<uint64_t>((mul[c][1 << j] >> i) & 1) << j;
        m |= row << (8 * (7 - i));
      }
      affine[c] = m;
    }
    // A root of this field's polynomial in the other field is the image of
    // 2; the image of each bit is a power of it.
    uint8_t root = 2;
    // Tests b^8 + b^4 + b^3 + b^2 + 1 = 0 with the other field's multiplication and keeps the
    // smallest root. Starting at 2 misses nothing, since 0 and 1 both give 1. Two fields of 256
    // elements are isomorphic, so a root turns up and the initial value of root is not what
    // remains.
    for (int b = 2; b < 256; ++b) {
      uint8_t pw[9];
      pw[0] = 1;
      for (int e = 1; e <= 8; ++e) pw[e] = aesMul(pw[e - 1], static_cast<uint8_t>(b));
      if ((pw[8] ^ pw[4] ^ pw[3] ^ pw[2] ^ pw[0]) == 0) {
        root = static_cast<uint8_t>(b);
        break;
      }
    }
    // Bit j stands for 2^j, so its image is root^j. Every other value is the XOR of its bits'
    // images, which keeps sums intact, while the choice of root keeps products intact.
    uint8_t images[8], back[8] = {};  // every bit has a preimage: the map is one to one
    images[0] = 1;
    for (int j = 1; j < 8; ++j) images[j] = aesMul(images[j - 1], root);
    for (int a = 0; a < 256; ++a) {
      uint8_t v = 0;
      for (int j = 0; j < 8; ++j)
        if (a & (1 << j)) v ^= images[j];
      toAes[a] = v;
    }
    // Finds the value whose image is the single bit j. Those eight preimages describe the inverse
    // map completely, since it is linear too, and one affine transform can then bring 32 results
    // back at once.
    for (int a = 0; a < 256; ++a)
      for (int j = 0; j < 8; ++j)
        if (toAes[a] == (1 << j)) back[j] = static_cast<uint8_t>(a);
    fromAesMatrix = matrixOf(back);
  }
};

// Built on the first call and kept for the life of the process. Initialisation of a function-local
// static is guarded by the language, so concurrent first callers see one finished table.
const Tables& tables() {
  static const Tables t;
  return t;
}

// ---------------------------------------------------------------------------
// Scalar forms

void xorScalar(uint8_t* dst, const uint8_t* src, size_t n) {
  // Blocks pass through local word arrays by memcpy, so neither pointer has to be aligned. For n =
  // 150, two blocks cover 128 bytes and the byte loop does the remaining 22.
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

void mulAddScalar(uint8_t* dst, const uint8_t* src, uint8_t c, size_t n) {
  // Adds c·src to dst. A coefficient of 0 contributes nothing and 1 is a plain XOR, so both skip
  // the table; the vector forms take the same two shortcuts.
  if (c == 0) return;
  if (c == 1) {
    xorScalar(dst, src, n);
    return;
  }
  const uint8_t* row = tables().mul[c];
  for (size_t i = 0; i < n; ++i) dst[i] ^= row[src[i]];
}

void scaleScalar(uint8_t* dst, uint8_t c, size_t n) {
  // Factors 0 and 1 both return with dst unchanged, and the vector scale functions keep to the
  // same rule. mulScalar differs: there a factor of 0 writes zeros.
  if (c == 0 || c == 1) return;
  const uint8_t* row = tables().mul[c];
  for (size_t i = 0; i < n; ++i) dst[i] = row[dst[i]];
}

void mulScalar(uint8_t* dst, const uint8_t* src, uint8_t c, size_t n) {
  // The early return keeps memset and memmove from being called with pointers that may be null for
  // an empty block. memmove, unlike memcpy, also accepts dst equal to src or overlapping it.
  if (n == 0) return;
  if (c == 0) {
    std::memset(dst, 0, n);
    return;
  }
  if (c == 1) {
    std::memmove(dst, src, n);
    return;
  }
  const uint8_t* row = tables().mul[c];
  for (size_t i = 0; i < n; ++i) dst[i] = row[src[i]];
}

// Columns of 64 bytes summed in a local array: the reference for the
// vector forms, and their tail shorter than a vector.
void dotScalarAt(uint8_t* dst, const uint8_t* const* srcs, const uint8_t* coeffs, size_t count, size_t offset,
                 size_t n) {
  // dst is written from its start while the sources are read from `offset` on, so a caller
  // finishing a longer block passes an advanced dst with unadvanced sources. dst is overwritten,
  // not added to, and a count of 0 yields zeros. Zero coefficients need no special case because
  // their table row is all zeros.
  constexpr size_t kColumn = 64;
  const Tables& t = tables();
  for (size_t i = 0; i < n; i += kColumn) {
    // The last column may be narrower: n = 100 gives widths of 64 and 36, and only w bytes are
    // read from each source and copied out.
    const size_t w = std::min(kColumn, n - i);
    uint8_t sum[kColumn] = {};
    for (size_t j = 0; j < count; ++j) {
      const uint8_t* row = t.mul[coeffs[j]];
      const uint8_t* s = srcs[j] + offset + i;
      for (size_t b = 0; b < w; ++b) sum[b] ^= row[s[b]];
    }
    std::memcpy(dst + i, sum, w);
  }
}

void dotScalar(uint8_t* dst, const uint8_t* const* srcs, const uint8_t* coeffs, size_t count, size_t n) {
  dotScalarAt(dst, srcs, coeffs, count, 0, n);
}

// The reference of the multi-output forms: one dot product per output.
template <int Outputs>
void dotManyScalar(uint8_t* const* dsts, const uint8_t* const* coeffs, const uint8_t* const* srcs, size_t count,
                   size_t n) {
  // Each output is finished over the full length before the next begins. An output that overlaps a
  // source would therefore feed changed bytes to the later outputs, so the two sets of buffers
  // must be separate.
  for (int o = 0; o < Outputs; ++o) dotScalarAt(dsts[o], srcs, coeffs[o], count, 0, n);
}

// The last bytes of a multi-output form, shorter than its smallest vector.
void dotManyTail(uint8_t* const* dsts, const uint8_t* const* coeffs, int outputs, const uint8_t* const* srcs,
                 size_t count, size_t offset, size_t n) {
  // The dsts still point at the starts of the outputs, so `offset` is added to them here and
  // passed on separately for the sources. Leaving out either one would misplace the tail.
  if (n == 0) return;
  for (int o = 0; o < outputs; ++o) dotScalarAt(dsts[o] + offset, srcs, coeffs[o], count, offset, n);
}

// Tails shorter than a vector go through the product table.
inline void tailMulAdd(uint8_t* dst, const uint8_t* src, const uint8_t* row, size_t n) {
  for (size_t i = 0; i < n; ++i) dst[i] ^= row[src[i]];
}
inline void tailMul(uint8_t* dst, const uint8_t* src, const uint8_t* row, size_t n) {
  for (size_t i = 0; i < n; ++i) dst[i] = row[src[i]];
}

// Logarithms of S and T reduced to 0 .. 254 (quotients as 255 - log), and
// each entry one exponent: O(k count) look-ups in tables that stay in L1.
void cauchyScalar(uint8_t* rows, size_t stride, const uint8_t* x, const uint8_t* y, size_t k, const uint8_t* w,
                  size_t count) {
  // Entry (i, q) is S[i] · T[q] / (w[q] ^ y[i]). S[i] is the product of x[r] ^ y[i] over the
  // product of y[i] ^ y[c] for c other than i; T[q] is the product of w[q] ^ y[c] over that of
  // w[q] ^ x[r], leaving out an x equal to w[q]. Where w[q] is one of the x values, this is an
  // entry of the inverse of the matrix 1 / (x[r] ^ y[c]). The y values must be distinct and differ
  // from every x and w, since a difference of zero has no logarithm.
  const GfLogTables& L = gfLogTables();
  int logS[255], logT[255];
  // Dividing by a value adds 255 minus its logarithm, which keeps the sum from going negative, so
  // the remainder lands in 0 to 254. The local arrays limit k and count to 255 each.
  for (size_t i = 0; i < k; ++i) {
    int sum = 0;
    for (size_t r = 0; r < k; ++r) sum += L.log[x[r] ^ y[i]];
    for (size_t c = 0; c < k; ++c)
      if (c != i) sum += 255 - L.log[y[i] ^ y[c]];
    logS[i] = sum % 255;
  }
  for (size_t q = 0; q < count; ++q) {
    // An x equal to w[q] is skipped by value rather than by index, because w may hold x values in
    // any position.
    int sum = 0;
    for (size_t c = 0; c < k; ++c) sum += L.log[w[q] ^ y[c]];
    for (size_t r = 0; r < k; ++r)
      if (x[r] != w[q]) sum += 255 - L.log[w[q] ^ x[r]];
    logT[q] = sum % 255;
  }
  for (size_t i = 0; i < k; ++i) {
    uint8_t* row = rows + i * stride;
    // The extra 255 keeps the index positive once a logarithm is subtracted. The index runs from
    // 255 + 0 - 254 = 1 to 509 + 254 - 0 = 763, which is why gfLogTables stores three periods of
    // exp (765 entries) and no modulo is needed here.
    const int si = logS[i] + 255;
    const uint8_t yi = y[i];
    for (size_t q = 0; q < count; ++q) row[q] = L.exp[si + logT[q] - L.log[w[q] ^ yi]];
  }
}

#if PELORA_GF_X86

// ---------------------------------------------------------------------------
// SSSE3: 16 bytes per shuffle pair.

struct Nib128 {
  __m128i lo, hi, mask;
};

// Loads the two 16-entry tables for one coefficient. They are valid for 0 and 1 as well, so the
// dot products need no branch on the coefficient.
__attribute__((target("ssse3"))) inline Nib128 nib128(uint8_t c) {
  const Tables& t = tables();
  return {_mm_load_si128(reinterpret_cast<const __m128i*>(t.nibLo[c])),
          _mm_load_si128(reinterpret_cast<const __m128i*>(t.nibHi[c])), _mm_set1_epi8(0x0f)};
}

__attribute__((target("ssse3"))) inline __m128i product128(const Nib128& k, __m128i x) {
  // The byte shuffle writes 0 where an index has its top bit set, so the high nibble must be
  // masked off first. The shift works on 64-bit lanes and drags bits in from the neighbouring
  // byte; the second mask removes them.
  const __m128i l = _mm_and_si128(x, k.mask);
  const __m128i h = _mm_and_si128(_mm_srli_epi64(x, 4), k.mask);
  return _mm_xor_si128(_mm_shuffle_epi8(k.lo, l), _mm_shuffle_epi8(k.hi, h));
}

__attribute__((target("ssse3"))) void xorSsse3(uint8_t* dst, const uint8_t* src, size_t n) {
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(dst + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), _mm_xor_si128(a, b));
  }
  for (; i < n; ++i) dst[i] ^= src[i];
}

__attribute__((target("ssse3"))) void mulAddSsse3(uint8_t* dst, const uint8_t* src, uint8_t c, size_t n) {
  if (c == 0) return;
  if (c == 1) {
    xorSsse3(dst, src, n);
    return;
  }
  const Nib128 k = nib128(c);
  // Falls from 32-byte steps to one 16-byte step to the table. For n = 60 that is 32, then 16,
  // then 12 bytes.
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    const __m128i x0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
    const __m128i x1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i + 16));
    const __m128i d0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(dst + i));
    const __m128i d1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(dst + i + 16));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), _mm_xor_si128(d0, product128(k, x0)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i + 16), _mm_xor_si128(d1, product128(k, x1)));
  }
  for (; i + 16 <= n; i += 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
    const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(dst + i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), _mm_xor_si128(d, product128(k, x)));
  }
  tailMulAdd(dst + i, src + i, tables().mul[c], n - i);
}

// Each vector is loaded before the store to the same position, so dst may be the same pointer as
// src; scaleSsse3 relies on that. Buffers that overlap at a shift would read bytes already
// replaced.
__attribute__((target("ssse3"))) void mulSsse3Core(uint8_t* dst, const uint8_t* src, uint8_t c, size_t n) {
  const Nib128 k = nib128(c);
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), product128(k, x));
  }
  tailMul(dst + i, src + i, tables().mul[c], n - i);
}

void scaleSsse3(uint8_t* dst, uint8_t c, size_t n) {
  if (c == 0 || c == 1) return;
  mulSsse3Core(dst, dst, c, n);
}

void mulSsse3(uint8_t* dst, const uint8_t* src, uint8_t c, size_t n) {
  // The core gives the right result for 0 and 1 too; the detour is for speed, as clearing or
  // moving bytes needs no look-ups.
  if (c == 0 || c == 1) return mulScalar(dst, src, c, n);
  mulSsse3Core(dst, src, c, n);
}

__attribute__((target("ssse3"))) inline __m128i load128(const uint8_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}
__attribute__((target("ssse3"))) inline void store128(uint8_t* p, __m128i v) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
}

// Columns of 64 bytes in four registers, then single vectors, then the
// table for the last bytes. Sources are read from `offset` on.
__attribute__((target("ssse3"))) void dotSsse3At(uint8_t* dst, const uint8_t* const* srcs, const uint8_t* coeffs,
                                                 size_t count, size_t offset, size_t n) {
  size_t i = 0;
  // Walking all sources for one column keeps the four sums in registers and stores each once,
  // where repeated multiply-adds would load and store dst again for every source.
  for (; i + 64 <= n; i += 64) {
    __m128i a0 = _mm_setzero_si128(), a1 = a0, a2 = a0, a3 = a0;
    for (size_t j = 0; j < count; ++j) {
      const Nib128 k = nib128(coeffs[j]);
      const uint8_t* s = srcs[j] + offset + i;
      a0 = _mm_xor_si128(a0, product128(k, load128(s)));
      a1 = _mm_xor_si128(a1, product128(k, load128(s + 16)));
      a2 = _mm_xor_si128(a2, product128(k, load128(s + 32)));
      a3 = _mm_xor_si128(a3, product128(k, load128(s + 48)));
    }
    store128(dst + i, a0);
    store128(dst + i + 16, a1);
    store128(dst + i + 32, a2);
    store128(dst + i + 48, a3);
  }
  for (; i + 16 <= n; i += 16) {
    __m128i a = _mm_setzero_si128();
    for (size_t j = 0; j < count; ++j)
      a = _mm_xor_si128(a, product128(nib128(coeffs[j]), load128(srcs[j] + offset + i)));
    store128(dst + i, a);
  }
  // dst is advanced by i here, while the sources keep their base pointers and receive the position
  // through the offset.
  if (i < n) dotScalarAt(dst + i, srcs, coeffs, count, offset + i, n - i);
}

void dotSsse3(uint8_t* dst, const uint8_t* const* srcs, const uint8_t* coeffs, size_t count, size_t n) {
  dotSsse3At(dst, srcs, coeffs, count, 0, n);
}

// Several outputs at once: each source vector is split into its nibbles
// once and multiplied into every output's sums. Columns of Vecs vectors per
// output; then single vectors; then the table.
template <int Outputs, int Vecs>
__attribute__((target("ssse3"))) void dotManySsse3(uint8_t* const* dsts, const uint8_t* const* coeffs,
                                                   const uint8_t* const* srcs, size_t count, size_t n) {
  const Tables& t = tables();
  const __m128i mask = _mm_set1_epi8(0x0f);
  size_t i = 0;
  // The lambda is a function of its own and carries the target attribute itself, so that the
  // intrinsics can be inlined into it. V is a compile-time count, which lets the unrolled loops
  // hold the sums in registers; the same body serves the wide columns and the single vectors.
  const auto column = [&]<int V>(size_t at) __attribute__((always_inline, target("ssse3"))) {
    __m128i acc[Outputs][V];
#pragma GCC unroll 16
    for (int o = 0; o < Outputs; ++o)
#pragma GCC unroll 16
      for (int v = 0; v < V; ++v) acc[o][v] = _mm_setzero_si128();
    for (size_t j = 0; j < count; ++j) {
      const uint8_t* s = srcs[j] + at;
#pragma GCC unroll 16
      for (int v = 0; v < V; ++v) {
        const __m128i x = load128(s + 16 * v);
        const __m128i l = _mm_and_si128(x, mask);
        const __m128i h = _mm_and_si128(_mm_srli_epi64(x, 4), mask);
#pragma GCC unroll 16
        for (int o = 0; o < Outputs; ++o) {
          const uint8_t c = coeffs[o][j];
          const __m128i tl = _mm_load_si128(reinterpret_cast<const __m128i*>(t.nibLo[c]));
          const __m128i th = _mm_load_si128(reinterpret_cast<const __m128i*>(t.nibHi[c]));
          acc[o][v] = _mm_xor_si128(acc[o][v], _mm_xor_si128(_mm_shuffle_epi8(tl, l), _mm_shuffle_epi8(th, h)));
        }
      }
    }
#pragma GCC unroll 16
    for (int o = 0; o < Outputs; ++o)
#pragma GCC unroll 16
      for (int v = 0; v < V; ++v) store128(dsts[o] + at + 16 * v, acc[o][v]);
  };
  // V cannot be deduced from the argument, so the call operator is named explicitly. With four
  // vectors per column and n = 100, one column covers 64 bytes, two single vectors reach 96, and
  // the table does the last 4.
  for (; i + 16 * Vecs <= n; i += 16 * Vecs) column.template operator()<Vecs>(i);
  for (; i + 16 <= n; i += 16) column.template operator()<1>(i);
  dotManyTail(dsts, coeffs, Outputs, srcs, count, i, n - i);
}

// ---------------------------------------------------------------------------
// AVX2: the same shuffles on 32 bytes, two vectors per step.

struct Nib256 {
  __m256i lo, hi, mask;
};

// The 256-bit shuffle looks up within each 128-bit half separately, so the 16-entry tables are
// copied into both halves. Loading them into the low half only would leave the upper 16 bytes of
// every product wrong.
__attribute__((target("avx2"))) inline Nib256 nib256(uint8_t c) {
  const Tables& t = tables();
  return {_mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(t.nibLo[c]))),
          _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(t.nibHi[c]))),
          _mm256_set1_epi8(0x0f)};
}

__attribute__((target("avx2"))) inline __m256i product256(const Nib256& k, __m256i x) {
  const __m256i l = _mm256_and_si256(x, k.mask);
  const __m256i h = _mm256_and_si256(_mm256_srli_epi64(x, 4), k.mask);
  return _mm256_xor_si256(_mm256_shuffle_epi8(k.lo, l), _mm256_shuffle_epi8(k.hi, h));
}

__attribute__((target("avx2"))) inline __m256i load256(const uint8_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}
__attribute__((target("avx2"))) inline void store256(uint8_t* p, __m256i v) {
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v);
}

__attribute__((target("avx2"))) void xorAvx2(uint8_t* dst, const uint8_t* src, size_t n) {
  size_t i = 0;
  for (; i + 64 <= n; i += 64) {
    store256(dst + i, _mm256_xor_si256(load256(dst + i), load256(src + i)));
    store256(dst + i + 32, _mm256_xor_si256(load256(dst + i + 32), load256(src + i + 32)));
  }
  for (; i + 32 <= n; i += 32) store256(dst + i, _mm256_xor_si256(load256(dst + i), load256(src + i)));
  // Fewer than 32 bytes remain, which the SSSE3 form finishes with at most one vector and then
  // single bytes.
  xorSsse3(dst + i, src + i, n - i);
}

__attribute__((target("avx2"))) void mulAddAvx2(uint8_t* dst, const uint8_t* src, uint8_t c, size_t n) {
  if (c == 0) return;
  if (c == 1) {
    xorAvx2(dst, src, n);
    return;
  }
  const Nib256 k = nib256(c);
  size_t i = 0;
  for (; i + 64 <= n; i += 64) {
    const __m256i x0 = load256(src + i), x1 = load256(src + i + 32);
    const __m256i d0 = load256(dst + i), d1 = load256(dst + i + 32);
    store256(dst + i, _mm256_xor_si256(d0, product256(k, x0)));
    store256(dst + i + 32, _mm256_xor_si256(d1, product256(k, x1)));
  }
  for (; i + 32 <= n; i += 32) store256(dst + i, _mm256_xor_si256(load256(dst + i), product256(k, load256(src + i))));
  // After the 32-byte loop fewer than 32 bytes are left, so one 16-byte step is enough and needs
  // no loop. For n = 116 the steps are 64, 32, 16 and 4 bytes.
  if (n - i >= 16) {
    const Nib128 k1 = nib128(c);
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
    const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(dst + i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), _mm_xor_si128(d, product128(k1, x)));
    i += 16;
  }
  tailMulAdd(dst + i, src + i, tables().mul[c], n - i);
}

// Like the SSSE3 core it hands the remainder to, this loads each vector before storing over it, so
// scaleAvx2 can pass dst as its own source.
__attribute__((target("avx2"))) void mulAvx2Core(uint8_t* dst, const uint8_t* src, uint8_t c, size_t n) {
  const Nib256 k = nib256(c);
  size_t i = 0;
  for (; i + 32 <= n; i += 32) store256(dst + i, product256(k, load256(src + i)));
  mulSsse3Core(dst + i, src + i, c, n - i);
}

void scaleAvx2(uint8_t* dst, uint8_t c, size_t n) {
  if (c == 0 || c == 1) return;
  mulAvx2Core(dst, dst, c, n);
}

void mulAvx2(uint8_t* dst, const uint8_t* src, uint8_t c, size_t n) {
  if (c == 0 || c == 1) return mulScalar(dst, src, c, n);
  mulAvx2Core(dst, src, c, n);
}

// Columns of 128 bytes in four registers, then single vectors; the last
// bytes as the SSSE3 form does them.
__attribute__((target("avx2"))) void dotAvx2(uint8_t* dst, const uint8_t* const* srcs, const uint8_t* coeffs,
                                             size_t count, size_t n) {
  size_t i = 0;
  for (; i + 128 <= n; i += 128) {
    __m256i a0 = _mm256_setzero_si256(), a1 = a0, a2 = a0, a3 = a0;
    for (size_t j = 0; j < count; ++j) {
      const Nib256 k = nib256(coeffs[j]);
      const uint8_t* s = srcs[j] + i;
      a0 = _mm256_xor_si256(a0, product256(k, load256(s)));
      a1 = _mm256_xor_si256(a1, product256(k, load256(s + 32)));
      a2 = _mm256_xor_si256(a2, product256(k, load256(s + 64)));
      a3 = _mm256_xor_si256(a3, product256(k, load256(s + 96)));
    }
    store256(dst + i, a0);
    store256(dst + i + 32, a1);
    store256(dst + i + 64, a2);
    store256(dst + i + 96, a3);
  }
  for (; i + 32 <= n; i += 32) {
    __m256i a = _mm256_setzero_si256();
    for (size_t j = 0; j < count; ++j) a = _mm256_xor_si256(a, product256(nib256(coeffs[j]), load256(srcs[j] + i)));
    store256(dst + i, a);
  }
  // The SSSE3 form takes the remaining bytes, fewer than 32, with the sources read from offset i.
  // For n = 300 the split is 256, 32 and then 12 bytes.
  if (i < n) dotSsse3At(dst + i, srcs, coeffs, count, i, n - i);
}

// Several outputs at once, as the SSSE3 form does it on 32-byte vectors;
// then single 32- and 16-byte vectors; then the table.
template <int Outputs, int Vecs>
__attribute__((target("avx2"))) void dotManyAvx2(uint8_t* const* dsts, const uint8_t* const* coeffs,
                                                 const uint8_t* const* srcs, size_t count, size_t n) {
  const Tables& t = tables();
  const __m256i mask = _mm256_set1_epi8(0x0f);
  size_t i = 0;
  const auto column = [&]<int V>(size_t at) __attribute__((always_inline, target("avx2"))) {
    __m256i acc[Outputs][V];
#pragma GCC unroll 16
    for (int o = 0; o < Outputs; ++o)
#pragma GCC unroll 16
      for (int v = 0; v < V; ++v) acc[o][v] = _mm256_setzero_si256();
    for (size_t j = 0; j < count; ++j) {
      const uint8_t* s = srcs[j] + at;
#pragma GCC unroll 16
      for (int v = 0; v < V; ++v) {
        const __m256i x = load256(s + 32 * v);
        const __m256i l = _mm256_and_si256(x, mask);
        const __m256i h = _mm256_and_si256(_mm256_srli_epi64(x, 4), mask);
#pragma GCC unroll 16
        for (int o = 0; o < Outputs; ++o) {
          const uint8_t c = coeffs[o][j];
          const __m256i tl = _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(t.nibLo[c])));
          const __m256i th = _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(t.nibHi[c])));
          acc[o][v] =
              _mm256_xor_si256(acc[o][v], _mm256_xor_si256(_mm256_shuffle_epi8(tl, l), _mm256_shuffle_epi8(th, h)));
        }
      }
    }
#pragma GCC unroll 16
    for (int o = 0; o < Outputs; ++o)
#pragma GCC unroll 16
      for (int v = 0; v < V; ++v) store256(dsts[o] + at + 32 * v, acc[o][v]);
  };
  for (; i + 32 * Vecs <= n; i += 32 * Vecs) column.template operator()<Vecs>(i);
  for (; i + 32 <= n; i += 32) column.template operator()<1>(i);
  // One 16-byte vector per output. The nibble tables are stored at that width, so they are loaded
  // directly, without the broadcast the wide columns need.
  if (n - i >= 16) {
    const __m128i m = _mm_set1_epi8(0x0f);
    __m128i acc[Outputs];
#pragma GCC unroll 16
    for (int o = 0; o < Outputs; ++o) acc[o] = _mm_setzero_si128();
    for (size_t j = 0; j < count; ++j) {
      const __m128i x = load128(srcs[j] + i);
      const __m128i l = _mm_and_si128(x, m);
      const __m128i h = _mm_and_si128(_mm_srli_epi64(x, 4), m);
#pragma GCC unroll 16
      for (int o = 0; o < Outputs; ++o) {
        const uint8_t c = coeffs[o][j];
        acc[o] = _mm_xor_si128(
            acc[o], _mm_xor_si128(_mm_shuffle_epi8(_mm_load_si128(reinterpret_cast<const __m128i*>(t.nibLo[c])), l),
                                  _mm_shuffle_epi8(_mm_load_si128(reinterpret_cast<const __m128i*>(t.nibHi[c])), h)));
      }
    }
#pragma GCC unroll 16
    for (int o = 0; o < Outputs; ++o) store128(dsts[o] + i, acc[o]);
    i += 16;
  }
  dotManyTail(dsts, coeffs, Outputs, srcs, count, i, n - i);
}

// ---------------------------------------------------------------------------
// GFNI: one affine transform per 32 bytes.

// Each coefficient's matrix; a plain loop (the compiler's gathered form of
// it costs more than it saves on a few dozen entries).
void affineMatrices(uint64_t* out, const uint8_t* coeffs, size_t count) {
  const uint64_t* affine = tables().affine;
#pragma GCC unroll 4
  for (size_t j = 0; j < count; ++j) out[j] = affine[coeffs[j]];
}

// The matrix is repeated in every 64-bit lane by the callers. The final 0 is a constant XORed into
// each result byte; any other value would make the transform more than a multiplication.
__attribute__((target("gfni,avx2"))) inline __m256i affine256(__m256i x, __m256i m) {
  return _mm256_gf2p8affine_epi64_epi8(x, m, 0);
}

__attribute__((target("gfni,avx2"))) void mulAddGfni(uint8_t* dst, const uint8_t* src, uint8_t c, size_t n) {
  if (c == 0) return;
  if (c == 1) {
    xorAvx2(dst, src, n);
    return;
  }
  // The matrix already encodes multiplication by c in this code's own field, so the data needs no
  // move to the field of the GFNI multiply instruction.
  const uint64_t bits = tables().affine[c];
  const __m256i m = _mm256_set1_epi64x(static_cast<long long>(bits));
  size_t i = 0;
  for (; i + 64 <= n; i += 64) {
    const __m256i x0 = load256(src + i), x1 = load256(src + i + 32);
    const __m256i d0 = load256(dst + i), d1 = load256(dst + i + 32);
    store256(dst + i, _mm256_xor_si256(d0, affine256(x0, m)));
    store256(dst + i + 32, _mm256_xor_si256(d1, affine256(x1, m)));
  }
  for (; i + 32 <= n; i += 32) store256(dst + i, _mm256_xor_si256(load256(dst + i), affine256(load256(src + i), m)));
  if (n - i >= 16) {
    const __m128i m1 = _mm_set1_epi64x(static_cast<long long>(bits));
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
    const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(dst + i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), _mm_xor_si128(d, _mm_gf2p8affine_epi64_epi8(x, m1, 0)));
    i += 16;
  }
  tailMulAdd(dst + i, src + i, tables().mul[c], n - i);
}

// Also called in place by scaleGfni, which works because each vector is read in full before the
// store to its position.
__attribute__((target("gfni,avx2"))) void mulGfniCore(uint8_t* dst, const uint8_t* src, uint8_t c, size_t n) {
  const uint64_t bits = tables().affine[c];
  const __m256i m = _mm256_set1_epi64x(static_cast<long long>(bits));
  size_t i = 0;
  for (; i + 32 <= n; i += 32) store256(dst + i, affine256(load256(src + i), m));
  if (n - i >= 16) {
    const __m128i m1 = _mm_set1_epi64x(static_cast<long long>(bits));
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), _mm_gf2p8affine_epi64_epi8(x, m1, 0));
    i += 16;
  }
  tailMul(dst + i, src + i, tables().mul[c], n - i);
}

// Columns of 256 bytes in eight registers, then single vectors, then the
// table for the last bytes. `mats` holds each coefficient's matrix.
__attribute__((target("gfni,avx2"))) void dotGfniMats(uint8_t* dst, const uint8_t* const* srcs, const uint8_t* coeffs,
                                                      const uint64_t* mats, size_t count, size_t n) {
  // mats[j] must be the matrix of coeffs[j]: the vectors use the matrices, but the last bytes,
  // fewer than 16, use the coefficients through the product table. A mismatch would give a result
  // whose tail follows a different coefficient from its body.
  size_t i = 0;
  for (; i + 256 <= n; i += 256) {
    __m256i a0 = _mm256_setzero_si256(), a1 = a0, a2 = a0, a3 = a0, a4 = a0, a5 = a0, a6 = a0, a7 = a0;
    for (size_t j = 0; j < count; ++j) {
      const __m256i m = _mm256_set1_epi64x(static_cast<long long>(mats[j]));
      const uint8_t* s = srcs[j] + i;
      a0 = _mm256_xor_si256(a0, affine256(load256(s), m));
      a1 = _mm256_xor_si256(a1, affine256(load256(s + 32), m));
      a2 = _mm256_xor_si256(a2, affine256(load256(s + 64), m));
      a3 = _mm256_xor_si256(a3, affine256(load256(s + 96), m));
      a4 = _mm256_xor_si256(a4, affine256(load256(s + 128), m));
      a5 = _mm256_xor_si256(a5, affine256(load256(s + 160), m));
      a6 = _mm256_xor_si256(a6, affine256(load256(s + 192), m));
      a7 = _mm256_xor_si256(a7, affine256(load256(s + 224), m));
    }
    store256(dst + i, a0);
    store256(dst + i + 32, a1);
    store256(dst + i + 64, a2);
    store256(dst + i + 96, a3);
    store256(dst + i + 128, a4);
    store256(dst + i + 160, a5);
    store256(dst + i + 192, a6);
    store256(dst + i + 224, a7);
  }
  for (; i + 32 <= n; i += 32) {
    __m256i a = _mm256_setzero_si256();
    for (size_t j = 0; j < count; ++j)
      a = _mm256_xor_si256(a, affine256(load256(srcs[j] + i), _mm256_set1_epi64x(static_cast<long long>(mats[j]))));
    store256(dst + i, a);
  }
  if (n - i >= 16) {
    __m128i a = _mm_setzero_si128();
    for (size_t j = 0; j < count; ++j)
      a = _mm_xor_si128(
          a, _mm_gf2p8affine_epi64_epi8(load128(srcs[j] + i), _mm_set1_epi64x(static_cast<long long>(mats[j])), 0));
    store128(dst + i, a);
    i += 16;
  }
  if (i < n) dotScalarAt(dst + i, srcs, coeffs, count, i, n - i);
}

void dotGfni(uint8_t* dst, const uint8_t* const* srcs, const uint8_t* coeffs, size_t count, size_t n) {
  // The local array limits count to 256 sources; dotManyGfni has the same limit per output.
  uint64_t mats[256];
  affineMatrices(mats, coeffs, count);
  dotGfniMats(dst, srcs, coeffs, mats, count, n);
}

// Several outputs at once: each source vector is loaded once and
// transformed by every output's matrix. Columns of Vecs vectors per output;
// then single 32- and 16-byte vectors; then the table.
// `mats` holds each row's matrices (the coefficients serve the last bytes).
template <int Outputs, int Vecs>
__attribute__((target("gfni,avx2"))) void dotManyGfniMats(uint8_t* const* dsts, const uint8_t* const* coeffs,
                                                          const uint64_t* const* mats, const uint8_t* const* srcs,
                                                          size_t count, size_t n) {
  size_t i = 0;
  const auto column = [&]<int V>(size_t at) __attribute__((always_inline, target("gfni,avx2"))) {
    __m256i acc[Outputs][V];
#pragma GCC unroll 16
    for (int o = 0; o < Outputs; ++o)
#pragma GCC unroll 16
      for (int v = 0; v < V; ++v) acc[o][v] = _mm256_setzero_si256();
    for (size_t j = 0; j < count; ++j) {
      const uint8_t* s = srcs[j] + at;
      // The sources of a column are loaded before the loop over outputs, so each load is shared by
      // all of them and each output adds only one matrix broadcast per source.
      __m256i x[V];
#pragma GCC unroll 16
      for (int v = 0; v < V; ++v) x[v] = load256(s + 32 * v);
#pragma GCC unroll 16
      for (int o = 0; o < Outputs; ++o) {
        const __m256i m = _mm256_set1_epi64x(static_cast<long long>(mats[o][j]));
#pragma GCC unroll 16
        for (int v = 0; v < V; ++v) acc[o][v] = _mm256_xor_si256(acc[o][v], affine256(x[v], m));
      }
    }
#pragma GCC unroll 16
    for (int o = 0; o < Outputs; ++o)
#pragma GCC unroll 16
      for (int v = 0; v < V; ++v) store256(dsts[o] + at + 32 * v, acc[o][v]);
  };
  for (; i + 32 * Vecs <= n; i += 32 * Vecs) column.template operator()<Vecs>(i);
  for (; i + 32 <= n; i += 32) column.template operator()<1>(i);
  if (n - i >= 16) {
    __m128i acc[Outputs];
#pragma GCC unroll 16
    for (int o = 0; o < Outputs; ++o) acc[o] = _mm_setzero_si128();
    for (size_t j = 0; j < count; ++j) {
      const __m128i x = load128(srcs[j] + i);
#pragma GCC unroll 16
      for (int o = 0; o < Outputs; ++o)
        acc[o] = _mm_xor_si128(acc[o],
                               _mm_gf2p8affine_epi64_epi8(x, _mm_set1_epi64x(static_cast<long long>(mats[o][j])), 0));
    }
#pragma GCC unroll 16
    for (int o = 0; o < Outputs; ++o) store128(dsts[o] + i, acc[o]);
    i += 16;
  }
  dotManyTail(dsts, coeffs, Outputs, srcs, count, i, n - i);
}

template <int Outputs, int Vecs>
void dotManyGfni(uint8_t* const* dsts, const uint8_t* const* coeffs, const uint8_t* const* srcs, size_t count,
                 size_t n) {
  // Each row's matrices looked up once for the whole call: a column then
  // loads one matrix per row and input, not its coefficient and then it.
  uint64_t mats[Outputs][256];
  const uint64_t* rows[Outputs];
  for (int o = 0; o < Outputs; ++o) {
    affineMatrices(mats[o], coeffs[o], count);
    rows[o] = mats[o];
  }
  dotManyGfniMats<Outputs, Vecs>(dsts, coeffs, rows, srcs, count, n);
}

// GFNI multiplies and inverts in the field of x^8 + x^4 + x^3 + x + 1; the
// values are moved there and back by the bit matrices of the isomorphism
// (sums map to sums, so the differences w + y are taken there too).
__attribute__((target("gfni,avx2"))) inline __m256i ratioGfni(__m256i v, const uint8_t* num, size_t nn,
                                                              const uint8_t* den, size_t nd) {
  // Computes, for each byte of v, the product of v ^ num[j] divided by the product of v ^ den[j].
  // Both products start at 1, so an empty list counts as 1.
  const __m256i zero = _mm256_setzero_si256(), one = _mm256_set1_epi8(1);
  __m256i a = one, b = one;
  for (size_t j = 0; j < nn; ++j) {
    __m256i f = _mm256_xor_si256(v, _mm256_set1_epi8(static_cast<char>(num[j])));
    // A zero factor is turned into 1: the comparison gives 0xff there, the AND leaves 1, and the
    // OR puts it in. That leaves out the term where a value meets itself, as cauchyScalar does
    // with its index and value tests, and keeps the denominator from becoming zero.
    f = _mm256_or_si256(f, _mm256_and_si256(_mm256_cmpeq_epi8(f, zero), one));
    a = _mm256_gf2p8mul_epi8(a, f);
  }
  for (size_t j = 0; j < nd; ++j) {
    __m256i f = _mm256_xor_si256(v, _mm256_set1_epi8(static_cast<char>(den[j])));
    f = _mm256_or_si256(f, _mm256_and_si256(_mm256_cmpeq_epi8(f, zero), one));
    b = _mm256_gf2p8mul_epi8(b, f);
  }
  // The instruction inverts each byte and then applies a matrix. With the identity matrix and a
  // constant of 0, the plain inverse remains.
  const __m256i identity = _mm256_set1_epi64x(0x0102040810204080LL);
  return _mm256_gf2p8mul_epi8(a, _mm256_gf2p8affineinv_epi64_epi8(b, identity, 0));
}

__attribute__((target("gfni,avx2"))) void cauchyGfni(uint8_t* rows, size_t stride, const uint8_t* x, const uint8_t* y,
                                                     size_t k, const uint8_t* w, size_t count) {
  // Evaluates the same formula as cauchyScalar, with the same demands on x, y and w, but
  // multiplies and inverts directly in the other field. The results agree because the map keeps
  // both sums and products, so only the finished entries have to be brought back.
  const Tables& t = tables();
  const __m256i fromAes = _mm256_set1_epi64x(static_cast<long long>(t.fromAesMatrix));
  const __m256i identity = _mm256_set1_epi64x(0x0102040810204080LL);
  uint8_t xa[256], ya[256];
  for (size_t r = 0; r < k; ++r) xa[r] = t.toAes[x[r]];
  for (size_t c = 0; c < k; ++c) ya[c] = t.toAes[y[c]];
  // The arrays are zero-filled and a multiple of 32 bytes long, so the aligned loads below can
  // take whole vectors beyond k or count. The values computed for that padding are never copied to
  // a row.
  alignas(32) uint8_t wa[256] = {}, s[256] = {};
  for (size_t q = 0; q < count; ++q) wa[q] = t.toAes[w[q]];
  alignas(32) uint8_t yv[256] = {};
  std::memcpy(yv, ya, k);
  for (size_t c = 0; c < k; c += 32)
    _mm256_store_si256(reinterpret_cast<__m256i*>(s + c),
                       ratioGfni(_mm256_load_si256(reinterpret_cast<const __m256i*>(yv + c)), xa, k, ya, k));
  // W and T have room for eight vectors, so count may be at most 256. A count of 40 rounds up to
  // two vectors, the second with 8 useful bytes.
  const size_t vectors = (count + 31) / 32;
  __m256i W[8], T[8];
  for (size_t v = 0; v < vectors; ++v) {
    W[v] = _mm256_load_si256(reinterpret_cast<const __m256i*>(wa + 32 * v));
    T[v] = ratioGfni(W[v], ya, k, xa, k);
  }
  for (size_t i = 0; i < k; ++i) {
    const __m256i si = _mm256_set1_epi8(static_cast<char>(s[i]));
    const __m256i yi = _mm256_set1_epi8(static_cast<char>(ya[i]));
    uint8_t* row = rows + i * stride;
    for (size_t v = 0; v < vectors; ++v) {
      const __m256i inv = _mm256_gf2p8affineinv_epi64_epi8(_mm256_xor_si256(W[v], yi), identity, 0);
      const __m256i c =
          _mm256_gf2p8affine_epi64_epi8(_mm256_gf2p8mul_epi8(_mm256_gf2p8mul_epi8(T[v], si), inv), fromAes, 0);
      // A full vector is stored directly. The last partial one goes through a buffer, so nothing
      // is written past count entries, where the next row may begin; for count = 40 it copies 8
      // bytes.
      if (32 * v + 32 <= count) {
        store256(row + 32 * v, c);
      } else {
        alignas(32) uint8_t last[32];
        _mm256_store_si256(reinterpret_cast<__m256i*>(last), c);
        std::memcpy(row + 32 * v, last, count - 32 * v);
      }
    }
  }
}

void scaleGfni(uint8_t* dst, uint8_t c, size_t n) {
  if (c == 0 || c == 1) return;
  mulGfniCore(dst, dst, c, n);
}

void mulGfni(uint8_t* dst, const uint8_t* src, uint8_t c, size_t n) {
  if (c == 0 || c == 1) return mulScalar(dst, src, c, n);
  mulGfniCore(dst, src, c, n);
}

#endif  // PELORA_GF_X86

// The column of a multi-output form keeps Outputs x Vecs sums in registers:
// eight of the sixteen, so the split nibbles (or the loaded sources) and the
// tables fit beside them.
constexpr GfKernels kScalar{Kernel::Scalar, "scalar",         mulAddScalar,     scaleScalar,  mulScalar,
                            dotScalar,      dotManyScalar<2>, dotManyScalar<4>, cauchyScalar, nullptr,
                            nullptr,        nullptr,          nullptr};
#if PELORA_GF_X86
// The entries are positional and must follow the field order of GfKernels. The last four are the
// matrix functions, null for the families without GFNI, and the Cauchy rows stay scalar here. The
// <2, 4> and <4, 2> forms both keep eight sums.
constexpr GfKernels kSsse3{
    Kernel::Ssse3,      "ssse3",      mulAddSsse3, scaleSsse3, mulSsse3, dotSsse3, dotManySsse3<2, 4>,
    dotManySsse3<4, 2>, cauchyScalar, nullptr,     nullptr,    nullptr,  nullptr};
constexpr GfKernels kAvx2{Kernel::Avx2,      "avx2",       mulAddAvx2, scaleAvx2, mulAvx2, dotAvx2, dotManyAvx2<2, 4>,
                          dotManyAvx2<4, 2>, cauchyScalar, nullptr,    nullptr,   nullptr, nullptr};
// The only family with the four matrix entries filled, which lets callers prepare the matrices
// once and reuse them over several calls of the second dotRows.
constexpr GfKernels kGfni{Kernel::Gfni,
                          "gfni",
                          mulAddGfni,
                          scaleGfni,
                          mulGfni,
                          dotGfni,
                          dotManyGfni<2, 4>,
                          dotManyGfni<4, 2>,
                          cauchyGfni,
                          affineMatrices,
                          dotGfniMats,
                          dotManyGfniMats<2, 4>,
                          dotManyGfniMats<4, 2>};
#endif

bool supported(Kernel kind) {
#if PELORA_GF_X86
  // The processor check has to be initialised before it is queried when the query may run during
  // static initialisation, as it does through g_warm. The static makes that happen once.
  static const bool init = (__builtin_cpu_init(), true);
  (void)init;
  switch (kind) {
    case Kernel::Scalar:
      return true;
    case Kernel::Ssse3:
      return __builtin_cpu_supports("ssse3");
    case Kernel::Avx2:
      return __builtin_cpu_supports("avx2");
    case Kernel::Gfni:
      // Both features are required, because these kernels use GFNI on 256-bit vectors together
      // with AVX2 loads, XORs and compares.
      return __builtin_cpu_supports("gfni") && __builtin_cpu_supports("avx2");
  }
  return false;
#else
  return kind == Kernel::Scalar;
#endif
}

const GfKernels* fastest() {
  // Tried from fastest to slowest; kernelsFor returns null for what the processor lacks, and the
  // scalar family is the fallback.
  for (Kernel k : {Kernel::Gfni, Kernel::Avx2, Kernel::Ssse3})
    if (const GfKernels* f = kernelsFor(k)) return f;
  return &kScalar;
}

// A function-local static is initialised on first use, so code running in another file's static
// initialisers still finds a valid pointer, whatever the order of initialisation.
std::atomic<const GfKernels*>& selected() {
  static std::atomic<const GfKernels*> s{fastest()};
  return s;
}

// Build the tables and pick the kernels at start-up, so the first decode
// on a receive thread pays for neither.
[[maybe_unused]] const bool g_warm = (tables(), selected(), gfLogTables(), true);

}  // namespace

const GfKernels* kernelsFor(Kernel kind) {
  // Null tells the caller that this processor cannot run the family. The check comes first, so a
  // table whose instructions would fault is not handed out.
  if (!supported(kind)) return nullptr;
  switch (kind) {
    case Kernel::Scalar:
      return &kScalar;
#if PELORA_GF_X86
    case Kernel::Ssse3:
      return &kSsse3;
    case Kernel::Avx2:
      return &kAvx2;
    case Kernel::Gfni:
      return &kGfni;
#else
    default:
      break;
#endif
  }
  return nullptr;
}

std::vector<Kernel> availableKernels() {
  std::vector<Kernel> out;
  // Listed from slowest to fastest. Scalar is supported everywhere, so the result is never empty
  // and starts with it.
  for (Kernel k : {Kernel::Scalar, Kernel::Ssse3, Kernel::Avx2, Kernel::Gfni})
    if (kernelsFor(k)) out.push_back(k);
  return out;
}

// The tables are constants with static lifetime, so a reference stays valid after a later switch,
// but it goes on naming the family that was active when it was taken.
const GfKernels& activeKernels() { return *selected().load(std::memory_order_acquire); }

// Changes the choice for the whole process. If the family is not supported, it returns false and
// the current choice stays in force.
bool useKernels(Kernel kind) {
  const GfKernels* k = kernelsFor(kind);
  if (!k) return false;
  selected().store(k, std::memory_order_release);
  return true;
}

void dotRows(const GfKernels& kernels, uint8_t* const* dsts, const uint8_t* const* coeffs, size_t outputs,
             const uint8_t* const* srcs, size_t count, size_t n) {
  // Seven outputs are done as 4, 2 and 1. After the groups of four at most three outputs remain,
  // so one test for a pair and one for a single output complete the job; zero outputs do nothing.
  size_t o = 0;
  for (; o + 4 <= outputs; o += 4) kernels.dot4(dsts + o, coeffs + o, srcs, count, n);
  if (o + 2 <= outputs) {
    kernels.dot2(dsts + o, coeffs + o, srcs, count, n);
    o += 2;
  }
  if (o < outputs) kernels.dot(dsts[o], srcs, coeffs[o], count, n);
}

void dotRows(const GfKernels& kernels, uint8_t* const* dsts, const uint8_t* const* coeffs, const uint64_t* const* mats,
             size_t outputs, const uint8_t* const* srcs, size_t count, size_t n) {
  // Without prepared matrices, or with a family that cannot use them, the coefficients alone give
  // the same result. Testing dot4Mats stands for all three matrix functions, so a new family must
  // fill in all of them or none.
  if (!mats || !kernels.dot4Mats) return dotRows(kernels, dsts, coeffs, outputs, srcs, count, n);
  size_t o = 0;
  for (; o + 4 <= outputs; o += 4) kernels.dot4Mats(dsts + o, coeffs + o, mats + o, srcs, count, n);
  if (o + 2 <= outputs) {
    kernels.dot2Mats(dsts + o, coeffs + o, mats + o, srcs, count, n);
    o += 2;
  }
  if (o < outputs) kernels.dotMats(dsts[o], srcs, coeffs[o], mats[o], count, n);
}

const GfLogTables& gfLogTables() {
  static const GfLogTables t = [] {
    GfLogTables l{};
    int x = 1;
    for (int i = 0; i < 255; ++i) {
      // Stores three periods, indexes 0 to 764, so that sums such as those in cauchyScalar can be
      // looked up without a modulo. Indexes 1, 256 and 511 all hold 2.
      l.exp[i] = l.exp[i + 255] = l.exp[i + 510] = static_cast<uint8_t>(x);
      // Logarithms run from 0 to 254 and fit a byte. log[0] is never set and keeps the 0 that is
      // also the logarithm of 1, so users of the table must exclude zero themselves.
      l.log[x] = static_cast<uint8_t>(i);
      x <<= 1;
      if (x & 0x100) x ^= 0x11d;
    }
    return l;
  }();
  return t;
}

uint8_t gfMul(uint8_t a, uint8_t b) { return tables().mul[a][b]; }
// Returns 0 for 0, which is a filler and not an inverse; a caller that may divide by zero has to
// test for it beforehand.
uint8_t gfInv(uint8_t a) { return tables().inv[a]; }

}  // namespace pelora::client::fec
