// WebDAV client benchmarks against Debian's Apache with mod_dav on loopback
// TLS: GET and PUT throughput of DavClient next to curl (run as a child
// process on the same files with the same certificates), a PROPFIND of a
// folder of 10 000 files next to curl fetching the same listing (rate ratio
// and CPU per listing), and the multistatus parse time for 10 000 entries.
//
//   build-dav-rel/bench/webdav/pelora_bench_webdav [--benchmark_filter=...]
//
// curl's figures include starting the process and its TLS handshake (a few
// milliseconds); the client's GET and PUT run on a warm pooled connection.
// The client and curl take turns (A B A B, --rounds=N); the summary gives
// the median rate ratio of each operation and its range.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bench/paired.h"
#include "core/files/dav_client.h"
#include "core/files/dav_xml.h"
#include "testing/webdav/apache_server.h"
#include "testing/webdav/test_cert.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace tw = pelora::testing::webdav;
using namespace pelora::client::files;

constexpr size_t kFileSize = 64u << 20;
constexpr int kListing = 10000;

struct Rig {
  tw::TestCert identity = tw::makeTestCert("Pelora");
  std::unique_ptr<tw::ApacheDavServer> apache;
  fs::path files;  // certificates and the local copy for curl
  std::string data;
  std::string why;

  Rig() {
    auto started = tw::ApacheDavServer::start(identity.certPem);
    if (!started.server) {
      why = started.skipReason.empty() ? started.error : started.skipReason;
      return;
    }
    apache = std::move(started.server);
    files = apache->folder() / "bench-client";
    fs::create_directories(files);
    write(files / "client.crt", identity.certPem);
    write(files / "client.key", identity.keyPem);
    write(files / "server.crt", apache->certPem());
  }

  // The files of each benchmark are made when it first runs, so that a
  // filtered run pays only for its own.
  void needTransferFiles() {
    if (!data.empty()) return;
    data.resize(kFileSize);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 2654435761u) >> 13);
    write(files / "upload.bin", data);
    apache->writeFile("bench.bin", data);
  }
  void needListing() {
    if (listingMade) return;
    for (int i = 0; i < kListing; ++i) apache->writeFile("many/file-" + std::to_string(i) + ".txt", "x");
    listingMade = true;
  }
  bool listingMade = false;

  static void write(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
  }

  TDavConfig config() const {
    TDavConfig c;
    c.host = "127.0.0.1";
    c.port = apache->port();
    c.clientCertPem = identity.certPem;
    c.clientKeyPem = identity.keyPem;
    c.hostCertPem = apache->certPem();
    return c;
  }

  std::string url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(apache->port()) + path;
  }

  // Runs curl with the client certificate, trusting only the server's certificate.
  bool curl(std::vector<std::string> args) const {
    std::vector<std::string> all = {"curl",
                                    "-sS",
                                    "--fail",
                                    "--cacert",
                                    (files / "server.crt").string(),
                                    "--cert",
                                    (files / "client.crt").string(),
                                    "--key",
                                    (files / "client.key").string()};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, "/usr/bin/curl", nullptr, nullptr, argv.data(), environ) != 0) return false;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
};

Rig& rig() {
  static Rig instance;
  return instance;
}

bool ready(benchmark::State& state) {
  if (rig().apache) return true;
  state.SkipWithError(("Apache is not available: " + rig().why).c_str());
  return false;
}

bool readyToTransfer(benchmark::State& state) {
  if (!ready(state)) return false;
  rig().needTransferFiles();
  return true;
}

bool readyToList(benchmark::State& state) {
  if (!ready(state)) return false;
  rig().needListing();
  return true;
}

double threadCpuMs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

