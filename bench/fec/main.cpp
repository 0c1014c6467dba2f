// Throughput of the streaming client's forward error correction:
//   rebuild/FORM/D/k   one block of D data shards of 1 KiB with k missing,
//                      rebuilt with one kernel form on a kept codec, the loss
//                      pattern the same in every block (the matrix inversion
//                      is reused) or changing in every block; bytes/s counts
//                      the block's data.
//   ceiling/FORM/D/k   the same k dot products over D inputs written straight
//                      for that form, four and two rows to a pass over the
//                      inputs, then one: what its arithmetic can reach here.
//   oneRowCeiling/...  the same, one row per pass (what grouping gains).
//   mulAdd/FORM        the multiply-accumulate kernel on 1 KiB, and
//   mulAddCeiling/FORM its loop with the tables in registers.
//   Each form and its ceiling take turns (--rounds=N, default 5); the
//   summary gives the median ratio and its range.
//   BM_RsDecode        a rebuild with the chosen form, the codec created and
//                      destroyed per block.
//   BM_VideoReceive    the whole per-datagram path of the video receiver
//                      (header checks, depacketizer, recovery, frame assembly,
//                      listener call) fed the test host's packets directly.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <numeric>
#include <random>
#include <string>

#include <benchmark/benchmark.h>
#include <unistd.h>
#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include "bench/paired.h"
#include "core/client/reed_solomon.h"
#include "core/client/video_rx.h"
#include "testing/streamhost/fec_encoder.h"
#include "testing/streamhost/media_fixtures.h"
#include "testing/streamhost/video_sender.h"

namespace fec = pelora::client::fec;
namespace sh = pelora::testing::streamhost;
using pelora::client::video::VideoReceiver;
using pelora::client::video::VideoReceiverConfig;

namespace {

constexpr size_t kShard = 1024;

int parityOf(int d) { return std::min(std::max(2, (d * 20 + 99) / 100), 255 - d); }

void BM_RsDecode(benchmark::State& state) {
  const int d = static_cast<int>(state.range(0));
  const int p = static_cast<int>(state.range(1));
  const int k = static_cast<int>(state.range(2));
  std::mt19937 rng(42);
  std::vector<std::vector<uint8_t>> data(static_cast<size_t>(d), std::vector<uint8_t>(kShard));
  for (auto& s : data)
    for (auto& b : s) b = static_cast<uint8_t>(rng());
  auto parity = sh::FecEncoder::cauchy(d, p).encode(data, kShard);
  std::vector<std::vector<uint8_t>> shards = data;
  for (auto& q : parity) shards.push_back(q);
  std::vector<int> idx(static_cast<size_t>(d));
  std::iota(idx.begin(), idx.end(), 0);
  std::shuffle(idx.begin(), idx.end(), rng);
  std::vector<uint8_t> marks(static_cast<size_t>(d + p), 0);
  for (int i = 0; i < k; ++i) marks[static_cast<size_t>(idx[static_cast<size_t>(i)])] = 1;
  std::vector<uint8_t*> ptrs;
  for (auto& s : shards) ptrs.push_back(s.data());

  for (auto _ : state) {
    fec::ReedSolomonCodec* codec = fec::create(d, p);
    const int rc = fec::decode(codec, ptrs.data(), marks.data(), d + p, static_cast<int>(kShard));
    fec::destroy(codec);
    benchmark::DoNotOptimize(rc);
    benchmark::ClobberMemory();
  }
  if (shards[static_cast<size_t>(idx[0])] != data[static_cast<size_t>(idx[0])]) state.SkipWithError("wrong rebuild");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * d * static_cast<int64_t>(kShard));
  // Seconds per block, printed with an SI prefix (u = microseconds).
  state.counters["time_per_block"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// A block of D random data shards and its parity; `patterns` loss patterns
// of k data shards each.
struct Block {
  std::vector<std::vector<uint8_t>> data, shards;
  std::vector<uint8_t*> ptrs;
  std::vector<std::vector<uint8_t>> marks;
};

Block makeBlock(int d, int p, int k, int patterns) {
  Block b;
  std::mt19937 rng(42);
  b.data.assign(static_cast<size_t>(d), std::vector<uint8_t>(kShard));
  for (auto& s : b.data)
    for (auto& x : s) x = static_cast<uint8_t>(rng());
  b.shards = b.data;
  for (auto& q : sh::FecEncoder::cauchy(d, p).encode(b.data, kShard)) b.shards.push_back(std::move(q));
  for (auto& s : b.shards) b.ptrs.push_back(s.data());
  for (int i = 0; i < patterns; ++i) {
    std::vector<int> idx(static_cast<size_t>(d));
    std::iota(idx.begin(), idx.end(), 0);
    std::shuffle(idx.begin(), idx.end(), rng);
    std::vector<uint8_t> m(static_cast<size_t>(d + p), 0);
    for (int j = 0; j < k; ++j) m[static_cast<size_t>(idx[static_cast<size_t>(j)])] = 1;
    b.marks.push_back(std::move(m));
  }
  return b;
}

// The rebuild of one block with form `form` on a kept codec; the loss
// pattern the same in every block (its matrix inversion reused) or two
// patterns taking turns (an inversion per block).
void runRebuild(benchmark::State& state, fec::Kernel form, int d, int k, bool samePattern) {
  const int p = parityOf(d);
  const fec::Kernel saved = fec::activeKernels().kind;
  if (!fec::useKernels(form)) return state.SkipWithError("kernel not available");
  Block b = makeBlock(d, p, k, samePattern ? 1 : 2);
  std::unique_ptr<fec::ReedSolomonCodec, fec::CodecDeleter> codec(fec::create(d, p));
  fec::useKernels(saved);
  size_t which = 0;
  for (auto _ : state) {
    const int rc = fec::decode(codec.get(), b.ptrs.data(), b.marks[which].data(), d + p, static_cast<int>(kShard));
    which = (which + 1) % b.marks.size();
    benchmark::DoNotOptimize(rc);
    benchmark::ClobberMemory();
  }
  for (int i = 0; i < d; ++i)
    if (b.shards[static_cast<size_t>(i)] != b.data[static_cast<size_t>(i)]) state.SkipWithError("wrong rebuild");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * d * static_cast<int64_t>(kShard));
}

// The multiply-accumulate kernel of one form on 1 KiB, the constant
// changing every call.
void runMulAdd(benchmark::State& state, fec::Kernel kind) {
  const fec::GfKernels* form = fec::kernelsFor(kind);
  if (!form) return state.SkipWithError("kernel not available");
  std::vector<uint8_t> src(kShard), dst(kShard);
  std::mt19937 rng(1);
  for (auto& x : src) x = static_cast<uint8_t>(rng());
  uint8_t c = 2;
  for (auto _ : state) {
    form->mulAdd(dst.data(), src.data(), c, kShard);
    c = static_cast<uint8_t>(c == 255 ? 2 : c + 1);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kShard));
}

