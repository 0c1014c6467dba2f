// The files sync through the mounted root, each figure next to its baseline
// against the same Apache mod_dav rig on loopback TLS, in alternating rounds
// (A B A B ...), reported as the median of the per-round ratios with their
// range:
//
//   cold read    a 256 MiB file read cold through the mount, as cat reads it,
//                against one GET of the whole file with the WebDAV client;
//                again once 15,000 items are known to the root
//   ls -l        a 5,000-file folder listed cold through the mount, against
//                curl's PROPFIND (Depth 1) of the same folder
//   cold 4 KiB   cat of a cold 4 KiB file, against curl's GET of it
//   4 KiB writes dd bs=4k count=2000 into the mount, against the same dd
//                into a local folder
//   sizes        cold files of 1, 16 and 256 MiB read through the mount by
//                one program, and by four at once (each its own file),
//                against as many GETs at once with the WebDAV client
// and, for reference, a warm read of the 256 MiB file through the mount.
// PELORA_BENCH_KEEP set keeps the rig's folder (and the provider log, with
// PELORA_FILES_LOG) afterwards.
//
//   build/bench/files_hydration/pelora_bench_files_hydration [rounds [figures [sizes]]]
//
// `figures` picks some of: cold, warm, writes, small, ls, sizes (ls also
// makes the 15,000 items of the second cold read and cold 4 KiB); all by
// default. `memory` (only when named, and first) shows the process's
// resident memory above its start after listing 10,000, 50,000, 100,000 and
// 200,000 files and after 4 GiB of cold reads, each time after idling a while. `sizes` picks rows of the sizes figure
// by MiB ("1,16"; all by default).
//
// Every read through the mount is cold: each round reads another name of the
// file (hard links on the share) and removes it afterwards, outside the
// timing. Not a test: needs FUSE, Apache and root; run it by hand.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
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
using Clock = std::chrono::steady_clock;

constexpr size_t kBigSize = 256u << 20;
constexpr int kFolderFiles = 5000;
// The rows of the sizes figure: file sizes in MiB, and readers at once.
constexpr size_t kRowSizes[] = {1, 16, 256};
constexpr int kRowReaders[] = {1, 4};
constexpr int kMostReaders = 4;
// The memory figure: folders of kFolderFiles listed, and cold reads of the
// 256 MiB file (4 GiB in all).
constexpr int kListFolders = 40;
constexpr int kMemoryReads = 16;
// How long the provider is left idle before its memory is looked at.
constexpr auto kIdle = std::chrono::seconds(5);

// The process's resident memory in MiB (the provider and its mount run in it).
double ResidentMiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6) / 1024;
  return 0;
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double Time(const std::function<bool()>& fn, bool* ok) {
  const auto start = Clock::now();
  const bool good = fn();
  const double s = Seconds(Clock::now() - start);
  if (!good) *ok = false;
  return s;
}

