// Throughput of the streaming client's forward error correction:
//   BM_Rebuild         one block of D data shards of 1 KiB with k missing,
//                      rebuilt with a given kernel form on a kept codec, the
//                      loss pattern either the same in every block (the
//                      matrix inversion is reused) or changing in every
//                      block; bytes/s counts the block's data.
//   BM_MulAdd          the multiply-accumulate kernel on 1 KiB, per form.
//   BM_ShuffleCeiling  the plain AVX2 split-nibble shuffle loop on 1 KiB,
//                      tables in registers, no dispatch: what the shuffle
//                      form of the arithmetic can reach on this processor.
//   BM_RsDecode        as BM_Rebuild with the chosen form, but the codec
//                      created and destroyed per block.
//   BM_VideoReceive    the whole per-datagram path of the video receiver
//                      (header checks, depacketizer, recovery, frame assembly,
//                      listener call) fed the test host's packets directly.
#include <algorithm>
#include <cstdio>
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

// The forms compared: scalar and the one chosen at start-up.
const fec::Kernel kChosen = fec::activeKernels().kind;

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

void BM_Rebuild(benchmark::State& state) {
  const auto form = static_cast<fec::Kernel>(state.range(0));
  const int d = static_cast<int>(state.range(1));
  const int k = static_cast<int>(state.range(2));
  const bool samePattern = state.range(3) == 0;
  const int p = parityOf(d);
  if (!fec::useKernels(form)) return state.SkipWithError("kernel not available");
  Block b = makeBlock(d, p, k, samePattern ? 1 : 2);
  std::unique_ptr<fec::ReedSolomonCodec, fec::CodecDeleter> codec(fec::create(d, p));
  fec::useKernels(kChosen);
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
  state.SetLabel(fec::kernelsFor(form)->name);
}

void RebuildArgs(benchmark::internal::Benchmark* b) {
  for (fec::Kernel form : {fec::Kernel::Scalar, kChosen})
    for (auto [d, k] : {std::pair{4, 1}, std::pair{32, 7}, std::pair{200, 40}})
      for (int pattern : {0, 1}) b->Args({static_cast<int64_t>(form), d, k, pattern});
  b->ArgNames({"form", "D", "k", "newPattern"});
}
BENCHMARK(BM_Rebuild)->Apply(RebuildArgs);

void BM_MulAdd(benchmark::State& state) {
  const fec::GfKernels* form = fec::kernelsFor(static_cast<fec::Kernel>(state.range(0)));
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
  state.SetLabel(form->name);
}
BENCHMARK(BM_MulAdd)->Apply([](benchmark::internal::Benchmark* b) {
  for (fec::Kernel form : fec::availableKernels()) b->Arg(static_cast<int64_t>(form));
  b->ArgName("form");
});

#if defined(__x86_64__) || defined(__i386__)
__attribute__((target("avx2"), noinline)) void shuffleLoop(uint8_t* dst, const uint8_t* src, __m256i lo, __m256i hi,
                                                           size_t n) {
  const __m256i mask = _mm256_set1_epi8(0x0f);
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

__attribute__((target("avx2"))) void BM_ShuffleCeiling(benchmark::State& state) {
  if (!fec::kernelsFor(fec::Kernel::Avx2)) return state.SkipWithError("no AVX2");
  std::vector<uint8_t> src(kShard), dst(kShard);
  std::mt19937 rng(1);
  for (auto& x : src) x = static_cast<uint8_t>(rng());
  uint8_t lo[16], hi[16];
  for (int i = 0; i < 16; ++i) {
    lo[i] = fec::gfMul(0x53, static_cast<uint8_t>(i));
    hi[i] = fec::gfMul(0x53, static_cast<uint8_t>(i << 4));
  }
  const __m256i vlo = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(lo)));
  const __m256i vhi = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(hi)));
  for (auto _ : state) {
    shuffleLoop(dst.data(), src.data(), vlo, vhi, kShard);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kShard));
}
BENCHMARK(BM_ShuffleCeiling);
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

// Collects every run while the console shows them, for the summary below.
class Collector : public benchmark::ConsoleReporter {
 public:
  Collector() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}
  std::map<std::string, std::vector<double>> rates;  // bytes/s per run name
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
      auto it = r.counters.find("bytes_per_second");
      if (it != r.counters.end()) rates[r.run_name.str()].push_back(it->second.value);
    }
    ConsoleReporter::ReportRuns(runs);
  }
  double median(const std::string& name) const {
    auto it = rates.find(name);
    if (it == rates.end() || it->second.empty()) return 0;
    std::vector<double> v = it->second;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  }
};

// The scalar and the chosen form side by side (medians over repetitions).
void printSummary(const Collector& c) {
  const auto form = [](fec::Kernel k) { return std::to_string(static_cast<int>(k)); };
  const std::string chosen = fec::kernelsFor(kChosen)->name;
  std::printf("\nRebuild of 1 KiB shards, GB/s (10^9 bytes) of block data (chosen form: %s)\n", chosen.c_str());
  std::printf("%-8s %-12s %10s %10s %8s\n", "D/k", "pattern", "scalar", chosen.c_str(), "ratio");
  for (auto [d, k] : {std::pair{4, 1}, std::pair{32, 7}, std::pair{200, 40}}) {
    for (int pattern : {0, 1}) {
      const auto name = [&, d = d, k = k](fec::Kernel f) {
        return "BM_Rebuild/form:" + form(f) + "/D:" + std::to_string(d) + "/k:" + std::to_string(k) +
               "/newPattern:" + std::to_string(pattern);
      };
      const double s = c.median(name(fec::Kernel::Scalar)) / 1e9, v = c.median(name(kChosen)) / 1e9;
      if (s == 0 && v == 0) continue;
      std::printf("%-8s %-12s %10.2f %10.2f %8.2f\n", (std::to_string(d) + "/" + std::to_string(k)).c_str(),
                  pattern ? "new" : "repeated", s, v, s > 0 ? v / s : 0.0);
    }
  }
  const double ceiling = c.median("BM_ShuffleCeiling") / 1e9;
  std::printf("\nMultiply-accumulate of 1 KiB, GB/s (shuffle ceiling %.2f)\n", ceiling);
  std::printf("%-8s %10s %14s\n", "form", "GB/s", "of ceiling");
  for (fec::Kernel f : fec::availableKernels()) {
    const double v = c.median("BM_MulAdd/form:" + form(f)) / 1e9;
    if (v > 0)
      std::printf("%-8s %10.2f %14.2f%s\n", fec::kernelsFor(f)->name, v, ceiling > 0 ? v / ceiling : 0.0,
                  f == kChosen ? "  (chosen)" : "");
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Collector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);
  printSummary(collector);
  benchmark::Shutdown();
  return 0;
}
