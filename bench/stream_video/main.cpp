// The stream's video path on this machine's CPU, at 1280x720 and 1920x1080:
//   pipeline        the test host's clip as datagrams through the video
//                   receiver's handleDatagram, the stream controller, the
//                   decode worker, the software decoder, the video processor
//                   and Present (no vertical sync). `window` frames may be in
//                   flight: 1 gives each frame's latency alone, 4 lets the
//                   threads overlap. Counters: frames decoded per second, and
//                   the latency from a frame's last datagram to its Present
//                   (median and 99th percentile, in ms).
//   plain decode    the same clip decoded by libavcodec alone, one thread:
//                   the baseline the pipeline's frame rate is read against.
// Each pipeline is timed after one untimed pass over the clip (its set-up:
// the decoder, its surfaces, the swap chain and the first IDR frame), and in
// two forms: as is, where the video processor's conversion to BGRA is never
// done since no one reads the picture (on the platform the GPU does it), and
// "converted", where each presented picture is read back, so the conversion
// runs on this CPU.
// Each pipeline run and its plain decode take turns (--rounds=N, default 5);
// the summary gives the median ratio of frame rates with its range, and the
// pipeline's latency medians over the rounds.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <unistd.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "PeloraWindows/stream/stream_controller.h"
#include "bench/paired.h"
#include "core/client/video_rx.h"
#include "testing/streamhost/media_fixtures.h"
#include "testing/streamhost/video_sender.h"

namespace sh = pelora::testing::streamhost;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kFrames = 120;
constexpr uint32_t kPacket = 1024;

struct Clip {
  std::vector<sh::H264AccessUnit> units;
  std::vector<std::vector<std::vector<uint8_t>>> packets;  // per frame
};

const Clip& ClipOf(int width, int height) {
  static std::map<int, Clip> clips;
  auto& c = clips[width];
  if (c.units.empty()) {
    c.units = sh::makeH264Clip(kFrames, width, height, 60);
    sh::VideoSenderOptions opt;
    opt.packetSize = kPacket;
    sh::VideoSender sender(opt);
    for (size_t f = 0; f < c.units.size(); ++f) {
      auto info = sender.packetize(c.units[f].bytes, c.units[f].idr, static_cast<uint32_t>(f * 1500));
      std::vector<std::vector<uint8_t>> frame;
      for (auto& p : info) frame.push_back(std::move(p.bytes));
      c.packets.push_back(std::move(frame));
    }
  }
  return c;
}

double Percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(q * double(v.size() - 1) + 0.5))];
}