bool Shell(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

// The CPU time and the thread switches of this whole process (the provider,
// its mount and the reading programs' threads; Apache is another process).
struct Usage {
  double cpuMs = 0;
  double switches = 0;
  static Usage Now() {
    struct rusage u {};
    ::getrusage(RUSAGE_SELF, &u);
    auto ms = [](const struct timeval& t) { return t.tv_sec * 1000.0 + t.tv_usec / 1000.0; };
    return {ms(u.ru_utime) + ms(u.ru_stime), static_cast<double>(u.ru_nvcsw + u.ru_nivcsw)};
  }
  Usage operator-(const Usage& o) const { return {cpuMs - o.cpuMs, switches - o.switches}; }
};

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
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

struct Rig {
  tw::TestCert identity = tw::makeTestCert("Pelora");
  std::unique_ptr<tw::ApacheDavServer> apache;
  std::unique_ptr<FilesProvider> provider;
  fs::path home;
  std::string root;  // the mounted root, native form
  std::string curl;  // curl with the client identity, up to the URL
  std::string why;

  // A folder of kFolderFiles one-byte files, each folder its own seed file
  // with the rest hard links to it (the file system allows a file only so
  // many names).
  void ManyFiles(const std::string& folder) const {
    apache->writeFile(folder + "/file-0.txt", "x");
    const fs::path dir = apache->documentRoot() / folder;
    for (int i = 1; i < kFolderFiles; ++i)
      fs::create_hard_link(dir / "file-0.txt", dir / ("file-" + std::to_string(i) + ".txt"));
  }

  bool Up(int rounds, bool memory) {
    std::string tmpl = (fs::temp_directory_path() / "pelora-bench-files-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) {
      why = "cannot make a temporary folder";
      return false;
    }
    home = tmpl;
    ::setenv("LOCALAPPDATA", (home / "local").c_str(), 1);
    ::setenv("USERPROFILE", (home / "profile").c_str(), 1);
    fs::create_directories(home / "local");
    fs::create_directories(home / "profile");
    fs::create_directories(home / "plain");
    if (!pf::cloud_files::MountAvailable(&why)) return false;
    auto started = tw::ApacheDavServer::start(identity.certPem);
    if (!started.server) {
      why = started.skipReason.empty() ? started.error : started.skipReason;
      return false;
    }
    apache = std::move(started.server);
    std::string data(kBigSize, '\0');
    uint32_t x = 1;
    for (auto& c : data) c = static_cast<char>((x = x * 1103515245 + 12345) >> 16);
    apache->writeFile("big/f0.bin", data);
    const fs::path docs = apache->documentRoot();
    for (int i = 1; i <= 2 * rounds + (memory ? kMemoryReads : 0); ++i)
      fs::create_hard_link(docs / "big" / "f0.bin", docs / "big" / ("f" + std::to_string(i) + ".bin"));
    // The sizes figure: a file of each size under as many names as its
    // rounds read (the 256 MiB one is the big file's), each read once.
    for (size_t mib : kRowSizes) {
      const std::string folder = "sz" + std::to_string(mib);
      if (mib << 20 == kBigSize) {
        fs::create_directories(docs / folder);
        fs::create_hard_link(docs / "big" / "f0.bin", docs / folder / "f0.bin");
      } else {
        apache->writeFile(folder + "/f0.bin", data.substr(0, mib << 20));
      }
      for (int i = 1; i <= 2 * rounds * kMostReaders; ++i)
        fs::create_hard_link(docs / folder / "f0.bin", docs / folder / ("f" + std::to_string(i) + ".bin"));
    }
    const std::string small(4096, 's');
    apache->writeFile("small/s0.bin", small);
    for (int i = 1; i <= 2 * rounds; ++i)
      fs::create_hard_link(docs / "small" / "s0.bin", docs / "small" / ("s" + std::to_string(i) + ".bin"));
    // Folders of 5,000 files each, one per round of ls -l (together the
    // 15,000 items that the second cold read runs with), and those the
    // memory figure lists.
    for (int r = 0; r < rounds; ++r) ManyFiles("many/d" + std::to_string(r));
    if (memory)
      for (int d = 0; d < kListFolders; ++d) ManyFiles("list/d" + std::to_string(d));
    Shell("chown -R --reference=" + (docs / "big").string() + " " + docs.string());
    {
      std::ofstream(home / "cert.pem") << identity.certPem;
      std::ofstream(home / "key.pem") << identity.keyPem;
    }
    curl = "curl -s -k --cert " + (home / "cert.pem").string() + " --key " + (home / "key.pem").string() +
           " -o /dev/null ";
    TFilesConfig c;
    c.folderName = L"Bench";
    c.rootFolder = FilesRootFolder(L"Bench");
    c.workspaceId = L"ws-bench";
    c.dav = Dav();
    std::wstring error;
    provider = FilesProvider::Start(std::move(c), &error);
    if (!provider) {
      why = "the provider did not start: " + pf::to_utf8(error);
      return false;
    }
    root = pf::to_utf8(provider->config().rootFolder);
    for (auto& ch : root)
      if (ch == '\\') ch = '/';
    // The folders are listed once; what each round reads stays cold.
    std::string folders =
        "ls " + root + "/big " + root + "/small " + root + "/many" + (memory ? " " + root + "/list" : "");
    for (size_t mib : kRowSizes) folders += " " + root + "/sz" + std::to_string(mib);
    return Shell(folders + " > /dev/null");
  }
  ~Rig() {
    if (provider) provider->Stop(true);
    provider.reset();
    apache.reset();
    std::error_code ec;
    if (!std::getenv("PELORA_BENCH_KEEP")) fs::remove_all(home, ec);
  }
  TDavConfig Dav() const {
    TDavConfig d;
    d.host = "127.0.0.1";
    d.port = apache->port();
    d.clientCertPem = identity.certPem;
    d.clientKeyPem = identity.keyPem;
    d.hostCertPem = apache->certPem();
    return d;
  }
  std::string Url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(apache->port()) + path;
  }
};

