// pelora_bench_bridge [benchmark flags]
//
// Spawn and collect: RunCli of a shell script that exits at once (and one
// that writes 1 MiB first) beside posix_spawn, a read to the end and
// waitpid of the same script. Closing: AppTunnels::Close of a tunnel whose
// child started a grandchild (the call alone, and until both are gone)
// beside SIGKILL to a bare process group of the same shape.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "PeloraWindows/ssh/cli_runner.h"
#include "PeloraWindows/ssh/tunnels.h"
#include "bench/scratch.h"
#include "platform/url_scheme.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Folder {
  Folder() {
    root = pelora::bench::ScratchFolder("pelora-bench-bridge");
    Script("quiet", "exit 0\n");
    Script("chatty", "head -c 1048576 /dev/zero\nexit 0\n");
    Script("pelora",
           "dir=$(dirname \"$0\")\nsleep 1000 &\necho $! > \"$dir/grandchild.tmp\"\nmv \"$dir/grandchild.tmp\" "
           "\"$dir/grandchild\"\nwhile :; do sleep 1; done\n");
    pelora::platform::SetModuleFileNameForTesting((root / "PeloraWindows").wstring());
  }
  ~Folder() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  void Script(const std::string& name, const std::string& body) const {
    std::ofstream(root / name) << "#!/bin/sh\n" << body;
    fs::permissions(root / name, fs::perms::owner_all);
  }
  fs::path root;
};

Folder& Scripts() {
  static Folder f;
  return f;
}

bool Alive(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  const size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

int WaitForGrandchild() {
  const fs::path file = Scripts().root / "grandchild";
  while (!fs::exists(file)) std::this_thread::sleep_for(std::chrono::microseconds(200));
  int pid = 0;
  std::ifstream(file) >> pid;
  fs::remove(file);
  return pid;
}

// posix_spawn, read the output to its end, waitpid.
void BareRun(const std::string& path, bool newGroup) {
  int out[2];
  if (::pipe(out) != 0) std::abort();
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, out[1], 2);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  if (newGroup) {
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  }
  char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
  pid_t pid = -1;
  if (posix_spawn(&pid, path.c_str(), &fa, &attr, argv, environ) != 0) std::abort();
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(out[1]);
  char buf[4096];
  size_t total = 0;
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) total += static_cast<size_t>(n);
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  benchmark::DoNotOptimize(total);
}

void BM_BareSpawnAndCollect(benchmark::State& state, const char* script) {
  const std::string path = (Scripts().root / script).string();
  for (auto _ : state) BareRun(path, true);
}

void BM_RunCli(benchmark::State& state, const char* script) {
  const std::wstring path = (Scripts().root / script).wstring();
  const std::wstring line = pelora::ssh::QuoteArgument(path) + L" logout";
  for (auto _ : state) {
    bool ok = false;
    auto message = pelora::ssh::RunCli(path, line, {}, ok);
    if (!ok) state.SkipWithError("the script failed");
    benchmark::DoNotOptimize(message);
  }
}

BENCHMARK_CAPTURE(BM_BareSpawnAndCollect, quiet, "quiet")->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_RunCli, quiet, "quiet")->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_BareSpawnAndCollect, one_mib, "chatty")->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_RunCli, one_mib, "chatty")->UseRealTime()->Unit(benchmark::kMicrosecond);

// The shell of the tunnel script, in a group of its own, ended by SIGKILL to
// the group; timed until both it and its grandchild are gone.
void BM_BareGroupKillUntilGone(benchmark::State& state) {
  const std::string path = (Scripts().root / "pelora").string();
  for (auto _ : state) {
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
    pid_t pid = -1;
    if (posix_spawn(&pid, path.c_str(), nullptr, &attr, argv, environ) != 0) std::abort();
    posix_spawnattr_destroy(&attr);
    const int grandchild = WaitForGrandchild();
    const auto start = Clock::now();
    ::kill(-pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    while (Alive(grandchild)) std::this_thread::sleep_for(std::chrono::microseconds(50));
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
}
BENCHMARK(BM_BareGroupKillUntilGone)->Iterations(40)->UseManualTime()->Unit(benchmark::kMicrosecond);

// Close of an open tunnel's child that left a grandchild (its ssh): the call
// alone (untilGone 0) or until the child and the grandchild are gone (1).
void BM_TunnelClose(benchmark::State& state) {
  const bool untilGone = state.range(0) != 0;
  pelora::ssh::AppTunnels tunnels;
  tunnels.SetProgramForTesting((Scripts().root / "pelora").wstring());
  const auto key = pelora::ssh::AppTunnels::Key(L"ws", L"m");
  for (auto _ : state) {
    tunnels.Open({L"comfyui", L"ComfyUI"}, L"ws", L"m");
    const int grandchild = WaitForGrandchild();
    const auto start = Clock::now();
    tunnels.Close(key, L"comfyui");
    if (untilGone)
      while (Alive(grandchild) || tunnels.RunningReadersForTesting() > 0)
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    tunnels.WaitForReadersForTesting(std::chrono::seconds(10));
  }
}
BENCHMARK(BM_TunnelClose)->Arg(0)->Arg(1)->Iterations(40)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