#if defined(__x86_64__) || defined(__i386__)

// ---------------------------------------------------------------------------
// Ceilings: the same arithmetic written straight for one form, with nothing
// the library pays for (no dispatch, no table look-up per call, no tails, no
// matrix cache check): the multiply-accumulate with its tables in registers,
// and the rebuild as k dot products over D inputs with the per-input tables
// laid out beforehand and the sums of a column in registers.

// The k x D coefficients a ceiling uses: random, never 0, so no input is
// skipped.
std::vector<uint8_t> ceilingCoefficients(int d, int k) {
  std::mt19937 rng(7);
  std::vector<uint8_t> c(static_cast<size_t>(d) * static_cast<size_t>(k));
  for (auto& x : c) x = static_cast<uint8_t>(1 + rng() % 255);
  return c;
}

// Vectors kept in a std::vector (whose element type cannot carry the
// intrinsic types' attributes).
struct alignas(32) Wide {
  uint8_t b[32];
};
struct alignas(16) Narrow {
  uint8_t b[16];
};

uint64_t affineOf(uint8_t c) {
  uint64_t m = 0;
  for (int i = 0; i < 8; ++i) {
    uint64_t row = 0;
    for (int j = 0; j < 8; ++j)
      row |= static_cast<uint64_t>((fec::gfMul(c, static_cast<uint8_t>(1 << j)) >> i) & 1) << j;
    m |= row << (8 * (7 - i));
  }
  return m;
}

__attribute__((target("gfni,avx2"), noinline)) void gfniDotCeiling(uint8_t* const* dsts, const uint8_t* const* srcs,
                                                                   const __m256i* mats, int d, int k) {
  for (int r = 0; r < k; ++r) {
    const __m256i* m = mats + static_cast<size_t>(r) * static_cast<size_t>(d);
    for (size_t i = 0; i < kShard; i += 256) {
      __m256i a[8];
      for (auto& x : a) x = _mm256_setzero_si256();
      for (int j = 0; j < d; ++j) {
        const __m256i mj = _mm256_load_si256(m + j);
        const auto* s = reinterpret_cast<const __m256i*>(srcs[j] + i);
        for (int v = 0; v < 8; ++v)
          a[v] = _mm256_xor_si256(a[v], _mm256_gf2p8affine_epi64_epi8(_mm256_loadu_si256(s + v), mj, 0));
      }
      auto* o = reinterpret_cast<__m256i*>(dsts[r] + i);
      for (int v = 0; v < 8; ++v) _mm256_storeu_si256(o + v, a[v]);
    }
  }
}

