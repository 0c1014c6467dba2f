// pelora_bench_cli [--pelora PATH] [--runs N] [--calls N]
//
// Start-up: N paired runs (default 20) of `pelora help` and `git --version`,
// output to /dev/null, after a few warm-up runs; prints each one's median
// wall time and the median of the per-pair ratios.
// Tool list: `pelora mcp` over pipes (HOME in a temporary folder, usage
// analytics off); after initialize, N rounds (default 2000) of one ping and
// one tools/list, each timed from the request's write to the response's line
// end; prints median and 99th percentile of each and the ratio of medians.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

double quantile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(std::llround(q * static_cast<double>(v.size() - 1)));
  return v[std::min(i, v.size() - 1)];
}

// Runs argv to its end with every stream on /dev/null; the wall time.
double runOnce(const std::vector<std::string>& argv) {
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
  waitpid(pid, &status, 0);
  auto end = Clock::now();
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
    char tmpl[] = "/tmp/pelora-bench-home-XXXXXX";
    home_ = mkdtemp(tmpl);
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
    std::string rm = "rm -rf '" + home_ + "'";
    if (std::system(rm.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", home_.c_str());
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

}  // namespace

int main(int argc, char** argv) {
  std::string pelora = PELORA_PROGRAM;
  int runs = 20, calls = 2000;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--pelora")) pelora = argv[i + 1];
    if (!std::strcmp(argv[i], "--runs")) runs = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--calls")) calls = std::atoi(argv[i + 1]);
  }
  startup(pelora, std::max(runs, 1));
  toolList(pelora, std::max(calls, 1));
  return 0;
}
