// Pictures of the shell page (the workspace page of a signed-in user, 1440 x
// 900 effective pixels), per picture:
//   BM_LayoutFixed    the baseline: the layout pass with the fixed measurer
//   BM_RenderShell    layout with the drawn fonts, then drawing with cairo
//   BM_RenderAndPng   the same, then the PNG file written
// Run with --benchmark_repetitions=9 for medians.
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <benchmark/benchmark.h>

#include "PeloraWindows/app/App.h"
#include "PeloraWindows/app/theme.h"
#include "PeloraWindows/auth/token_store.h"
#include "PeloraWindows/orchestrator/paths.h"
#include "bench/scratch.h"
#include "platform/clock.h"
#include "platform/random.h"
#include "platform/ui/render.h"

namespace x = pelora::platform::xaml;
using PeloraWindows::implementation::App;

namespace {

// One signed-in shell for every benchmark, in a throw-away per-user folder.
struct Shell {
  Shell() {
    home = pelora::bench::ScratchFolder("pelora-bench-render");
    ::setenv("LOCALAPPDATA", home.c_str(), 1);
    std::ofstream(pelora::ui::AppearancePath()) << "light\n";
    pelora::orchestrator::SetApiBaseAddresses(L"https://127.0.0.1:1", L"https://127.0.0.1:1");
    const std::string claims = R"({"sub":"ada","email":"ada@example.com","name":"Ada Lovelace","token_use":"id"})";
    const std::string id = "e30." + pelora::platform::Base64Encode(claims.data(), claims.size()) + ".sig";
    pelora::auth::StoredTokens t;
    t.access = L"stub-access";
    t.refresh = L"stub-refresh";
    t.id = std::wstring(id.begin(), id.end());
    t.expires_at = pelora::platform::current_clock()->unix_seconds() + 3600;
    t.subject = L"ada";
    pelora::auth::SaveTokens(t);
    app = x::make<App>();
    app->OnLaunched();
    controller.RunPending();
    app->MainWindow->AppWindow()->Resize({1440, 900});
  }
  ~Shell() {
    controller.ShutdownQueue();
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
  }
  x::Ref<x::XamlRoot> Root() const { return app->MainWindow->XamlRoot(); }
  std::filesystem::path home;
  pelora::platform::DispatcherQueueController controller =
      pelora::platform::DispatcherQueueController::CreateOnCurrentThread();
  x::Ref<App> app;
};
Shell& TheShell() {
  static Shell s;
  return s;
}

void BM_LayoutFixed(benchmark::State& state) {
  auto root = TheShell().Root();
  for (auto _ : state) root->UpdateLayout();
}
BENCHMARK(BM_LayoutFixed)->Unit(benchmark::kMillisecond);

void BM_RenderShell(benchmark::State& state) {
  auto root = TheShell().Root();
  for (auto _ : state) {
    auto pic = x::RenderRoot(root);
    benchmark::DoNotOptimize(pic.Pixels.data());
  }
  state.counters["pixels"] = 1440 * 900;
}
BENCHMARK(BM_RenderShell)->Unit(benchmark::kMillisecond);

void BM_RenderAndPng(benchmark::State& state) {
  auto root = TheShell().Root();
  auto path = (TheShell().home / "shell.png").string();
  for (auto _ : state) {
    if (!x::WritePng(x::RenderRoot(root), path)) state.SkipWithError("PNG not written");
  }
}
BENCHMARK(BM_RenderAndPng)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
