// The stream's video path on this machine's CPU, at 1280x720 and 1920x1080:
//   BM_Pipeline     the test host's clip as datagrams through the video
//                   receiver's handleDatagram, the stream controller, the
//                   decode worker, the software decoder, the video processor
//                   and Present (no vertical sync). `window` frames may be in
//                   flight: 1 gives each frame's latency alone, 4 lets the
//                   threads overlap. Counters: frames decoded per second, and
//                   the latency from a frame's last datagram to its Present
//                   (median and 99th percentile, in ms).
//   BM_PlainDecode  the same clip decoded by libavcodec alone, one thread:
//                   the baseline the pipeline's frame rate is read against.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include <benchmark/benchmark.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "PeloraWindows/stream/stream_controller.h"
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

void BM_Pipeline(benchmark::State& state) {
  const int width = static_cast<int>(state.range(0));
  const int height = width * 9 / 16;
  const int window = static_cast<int>(state.range(1));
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
  controller.RendererForTesting().SetPresentHook([&](const pelora::stream::video::DecodedFrame& f) {
    const auto now = Clock::now();
    const auto index = static_cast<size_t>((f.presentationTimeUs * 90 / 1000 + 750) / 1500) % kFrames;
    std::lock_guard lk(mu);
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
  for (auto _ : state) {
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
    if (!cv.wait_for(lk, std::chrono::seconds(30), [&] { return presented == fed; }))
      return state.SkipWithError("frames were not presented");
  }
  const auto* worker = controller.DecodeWorkerForTesting();
  if (worker && worker->DroppedCount() != 0) state.SkipWithError("units were dropped");
  std::lock_guard lk(mu);
  state.counters["fps"] = benchmark::Counter(double(presented), benchmark::Counter::kIsRate);
  state.counters["latency_median_ms"] = Percentile(latencies, 0.5);
  state.counters["latency_p99_ms"] = Percentile(latencies, 0.99);
  controller.Stop();
}
BENCHMARK(BM_Pipeline)
    ->ArgNames({"width", "window"})
    ->Args({1280, 1})
    ->Args({1280, 4})
    ->Args({1920, 1})
    ->Args({1920, 4})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_PlainDecode(benchmark::State& state) {
  const int width = static_cast<int>(state.range(0));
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
BENCHMARK(BM_PlainDecode)->ArgName("width")->Arg(1280)->Arg(1920)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
