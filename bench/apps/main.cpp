// RenderApplications over a large workspace (300 catalog apps, 300 rows, 50
// offers, 20 active operations), per call:
//   BM_RenderUnchanged  the renderer when nothing visible changed (the call
//                       every keystroke, poll tick and load ends with)
//   BM_Signature        the baseline: the list signature alone
//   BM_RenderRebuild    the renderer when the signature changed: the section
//                       built again with 300 cards
// Run with --benchmark_repetitions=9 for medians.
#include <cstdlib>
#include <filesystem>

#include <benchmark/benchmark.h>

#include "PeloraWindows/app/App.h"
#include "bench/scratch.h"
#include "platform/dispatcher.h"

namespace x = pelora::platform::xaml;
namespace apps = pelora::linux_client::apps;
using PeloraWindows::implementation::App;

namespace {

// Fixture shared by the three benchmarks: the constructor fills one workspace, builds its section
// and renders it, so the timed loops only repeat calls on finished state.
struct World {
  World() {
    // LOCALAPPDATA is pointed at the scratch folder before the App is made, so anything that reads
    // it from then on sees this folder.
    home = pelora::bench::ScratchFolder("pelora-bench-apps");
    ::setenv("LOCALAPPDATA", home.c_str(), 1);
    app = x::make<App>();
    app->CurrentPage = pelora::ui::Page::Workspace;
    app->SelectedWorkspaceId = L"ws-big";
    app->AppsCatalog.categories = {{"ai", "AI"}, {"3d", "3D"}, {"audio", "Audio"}};
    apps::Applications record;
    record.capable = true;
    record.current_version = 7;
    // Operations is reached through -> in the loop below, so it must hold a vector, even an empty
    // one, before the first push_back.
    record.operations = std::vector<apps::AppOperation>{};
    for (int i = 0; i < 300; ++i) {
      const std::string id = "app-" + std::to_string(i);
      apps::CatalogApp a;
      a.id = id;
      a.name = "Application " + std::to_string(i);
      a.category = i % 3 == 0 ? "ai" : i % 3 == 1 ? "3d" : "audio";
      a.summary = "Does useful thing number " + std::to_string(i);
      a.download = "1.2 GB";
      app->AppsCatalog.apps.push_back(a);
      apps::AppRow row;
      row.id = id;
      row.name = a.name;
      // The remainders mix categories and states: app-5 is audio (5 % 3 = 2) and installing (5 % 5
      // = 0), and being below 20 it also gets an offer and a running operation.
      row.state = i % 5 == 0 ? "installing" : i % 5 == 1 ? "saved" : "installed";
      row.saved_in = 7;
      record.rows.push_back(row);
      record.installed.push_back(id);
      if (i < 50) record.offers.push_back({id, {"python", "cuda"}, 1'500'000'000});
      if (i < 20) {
        apps::AppOperation op;
        op.id = "op-" + std::to_string(i);
        op.status = "running";
        op.current = id;
        op.plan = {id};
        record.operations->push_back(op);
      }
    }
    app->AppsByWorkspace[L"ws-big"] = record;
    app->AppsHost = x::make<x::StackPanel>();
    app->BuildAppsSection();
    // Renders once here so that BM_RenderUnchanged does not time the first build.
    app->RenderApplications();
  }
  ~World() {
    controller.ShutdownQueue();
    // With an error_code, a failed removal does not throw out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
  }
  std::filesystem::path home;
  // This initializer runs before the constructor body, so the queue exists on this thread when the
  // App is made.
  pelora::platform::DispatcherQueueController controller =
      pelora::platform::DispatcherQueueController::CreateOnCurrentThread();
  x::Ref<App> app;
};

World& TheWorld() {
  // Built on the first call, which each benchmark makes ahead of its timed loop.
  static World w;
  return w;
}

void BM_RenderUnchanged(benchmark::State& state) {
  auto& w = TheWorld();
  for (auto _ : state) w.app->RenderApplications();
}
BENCHMARK(BM_RenderUnchanged);

void BM_Signature(benchmark::State& state) {
  auto& w = TheWorld();
  for (auto _ : state) benchmark::DoNotOptimize(w.app->AppsListSignature(L"ws-big"));
}
BENCHMARK(BM_Signature);

void BM_RenderRebuild(benchmark::State& state) {
  auto& w = TheWorld();
  for (auto _ : state) {
    // Without this, iterations after the first would time the unchanged path.
    w.app->AppsSignature.clear();
    w.app->RenderApplications();
  }
}
BENCHMARK(BM_RenderRebuild)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