double wallMs() {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t mid = values.size() / 2;
  return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

void BM_ClientGet(benchmark::State& state) {
  if (!readyToTransfer(state)) return;
  DavClient client(rig().config());
  uint64_t got = 0;
  for (auto _ : state) {
    got = 0;
    TDavResult r = client.getRange("/bench.bin", 0, kDavToEnd, [&](const char*, uint64_t n) {
      got += n;
      return true;
    });
    if (r.status != 200 || got != kFileSize) state.SkipWithError("GET failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
}

void BM_CurlGet(benchmark::State& state) {
  if (!readyToTransfer(state)) return;
  for (auto _ : state)
    if (!rig().curl({"-o", "/dev/null", rig().url("/bench.bin")})) state.SkipWithError("curl GET failed");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
}

void BM_ClientPut(benchmark::State& state) {
  if (!readyToTransfer(state)) return;
  DavClient client(rig().config());
  const std::string& data = rig().data;
  for (auto _ : state) {
    size_t pos = 0;
    TDavResult r = client.put("/upload-client.bin", data.size(), [&](char* b, uint64_t cap) {
      uint64_t n = std::min<uint64_t>(cap, data.size() - pos);
      // NOLINTNEXTLINE(bugprone-not-null-terminated-result): a body chunk, not a C string
      std::memcpy(b, data.data() + pos, n);
      pos += n;
      return n;
    });
    if (r.status != 201 && r.status != 204) state.SkipWithError("PUT failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
}

void BM_CurlPut(benchmark::State& state) {
  if (!readyToTransfer(state)) return;
  const std::string local = (rig().files / "upload.bin").string();
  for (auto _ : state)
    if (!rig().curl({"-o", "/dev/null", "-T", local, rig().url("/upload-curl.bin")}))
      state.SkipWithError("curl PUT failed");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
}

void BM_ClientPropfind10k(benchmark::State& state) {
  if (!readyToList(state)) return;
  DavClient client(rig().config());
  std::vector<TDavEntry> entries;
  for (auto _ : state) {
    TDavResult r = client.propfind("/many", true, entries);
    if (r.status != 207 || entries.size() != kListing) state.SkipWithError("PROPFIND failed");
  }
  state.SetItemsProcessed(state.iterations() * kListing);
}

void BM_CurlPropfind10k(benchmark::State& state) {
  if (!readyToList(state)) return;
  for (auto _ : state)
    if (!rig().curl({"-o", "/dev/null", "-X", "PROPFIND", "-H", "Depth: 1", "-H",
                     "Content-Type: application/xml; charset=utf-8", "--data-binary", kPropfindBody,
                     rig().url("/many/")}))
      state.SkipWithError("curl PROPFIND failed");
  state.SetItemsProcessed(state.iterations() * kListing);
}

// The same listing fetched by the client and by curl in turns, so that both
// see the same load: the medians of each, the median of the per-pair rate
// ratio (client rate over curl's; 1 or more means the client lists at least
// as fast as curl fetches), the client's CPU per listing, and the CPU of
// parsing the very same body on its own, the floor of the client's work.
void BM_Propfind10kNextToCurl(benchmark::State& state) {
  if (!readyToList(state)) return;
  DavClient client(rig().config());
  std::vector<TDavEntry> entries;
  if (client.propfind("/many", true, entries).status != 207) state.SkipWithError("PROPFIND failed");
  const std::string saved = (rig().files / "listing.xml").string();
  std::vector<double> clientMs, curlMs, ratios, cpuMs;
  for (auto _ : state) {
    const double t0 = wallMs();
    const double c0 = threadCpuMs();
    TDavResult r = client.propfind("/many", true, entries);
    const double c1 = threadCpuMs();
    const double t1 = wallMs();
    if (r.status != 207 || entries.size() != kListing) state.SkipWithError("PROPFIND failed");
    if (!rig().curl({"-o", saved, "-X", "PROPFIND", "-H", "Depth: 1", "-H",
                     "Content-Type: application/xml; charset=utf-8", "--data-binary", kPropfindBody,
                     rig().url("/many/")}))
      state.SkipWithError("curl PROPFIND failed");
    const double t2 = wallMs();
    clientMs.push_back(t1 - t0);
    curlMs.push_back(t2 - t1);
    ratios.push_back((t2 - t1) / (t1 - t0));
    cpuMs.push_back(c1 - c0);
  }
  std::ifstream in(saved, std::ios::binary);
  const std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<double> parseMs;
  for (int i = 0; i < 9; ++i) {
    std::vector<TDavEntry> parsed;
    const double c0 = threadCpuMs();
    if (!parseMultistatus(body, "/many", parsed, true) || parsed.size() != kListing)
      state.SkipWithError("parse failed");
    parseMs.push_back(threadCpuMs() - c0);
  }
  state.counters["client_ms"] = median(clientMs);
  state.counters["curl_ms"] = median(curlMs);
  state.counters["rate_vs_curl"] = median(ratios);
  state.counters["client_cpu_ms"] = median(cpuMs);
  state.counters["parse_cpu_ms"] = median(parseMs);
  state.counters["body_bytes"] = static_cast<double>(body.size());
}

// A listing as Apache writes it, 10 000 files.
std::string listingBody() {
  std::string body = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<D:multistatus xmlns:D=\"DAV:\">\n";
  body +=
      "<D:response><D:href>/many/</D:href><D:propstat><D:prop><D:resourcetype><D:collection/>"
      "</D:resourcetype></D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>\n";
  for (int i = 0; i < kListing; ++i) {
    body += "<D:response xmlns:lp1=\"DAV:\" xmlns:lp2=\"http://apache.org/dav/props/\">\n<D:href>/many/file%20" +
            std::to_string(i) +
            ".txt</D:href>\n<D:propstat>\n<D:prop>\n<lp1:resourcetype/>\n"
            "<lp1:creationdate>2026-12-15T03:38:41Z</lp1:creationdate>\n"
            "<lp1:getcontentlength>" +
            std::to_string(1000 + i) +
            "</lp1:getcontentlength>\n"
            "<lp1:getlastmodified>Tue, 15 Dec 2026 03:38:41 GMT</lp1:getlastmodified>\n"
            "<lp1:getetag>\"3e8-662a3e4fd95c5\"</lp1:getetag>\n"
            "<lp2:executable>F</lp2:executable>\n<D:supportedlock>\n<D:lockentry>\n"
            "<D:lockscope><D:exclusive/></D:lockscope>\n<D:locktype><D:write/></D:locktype>\n"
            "</D:lockentry>\n</D:supportedlock>\n<D:lockdiscovery/>\n"
            "<D:getcontenttype>text/plain</D:getcontenttype>\n</D:prop>\n"
            "<D:status>HTTP/1.1 200 OK</D:status>\n</D:propstat>\n</D:response>\n";
  }
  body += "</D:multistatus>\n";
  return body;
}

void BM_ParseMultistatus10k(benchmark::State& state) {
  const std::string body = listingBody();
  std::vector<TDavEntry> entries;
  for (auto _ : state) {
    entries.clear();
    if (!parseMultistatus(body, "/many", entries, true) || entries.size() != kListing)
      state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(entries.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
  state.SetItemsProcessed(state.iterations() * kListing);
  state.counters["body_bytes"] = static_cast<double>(body.size());
}

BENCHMARK(BM_Propfind10kNextToCurl)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(15);
BENCHMARK(BM_ParseMultistatus10k)->Unit(benchmark::kMillisecond);

}  // namespace

// --rounds=N (default 5): how many times the client and curl take turns at
// each operation; the summary gives the median rate ratio and its range.
int main(int argc, char** argv) {
  const int rounds = pelora::bench::roundsFrom(argc, argv);
  pelora::bench::Pairs pairs;
  const auto tune = [](benchmark::internal::Benchmark* b) {
    b->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
  };
  pairs.add("GET 64 MiB client/curl", "bytes_per_second", {"client/GET", BM_ClientGet}, {"curl/GET", BM_CurlGet}, tune);
  pairs.add("PUT 64 MiB client/curl", "bytes_per_second", {"client/PUT", BM_ClientPut}, {"curl/PUT", BM_CurlPut}, tune);
  pairs.add("PROPFIND 10k client/curl", "items_per_second", {"client/PROPFIND", BM_ClientPropfind10k},
            {"curl/PROPFIND", BM_CurlPropfind10k}, tune);
  if (!pelora::bench::runPairs(pairs, rounds, argc, argv)) return 1;
  pairs.print(stdout, "The client's rate over curl's");
  benchmark::Shutdown();
  // The rig (and Apache with it) goes when the static is destroyed.
  return 0;
}
