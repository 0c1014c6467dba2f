// Hydration throughput: a cold read of a 256 MiB file through the mounted
// sync root (the provider fetches it in 8 MiB blocks over its own pinned
// connection and writes the store as a program reads) next to the baseline,
// one getRange of the whole file with the WebDAV client into a sink that
// keeps nothing. Both read the same file from the same Apache rig.
//
//   build/bench/files_hydration/pelora_bench_files_hydration
//
// Every read through the mount is cold: each repetition reads another name
// of the file (hard links on the share) and removes it afterwards, outside
// the timing, so the store never holds more than one copy. Figures are the
// medians of the repetitions; MiB/s is the bytes_per_second column.
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include "PeloraWindows/files/provider.h"
#include "PeloraWindows/files/roots.h"
#include "core/files/dav_client.h"
#include "platform/cloud_files.h"
#include "platform/strings.h"
#include "testing/webdav/apache_server.h"
#include "testing/webdav/test_cert.h"

namespace {

namespace fs = std::filesystem;
namespace tw = pelora::testing::webdav;
namespace pf = pelora::platform;
using namespace pelora::winclient::files;
using pelora::client::files::DavClient;
using pelora::client::files::kDavToEnd;
using pelora::client::files::TDavConfig;

constexpr size_t kFileSize = 256u << 20;
constexpr int kRepetitions = 5;

struct Rig {
  tw::TestCert identity = tw::makeTestCert("Pelora");
  std::unique_ptr<tw::ApacheDavServer> apache;
  std::unique_ptr<FilesProvider> provider;
  fs::path home;
  std::string root;  // the mounted root, native form
  int next = 0;      // the next unread name
  std::string why;

  Rig() {
    char tmpl[] = "/tmp/pelora-bench-files-XXXXXX";
    home = ::mkdtemp(tmpl);
    ::setenv("LOCALAPPDATA", (home / "local").c_str(), 1);
    ::setenv("USERPROFILE", (home / "profile").c_str(), 1);
    fs::create_directories(home / "local");
    fs::create_directories(home / "profile");
    if (!pf::cloud_files::MountAvailable(&why)) return;
    auto started = tw::ApacheDavServer::start(identity.certPem);
    if (!started.server) {
      why = started.skipReason.empty() ? started.error : started.skipReason;
      return;
    }
    apache = std::move(started.server);
    std::string data(kFileSize, '\0');
    uint32_t x = 1;
    for (auto& c : data) c = static_cast<char>((x = x * 1103515245 + 12345) >> 16);
    apache->writeFile("big/f0.bin", data);
    for (int i = 1; i <= kRepetitions + 1; ++i)
      fs::create_hard_link(apache->documentRoot() / "big" / "f0.bin",
                           apache->documentRoot() / "big" / ("f" + std::to_string(i) + ".bin"));
    TFilesConfig c;
    c.folderName = L"Bench";
    c.rootFolder = FilesRootFolder(L"Bench");
    c.workspaceId = L"ws-bench";
    c.dav = dav();
    std::wstring error;
    provider = FilesProvider::Start(std::move(c), &error);
    if (!provider) {
      why = "the provider did not start: " + pf::to_utf8(error);
      return;
    }
    root = pf::to_utf8(provider->config().rootFolder);
    for (auto& ch : root)
      if (ch == '\\') ch = '/';
  }
  ~Rig() {
    if (provider) provider->Stop(true);
    provider.reset();
    apache.reset();
    std::error_code ec;
    fs::remove_all(home, ec);
  }
  TDavConfig dav() const {
    TDavConfig d;
    d.host = "127.0.0.1";
    d.port = apache->port();
    d.clientCertPem = identity.certPem;
    d.clientKeyPem = identity.keyPem;
    d.hostCertPem = apache->certPem();
    return d;
  }
};

Rig& rig() {
  static Rig r;
  return r;
}

// Reads a file as cat does; the bytes read, or 0 on an error.
size_t ReadAll(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return 0;
  std::vector<char> buf(128 * 1024);
  size_t total = 0;
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      total = 0;
      break;
    }
    if (n == 0) break;
    total += static_cast<size_t>(n);
  }
  ::close(fd);
  return total;
}

void BM_ColdReadThroughMount(benchmark::State& state) {
  if (!rig().provider) {
    state.SkipWithError(("no mounted root: " + rig().why).c_str());
    return;
  }
  for (auto _ : state) {
    const std::string path = rig().root + "/big/f" + std::to_string(++rig().next) + ".bin";
    if (ReadAll(path) != kFileSize) state.SkipWithError("the read through the mount was short");
    state.PauseTiming();
    ::unlink(path.c_str());  // the share keeps the other names; the store drops this copy
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
}

void BM_PlainGetRange(benchmark::State& state) {
  if (!rig().apache) {
    state.SkipWithError(("no rig: " + rig().why).c_str());
    return;
  }
  DavClient client(rig().dav());
  for (auto _ : state) {
    uint64_t got = 0;
    auto r = client.getRange("/big/f0.bin", 0, kDavToEnd, [&](const char*, uint64_t n) {
      got += n;
      return true;
    });
    if (r.status != 200 || got != kFileSize) state.SkipWithError("GET failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
}

BENCHMARK(BM_PlainGetRange)->Iterations(1)->Repetitions(kRepetitions)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ColdReadThroughMount)
    ->Iterations(1)
    ->Repetitions(kRepetitions)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
