// The Cloud Files stand-in's own costs through a real FUSE mount, each
// figure next to its baseline on a local folder, run interleaved:
//
//   build/bench/cloud_files_store/pelora_bench_cloud_files_store
//
// - Write4k: `dd bs=4k count=2000` into a new file, in the mount and in a
//   local folder.
// - ColdRead: reading a 256 MiB placeholder never read before (every byte
//   fetched through FETCH_DATA from a provider that hands over what each
//   fetch asks for from memory), with 0 and 15,000 other items known, next to
//   reading a local 256 MiB file.
// - ColdSmall: opening and reading a 4 KiB placeholder never read before,
//   next to the same on a local file (the stand-in's part of a cold small read).
//
// Medians of the repetitions; ratios are in the closing report.
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bench/scratch.h"
#include "platform/cloud_files.h"
#include "platform/strings.h"

namespace {

namespace fs = std::filesystem;
namespace pf = pelora::platform;

constexpr uint64_t kBig = 256u << 20;
constexpr uint64_t kSmall = 4096;
constexpr int kReps = 5;
constexpr uint64_t kPiece = 1u << 20;

std::string g_source(kPiece, 'x');  // every piece of every file: the bytes do not matter here

void Answer(const pf::CF_CALLBACK_INFO* info, pf::CF_OPERATION_TYPE type, pf::CF_OPERATION_PARAMETERS* p) {
  pf::CF_OPERATION_INFO op;
  op.Type = type;
  op.ConnectionKey = info->ConnectionKey;
  op.TransferKey = info->TransferKey;
  op.RequestKey = info->RequestKey;
  pf::CfExecute(&op, p);
}

int g_known = 0;  // other items the listing of a folder "many" holds

void OnList(const pf::CF_CALLBACK_INFO* info, const pf::CF_CALLBACK_PARAMETERS*) {
  std::wstring path = info->NormalizedPath ? info->NormalizedPath : L"";
  std::vector<std::pair<std::wstring, uint64_t>> entries;
  if (path.ends_with(L"\\many")) {
    for (int i = 0; i < g_known; ++i) entries.push_back({L"item" + std::to_wstring(i), 100});
  } else {
    for (int i = 0; i < 4 * kReps + 4; ++i) entries.push_back({L"big" + std::to_wstring(i), kBig});
    for (int i = 0; i < 400; ++i) entries.push_back({L"small" + std::to_wstring(i), kSmall});
  }
  std::vector<pf::CF_PLACEHOLDER_CREATE_INFO> infos(entries.size());
  std::vector<std::string> ids(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    ids[i] = "/" + pf::to_utf8(entries[i].first);
    infos[i].RelativeFileName = entries[i].first.c_str();
    infos[i].FsMetadata.BasicInfo.FileAttributes = pf::FILE_ATTRIBUTE_NORMAL;
    infos[i].FsMetadata.FileSize = static_cast<int64_t>(entries[i].second);
    infos[i].FileIdentity = ids[i].data();
    infos[i].FileIdentityLength = static_cast<uint32_t>(ids[i].size());
    infos[i].Flags =
        pf::CF_PLACEHOLDER_CREATE_FLAG_MARK_IN_SYNC | pf::CF_PLACEHOLDER_CREATE_FLAG_DISABLE_ON_DEMAND_POPULATION;
  }
  pf::CF_OPERATION_PARAMETERS p;
  p.TransferPlaceholders.Flags = pf::CF_OPERATION_TRANSFER_PLACEHOLDERS_FLAG_DISABLE_ON_DEMAND_POPULATION;
  p.TransferPlaceholders.PlaceholderArray = infos.empty() ? nullptr : infos.data();
  p.TransferPlaceholders.PlaceholderCount = static_cast<uint32_t>(infos.size());
  p.TransferPlaceholders.PlaceholderTotalCount = static_cast<int64_t>(infos.size());
  Answer(info, pf::CF_OPERATION_TYPE_TRANSFER_PLACEHOLDERS, &p);
}

// As the provider does: the range asked for, handed over in aligned pieces
// as they "arrive" (from memory here).
void OnFetch(const pf::CF_CALLBACK_INFO* info, const pf::CF_CALLBACK_PARAMETERS* params) {
  const auto& f = params->FetchData;
  const uint64_t size = static_cast<uint64_t>(info->FileSize);
  const uint64_t from = static_cast<uint64_t>(f.RequiredFileOffset);
  uint64_t end = from + static_cast<uint64_t>(f.RequiredLength);
  (void)size;
  for (uint64_t at = from; at < end;) {
    const uint64_t n = std::min(kPiece, end - at);
    pf::CF_OPERATION_PARAMETERS p;
    p.TransferData.Buffer = g_source.data();
    p.TransferData.Offset = static_cast<int64_t>(at);
    p.TransferData.Length = static_cast<int64_t>(n);
    Answer(info, pf::CF_OPERATION_TYPE_TRANSFER_DATA, &p);
    at += n;
  }
}

const pf::CF_CALLBACK_REGISTRATION kTable[] = {
    {pf::CF_CALLBACK_TYPE_FETCH_PLACEHOLDERS, &OnList},
    {pf::CF_CALLBACK_TYPE_FETCH_DATA, &OnFetch},
    {pf::CF_CALLBACK_TYPE_NONE, nullptr},
};

struct Rig {
  fs::path home, root, local;
  pf::CF_CONNECTION_KEY key;
  bool ok = false;
  std::string why;
  std::map<std::string, int> next;  // the next unread name per kind

