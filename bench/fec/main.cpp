// Throughput of the streaming client's forward error correction:
//   BM_RsDecode        one block of D data shards of 1 KiB with k missing,
//                      rebuilt as the video depacketizer does (codec created,
//                      decode, destroyed); bytes/s counts the block's data.
//   BM_VideoReceive    the whole per-datagram path of the video receiver
//                      (header checks, depacketizer, recovery, frame assembly,
//                      listener call) fed the test host's packets directly.
#include <algorithm>
#include <cstring>
#include <memory>
#include <numeric>
#include <random>

#include <benchmark/benchmark.h>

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

BENCHMARK_MAIN();