__attribute__((target("avx2"), noinline)) void avx2DotCeiling(uint8_t* const* dsts, const uint8_t* const* srcs,
                                                              const __m256i* tabs, int d, int k) {
  const __m256i mask = _mm256_set1_epi8(0x0f);
  for (int r = 0; r < k; ++r) {
    const __m256i* t = tabs + 2 * static_cast<size_t>(r) * static_cast<size_t>(d);
    for (size_t i = 0; i < kShard; i += 128) {
      __m256i a[4];
      for (auto& x : a) x = _mm256_setzero_si256();
      for (int j = 0; j < d; ++j) {
        const __m256i lo = _mm256_load_si256(t + 2 * j), hi = _mm256_load_si256(t + 2 * j + 1);
        const auto* s = reinterpret_cast<const __m256i*>(srcs[j] + i);
        for (int v = 0; v < 4; ++v) {
          const __m256i x = _mm256_loadu_si256(s + v);
          a[v] = _mm256_xor_si256(
              a[v], _mm256_xor_si256(_mm256_shuffle_epi8(lo, _mm256_and_si256(x, mask)),
                                     _mm256_shuffle_epi8(hi, _mm256_and_si256(_mm256_srli_epi64(x, 4), mask))));
        }
      }
      auto* o = reinterpret_cast<__m256i*>(dsts[r] + i);
      for (int v = 0; v < 4; ++v) _mm256_storeu_si256(o + v, a[v]);
    }
  }
}

__attribute__((target("ssse3"), noinline)) void ssse3DotCeiling(uint8_t* const* dsts, const uint8_t* const* srcs,
                                                                const __m128i* tabs, int d, int k) {
  const __m128i mask = _mm_set1_epi8(0x0f);
  for (int r = 0; r < k; ++r) {
    const __m128i* t = tabs + 2 * static_cast<size_t>(r) * static_cast<size_t>(d);
    for (size_t i = 0; i < kShard; i += 64) {
      __m128i a[4];
      for (auto& x : a) x = _mm_setzero_si128();
      for (int j = 0; j < d; ++j) {
        const __m128i lo = _mm_load_si128(t + 2 * j), hi = _mm_load_si128(t + 2 * j + 1);
        const auto* s = reinterpret_cast<const __m128i*>(srcs[j] + i);
        for (int v = 0; v < 4; ++v) {
          const __m128i x = _mm_loadu_si128(s + v);
          a[v] = _mm_xor_si128(a[v], _mm_xor_si128(_mm_shuffle_epi8(lo, _mm_and_si128(x, mask)),
                                                   _mm_shuffle_epi8(hi, _mm_and_si128(_mm_srli_epi64(x, 4), mask))));
        }
      }
      auto* o = reinterpret_cast<__m128i*>(dsts[r] + i);
      for (int v = 0; v < 4; ++v) _mm_storeu_si128(o + v, a[v]);
    }
  }
}

// The multi-output ceilings: Outputs rows at once over columns of Vecs
// vectors per row, each source vector loaded (and, for the shuffles, split
// into nibbles) once for all the rows; tables laid out per row and input
// beforehand, compact (8 bytes a coefficient for GFNI, the two 16-byte
// nibble tables for the shuffles: a 200/40 block's tables are then 64 KiB
// and 256 KiB, not four times that). A rebuild of k rows runs groups of
// four, then two, then the one-row loop above.
template <int Outputs, int Vecs>
__attribute__((target("gfni,avx2"), noinline)) void gfniGroupCeiling(uint8_t* const* dsts, const uint8_t* const* srcs,
                                                                     const uint64_t* mats, int d) {
  for (size_t i = 0; i < kShard; i += 32 * Vecs) {
    __m256i a[Outputs][Vecs];
#pragma GCC unroll 16
    for (int o = 0; o < Outputs; ++o)
#pragma GCC unroll 16
      for (int v = 0; v < Vecs; ++v) a[o][v] = _mm256_setzero_si256();
    for (int j = 0; j < d; ++j) {
      const auto* s = reinterpret_cast<const __m256i*>(srcs[j] + i);
      __m256i x[Vecs];
#pragma GCC unroll 16
      for (int v = 0; v < Vecs; ++v) x[v] = _mm256_loadu_si256(s + v);
#pragma GCC unroll 16
      for (int o = 0; o < Outputs; ++o) {
        const __m256i m =
            _mm256_set1_epi64x(static_cast<long long>(mats[static_cast<size_t>(o) * static_cast<size_t>(d) + j]));
#pragma GCC unroll 16
        for (int v = 0; v < Vecs; ++v) a[o][v] = _mm256_xor_si256(a[o][v], _mm256_gf2p8affine_epi64_epi8(x[v], m, 0));
      }
    }
#pragma GCC unroll 16
    for (int o = 0; o < Outputs; ++o)
#pragma GCC unroll 16
      for (int v = 0; v < Vecs; ++v) _mm256_storeu_si256(reinterpret_cast<__m256i*>(dsts[o] + i) + v, a[o][v]);
  }
}

