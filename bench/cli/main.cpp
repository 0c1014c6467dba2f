// pelora_bench_cli [--pelora PATH] [--runs N] [--calls N] [--baseline PATH]
//                  [--workspaces N] [--list-runs N]
//
// Start-up: N paired runs (default 20) of `pelora help` and `git --version`,
// output to /dev/null, after a few warm-up runs; prints each one's median
// wall time and the median of the per-pair ratios.
// Tool list: `pelora mcp` over pipes (HOME in a temporary folder, usage
// analytics off); after initialize, N rounds (default 2000) of one ping and
// one tools/list, each timed from the request's write to the response's line
// end; prints median and 99th percentile of each and the ratio of medians.
// List: `pelora list` against the fake service over TLS holding N
// workspaces (default 1000), each with an SSH host name in its details; with
// --baseline, the same command of another build (the code before a change)
// runs beside it, A B A B, and the bench prints each one's median wall time
// and connections and the median of the per-pair ratios.
// Proxy: 256 MiB read from a real sshd (testing/sshd, needs root) with
// `ssh`, through `pelora ssh proxy` as its ProxyCommand and straight to the
// same sshd, A B A B (--proxy-runs N, default 5; 0 skips it); prints each
// one's median and the median of the per-pair throughput ratios.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bench/scratch.h"
#include "testing/fake_service/fake_service.h"
#include "testing/sshd/sshd.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

double quantile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(std::llround(q * static_cast<double>(v.size() - 1)));
  return v[std::min(i, v.size() - 1)];
}

// Runs argv to its end with every stream on /dev/null; the wall time (and
// the CPU time it used, user and system, when cpu is given).
double runOnce(const std::vector<std::string>& argv, double* cpu = nullptr) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  for (int fd : {0, 1, 2}) posix_spawn_file_actions_addopen(&fa, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  auto start = Clock::now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) {
    std::fprintf(stderr, "cannot start %s\n", args[0]);
    std::exit(1);
  }
  int status = 0;
  rusage use{};
  wait4(pid, &status, 0, &use);
  auto end = Clock::now();
  if (cpu) {
    *cpu = static_cast<double>(use.ru_utime.tv_sec + use.ru_stime.tv_sec) * 1e6 +
           static_cast<double>(use.ru_utime.tv_usec + use.ru_stime.tv_usec);
  }
  posix_spawn_file_actions_destroy(&fa);
  return micros(end - start);
}

void startup(const std::string& pelora, int runs) {
  const std::vector<std::string> help = {pelora, "help"}, git = {"git", "--version"};
  for (int i = 0; i < 3; ++i) runOnce(help), runOnce(git);
  std::vector<double> p, g, ratio;
  for (int i = 0; i < runs; ++i) {
    p.push_back(runOnce(help));
    g.push_back(runOnce(git));
    ratio.push_back(p.back() / g.back());
  }
  std::printf("start-up, %d paired runs\n", runs);
  std::printf("  pelora help      median %8.0f us\n", quantile(p, 0.5));
  std::printf("  git --version    median %8.0f us\n", quantile(g, 0.5));
  std::printf("  ratio (pelora/git) median of pairs %.2f\n", quantile(ratio, 0.5));
}

