#include "core/client/gf256.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define PELORA_GF_X86 1
#endif

namespace pelora::client::fec {

namespace {

// The 64 KiB product table serves the scalar kernels; the split-nibble
// halves (c·x for the low and the high four bits of x) serve the shuffle
// kernels, and the bit matrices of "multiply by c" serve the GFNI affine
// transform, which works for any field polynomial, not only its own.
struct Tables {
  uint8_t mul[256][256];
  uint8_t inv[256];
  alignas(16) uint8_t nibLo[256][16];
  alignas(16) uint8_t nibHi[256][16];
  uint64_t affine[256];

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
    for (int c = 0; c < 256; ++c) {
      for (int i = 0; i < 16; ++i) {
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
  }
};

const Tables& tables() {
  static const Tables t;
  return t;
}

// ---------------------------------------------------------------------------
// Scalar forms

void xorScalar(uint8_t* dst, const uint8_t* src, size_t n) {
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
  if (c == 0) return;
  if (c == 1) {
    xorScalar(dst, src, n);
    return;
  }
  const uint8_t* row = tables().mul[c];
  for (size_t i = 0; i < n; ++i) dst[i] ^= row[src[i]];
}

void scaleScalar(uint8_t* dst, uint8_t c, size_t n) {
  if (c == 0 || c == 1) return;
  const uint8_t* row = tables().mul[c];
  for (size_t i = 0; i < n; ++i) dst[i] = row[dst[i]];
}

void mulScalar(uint8_t* dst, const uint8_t* src, uint8_t c, size_t n) {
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
  constexpr size_t kColumn = 64;
  const Tables& t = tables();
  for (size_t i = 0; i < n; i += kColumn) {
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

// Tails shorter than a vector go through the product table.
inline void tailMulAdd(uint8_t* dst, const uint8_t* src, const uint8_t* row, size_t n) {
  for (size_t i = 0; i < n; ++i) dst[i] ^= row[src[i]];
}
inline void tailMul(uint8_t* dst, const uint8_t* src, const uint8_t* row, size_t n) {
  for (size_t i = 0; i < n; ++i) dst[i] = row[src[i]];
}

#if PELORA_GF_X86

// ---------------------------------------------------------------------------
// SSSE3: 16 bytes per shuffle pair.

struct Nib128 {
  __m128i lo, hi, mask;
};

__attribute__((target("ssse3"))) inline Nib128 nib128(uint8_t c) {
  const Tables& t = tables();
  return {_mm_load_si128(reinterpret_cast<const __m128i*>(t.nibLo[c])),
          _mm_load_si128(reinterpret_cast<const __m128i*>(t.nibHi[c])), _mm_set1_epi8(0x0f)};
}

__attribute__((target("ssse3"))) inline __m128i product128(const Nib128& k, __m128i x) {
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
  if (i < n) dotScalarAt(dst + i, srcs, coeffs, count, offset + i, n - i);
}

void dotSsse3(uint8_t* dst, const uint8_t* const* srcs, const uint8_t* coeffs, size_t count, size_t n) {
  dotSsse3At(dst, srcs, coeffs, count, 0, n);
}

// ---------------------------------------------------------------------------
// AVX2: the same shuffles on 32 bytes, two vectors per step.

struct Nib256 {
  __m256i lo, hi, mask;
};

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
  if (n - i >= 16) {
    const Nib128 k1 = nib128(c);
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
    const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(dst + i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), _mm_xor_si128(d, product128(k1, x)));
    i += 16;
  }
  tailMulAdd(dst + i, src + i, tables().mul[c], n - i);
}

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
  if (i < n) dotSsse3At(dst + i, srcs, coeffs, count, i, n - i);
}

// ---------------------------------------------------------------------------
// GFNI: one affine transform per 32 bytes.

__attribute__((target("gfni,avx2"))) inline __m256i affine256(__m256i x, __m256i m) {
  return _mm256_gf2p8affine_epi64_epi8(x, m, 0);
}

__attribute__((target("gfni,avx2"))) void mulAddGfni(uint8_t* dst, const uint8_t* src, uint8_t c, size_t n) {
  if (c == 0) return;
  if (c == 1) {
    xorAvx2(dst, src, n);
    return;
  }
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
// table for the last bytes.
__attribute__((target("gfni,avx2"))) void dotGfni(uint8_t* dst, const uint8_t* const* srcs, const uint8_t* coeffs,
                                                  size_t count, size_t n) {
  const uint64_t* affine = tables().affine;
  size_t i = 0;
  for (; i + 256 <= n; i += 256) {
    __m256i a0 = _mm256_setzero_si256(), a1 = a0, a2 = a0, a3 = a0, a4 = a0, a5 = a0, a6 = a0, a7 = a0;
    for (size_t j = 0; j < count; ++j) {
      const __m256i m = _mm256_set1_epi64x(static_cast<long long>(affine[coeffs[j]]));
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
      a = _mm256_xor_si256(
          a, affine256(load256(srcs[j] + i), _mm256_set1_epi64x(static_cast<long long>(affine[coeffs[j]]))));
    store256(dst + i, a);
  }
  if (n - i >= 16) {
    __m128i a = _mm_setzero_si128();
    for (size_t j = 0; j < count; ++j)
      a = _mm_xor_si128(a, _mm_gf2p8affine_epi64_epi8(load128(srcs[j] + i),
                                                      _mm_set1_epi64x(static_cast<long long>(affine[coeffs[j]])), 0));
    store128(dst + i, a);
    i += 16;
  }
  if (i < n) dotScalarAt(dst + i, srcs, coeffs, count, i, n - i);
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

constexpr GfKernels kScalar{Kernel::Scalar, "scalar", mulAddScalar, scaleScalar, mulScalar, dotScalar};
#if PELORA_GF_X86
constexpr GfKernels kSsse3{Kernel::Ssse3, "ssse3", mulAddSsse3, scaleSsse3, mulSsse3, dotSsse3};
constexpr GfKernels kAvx2{Kernel::Avx2, "avx2", mulAddAvx2, scaleAvx2, mulAvx2, dotAvx2};
constexpr GfKernels kGfni{Kernel::Gfni, "gfni", mulAddGfni, scaleGfni, mulGfni, dotGfni};
#endif

bool supported(Kernel kind) {
#if PELORA_GF_X86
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
      return __builtin_cpu_supports("gfni") && __builtin_cpu_supports("avx2");
  }
  return false;
#else
  return kind == Kernel::Scalar;
#endif
}

const GfKernels* fastest() {
  for (Kernel k : {Kernel::Gfni, Kernel::Avx2, Kernel::Ssse3})
    if (const GfKernels* f = kernelsFor(k)) return f;
  return &kScalar;
}

std::atomic<const GfKernels*>& selected() {
  static std::atomic<const GfKernels*> s{fastest()};
  return s;
}

// Build the tables and pick the kernels at start-up, so the first decode
// on a receive thread pays for neither.
[[maybe_unused]] const bool g_warm = (tables(), selected(), true);

}  // namespace

const GfKernels* kernelsFor(Kernel kind) {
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
  for (Kernel k : {Kernel::Scalar, Kernel::Ssse3, Kernel::Avx2, Kernel::Gfni})
    if (kernelsFor(k)) out.push_back(k);
  return out;
}

const GfKernels& activeKernels() { return *selected().load(std::memory_order_acquire); }

bool useKernels(Kernel kind) {
  const GfKernels* k = kernelsFor(kind);
  if (!k) return false;
  selected().store(k, std::memory_order_release);
  return true;
}

uint8_t gfMul(uint8_t a, uint8_t b) { return tables().mul[a][b]; }
uint8_t gfInv(uint8_t a) { return tables().inv[a]; }

}  // namespace pelora::client::fec