template <int Outputs, int Vecs>
__attribute__((target("avx2"), noinline)) void avx2GroupCeiling(uint8_t* const* dsts, const uint8_t* const* srcs,
                                                                const __m128i* tabs, int d) {
  const __m256i mask = _mm256_set1_epi8(0x0f);
  for (size_t i = 0; i < kShard; i += 32 * Vecs) {
    __m256i a[Outputs][Vecs];
#pragma GCC unroll 16
    for (int o = 0; o < Outputs; ++o)
#pragma GCC unroll 16
      for (int v = 0; v < Vecs; ++v) a[o][v] = _mm256_setzero_si256();
    for (int j = 0; j < d; ++j) {
      const auto* s = reinterpret_cast<const __m256i*>(srcs[j] + i);
#pragma GCC unroll 16
      for (int v = 0; v < Vecs; ++v) {
        const __m256i x = _mm256_loadu_si256(s + v);
        const __m256i l = _mm256_and_si256(x, mask), h = _mm256_and_si256(_mm256_srli_epi64(x, 4), mask);
#pragma GCC unroll 16
        for (int o = 0; o < Outputs; ++o) {
          const __m128i* t = tabs + 2 * (static_cast<size_t>(o) * static_cast<size_t>(d) + j);
          const __m256i tl = _mm256_broadcastsi128_si256(_mm_load_si128(t));
          const __m256i th = _mm256_broadcastsi128_si256(_mm_load_si128(t + 1));
          a[o][v] = _mm256_xor_si256(a[o][v], _mm256_xor_si256(_mm256_shuffle_epi8(tl, l), _mm256_shuffle_epi8(th, h)));
        }
      }
    }
#pragma GCC unroll 16
    for (int o = 0; o < Outputs; ++o)
#pragma GCC unroll 16
      for (int v = 0; v < Vecs; ++v) _mm256_storeu_si256(reinterpret_cast<__m256i*>(dsts[o] + i) + v, a[o][v]);
  }
}

template <int Outputs, int Vecs>
__attribute__((target("ssse3"), noinline)) void ssse3GroupCeiling(uint8_t* const* dsts, const uint8_t* const* srcs,
                                                                  const __m128i* tabs, int d) {
  const __m128i mask = _mm_set1_epi8(0x0f);
  for (size_t i = 0; i < kShard; i += 16 * Vecs) {
    __m128i a[Outputs][Vecs];
#pragma GCC unroll 16
    for (int o = 0; o < Outputs; ++o)
#pragma GCC unroll 16
      for (int v = 0; v < Vecs; ++v) a[o][v] = _mm_setzero_si128();
    for (int j = 0; j < d; ++j) {
      const auto* s = reinterpret_cast<const __m128i*>(srcs[j] + i);
#pragma GCC unroll 16
      for (int v = 0; v < Vecs; ++v) {
        const __m128i x = _mm_loadu_si128(s + v);
        const __m128i l = _mm_and_si128(x, mask), h = _mm_and_si128(_mm_srli_epi64(x, 4), mask);
#pragma GCC unroll 16
        for (int o = 0; o < Outputs; ++o) {
          const __m128i* t = tabs + 2 * (static_cast<size_t>(o) * static_cast<size_t>(d) + j);
          a[o][v] = _mm_xor_si128(a[o][v], _mm_xor_si128(_mm_shuffle_epi8(_mm_load_si128(t), l),
                                                         _mm_shuffle_epi8(_mm_load_si128(t + 1), h)));
        }
      }
    }
#pragma GCC unroll 16
    for (int o = 0; o < Outputs; ++o)
#pragma GCC unroll 16
      for (int v = 0; v < Vecs; ++v) _mm_storeu_si128(reinterpret_cast<__m128i*>(dsts[o] + i) + v, a[o][v]);
  }
}