class Server {
 public:
  explicit Server(const std::string& pelora) {
    home_ = pelora::bench::ScratchFolder("pelora-bench-home");
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) std::exit(1);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      int devnull = open("/dev/null", O_WRONLY);
      dup2(devnull, 2);
      close(in[1]);
      close(out[0]);
      setenv("HOME", home_.c_str(), 1);
      setenv("PELORA_TELEMETRY", "off", 1);
      execl(pelora.c_str(), pelora.c_str(), "mcp", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  ~Server() {
    close(to_);
    int status = 0;
    waitpid(pid_, &status, 0);
    close(from_);
    std::error_code gone;
    std::filesystem::remove_all(home_, gone);
    if (gone) std::fprintf(stderr, "could not remove %s: %s\n", home_.c_str(), gone.message().c_str());
  }
  // Writes one request line and reads the response line; the round trip.
  double roundTrip(const std::string& line, size_t* bytes = nullptr) {
    auto start = Clock::now();
    for (size_t off = 0; off < line.size();) {
      ssize_t n = write(to_, line.data() + off, line.size() - off);
      if (n <= 0) std::exit(1);
      off += static_cast<size_t>(n);
    }
    size_t got = 0;
    for (;;) {
      size_t nl = buf_.find('\n');
      if (nl != std::string::npos) {
        got = nl + 1;
        buf_.erase(0, nl + 1);
        break;
      }
      char chunk[65536];
      ssize_t n = read(from_, chunk, sizeof chunk);
      if (n <= 0) {
        std::fprintf(stderr, "pelora mcp ended\n");
        std::exit(1);
      }
      buf_.append(chunk, static_cast<size_t>(n));
    }
    if (bytes) *bytes = got;
    return micros(Clock::now() - start);
  }

 private:
  std::string home_, buf_;
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
};

void toolList(const std::string& pelora, int calls) {
  Server s(pelora);
  s.roundTrip(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
              R"("clientInfo":{"name":"bench","version":"1"},"capabilities":{}}})"
              "\n");
  std::vector<double> ping, list;
  size_t listBytes = 0;
  for (int i = 1; i <= calls; ++i) {
    ping.push_back(s.roundTrip(R"({"jsonrpc":"2.0","id":)" + std::to_string(2 * i) +
                               R"(,"method":"ping"})"
                               "\n"));
    list.push_back(s.roundTrip(R"({"jsonrpc":"2.0","id":)" + std::to_string(2 * i + 1) +
                                   R"(,"method":"tools/list"})"
                                   "\n",
                               &listBytes));
  }
  std::printf("pelora mcp over stdio, %d calls each (tools/list answer: %zu bytes)\n", calls, listBytes);
  std::printf("  ping        median %8.1f us   p99 %8.1f us\n", quantile(ping, 0.5), quantile(ping, 0.99));
  std::printf("  tools/list  median %8.1f us   p99 %8.1f us\n", quantile(list, 0.5), quantile(list, 0.99));
  std::printf("  ratio (tools/list/ping) of medians %.2f\n", quantile(list, 0.5) / quantile(ping, 0.5));
}

// The service, a signed-in HOME and the environment a child pelora needs
// (set in this process, which the children inherit).
class BenchWorld {
 public:
  explicit BenchWorld(const std::function<void(nlohmann::json&)>& state) {
    pelora::testing::FakeServiceOptions o = pelora::testing::FixtureOptions(true);
    service_ = std::make_unique<pelora::testing::FakeService>(o);
    service_->WithState(state);
    service_->Start();
    home_ = pelora::bench::ScratchFolder("pelora-bench-home");
    const std::string dir = home_ + "/.pelora/cli";
    std::error_code made;
    std::filesystem::create_directories(dir, made);
    if (made) {
      std::fprintf(stderr, "could not make %s: %s\n", dir.c_str(), made.message().c_str());
      std::exit(1);
    }
    std::ofstream(home_ + "/ca.pem") << service_->CertificatePem();
    nlohmann::json creds = {{"access", service_->TokenFor("user-ada")},
                            {"refresh", ""},
                            {"id", ""},
                            {"expires_at", "2099-01-01T00:00:00Z"},
                            {"subject", "user-ada"}};
    std::ofstream(dir + "/credentials.json") << creds.dump();
    setenv("HOME", home_.c_str(), 1);
    setenv("PELORA_API", service_->DefaultBaseUrl().c_str(), 1);
    setenv("PELORA_TEST_CA_FILE", (home_ + "/ca.pem").c_str(), 1);
    setenv("PELORA_TELEMETRY", "off", 1);
  }
  ~BenchWorld() {
    service_->Stop();
    std::error_code gone;
    std::filesystem::remove_all(home_, gone);
    if (gone) std::fprintf(stderr, "could not remove %s: %s\n", home_.c_str(), gone.message().c_str());
  }
  size_t connections() const {
    return service_->DefaultHost().ConnectionCount() + service_->EuHost().ConnectionCount();
  }
  const std::string& home() const { return home_; }