struct Figure {
  Figure(std::string name, std::string ratioText, std::string goal)
      : name(std::move(name)), ratioText(std::move(ratioText)), goal(std::move(goal)) {}
  std::string name;
  std::string ratioText;  // what the ratio is
  std::string goal;
  std::vector<double> a, b, ratios;
  bool ok = true;
};

void Print(const Figure& f) {
  std::vector<double> r = f.ratios;
  std::sort(r.begin(), r.end());
  auto median = Median;
  std::printf("%-34s %-28s %7.2f  [%5.2f, %5.2f]  %-7s  A %8.1f ms  B %8.1f ms  %zu rounds%s\n", f.name.c_str(),
              f.ratioText.c_str(), median(r), r.empty() ? 0.0 : r.front(), r.empty() ? 0.0 : r.back(), f.goal.c_str(),
              median(f.a) * 1000, median(f.b) * 1000, f.ratios.size(), f.ok ? "" : "  (a run failed)");
  std::fflush(stdout);
}

// A round is A then B, or B then A every other time, so neither side always
// runs on a warmer machine.
void Rounds(Figure& f, int rounds, const std::function<double(int, bool*)>& a,
            const std::function<double(int, bool*)>& b, bool speedRatio) {
  for (int i = 0; i < rounds; ++i) {
    double ta, tb;
    if (i % 2 == 0) {
      ta = a(i, &f.ok);
      tb = b(i, &f.ok);
    } else {
      tb = b(i, &f.ok);
      ta = a(i, &f.ok);
    }
    f.a.push_back(ta);
    f.b.push_back(tb);
    f.ratios.push_back(speedRatio ? tb / ta : ta / tb);
  }
  Print(f);
}

}  // namespace

// The provider's memory above what it held once started, as it idles after
// listing 10,000, 50,000, 100,000 and then 200,000 files, and after 4 GiB of
// cold reads.
void Memory(const Rig& rig, int firstRead) {
  const double start = ResidentMiB();
  std::printf("%-34s %8.1f MiB\n", "memory at start", start);
  auto idle = [&](const char* what) {
    std::this_thread::sleep_for(kIdle);
    // The store's share beside it: the items it holds in memory, which the
    // number of files listed does not change.
    std::printf("%-34s %+8.1f MiB  (store: %zu items in memory)\n", what, ResidentMiB() - start,
                pf::cloud_files::ItemsInMemory(pf::to_wide(rig.root)));
    std::fflush(stdout);
  };
  bool ok = true;
  auto list = [&](int from, int to) {
    for (int d = from; d < to; ++d)
      ok = Shell("ls -l " + rig.root + "/list/d" + std::to_string(d) + " > /dev/null") && ok;
  };
  list(0, 2);
  idle("memory, 10,000 listed, idle");
  list(2, 10);
  idle("memory, 50,000 listed, idle");
  list(10, 20);
  idle("memory, 100,000 listed, idle");
  list(20, kListFolders);
  idle("memory, 200,000 listed, idle");
  for (int i = 0; i < kMemoryReads; ++i) {
    const std::string path = rig.root + "/big/f" + std::to_string(firstRead + i) + ".bin";
    ok = ReadAll(path) == kBigSize && ok;
    ::unlink(path.c_str());
  }
  idle("memory, 4 GiB read cold, idle");
  if (!ok) std::printf("(a run of the memory figure failed)\n");
}