// k rows in groups of four, two and one; `group(outputs, first row)` runs a
// group, `one(first row)` the last row alone.
template <class Group, class One>
void groupedCeiling(int k, Group group, One one) {
  int r = 0;
  for (; r + 4 <= k; r += 4) group(4, r);
  if (r + 2 <= k) {
    group(2, r);
    r += 2;
  }
  if (r < k) one(r);
}

// The rebuild ceiling of one form: k outputs from D inputs of 1 KiB, its
// result checked once against the library's scalar dot product; one row at
// a time (`grouped` false) or in groups of four and two.
void runRebuildCeiling(benchmark::State& state, fec::Kernel form, int d, int k, bool grouped) {
  if (!fec::kernelsFor(form)) return state.SkipWithError("kernel not available");
  std::mt19937 rng(3);
  std::vector<std::vector<uint8_t>> in(static_cast<size_t>(d), std::vector<uint8_t>(kShard));
  for (auto& s : in)
    for (auto& x : s) x = static_cast<uint8_t>(rng());
  std::vector<std::vector<uint8_t>> out(static_cast<size_t>(k), std::vector<uint8_t>(kShard));
  std::vector<const uint8_t*> srcs;
  for (auto& s : in) srcs.push_back(s.data());
  std::vector<uint8_t*> dsts;
  for (auto& o : out) dsts.push_back(o.data());
  const std::vector<uint8_t> coeffs = ceilingCoefficients(d, k);
  const size_t n = coeffs.size();
  // Per coefficient: one matrix (GFNI) or the two nibble tables (shuffles).
  std::vector<Wide> wide(2 * n);
  std::vector<Narrow> narrow(2 * n);
  for (size_t i = 0; i < n; ++i) {
    alignas(16) uint8_t lo[16], hi[16];
    for (int b = 0; b < 16; ++b) {
      lo[b] = fec::gfMul(coeffs[i], static_cast<uint8_t>(b));
      hi[b] = fec::gfMul(coeffs[i], static_cast<uint8_t>(b << 4));
    }
    std::memcpy(&narrow[2 * i], lo, 16);
    std::memcpy(&narrow[2 * i + 1], hi, 16);
    for (int half = 0; half < 2; ++half) {
      std::memcpy(reinterpret_cast<uint8_t*>(&wide[2 * i]) + 16 * half, lo, 16);
      std::memcpy(reinterpret_cast<uint8_t*>(&wide[2 * i + 1]) + 16 * half, hi, 16);
    }
  }
  std::vector<Wide> mats(n);
  std::vector<uint64_t> compact(n);  // the grouped GFNI ceiling's matrices, broadcast as they are used
  for (size_t i = 0; i < n; ++i) {
    const uint64_t m = affineOf(coeffs[i]);
    compact[i] = m;
    for (int q = 0; q < 4; ++q) std::memcpy(reinterpret_cast<uint8_t*>(&mats[i]) + 8 * q, &m, 8);
  }
  const auto* matsV = reinterpret_cast<const __m256i*>(mats.data());
  const auto* wideV = reinterpret_cast<const __m256i*>(wide.data());
  const auto* narrowV = reinterpret_cast<const __m128i*>(narrow.data());
  auto once = [&] {
    if (!grouped) {
      if (form == fec::Kernel::Gfni)
        gfniDotCeiling(dsts.data(), srcs.data(), matsV, d, k);
      else if (form == fec::Kernel::Avx2)
        avx2DotCeiling(dsts.data(), srcs.data(), wideV, d, k);
      else
        ssse3DotCeiling(dsts.data(), srcs.data(), narrowV, d, k);
    } else if (form == fec::Kernel::Gfni) {
      groupedCeiling(
          k,
          [&](int outputs, int r) {
            const uint64_t* m = compact.data() + static_cast<size_t>(r) * static_cast<size_t>(d);
            (outputs == 4 ? gfniGroupCeiling<4, 2> : gfniGroupCeiling<2, 4>)(dsts.data() + r, srcs.data(), m, d);
          },
          [&](int r) { gfniDotCeiling(dsts.data() + r, srcs.data(), matsV + static_cast<size_t>(r) * d, d, 1); });
    } else {
      groupedCeiling(
          k,
          [&](int outputs, int r) {
            const __m128i* t = narrowV + 2 * static_cast<size_t>(r) * static_cast<size_t>(d);
            if (form == fec::Kernel::Avx2)
              (outputs == 4 ? avx2GroupCeiling<4, 2> : avx2GroupCeiling<2, 4>)(dsts.data() + r, srcs.data(), t, d);
            else
              (outputs == 4 ? ssse3GroupCeiling<4, 2> : ssse3GroupCeiling<2, 4>)(dsts.data() + r, srcs.data(), t, d);
          },
          [&](int r) {
            if (form == fec::Kernel::Avx2)
              avx2DotCeiling(dsts.data() + r, srcs.data(), wideV + 2 * static_cast<size_t>(r) * d, d, 1);
            else
              ssse3DotCeiling(dsts.data() + r, srcs.data(), narrowV + 2 * static_cast<size_t>(r) * d, d, 1);
          });
    }
  };
  once();
  std::vector<uint8_t> want(kShard);
  for (int r = 0; r < k; ++r) {
    fec::kernelsFor(fec::Kernel::Scalar)
        ->dot(want.data(), srcs.data(), coeffs.data() + static_cast<size_t>(r) * static_cast<size_t>(d),
              static_cast<size_t>(d), kShard);
    if (want != out[static_cast<size_t>(r)]) return state.SkipWithError("the ceiling computes something else");
  }
  for (auto _ : state) {
    once();
    benchmark::ClobberMemory();
  }
  // Counted like the rebuild: the block's data.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * d * static_cast<int64_t>(kShard));
}