 private:
  std::unique_ptr<pelora::testing::FakeService> service_;
  std::string home_;
};

// n workspaces, each with an SSH host name in its details.
void manyWorkspaces(nlohmann::json& s, int n) {
  nlohmann::json first = s["workstations"][0];
  s["workstations"] = nlohmann::json::array();
  for (int i = 0; i < n; ++i) {
    nlohmann::json w = first;
    const std::string id = "ws-bench-" + std::to_string(i);
    w["id"] = id;
    w["name"] = "Bench " + std::to_string(i);
    w["region"] = "us-east-1";
    s["workstations"].push_back(w);
    s["details"][id] = {
        {"runtime",
         {{"phase", "running"}, {"ssh", {{"hostname", "bench-" + std::to_string(i) + ".ssh.example"}, {"port", 22}}}}}};
  }
}

void listBench(const std::string& pelora, const std::string& baseline, int workspaces, int runs) {
  BenchWorld world([workspaces](nlohmann::json& s) { manyWorkspaces(s, workspaces); });
  struct Side {
    std::string path;
    std::vector<double> ms, cpuMs, connections;
  };
  std::vector<Side> sides = {{pelora, {}, {}, {}}};
  if (!baseline.empty()) sides.push_back({baseline, {}, {}, {}});
  for (Side& side : sides) runOnce({side.path, "list"});  // warm-up
  std::vector<double> ratio;
  for (int i = 0; i < runs; ++i) {
    for (Side& side : sides) {
      size_t before = world.connections();
      double cpu = 0;
      side.ms.push_back(runOnce({side.path, "list"}, &cpu) / 1000.0);
      side.cpuMs.push_back(cpu / 1000.0);
      side.connections.push_back(static_cast<double>(world.connections() - before));
    }
    if (sides.size() == 2) ratio.push_back(sides[0].ms.back() / sides[1].ms.back());
  }
  std::printf("pelora list of %d workspaces, %d runs%s\n", workspaces, runs,
              sides.size() == 2 ? " each, interleaved with the baseline" : "");
  for (const Side& side : sides) {
    std::printf("  %-9s median %8.1f ms  (CPU %7.1f ms)  connections (median) %5.0f   %s\n",
                &side == &sides[0] ? "this" : "baseline", quantile(side.ms, 0.5), quantile(side.cpuMs, 0.5),
                quantile(side.connections, 0.5), side.path.c_str());
  }
  if (!ratio.empty()) std::printf("  ratio (this/baseline) median of pairs %.3f\n", quantile(ratio, 0.5));
}

// Runs a shell line to its end; the wall time in seconds.
double runShell(const std::string& line) { return runOnce({"/bin/sh", "-c", line}) / 1e6; }

void proxyBench(const std::string& pelora, int runs) {
  pelora::testing::SshdRig sshd;
  if (!sshd.Start()) {
    std::printf("ssh proxy: skipped (%s)\n", sshd.SkipReason().c_str());
    return;
  }
  BenchWorld world([&sshd](nlohmann::json& s) {
    nlohmann::json w = s["workstations"][0];
    w["id"] = "ws-bench";
    w["name"] = "Bench";
    w["status"] = "running";
    w["region"] = "us-east-1";
    s["workstations"] = nlohmann::json::array({w});
    s["details"]["ws-bench"] = {
        {"runtime", {{"phase", "running"}, {"node_ip", "127.0.0.1"}, {"ssh", sshd.Access("bench")}}}};
  });
  const std::string key = world.home() + "/key";
  if (std::system(("ssh-keygen -q -t ed25519 -N '' -f '" + key + "'").c_str()) != 0) std::exit(1);
  std::ifstream pub(key + ".pub");
  std::string line;
  std::getline(pub, line);
  sshd.AuthorizeKey(line);
  const std::string common =
      "ssh -T -o BatchMode=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null "
      "-o LogLevel=ERROR -i '" +
      key + "' -p " + std::to_string(sshd.Port()) + " ";
  const std::string remote = " " + sshd.User() + "@127.0.0.1 'head -c 268435456 /dev/zero' > /dev/null";
  const std::string through = common + "-o ProxyCommand=\"'" + pelora + "' ssh proxy ws-bench %p\"" + remote;
  const std::string straight = common + remote;
  runShell(through), runShell(straight);  // warm-up
  std::vector<double> a, b, ratio;
  for (int i = 0; i < runs; ++i) {
    a.push_back(runShell(through));
    b.push_back(runShell(straight));
    ratio.push_back(b.back() / a.back());  // throughput through the proxy over straight
  }
  const double mib = 256;
  std::printf("ssh reading 256 MiB from sshd, %d runs each, interleaved\n", runs);
  std::printf("  through pelora ssh proxy  median %7.3f s  (%6.1f MiB/s)\n", quantile(a, 0.5), mib / quantile(a, 0.5));
  std::printf("  straight to sshd          median %7.3f s  (%6.1f MiB/s)\n", quantile(b, 0.5), mib / quantile(b, 0.5));
  std::printf("  throughput ratio (proxy/straight) median of pairs %.3f\n", quantile(ratio, 0.5));
}

}  // namespace

int main(int argc, char** argv) {
  std::string pelora = PELORA_PROGRAM;
  int runs = 20, calls = 2000, workspaces = 1000, listRuns = 9, proxyRuns = 5;
  std::string baseline;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--pelora")) pelora = argv[i + 1];
    if (!std::strcmp(argv[i], "--baseline")) baseline = argv[i + 1];
    if (!std::strcmp(argv[i], "--workspaces")) workspaces = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--list-runs")) listRuns = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--proxy-runs")) proxyRuns = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--runs")) runs = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--calls")) calls = std::atoi(argv[i + 1]);
  }
  startup(pelora, std::max(runs, 1));
  toolList(pelora, std::max(calls, 1));
  listBench(pelora, baseline, std::max(workspaces, 1), std::max(listRuns, 1));
  if (proxyRuns > 0) proxyBench(pelora, proxyRuns);
  return 0;
}
