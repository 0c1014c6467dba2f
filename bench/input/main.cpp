// The cost of queueing input while the control connection is not taking it:
//   BM_InputPush/B   1000 packets as a user makes them (three pointer moves or
//                    scrolls to each key press or release) pushed behind a
//                    backlog of B key packets. A push costs the same behind a
//                    backlog of 300 (the baseline: merging has begun) and of
//                    60000, so the two figures should stay close.
#include <vector>

#include <benchmark/benchmark.h>

#include "core/client/control_stream.h"
#include "core/client/input_stream.h"

namespace control = pelora::client::control;
namespace input = pelora::client::input;

namespace {

std::vector<std::pair<std::vector<uint8_t>, uint8_t>> packets(int count, int keyEvery) {
  std::vector<std::pair<std::vector<uint8_t>, uint8_t>> out;
  input::InputStream s([&](const std::vector<uint8_t>& p, uint8_t ch) { out.emplace_back(p, ch); });
  for (int i = 0; i < count; ++i) {
    if (i % keyEvery == 0)
      s.sendKeyDown(static_cast<uint16_t>(i), 0);
    else if (i % 2)
      s.sendMouseMove(1, -1);
    else
      s.sendScroll(1);
  }
  return out;
}

void BM_InputPush(benchmark::State& state) {
  const auto backlog = packets(static_cast<int>(state.range(0)), 1);
  const auto burst = packets(1000, 4);
  for (auto _ : state) {
    state.PauseTiming();
    control::InputQueue q;
    for (const auto& [p, ch] : backlog) q.push(p, ch);
    state.ResumeTiming();
    for (const auto& [p, ch] : burst) q.push(p, ch);
    benchmark::DoNotOptimize(q.size());
    state.PauseTiming();
    q.take();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(burst.size()));
}
BENCHMARK(BM_InputPush)->Arg(300)->Arg(60000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
