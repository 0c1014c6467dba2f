// pelora_bench_stream_connect [benchmark flags]
//
// How long a user waits for the first picture, on loopback:
//   BM_ConnectToFirstPresent  a launched, signed-in App against the fake
//                             service: the workspace card's Connect, the
//                             service's lookup, the pinned server
//                             information, the application list, the service
//                             session, the launch, the stream's stages and
//                             the first Present in the stream window's swap
//                             chain. The client is already paired, as on
//                             every connect but the first.
//   BM_LaunchToFirstPresent   the baseline: the same host's launch over the
//                             same pinned transport and StreamController::Start
//                             straight to the first Present, without the
//                             desktop program's road or screens.
// Each iteration streams from a new test host session (one stream per host
// session), which keeps the first one's TLS leaf and knows the client, so
// nothing pairs again. Prints the medians and the ratio of medians at the end.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include "PeloraWindows/stream/connect_road.h"
#include "PeloraWindows/stream/stream_controller.h"
#include "PeloraWindows/stream/tests/road_fixture.h"
#include "core/client/host_api.h"
#include "core/client/host_transport.h"
#include "core/client/identity.h"

namespace {

namespace sh = pelora::testing::streamhost;
namespace lc = pelora::linux_client;
namespace drv = pelora::platform::xaml::testing;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;

// The road fixture outside a test: one App, one service, one identity
// provider for the whole run, on this (the benchmark's) thread.
struct World : pelora::ui::testing::RoadFixture {
  void TestBody() override {}

  // Pairs once through the card's Connect, so every measured connect finds
  // the host paired; keeps the host's identity for the hosts that follow.
  bool Start() {
    SetUp();
    LaunchAndPointAtHost();
    leaf = host->http().identity();
    if (!drv::ClickButton(app->RootElement(), L"Connect")) return false;
    if (!WaitForPresent()) return false;
    clientCert = host->state().with([](sh::HostData& d) { return d.pairedClients.front(); });
    EndAndBack();
    return true;
  }
  // A new host session on new ports that presents the first host's leaf
  // and knows the client; the service points the workspace at it.
  void NextHost() {
    host->stop();
    auto options = HostOptions();
    options.http.tlsLeaf = leaf;
    host = std::make_unique<sh::HostSession>(options);
    host->start();
    host->state().with([&](sh::HostData& d) {
      d.pairedClients.push_back(clientCert);
      return 0;
    });
    service->WithState([&](Json& s) {
      s["details"]["ws-design"]["runtime"]["ports"] = {{"http", host->basePort()}, {"https", host->ports().httpsPort}};
    });
  }
  // Waits for the first Present of the App's current controller (hooked as
  // soon as the launch has made it, before it starts the session).
  bool WaitForPresent(Clock::time_point* at = nullptr) {
    presented = false;
    bool hooked = false;
    const bool ok = pump.RunUntil(
        [&] {
          if (!hooked && app->Stream) {
            app->Stream->RendererForTesting().SetPresentHook([this](const auto&) {
              if (!presented.exchange(true)) firstPresent = Clock::now();
            });
            hooked = true;
          }
          return presented.load();
        },
        std::chrono::seconds(60));
    if (ok && at) *at = firstPresent;
    return ok;
  }
  void EndAndBack() {
    app->EndStream();
    app->ShowSection(pelora::ui::Page::Workspace);
    pump.RunUntil([&] { return drv::FindButton(app->RootElement(), L"Connect") != nullptr; });
    pump.RunUntilIdle();
  }

  sh::hostcrypto::CertAndKey leaf;
  std::string clientCert;
  std::atomic<bool> presented{false};
  Clock::time_point firstPresent;
};

World* g_world = nullptr;

World& TheWorld() {
  if (!g_world) {
    g_world = new World;
    if (!g_world->Start()) {
      std::fprintf(stderr, "stream_connect: the first connect did not reach a picture\n");
      std::abort();
    }
  }
  return *g_world;
}

std::vector<double> g_road, g_bare;

double Millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

void BM_ConnectToFirstPresent(benchmark::State& state) {
  World& w = TheWorld();
  for (auto _ : state) {
    w.NextHost();
    const auto start = Clock::now();
    if (!drv::ClickButton(w.app->RootElement(), L"Connect")) {
      state.SkipWithError("no Connect on the workspace card");
      break;
    }
    Clock::time_point at;
    if (!w.WaitForPresent(&at)) {
      state.SkipWithError("no picture within 60 s");
      break;
    }
    g_road.push_back(Millis(at - start));
    state.SetIterationTime(std::chrono::duration<double>(at - start).count());
    w.EndAndBack();
  }
}
BENCHMARK(BM_ConnectToFirstPresent)->Iterations(9)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_LaunchToFirstPresent(benchmark::State& state) {
  World& w = TheWorld();
  const auto dir = pelora::util::AppDataDir();
  std::shared_ptr<pelora::client::ClientIdentity> identity(pelora::client::ClientIdentity::loadOrCreate(dir));
  const std::string pinned = pelora::client::PairedHostStore(dir).serverCert("127.0.0.1");
  for (auto _ : state) {
    w.NextHost();
    const auto ports = w.host->ports();
    std::atomic<bool> presented{false};
    Clock::time_point at;
    pelora::stream::StreamController controller(w.pump.Queue(), [](const pelora::stream::SessionEvent&) {});
    controller.RendererForTesting().SetPresentHook([&](const auto&) {
      if (!presented.exchange(true)) at = Clock::now();
    });
    const auto start = Clock::now();
    lc::AsioHostTransport transport("127.0.0.1", ports.httpPort, ports.httpsPort, identity.get());
    transport.setServerCert(pinned);
    auto launch = lc::launchApp(&transport, "127.0.0.1", pelora::stream::HostPortsFrom(ports.httpPort, ports.httpsPort),
                                1, lc::parseResolution("320x240"), lc::audio::SurroundMode::Stereo, true, 25000);
    if (!launch.ok) {
      state.SkipWithError("the launch failed");
      break;
    }
    launch.config.videoFormat = 0;
    launch.config.clientFeatureBit0 = launch.config.clientFeatureBit1 = true;
    controller.Start(launch.config);
    if (!w.pump.RunUntil([&] { return presented.load(); }, std::chrono::seconds(60))) {
      state.SkipWithError("no picture within 60 s");
      break;
    }
    g_bare.push_back(Millis(at - start));
    state.SetIterationTime(std::chrono::duration<double>(at - start).count());
    controller.Stop();
    transport.get("/cancel", {}, true, [](bool, const std::string&) {});
    w.pump.RunUntilIdle();
  }
}
BENCHMARK(BM_LaunchToFirstPresent)->Iterations(9)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  const double road = Median(g_road), bare = Median(g_bare);
  std::printf("Connect to first Present   median %8.1f ms (%zu runs)\n", road, g_road.size());
  std::printf("launch to first Present    median %8.1f ms (%zu runs)\n", bare, g_bare.size());
  if (road > 0 && bare > 0) std::printf("ratio (Connect / launch)   %.2f\n", road / bare);
  if (g_world) g_world->TearDown();
  return 0;
}