void runPipeline(benchmark::State& state, int width, int window, bool readBack) {
  const int height = width * 9 / 16;
  const Clip& clip = ClipOf(width, height);
  if (clip.units.size() != size_t(kFrames)) return state.SkipWithError("no H.264 encoder");
  for (const auto& f : clip.packets)
    if (f.empty()) return state.SkipWithError("a frame does not fit in four blocks");

  pelora::stream::StreamController controller(nullptr, [](const pelora::stream::SessionEvent&) {});
  controller.SetSessionStarterForTesting([](auto&, auto&, auto*) {});  // no host: datagrams are fed here
  pelora::client::SessionConfig config;
  config.videoFormat = 0;
  config.width = width;
  config.height = height;
  controller.Start(config);

  std::mutex mu;
  std::condition_variable cv;
  uint64_t presented = 0;
  std::vector<Clock::time_point> lastDatagram(kFrames);
  std::vector<double> latencies;
  auto& renderer = controller.RendererForTesting();
  controller.RendererForTesting().SetPresentHook([&](const pelora::stream::video::DecodedFrame& f) {
    // The colour conversion is left on the swap chain's buffer until its
    // pixels are read, as the GPU would do it without the CPU: reading the
    // presented picture back makes this machine pay for it.
    if (readBack) {
      const auto picture = renderer.SwapChain()->LastFrame();
      benchmark::DoNotOptimize(picture.Pixels.data());
    }
    const auto now = Clock::now();
    const auto index = static_cast<size_t>((f.presentationTimeUs * 90 / 1000 + 750) / 1500) % kFrames;
    std::lock_guard lk(mu);
    // A picture whose frame was not fed in this run (its time read back to
    // another index) has no latency to give.
    if (lastDatagram[index] != Clock::time_point{} && lastDatagram[index] <= now)
      latencies.push_back(std::chrono::duration<double, std::milli>(now - lastDatagram[index]).count());
    ++presented;
    cv.notify_all();
  });

  pelora::client::video::VideoReceiverConfig rc;
  rc.packetSize = kPacket;
  pelora::client::video::VideoReceiver receiver(rc, &controller, [] {});
  std::vector<std::vector<std::vector<uint8_t>>> packets = clip.packets;
  uint32_t firstFrame = 1;
  uint64_t fed = 0;
  // One pass over the clip, its frames fed as they are presented.
  const auto pass = [&]() -> bool {
    for (size_t f = 0; f < packets.size(); ++f) {
      {
        std::unique_lock lk(mu);
        cv.wait(lk, [&] { return fed - presented < uint64_t(window); });
      }
      // Each pass renumbers the frames so the receiver sees new ones.
      const uint32_t number = firstFrame + static_cast<uint32_t>(f);
      for (auto& p : packets[f]) std::memcpy(p.data() + 20, &number, 4);
      for (size_t i = 0; i < packets[f].size(); ++i) {
        if (i + 1 == packets[f].size()) {
          std::lock_guard lk(mu);
          lastDatagram[f] = Clock::now();
          ++fed;
        }
        receiver.handleDatagram(packets[f][i].data(), packets[f][i].size());
      }
    }
    firstFrame += static_cast<uint32_t>(packets.size());
    std::unique_lock lk(mu);
    return cv.wait_for(lk, std::chrono::seconds(30), [&] { return presented == fed; });
  };
  // The set-up round (the decoder, its surfaces, the swap chain and the
  // first IDR frame) is left out of the figures.
  if (!pass()) return state.SkipWithError("frames were not presented");
  {
    std::lock_guard lk(mu);
    presented = fed = 0;
    latencies.clear();
  }
  for (auto _ : state)
    if (!pass()) return state.SkipWithError("frames were not presented");
  const auto* worker = controller.DecodeWorkerForTesting();
  if (worker && worker->DroppedCount() != 0) state.SkipWithError("units were dropped");
  std::lock_guard lk(mu);
  state.counters["fps"] = benchmark::Counter(double(presented), benchmark::Counter::kIsRate);
  state.counters["latency_median_ms"] = Percentile(latencies, 0.5);
  state.counters["latency_p99_ms"] = Percentile(latencies, 0.99);
  controller.Stop();
}
void runPlainDecode(benchmark::State& state, int width) {
  const Clip& clip = ClipOf(width, width * 9 / 16);
  if (clip.units.size() != size_t(kFrames)) return state.SkipWithError("no H.264 encoder");
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
  ctx->thread_count = 1;
  avcodec_open2(ctx, codec, nullptr);
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  uint64_t decoded = 0;
  for (auto _ : state) {
    for (const auto& u : clip.units) {
      pkt->data = const_cast<uint8_t*>(u.bytes.data());
      pkt->size = static_cast<int>(u.bytes.size());
      avcodec_send_packet(ctx, pkt);
      while (avcodec_receive_frame(ctx, frame) == 0) {
        ++decoded;
        av_frame_unref(frame);
      }
    }
  }
  state.counters["fps"] = benchmark::Counter(double(decoded), benchmark::Counter::kIsRate);
  av_frame_free(&frame);
  av_packet_free(&pkt);
  avcodec_free_context(&ctx);
}
}  // namespace

int main(int argc, char** argv) {
  const int rounds = pelora::bench::roundsFrom(argc, argv);
  pelora::bench::Pairs pairs;
  const auto tune = [](benchmark::internal::Benchmark* b) { b->Unit(benchmark::kMillisecond)->UseRealTime(); };
  struct Shape {
    int width, window;
    bool readBack;
    std::string Name() const {
      return std::to_string(width) + "/window:" + std::to_string(window) + (readBack ? "/converted" : "");
    }
  };
  // Without a read-back the conversion to BGRA is never done (no one looks);
  // "converted" reads each presented picture back, so it is.
  const Shape shapes[] = {{1280, 1, false}, {1280, 4, false}, {1920, 1, false}, {1920, 4, false},
                          {1280, 1, true},  {1280, 4, true},  {1920, 1, true},  {1920, 4, true}};
  for (const Shape& c : shapes) {
    const std::string shape = c.Name();
    pairs.add("pipeline/plain fps " + shape, "fps",
              {"pipeline/" + shape, [c](benchmark::State& s) { runPipeline(s, c.width, c.window, c.readBack); }},
              {"plain/" + shape, [c](benchmark::State& s) { runPlainDecode(s, c.width); }}, tune);
  }
  if (!pelora::bench::runPairs(pairs, rounds, argc, argv)) return 1;
  pairs.print(stdout, "Pipeline frames/s over a plain decode's");
  std::printf("\nDatagram-to-Present latency of the pipeline, ms (median of the rounds' medians, range)\n");
  for (const Shape& c : shapes) {
    const std::string shape = c.Name();
    const auto m = pairs.spread("pipeline/" + shape, "latency_median_ms");
    const auto p99 = pairs.spread("pipeline/" + shape, "latency_p99_ms");
    if (m.rounds)
      std::printf("%-30s median %6.2f [%.2f, %.2f]   p99 %6.2f [%.2f, %.2f]\n", shape.c_str(), m.median, m.low, m.high,
                  p99.median, p99.low, p99.high);
  }
  benchmark::Shutdown();
  return 0;
}