__attribute__((target("gfni,avx2"), noinline)) void gfniMulAddLoop(uint8_t* dst, const uint8_t* src, uint64_t bits,
                                                                   size_t n) {
  const __m256i m = _mm256_set1_epi64x(static_cast<long long>(bits));
  for (size_t i = 0; i < n; i += 64) {
    const __m256i x0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i));
    const __m256i x1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i + 32));
    __m256i* o = reinterpret_cast<__m256i*>(dst + i);
    _mm256_storeu_si256(o, _mm256_xor_si256(_mm256_loadu_si256(o), _mm256_gf2p8affine_epi64_epi8(x0, m, 0)));
    _mm256_storeu_si256(o + 1, _mm256_xor_si256(_mm256_loadu_si256(o + 1), _mm256_gf2p8affine_epi64_epi8(x1, m, 0)));
  }
}

__attribute__((target("avx2"), noinline)) void avx2MulAddLoop(uint8_t* dst, const uint8_t* src, const uint8_t* tlo,
                                                              const uint8_t* thi, size_t n) {
  const __m256i mask = _mm256_set1_epi8(0x0f);
  const __m256i lo = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(tlo)));
  const __m256i hi = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(thi)));
  for (size_t i = 0; i < n; i += 64) {
    __m256i x0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i));
    __m256i x1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i + 32));
    __m256i p0 = _mm256_xor_si256(_mm256_shuffle_epi8(lo, _mm256_and_si256(x0, mask)),
                                  _mm256_shuffle_epi8(hi, _mm256_and_si256(_mm256_srli_epi64(x0, 4), mask)));
    __m256i p1 = _mm256_xor_si256(_mm256_shuffle_epi8(lo, _mm256_and_si256(x1, mask)),
                                  _mm256_shuffle_epi8(hi, _mm256_and_si256(_mm256_srli_epi64(x1, 4), mask)));
    __m256i* d = reinterpret_cast<__m256i*>(dst + i);
    _mm256_storeu_si256(d, _mm256_xor_si256(_mm256_loadu_si256(d), p0));
    _mm256_storeu_si256(d + 1, _mm256_xor_si256(_mm256_loadu_si256(d + 1), p1));
  }
}

__attribute__((target("ssse3"), noinline)) void ssse3MulAddLoop(uint8_t* dst, const uint8_t* src, const uint8_t* tlo,
                                                                const uint8_t* thi, size_t n) {
  const __m128i mask = _mm_set1_epi8(0x0f);
  const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(tlo));
  const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(thi));
  for (size_t i = 0; i < n; i += 32) {
    __m128i x0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
    __m128i x1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i + 16));
    __m128i p0 = _mm_xor_si128(_mm_shuffle_epi8(lo, _mm_and_si128(x0, mask)),
                               _mm_shuffle_epi8(hi, _mm_and_si128(_mm_srli_epi64(x0, 4), mask)));
    __m128i p1 = _mm_xor_si128(_mm_shuffle_epi8(lo, _mm_and_si128(x1, mask)),
                               _mm_shuffle_epi8(hi, _mm_and_si128(_mm_srli_epi64(x1, 4), mask)));
    __m128i* d = reinterpret_cast<__m128i*>(dst + i);
    _mm_storeu_si128(d, _mm_xor_si128(_mm_loadu_si128(d), p0));
    _mm_storeu_si128(d + 1, _mm_xor_si128(_mm_loadu_si128(d + 1), p1));
  }
}