  Rig() {
    home = pelora::bench::ScratchFolder("pelora-bench-cf");
    ::setenv("LOCALAPPDATA", (home / "appdata").c_str(), 1);
    root = home / "root";
    local = home / "local";
    fs::create_directories(root);
    fs::create_directories(local);
    if (!pf::cloud_files::MountAvailable(&why)) return;
    pf::CF_SYNC_REGISTRATION reg;
    reg.ProviderName = L"Bench";
    reg.ProviderVersion = L"1";
    reg.SyncRootIdentity = "/";
    reg.SyncRootIdentityLength = 1;
    if (pf::CfRegisterSyncRoot(pf::to_wide(root.string()), &reg, nullptr, 0) != pf::S_OK ||
        pf::CfConnectSyncRoot(pf::to_wide(root.string()), kTable, nullptr, 0, &key) != pf::S_OK) {
      why = "the root did not connect";
      return;
    }
    ok = fs::exists(root / "big0");  // lists the root
    fs::create_directories(root / "many");
    // A local 256 MiB file and local small files, as baselines.
    int fd = ::open((local / "big").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    for (uint64_t at = 0; at < kBig; at += kPiece) (void)!::write(fd, g_source.data(), kPiece);
    ::close(fd);
    for (int i = 0; i < 400; ++i) {
      fd = ::open((local / ("small" + std::to_string(i))).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      (void)!::write(fd, g_source.data(), kSmall);
      ::close(fd);
    }
  }
  ~Rig() {
    pf::CfDisconnectSyncRoot(key);
    pf::CfUnregisterSyncRoot(pf::to_wide(root.string()));
    std::error_code ec;
    fs::remove_all(home, ec);
  }
  // Makes `count` items known to the store (listing the folder "many").
  void Know(int count) {
    if (g_known == count) return;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(root / "many", ec)) pf::DeleteFileW(pf::to_wide(e.path().string()));
    pf::RemoveDirectoryW(pf::to_wide((root / "many").string()));
    g_known = count;
    pf::CF_PLACEHOLDER_CREATE_INFO folder;
    folder.RelativeFileName = L"many";
    folder.FsMetadata.BasicInfo.FileAttributes = pf::FILE_ATTRIBUTE_DIRECTORY;
    folder.FileIdentity = "/many";
    folder.FileIdentityLength = 5;
    folder.Flags = pf::CF_PLACEHOLDER_CREATE_FLAG_MARK_IN_SYNC;
    pf::CfCreatePlaceholders(pf::to_wide(root.string()), &folder, 1, 0, nullptr);
    fs::directory_iterator list(root / "many", ec);  // the listing creates them
    (void)list;
  }
};

Rig& rig() {
  static Rig r;
  return r;
}

uint64_t ReadAll(const std::string& path, size_t chunk) {
  int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return 0;
  std::vector<char> buf(chunk);
  uint64_t total = 0;
  for (ssize_t n; (n = ::read(fd, buf.data(), buf.size())) > 0;) total += static_cast<uint64_t>(n);
  ::close(fd);
  return total;
}

int Run(const std::vector<std::string>& argv) {
  pid_t pid = ::fork();
  if (pid == 0) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// 0: local folder, 1: the mount.
void BM_Write4k(benchmark::State& state) {
  if (!rig().ok) return state.SkipWithError(rig().why.c_str());
  const fs::path folder = state.range(0) ? rig().root : rig().local;
  for (auto _ : state) {
    const fs::path file = folder / ("w" + std::to_string(rig().next["w"]++));
    if (Run({"dd", "if=/dev/zero", "of=" + file.string(), "bs=4k", "count=2000", "status=none"}) != 0)
      state.SkipWithError("dd failed");
    state.PauseTiming();
    fs::remove(file);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 2000 * 4096);
}

// 0: local file; 1: mount with nothing else known; 2: mount with 15,000 items known.
void BM_ColdRead(benchmark::State& state) {
  if (!rig().ok) return state.SkipWithError(rig().why.c_str());
  if (state.range(0)) rig().Know(state.range(0) == 2 ? 15000 : 0);
  for (auto _ : state) {
    const std::string path = state.range(0) ? (rig().root / ("big" + std::to_string(rig().next["big"]++))).string()
                                            : (rig().local / "big").string();
    if (ReadAll(path, 128 * 1024) != kBig) state.SkipWithError("short read");
    if (state.range(0)) {
      state.PauseTiming();
      pf::DeleteFileW(pf::to_wide(path));  // the store drops this copy
      state.ResumeTiming();
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBig));
}

// 0: local file, 1: mount.
void BM_ColdSmall(benchmark::State& state) {
  if (!rig().ok) return state.SkipWithError(rig().why.c_str());
  for (auto _ : state) {
    const std::string name = "small" + std::to_string(rig().next[state.range(0) ? "small" : "lsmall"]++ % 400);
    const fs::path path = (state.range(0) ? rig().root : rig().local) / name;
    if (ReadAll(path.string(), 128 * 1024) != kSmall) state.SkipWithError("short read");
  }
}

BENCHMARK(BM_Write4k)->Arg(0)->Arg(1)->Iterations(3)->Repetitions(kReps)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ColdRead)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Iterations(1)
    ->Repetitions(kReps)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_ColdSmall)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(60)
    ->Repetitions(kReps)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

}  // namespace

// Repetitions of the benchmarks run interleaved unless asked otherwise.
int main(int argc, char** argv) {
  std::vector<char*> args(argv, argv + argc);
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  args.push_back(interleave.data());
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