int Bench(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const std::string only = argc > 2 ? argv[2] : "cold,warm,writes,small,ls,sizes";
  auto wanted = [&](const char* key) { return only.find(key) != std::string::npos; };
  // Outlives every figure, and an error that ends the run takes Apache and
  // the folder with it (see main).
  Rig rig;
  if (!rig.Up(rounds, wanted("memory"))) {
    std::fprintf(stderr, "no mounted root: %s\n", rig.why.c_str());
    return 1;
  }
  std::printf("%-34s %-28s %7s  %-14s  %-7s\n", "figure (A: through the mount)", "ratio", "median", "range", "goal");
  DavClient client(rig.Dav());
  int next = 0;
  int nextSmall = 0;
  if (wanted("memory")) Memory(rig, 2 * rounds + 1);
  auto coldRead = [&](int, bool* ok) {
    const std::string path = rig.root + "/big/f" + std::to_string(++next) + ".bin";
    const double t = Time([&] { return ReadAll(path) == kBigSize; }, ok);
    ::unlink(path.c_str());  // the share keeps the other names; the store drops this copy
    return t;
  };
  auto wholeGet = [&](int, bool* ok) {
    return Time(
        [&] {
          uint64_t got = 0;
          auto r = client.getRange("/big/f0.bin", 0, kDavToEnd, [&](const char*, uint64_t n) {
            got += n;
            return true;
          });
          return r.status == 200 && got == kBigSize;
        },
        ok);
  };
  if (wanted("cold")) {
    Figure cold{"cold read 256 MiB", "GET time / mount time", ">= 0.8"};
    Rounds(cold, rounds, coldRead, wholeGet, true);
  }

  if (wanted("sizes")) {
    // Each reader its own cold file, all at once; the round ends when the
    // last has its bytes.
    auto together = [](int readers, const std::function<bool(int)>& one) {
      std::vector<std::thread> threads;
      std::vector<char> good(readers, 0);
      for (int r = 0; r < readers; ++r) threads.emplace_back([&, r] { good[r] = one(r); });
      for (auto& t : threads) t.join();
      return std::all_of(good.begin(), good.end(), [](char g) { return g != 0; });
    };
    const std::string rows = argc > 3 ? "," + std::string(argv[3]) + "," : std::string();
    for (size_t mib : kRowSizes) {
      if (!rows.empty() && rows.find("," + std::to_string(mib) + ",") == std::string::npos) continue;
      const std::string folder = "/sz" + std::to_string(mib);
      const size_t bytes = mib << 20;
      int name = 0;
      for (int readers : kRowReaders) {
        Figure row{"cold read " + std::to_string(mib) + " MiB x " + std::to_string(readers), "GET time / mount time",
                   mib == 1                   ? ">= 0.6"
                   : mib == 16 || readers > 1 ? ">= 0.8"
                                              : "-"};
        // What a read costs the process, by side: CPU and thread switches
        // per reader, medians over the rounds.
        std::vector<double> cpuA, cpuB, switchesA, switchesB;
        auto counted = [&](std::vector<double>& cpu, std::vector<double>& switches, const Usage& before) {
          const Usage used = Usage::Now() - before;
          cpu.push_back(used.cpuMs / readers);
          switches.push_back(used.switches / readers);
        };
        Rounds(
            row, rounds,
            [&](int, bool* ok) {
              const Usage before = Usage::Now();
              const int first = name;
              name += readers;
              auto path = [&](int r) { return rig.root + folder + "/f" + std::to_string(first + r + 1) + ".bin"; };
              const double t =
                  Time([&] { return together(readers, [&](int r) { return ReadAll(path(r)) == bytes; }); }, ok);
              counted(cpuA, switchesA, before);
              for (int r = 0; r < readers; ++r) ::unlink(path(r).c_str());
              return t;
            },
            [&](int, bool* ok) {
              const Usage before = Usage::Now();
              const double t = Time(
                  [&] {
                    return together(readers, [&](int) {
                      uint64_t got = 0;
                      auto r = client.getRange(folder + "/f0.bin", 0, kDavToEnd, [&](const char*, uint64_t n) {
                        got += n;
                        return true;
                      });
                      return r.status == 200 && got == bytes;
                    });
                  },
                  ok);
              counted(cpuB, switchesB, before);
              return t;
            },
            true);
        std::printf("%-34s CPU A %6.2f ms  B %6.2f ms   switches A %6.0f  B %6.0f\n", "  per reader, medians",
                    Median(cpuA), Median(cpuB), Median(switchesA), Median(switchesB));
      }
    }
  }

  if (wanted("warm")) {
    // Not a goal: the same reads once the file is here, which shows how much
    // of a cold read is the mount's own read path.
    ReadAll(rig.root + "/big/f0.bin");
    Figure warm{"warm read 256 MiB (for reference)", "GET time / mount time", "-"};
    Rounds(
        warm, rounds,
        [&](int, bool* ok) { return Time([&] { return ReadAll(rig.root + "/big/f0.bin") == kBigSize; }, ok); },
        wholeGet, true);
  }

  if (wanted("writes")) {
    Shell("mkdir -p " + rig.root + "/writes");
    Figure writes{"dd bs=4k count=2000", "local time / mount time", ">= 0.3"};
    Rounds(
        writes, rounds,
        [&](int i, bool* ok) {
          return Time(
              [&] {
                return Shell("dd if=/dev/zero of=" + rig.root + "/writes/w" + std::to_string(i) +
                             " bs=4k count=2000 status=none");
              },
              ok);
        },
        [&](int i, bool* ok) {
          return Time(
              [&] {
                return Shell("dd if=/dev/zero of=" + (rig.home / "plain").string() + "/w" + std::to_string(i) +
                             " bs=4k count=2000 status=none");
              },
              ok);
        },
        true);
  }

  auto smallCold = [&](int, bool* ok) {
    return Time(
        [&] { return Shell("cat " + rig.root + "/small/s" + std::to_string(++nextSmall) + ".bin > /dev/null"); }, ok);
  };
  auto smallCurl = [&](int, bool* ok) {
    return Time([&] { return Shell(rig.curl + rig.Url("/small/s" + std::to_string(nextSmall) + ".bin")); }, ok);
  };
  if (wanted("small")) {
    Figure small{"cold 4 KiB file (cat)", "mount time / curl GET", "<= 3"};
    Rounds(small, rounds, smallCold, smallCurl, false);
  }

  if (wanted("ls")) {
    Figure ls{"ls -l of 5,000 files, cold", "mount time / curl PROPFIND", "<= 2"};
    Rounds(
        ls, rounds,
        [&](int i, bool* ok) {
          return Time([&] { return Shell("ls -l " + rig.root + "/many/d" + std::to_string(i) + " > /dev/null"); }, ok);
        },
        [&](int i, bool* ok) {
          return Time(
              [&] {
                return Shell(rig.curl + "-X PROPFIND -H 'Depth: 1' " + rig.Url("/many/d" + std::to_string(i) + "/"));
              },
              ok);
        },
        false);

    // Not a goal: the provider's own PROPFIND of such a folder (with the
    // WebDAV client, reading every entry), which shows how much of ls -l is
    // the listing and how much the placeholders and the mount.
    Figure listing{"client PROPFIND of 5,000 (reference)", "client time / curl PROPFIND", "-"};
    Rounds(
        listing, rounds,
        [&](int i, bool* ok) {
          return Time(
              [&] {
                std::vector<pelora::client::files::TDavEntry> entries;
                auto r = client.propfind("/many/d" + std::to_string(i), true, entries);
                return r.status == 207 && entries.size() == kFolderFiles;
              },
              ok);
        },
        [&](int i, bool* ok) {
          return Time(
              [&] {
                return Shell(rig.curl + "-X PROPFIND -H 'Depth: 1' " + rig.Url("/many/d" + std::to_string(i) + "/"));
              },
              ok);
        },
        false);

    Figure cold15{"cold read 256 MiB, 15,000 known", "GET time / mount time", ">= 0.8"};
    Rounds(cold15, rounds, coldRead, wholeGet, true);

    Figure small15{"cold 4 KiB file, 15,000 known", "mount time / curl GET", "<= 3"};
    Rounds(small15, rounds, smallCold, smallCurl, false);
  }

  return 0;
}

int main(int argc, char** argv) {
  try {
    return Bench(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "the bench failed: %s\n", e.what());
    return 1;
  }
}