// The multiply-accumulate ceiling of one form on 1 KiB, constant 0x53.
void runMulAddCeiling(benchmark::State& state, fec::Kernel form) {
  if (!fec::kernelsFor(form)) return state.SkipWithError("kernel not available");
  std::vector<uint8_t> src(kShard), dst(kShard);
  std::mt19937 rng(1);
  for (auto& x : src) x = static_cast<uint8_t>(rng());
  uint8_t lo[16], hi[16];
  for (int i = 0; i < 16; ++i) {
    lo[i] = fec::gfMul(0x53, static_cast<uint8_t>(i));
    hi[i] = fec::gfMul(0x53, static_cast<uint8_t>(i << 4));
  }
  const uint64_t bits = affineOf(0x53);
  for (auto _ : state) {
    if (form == fec::Kernel::Gfni)
      gfniMulAddLoop(dst.data(), src.data(), bits, kShard);
    else if (form == fec::Kernel::Avx2)
      avx2MulAddLoop(dst.data(), src.data(), lo, hi, kShard);
    else
      ssse3MulAddLoop(dst.data(), src.data(), lo, hi, kShard);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kShard));
}

// Every form against its own ceiling, alternating: the rebuild (a repeated
// loss pattern and a new one in every block) against the grouped ceiling,
// a new pattern against a repeated one, the grouped ceiling against the
// one-row ceiling (what passing over the inputs once per group gains), and
// the multiply-accumulate against its loop.
void addPairs(pelora::bench::Pairs& pairs) {
  const auto tune = [](benchmark::internal::Benchmark* b) { b->MinTime(0.2); };
  for (fec::Kernel form : {fec::Kernel::Ssse3, fec::Kernel::Avx2, fec::Kernel::Gfni}) {
    const fec::GfKernels* kern = fec::kernelsFor(form);
    if (!kern) continue;
    const std::string name = kern->name;
    for (auto [d, k] : {std::pair{4, 1}, std::pair{32, 7}, std::pair{200, 40}}) {
      const std::string shape = std::to_string(d) + "/" + std::to_string(k);
      const std::string ceiling = "ceiling/" + name + "/" + shape;
      const std::string rebuild = "rebuild/" + name + "/" + shape;
      for (bool same : {true, false}) {
        const std::string label = "rebuild " + name + " " + shape + (same ? " repeated" : " new pattern");
        pairs.add(
            label, "bytes_per_second",
            {rebuild + (same ? "/repeated" : "/new"), [=](benchmark::State& s) { runRebuild(s, form, d, k, same); }},
            {ceiling + (same ? "" : "/b"), [=](benchmark::State& s) { runRebuildCeiling(s, form, d, k, true); }}, tune);
      }
      pairs.add("new/repeated " + name + " " + shape, "bytes_per_second",
                {rebuild + "/new/c", [=](benchmark::State& s) { runRebuild(s, form, d, k, false); }},
                {rebuild + "/repeated/c", [=](benchmark::State& s) { runRebuild(s, form, d, k, true); }}, tune);
      if (k > 1)
        pairs.add("grouped/one-row ceiling " + name + " " + shape, "bytes_per_second",
                  {ceiling + "/c", [=](benchmark::State& s) { runRebuildCeiling(s, form, d, k, true); }},
                  {"oneRowCeiling/" + name + "/" + shape,
                   [=](benchmark::State& s) { runRebuildCeiling(s, form, d, k, false); }},
                  tune);
    }
    pairs.add("mulAdd " + name, "bytes_per_second",
              {"mulAdd/" + name, [=](benchmark::State& s) { runMulAdd(s, form); }},
              {"mulAddCeiling/" + name, [=](benchmark::State& s) { runMulAddCeiling(s, form); }}, tune);
  }
}
#endif

void RsArgs(benchmark::internal::Benchmark* b) {
  for (int d : {4, 16, 32, 64, 128, 200}) {
    const int p = parityOf(d);
    std::vector<int> ks = {1, 2, 4, 8, 16, 32, p};
    std::sort(ks.begin(), ks.end());
    ks.erase(std::unique(ks.begin(), ks.end()), ks.end());
    for (int k : ks)
      if (k <= p) b->Args({d, p, k});
  }
  b->ArgNames({"D", "P", "k"});
}
BENCHMARK(BM_RsDecode)->Apply(RsArgs);

class NullListener : public pelora::client::IStreamListener {
 public:
  uint64_t bytes = 0;
  void onStageStarting(const std::string&) override {}
  void onStageComplete(const std::string&) override {}
  void onStageFailed(const std::string&, uint32_t) override {}
  void onConnectionStarted() override {}
  void onConnectionTerminated(int) override {}
  void onConnectionStatusUpdate(int) override {}
  void onLogMessage(const std::string&) override {}
  void onVideoUnit(const pelora::client::VideoDecodeUnit& u) override { bytes += u.size; }
  int onAudioFrame(const pelora::client::AudioFrame&) override { return 0; }
  void onRumble(int, int, int) override {}
  void onCursorShape(const pelora::client::CursorShape&) override {}
  void onClipboardText(const std::string&) override {}
};

// Packets of `frames` frames as the test host sends them, with shard losses
// of `lossPercent` kept within each block's parity.
std::vector<std::vector<uint8_t>> makePackets(bool realClip, int lossPercent, int& framesOut) {
  std::vector<std::vector<uint8_t>> frames;
  if (realClip) {
    for (auto& au : sh::makeH264Clip(120)) frames.push_back(au.bytes);
  } else {
    std::mt19937 rng(9);
    for (int i = 0; i < 16; ++i) {
      std::vector<uint8_t> f(64 * 1024);
      for (auto& b : f) b = static_cast<uint8_t>(rng());
      frames.push_back(std::move(f));
    }
  }
  framesOut = static_cast<int>(frames.size());
  sh::VideoSenderOptions opt;
  opt.packetSize = kShard;
  opt.fecPercentage = 20;
  opt.maxDataShardsPerBlock = 60;
  sh::VideoSender sender(opt);
  std::mt19937 rng(5);
  std::vector<std::vector<uint8_t>> out;
  for (size_t f = 0; f < frames.size(); ++f) {
    auto packets = sender.packetize(frames[f], f == 0, static_cast<uint32_t>(f * 1500));
    std::vector<int> lostInBlock(4, 0);
    for (auto& p : packets) {
      if (lossPercent > 0 && static_cast<int>(rng() % 100) < lossPercent &&
          lostInBlock[static_cast<size_t>(p.block)] < p.parityShards) {
        ++lostInBlock[static_cast<size_t>(p.block)];
        continue;
      }
      out.push_back(std::move(p.bytes));
    }
  }
  return out;
}

void BM_VideoReceive(benchmark::State& state) {
  const bool realClip = state.range(0) == 0;
  const int loss = static_cast<int>(state.range(1));
  int frames = 0;
  auto packets = makePackets(realClip, loss, frames);
  uint64_t bytesPerPass = 0;
  for (auto& p : packets) bytesPerPass += p.size();
  NullListener listener;
  VideoReceiverConfig cfg;
  cfg.packetSize = kShard;
  VideoReceiver receiver(cfg, &listener, [] {});
  uint32_t firstFrame = 1;
  for (auto _ : state) {
    // Each pass renumbers the frames so the receiver sees new ones.
    for (auto& p : packets) {
      uint32_t f;
      std::memcpy(&f, p.data() + 20, 4);
      const uint32_t renumbered = firstFrame + ((f - 1) % static_cast<uint32_t>(frames));
      std::memcpy(p.data() + 20, &renumbered, 4);
      receiver.handleDatagram(p.data(), p.size());
    }
    firstFrame += static_cast<uint32_t>(frames);
  }
  if (receiver.framesDropped() != 0) state.SkipWithError("frames were dropped");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytesPerPass));
  state.counters["frames"] = static_cast<double>(receiver.framesAssembled());
  state.counters["repaired"] = static_cast<double>(receiver.repairedFrames());
  // Seconds per datagram, printed with an SI prefix (n = nanoseconds).
  state.counters["time_per_packet"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * static_cast<double>(packets.size()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
// frames: 0 = 120 frames of the libx264 clip, 1 = sixteen 64 KiB frames.
BENCHMARK(BM_VideoReceive)->ArgsProduct({{0, 1}, {0, 10}})->ArgNames({"frames", "loss%"});

}  // namespace

// --rounds=N (default 5): how many times each form and its ceiling take turns.
int main(int argc, char** argv) {
  const int rounds = pelora::bench::roundsFrom(argc, argv);
  pelora::bench::Pairs pairs;
#if defined(__x86_64__) || defined(__i386__)
  addPairs(pairs);
#endif
  if (!pelora::bench::runPairs(pairs, rounds, argc, argv)) return 1;
  pairs.print(stdout, "Each form against its own ceiling (1 KiB shards; chosen form: " +
                          std::string(fec::activeKernels().name) + ")");
  benchmark::Shutdown();
  return 0;
}
