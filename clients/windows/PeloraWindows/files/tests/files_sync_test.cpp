// The provider's sync against a scripted WebDAV share on loopback: real
// programs on the mounted root (listing, reading, copying in, making,
// moving and removing), the change feed and its fallback, and the faults a
// share or a busy local folder can cause, each in a small table. Time moves
// on the manual clock of a TestPump.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/wait.h>

#include "PeloraWindows/files/hydration.h"
#include "PeloraWindows/files/provider.h"
#include "PeloraWindows/files/roots.h"
#include "PeloraWindows/files/tests/files_fixture.h"
#include "platform/test_pump.h"
#include "testing/webdav/memory_store.h"
#include "testing/webdav/scripted_server.h"
#include "testing/webdav/test_cert.h"

using namespace pelora::winclient::files;

namespace {

using test_support::Pattern;
using test_support::ShellOut;

// Waits (in real time, for threads and sockets) until `done` holds.
bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return done();
}

std::string Diag(const std::string& label, size_t reports, size_t propfinds, size_t pending) {
  std::string log;
  if (const char* d = std::getenv("LOCALAPPDATA")) {
    std::ifstream f(std::string(d) + "/Pelora/files.log");
    log.assign(std::istreambuf_iterator<char>(f), {});
  }
  return label + ": REPORT " + std::to_string(reports) + ", PROPFIND " + std::to_string(propfinds) + ", timers " +
         std::to_string(pending) + "\n" + log;
}

// A watcher that never reports. The local watcher settles every change for
// 2 s on the clock, the folder refreshes' new placeholders too, so a test
// that waits for the feed's own timer keeps the watcher's out of the clock.
class QuietWatcher : public pf::DirectoryWatcher {
 public:
  bool Read(void*, uint32_t, bool, uint32_t, pf::Event*) override { return true; }
  bool Result(uint32_t* bytes) override {
    *bytes = 0;
    return false;
  }
  void Cancel() override {}
};

class Sync : public test_support::TempFilesHome {
 protected:
  void SetUp() override {
    TempFilesHome::SetUp();
    pump_ = std::make_unique<pf::TestPump>();
    identity_ = tw::makeTestCert("Pelora");
    server_ = std::make_unique<tw::ScriptedDavServer>(
        [this](const tw::DavRequestRecord& r) {
          {
            std::lock_guard lk(mu_);
            if (script_) {
              if (auto reply = script_(r)) return *reply;
            }
          }
          return store_.handle(r);
        },
        identity_.certPem);
    store_.makeFolder("/Docs");
    store_.putFile("/Docs/a.txt", "alpha");
    store_.putFile("/readme.txt", "hello");
  }
  void TearDown() override {
    // With PELORA_FILES_LOG set, a failure shows what the provider did.
    if (HasFailure() && std::getenv("PELORA_FILES_LOG"))
      std::cout << ShellOut("cat " + (base_ / "local" / "Pelora" / "files.log").string());
    FilesProvider::SetExecuteForTests(nullptr);
    FilesProvider::SetBeforeMarkForTests(nullptr);
    FilesProvider::SetBeforeRefreshOpenForTests(nullptr);
    pf::SetDirectoryWatcherFactory(nullptr);
    store_.wakeWaiters();
    if (p_) p_->Stop(true);
    p_.reset();
    store_.wakeWaiters();
    server_->stop();
    pump_.reset();
    TempFilesHome::TearDown();
  }
  void Script(std::function<std::optional<tw::DavReply>(const tw::DavRequestRecord&)> fn) {
    std::lock_guard lk(mu_);
    script_ = std::move(fn);
  }
  pelora::client::files::TDavConfig DavConfig() const {
    pelora::client::files::TDavConfig dav;
    dav.host = "127.0.0.1";
    dav.port = server_->port();
    dav.clientCertPem = identity_.certPem;
    dav.clientKeyPem = identity_.keyPem;
    dav.hostCertPem = server_->certPem();
    dav.timeoutSeconds = 10;
    return dav;
  }
  FilesProvider* Start() {
    TFilesConfig c;
    c.folderName = L"Work";
    c.rootFolder = FilesRootFolder(L"Work");
    c.workspaceId = L"ws-1";
    c.dav = DavConfig();
    std::wstring error;
    p_ = FilesProvider::Start(std::move(c), &error);
    EXPECT_TRUE(p_) << pf::to_utf8(error);
    // The start walk runs beside the test: a file the test writes after this
    // would otherwise be met by the walk as well as by the test's own step.
    if (p_) p_->WaitForResumeWalk();
    return p_.get();
  }
  // Only the feed (and the upload queue, which has nothing to wait for
  // here) puts timers on the clock.
  static void QuietWatch() {
    pf::SetDirectoryWatcherFactory([](std::wstring_view) { return std::make_unique<QuietWatcher>(); });
  }
  std::wstring Root() const { return p_->config().rootFolder; }
  // Lists the root and Docs, as a program opening Docs would.
  bool ListDocs() const {
    return pf::cloud_files::driver::List(Root()).has_value() &&
           pf::cloud_files::driver::List(Root() + L"\\Docs").has_value();
  }
  // Moves the clock a second at a time until `done` holds (settle times, retries).
  bool AdvanceUntil(const std::function<bool()>& done) { return test_support::AdvanceUntil(*pump_, p_.get(), done); }
  std::string NativeRoot() const { return Native(Root()); }
  std::vector<tw::DavRequestRecord> Requests(const std::string& method) const {
    std::vector<tw::DavRequestRecord> out;
    for (auto& r : server_->requests())
      if (r.method == method) out.push_back(r);
    return out;
  }
  size_t Count(const std::string& method) const { return Requests(method).size(); }
  static bool Mounted(std::string* why) { return pf::cloud_files::MountAvailable(why); }

  std::mutex mu_;
  std::function<std::optional<tw::DavReply>(const tw::DavRequestRecord&)> script_;
  std::unique_ptr<pf::TestPump> pump_;
  tw::TestCert identity_;
  tw::MemoryDavStore store_;
  std::unique_ptr<tw::ScriptedDavServer> server_;
  std::unique_ptr<FilesProvider> p_;
};

// ---- real programs on the mounted root --------------------------------------------

TEST_F(Sync, ProgramsListReadAndChangeTheShareThroughTheMount) {
  std::string why;
  if (!Mounted(&why)) GTEST_SKIP() << why;
  const std::string big = Pattern(20 * 1024 * 1024);
  store_.putFile("/Docs/big.bin", big);
  ASSERT_TRUE(Start());
  const std::string root = NativeRoot();

  int code = -1;
  EXPECT_EQ(ShellOut("cd " + root + " && ls -R", &code), ".:\nDocs\nreadme.txt\n\n./Docs:\na.txt\nbig.bin\n");
  EXPECT_EQ(code, 0);
  // The whole file arrives in one GET and matches the share byte for byte.
  std::ofstream(base_ / "big.ref", std::ios::binary) << big;
  const std::string want = ShellOut("sha256sum < " + (base_ / "big.ref").string());
  EXPECT_EQ(ShellOut("cat " + root + "/Docs/big.bin | sha256sum"), want);
  std::vector<std::string> ranges;
  for (auto& r : Requests("GET"))
    if (r.target == "/Docs/big.bin") ranges.push_back(r.header("Range"));
  EXPECT_EQ(ranges, (std::vector<std::string>{"bytes=0-20971519"}));

  // A new file goes up once it has settled and becomes an in-sync
  // placeholder carrying the share's time.
  std::ofstream(base_ / "new.txt") << "fresh words";
  ASSERT_EQ(ShellOut("cp " + (base_ / "new.txt").string() + " " + root + "/Docs/new.txt", &code), "");
  ASSERT_TRUE(AdvanceUntil([&] { return store_.content("/Docs/new.txt") == "fresh words"; }));
  ASSERT_TRUE(Eventually([&] { return p_->PendingPaths().empty(); }));
  auto item = pf::cloud_files::Inspect(Root() + L"\\Docs\\new.txt");
  EXPECT_TRUE(item.placeholder && item.inSync);
  EXPECT_EQ(IdentityPath(item.identity), "/Docs/new.txt");
  EXPECT_EQ(Count("PUT"), 1u);

  ShellOut("mkdir " + root + "/Made", &code);
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(AdvanceUntil([&] { return store_.exists("/Made"); }));
  EXPECT_EQ(Count("MKCOL"), 1u);

  const std::string moved = ShellOut("mv " + root + "/readme.txt " + root + "/Docs/moved.txt", &code);
  EXPECT_EQ(code, 0) << moved << Diag("mv", Count("REPORT"), Count("PROPFIND"), pump_->Clock().pending());
  EXPECT_EQ(Count("MOVE"), 1u);
  EXPECT_TRUE(store_.exists("/Docs/moved.txt"));
  EXPECT_FALSE(store_.exists("/readme.txt"));

  // A delete the share refuses leaves the file where it is.
  Script([](const tw::DavRequestRecord& r) -> std::optional<tw::DavReply> {
    if (r.method == "DELETE") return tw::DavReply::answer(403);
    return std::nullopt;
  });
  ShellOut("rm " + root + "/Docs/a.txt", &code);
  EXPECT_NE(code, 0);
  EXPECT_TRUE(fs::exists(root + "/Docs/a.txt"));
  EXPECT_TRUE(store_.exists("/Docs/a.txt"));
  Script(nullptr);
  ShellOut("rm " + root + "/Docs/a.txt", &code);
  EXPECT_EQ(code, 0);
  EXPECT_FALSE(store_.exists("/Docs/a.txt"));
  EXPECT_FALSE(fs::exists(root + "/Docs/a.txt"));
}

// ---- the change feed ------------------------------------------------------------------

TEST_F(Sync, AChangeOnTheShareReachesAListedFolderThroughTheFeed) {
  ASSERT_TRUE(Start());
  ASSERT_TRUE(ListDocs());
  store_.putFile("/Docs/b.txt", "beta, added there");
  store_.putFile("/Docs/a.txt", "alpha, longer now");
  ASSERT_TRUE(Eventually([&] { return pf::cloud_files::Inspect(Root() + L"\\Docs\\b.txt").exists; }));
  auto b = pf::cloud_files::Inspect(Root() + L"\\Docs\\b.txt");
  EXPECT_TRUE(b.placeholder && b.inSync);
  EXPECT_EQ(b.size, 17u);
  ASSERT_TRUE(Eventually([&] { return pf::cloud_files::Inspect(Root() + L"\\Docs\\a.txt").size == 17u; }));
  EXPECT_EQ(pf::cloud_files::driver::Read(Root() + L"\\Docs\\a.txt"), "alpha, longer now");
}

TEST_F(Sync, AFileChangedHereKeepsItsBytesWhenTheShareChangesItToo) {
  ASSERT_TRUE(Start());
  ASSERT_TRUE(ListDocs());
  // Not yet settled, so not yet sent: the clock does not move here.
  ASSERT_TRUE(pf::cloud_files::driver::Write(Root() + L"\\Docs\\a.txt", "mine, not sent yet"));
  store_.putFile("/Docs/a.txt", "theirs");
  store_.putFile("/Docs/b.txt", "beta");
  // b.txt appears in the same refresh of Docs that looked at a.txt.
  ASSERT_TRUE(Eventually([&] { return pf::cloud_files::Inspect(Root() + L"\\Docs\\b.txt").exists; }));
  EXPECT_FALSE(pf::cloud_files::Inspect(Root() + L"\\Docs\\a.txt").inSync);
  EXPECT_EQ(pf::cloud_files::driver::Read(Root() + L"\\Docs\\a.txt"), "mine, not sent yet");
}

// A write that lands after the refresh listed the folder, before it opens
// the file to dehydrate it: the file is looked at again on the handle, so
// the new bytes stay and go up later.
TEST_F(Sync, AWriteJustBeforeTheRefreshDehydratesAFileIsKept) {
  ASSERT_TRUE(Start());
  ASSERT_TRUE(ListDocs());
  ASSERT_EQ(pf::cloud_files::driver::Read(Root() + L"\\Docs\\a.txt"), "alpha");
  ASSERT_TRUE(pf::cloud_files::Inspect(Root() + L"\\Docs\\a.txt").inSync);
  std::atomic<bool> once{true};
  FilesProvider::SetBeforeRefreshOpenForTests([&](const std::wstring& path) {
    if (path == Root() + L"\\Docs\\a.txt" && once.exchange(false)) {
      ASSERT_TRUE(pf::cloud_files::driver::Write(path, "written here meanwhile"));
    }
  });
  store_.putFile("/Docs/a.txt", "theirs, longer");
  store_.putFile("/Docs/b.txt", "beta");
  // b.txt appears in the same refresh of Docs that looked at a.txt.
  ASSERT_TRUE(Eventually([&] { return pf::cloud_files::Inspect(Root() + L"\\Docs\\b.txt").exists; }));
  EXPECT_FALSE(once.load()) << "the refresh did not find a.txt changed";
  EXPECT_FALSE(pf::cloud_files::Inspect(Root() + L"\\Docs\\a.txt").inSync);
  EXPECT_EQ(pf::cloud_files::driver::Read(Root() + L"\\Docs\\a.txt"), "written here meanwhile");
}

TEST_F(Sync, WithoutAFeedTheWholeTreeIsRefreshedEveryTenMinutes) {
  store_.setFeedEnabled(false);
  QuietWatch();
  ASSERT_TRUE(Start());
  ASSERT_TRUE(Eventually([&] { return Count("REPORT") == 1 && Count("PROPFIND") >= 1; }));
  // The feed's 600 s wait, which starts after the whole tree was refreshed.
  ASSERT_TRUE(Eventually([&] { return pump_->Clock().pending() >= 1; }));
  const size_t atWait = Count("PROPFIND"), timersAtWait = pump_->Clock().pending();
  pump_->Advance(599s);
  EXPECT_EQ(Count("REPORT"), 1u);
  ASSERT_TRUE(ListDocs());
  store_.putFile("/Docs/c.txt", "gamma");
  pump_->Advance(1s);
  ASSERT_TRUE(Eventually([&] { return Count("REPORT") == 2; }))
      << Diag("at the wait", 1, atWait, timersAtWait)
      << Diag("now", Count("REPORT"), Count("PROPFIND"), pump_->Clock().pending());
  EXPECT_TRUE(Eventually([&] { return pf::cloud_files::Inspect(Root() + L"\\Docs\\c.txt").exists; }));
}

struct FeedTiming {
  const char* name;
  int status;           // of the first REPORT
  int64_t waitSeconds;  // before the second one
};

class FeedTimings : public Sync, public ::testing::WithParamInterface<FeedTiming> {};

TEST_P(FeedTimings, TheNextRequestWaitsOnTheClock) {
  const FeedTiming c = GetParam();
  std::atomic<int> reports{0};
  Script([&](const tw::DavRequestRecord& r) -> std::optional<tw::DavReply> {
    if (r.method != "REPORT") return std::nullopt;
    if (reports++ == 0 && c.status == 200)  // complete and empty, at once
      return tw::DavReply::answer(
          200, R"(<?xml version="1.0"?><P:changes xmlns:P="urn:pelora:files" token="p7" state="ok"></P:changes>)",
          {{"Content-Type", "application/xml"}});
    if (reports.load() == 1 && c.status != 207) return tw::DavReply::answer(c.status);
    if (reports.load() == 1) return std::nullopt;  // an empty, quick answer from the store
    return tw::DavReply::stall();
  });
  store_.forgetHistory();
  QuietWatch();
  ASSERT_TRUE(Start());
  ASSERT_TRUE(Eventually([&] { return reports.load() == 1 && pump_->Clock().pending() >= 1; }));
  pump_->Advance(std::chrono::seconds(c.waitSeconds) - 1ms);
  EXPECT_EQ(reports.load(), 1);
  pump_->Advance(1ms);
  EXPECT_TRUE(Eventually([&] { return reports.load() == 2; }));
  // Every request asks the share to hold it up to 25 s for news.
  for (auto& r : Requests("REPORT")) EXPECT_NE(r.body.find("wait=\"25\""), std::string::npos) << r.body;
  server_->releaseStalls();
}

INSTANTIATE_TEST_SUITE_P(Feed, FeedTimings,
                         ::testing::Values(FeedTiming{"unreachable", 503, 20}, FeedTiming{"no_feed", 405, 600},
                                           FeedTiming{"feed_not_implemented", 501, 600},
                                           FeedTiming{"quick_and_empty", 200, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RetryDelay, DoublesFromFifteenSecondsUpToTenMinutes) {
  const std::vector<int64_t> want = {15, 15, 30, 60, 120, 240, 480, 600, 600, 600};
  for (int32_t a = 0; a < static_cast<int32_t>(want.size()); ++a)
    EXPECT_EQ(FilesProvider::RetryDelay(a), want[a]) << "attempts " << a;
  EXPECT_EQ(FilesProvider::RetryDelay(1000), 600);
}

// ---- faults, each with a small fixture ---------------------------------------------------

// Shrinks /Docs/f.bin to `size` and answers `r` as a share that ignores
// conditions and keeps the old ETag would.
tw::DavReply ShrunkKeepingETag(tw::MemoryDavStore& s, const tw::DavRequestRecord& r, size_t size) {
  tw::DavRequestRecord plain;
  plain.method = "GET";
  plain.target = r.target;
  std::string etag;
  for (auto& [k, v] : s.handle(plain).headers)
    if (k == "ETag") etag = v;
  s.putFile("/Docs/f.bin", Pattern(size));
  plain = r;
  std::erase_if(plain.headers, [](const auto& h) { return h.first.rfind("If-", 0) == 0; });
  tw::DavReply reply = s.handle(plain);
  for (auto& [k, v] : reply.headers)
    if (k == "ETag") v = etag;
  return reply;
}

struct HydrationFault {
  const char* name;
  // Replaces the share's answer to the second GET of the file.
  std::function<std::optional<tw::DavReply>(tw::MemoryDavStore&, const tw::DavRequestRecord&)> second;
  // The share still holds the listed version, so a fresh GET for the rest
  // may serve the read.
  bool mayRecover = false;
};

class Hydration : public Sync, public ::testing::WithParamInterface<HydrationFault> {};

constexpr uint64_t kMiB = 1024 * 1024;

TEST_P(Hydration, AFetchThatCannotBeWholeFailsItsRemainder) {
  const std::string body = Pattern(40 * kMiB);
  store_.putFile("/Docs/f.bin", body);
  ASSERT_TRUE(Start());
  ASSERT_TRUE(ListDocs());
  std::atomic<int> gets{0};
  Script([&](const tw::DavRequestRecord& r) -> std::optional<tw::DavReply> {
    if (r.method == "GET" && r.target == "/Docs/f.bin" && gets++ == 1) return GetParam().second(store_, r);
    return std::nullopt;
  });
  // The start arrives whole, from a GET that runs on ahead of the reader.
  auto head = pf::cloud_files::driver::Read(Root() + L"\\Docs\\f.bin", 0, 4096);
  ASSERT_TRUE(head);
  EXPECT_EQ(*head, body.substr(0, 4096));
  // A read well past what that GET has fetched makes a second one, which
  // goes wrong: the read fails rather than returning wrong bytes, or, when
  // the share's answer said the file changed there, gives the share's new
  // bytes (the file is updated before the read answers).
  auto tail = pf::cloud_files::driver::Read(Root() + L"\\Docs\\f.bin", 36 * kMiB, kMiB);
  EXPECT_GE(gets.load(), 2);
  if (tail) {
    const std::string now = store_.content("/Docs/f.bin");
    EXPECT_TRUE(GetParam().mayRecover || now != body);
    EXPECT_EQ(pf::cloud_files::Inspect(Root() + L"\\Docs\\f.bin").size, now.size());
    EXPECT_TRUE(*tail == now.substr(std::min<size_t>(36 * kMiB, now.size()), kMiB));
    return;
  }
  // Only bytes the share sent for the range count as fetched (a refresh
  // after the share's change may have dropped the rest too).
  for (auto [first, end] : pf::cloud_files::Inspect(Root() + L"\\Docs\\f.bin").hydrated)
    EXPECT_LE(end, 36 * kMiB + 512 * 1024) << first;
}

INSTANTIATE_TEST_SUITE_P(
    Faults, Hydration,
    ::testing::Values(
        HydrationFault{"short_body",
                       [](tw::MemoryDavStore& s, const tw::DavRequestRecord& r) -> std::optional<tw::DavReply> {
                         // A 206 that says (and sends) less than was asked for.
                         tw::DavReply reply = s.handle(r);
                         reply.body.resize(4096);
                         for (auto& [k, v] : reply.headers)
                           if (k == "Content-Range") v = "bytes 37748736-37752831/41943040";
                         return reply;
                       },
                       true},
        HydrationFault{"changed_between_ranges",
                       [](tw::MemoryDavStore& s, const tw::DavRequestRecord& r) -> std::optional<tw::DavReply> {
                         s.putFile("/Docs/f.bin", Pattern(40 * kMiB + 1));
                         return s.handle(r);
                       }},
        // A share whose ETag does not follow the content: the file shrank
        // after the first range, and the reply still carries the listed ETag.
        HydrationFault{"shrank_keeping_its_etag",
                       [](tw::MemoryDavStore& s, const tw::DavRequestRecord& r) -> std::optional<tw::DavReply> {
                         return ShrunkKeepingETag(s, r, 36 * kMiB + 512 * 1024);
                       }},
        HydrationFault{"shrank_below_the_range",
                       [](tw::MemoryDavStore& s, const tw::DavRequestRecord& r) -> std::optional<tw::DavReply> {
                         return ShrunkKeepingETag(s, r, 4 * 1024 * 1024);
                       }}),
    [](const auto& info) { return std::string(info.param.name); });

// A reader's piece on its way to the system (held here) stays in the GET's
// memory while another reader hands over the next 4.5 MiB, which frees what
// lies 4 MiB behind it: a read of the held bytes, which the system asks for
// again before they are in the file, is served by the same GET.
TEST_F(Sync, BytesAReaderIsStillHandingOverServeAnotherReaderFromTheSameGet) {
  const std::string body = Pattern(24 * kMiB);
  store_.putFile("/Docs/f.bin", body);
  pelora::client::files::DavClient client(DavConfig());
  HydrationStreams streams(&client);
  const uint64_t size = body.size();
  auto deliver = [&](const char* data, uint64_t at, uint64_t n) {
    EXPECT_TRUE(at + n <= size && std::memcmp(data, body.data() + at, n) == 0) << at << " +" << n;
    return true;
  };
  std::mutex mu;
  std::condition_variable cv;
  uint64_t heldEnd = 0;
  bool released = false;
  HydrationStreams::TServed held;
  std::thread holder([&] {
    held = streams.Serve("/Docs/f.bin", "", size, 0, 4096, [&](const char* data, uint64_t at, uint64_t n) {
      deliver(data, at, n);
      std::unique_lock lk(mu);
      heldEnd = at + n;
      cv.notify_all();
      cv.wait_for(lk, 20s, [&] { return released; });
      return true;
    });
  });
  auto release = [&] {
    {
      std::lock_guard lk(mu);
      released = true;
    }
    cv.notify_all();
    if (holder.joinable()) holder.join();
  };
  struct Finally {
    std::function<void()> run;
    ~Finally() { run(); }
  } finally{release};
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 20s, [&] { return heldEnd != 0; }));
  }
  ASSERT_EQ(heldEnd % 4096, 0u);
  const HydrationStreams::TServed ahead =
      streams.Serve("/Docs/f.bin", "", size, heldEnd, heldEnd + 4 * kMiB + 512 * 1024, deliver);
  EXPECT_TRUE(ahead.ok) << ahead.result.text;
  const HydrationStreams::TServed again = streams.Serve("/Docs/f.bin", "", size, 0, 4096, deliver);
  EXPECT_TRUE(again.ok) << again.result.text;
  EXPECT_EQ(streams.started(), 1u);
  EXPECT_EQ(Count("GET"), 1u);
  release();
  EXPECT_TRUE(held.ok) << held.result.text;
}

// Two readers of two files start their GETs at once while a single worker
// is free and another runs a GET held back far ahead of its reader: each new
// GET gets a worker of its own, so neither waits behind a GET that its
// readers may hold back for as long as they like. The two starts fall inside
// one wake-up of the free worker only now and then: the case is tried a few
// times, each with streams of its own.
TEST_F(Sync, GetsStartedAtOnceEachGetAWorkerThoughAnotherIsHeldBack) {
  // Larger than a GET runs ahead of its reader, so a GET whose reader took
  // one page stays held back.
  const uint64_t big = HydrationStreams::kAhead + 2 * HydrationStreams::kBlock;
  for (const char* name : {"/Docs/held.bin", "/Docs/c.bin", "/Docs/d.bin"}) store_.putFile(name, Pattern(big, 5));
  store_.putFile("/Docs/small.bin", Pattern(100000, 6));
  auto deliver = [](const char*, uint64_t, uint64_t) { return true; };
  for (int attempt = 0; attempt < 8; ++attempt) {
    SCOPED_TRACE(attempt);
    pelora::client::files::DavClient client(DavConfig());  // a shutdown aborts what its client does
    HydrationStreams streams(&client);
    ASSERT_TRUE(streams.Serve("/Docs/held.bin", "", big, 0, 4096, deliver).ok);
    ASSERT_TRUE(streams.Serve("/Docs/small.bin", "", 100000, 0, 100000, deliver).ok);
    // The small file's worker is free again; the held one is still busy.
    ASSERT_TRUE(Eventually([&] { return streams.held().threads == 2 && streams.held().running == 1; }));
    std::atomic<int> ready{0}, done{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> readers;
    for (const char* name : {"/Docs/c.bin", "/Docs/d.bin"})
      readers.emplace_back([&, name] {
        ++ready;
        while (!go) std::this_thread::yield();
        if (streams.Serve(name, "", big, 0, 4096, deliver).ok) ++done;
      });
    while (ready < 2) std::this_thread::yield();
    go = true;
    EXPECT_TRUE(Eventually([&] { return done == 2; })) << done << " of the two reads done";
    streams.Shutdown();  // a read still waiting ends, and so does every GET
    for (auto& t : readers) t.join();
    if (HasFailure()) break;
  }
}

// A finished stream left unused for the idle time goes, with its blocks and
// then its thread; a later read of the same file fetches it again, right.
// Until then a read of it is served from what the stream holds.
TEST_F(Sync, AnIdleStreamLetsItsMemoryAndThreadGoAndTheFileReadsRightAgain) {
  const std::string body = Pattern(6 * kMiB + 100, 3);
  store_.putFile("/Docs/f.bin", body);
  pelora::client::files::DavClient client(DavConfig());
  HydrationStreams streams(&client);
  const uint64_t size = body.size();
  std::string got(size, '\0');
  auto deliver = [&](const char* data, uint64_t at, uint64_t n) {
    if (at + n > size) return false;
    std::memcpy(got.data() + at, data, n);
    return true;
  };
  auto heldNow = [&] { return streams.held(); };
  auto waitFor = [&](const std::function<bool()>& seen) {
    for (int i = 0; i < 2000 && !seen(); ++i) std::this_thread::sleep_for(5ms);
    return seen();
  };

  ASSERT_TRUE(streams.Serve("/Docs/f.bin", "", size, 0, size, deliver).ok);
  EXPECT_EQ(got, body);
  ASSERT_TRUE(waitFor([&] { return heldNow().threads == 1; }));
  EXPECT_EQ(heldNow().streams, 1u);
  EXPECT_GT(heldNow().bytes, 0u);
  // Not yet idle long enough: the stream serves again without a GET.
  pump_->Advance(HydrationStreams::kIdle - 1s);
  ASSERT_TRUE(streams.Serve("/Docs/f.bin", "", size, 4 * kMiB, size, deliver).ok);
  EXPECT_EQ(streams.started(), 1u);
  // The GET has read the end of its reply: the thread has nothing to do.
  ASSERT_TRUE(waitFor([&] { return heldNow().running == 0; }));

  pump_->Advance(2 * HydrationStreams::kIdle);
  EXPECT_EQ(heldNow().streams, 0u);
  EXPECT_EQ(heldNow().bytes, 0u);
  ASSERT_TRUE(waitFor([&] { return heldNow().threads == 0; }));
  pump_->Advance(HydrationStreams::kIdle);  // the ended thread is joined

  got.assign(size, '\0');
  ASSERT_TRUE(streams.Serve("/Docs/f.bin", "", size, 0, size, deliver).ok);
  EXPECT_EQ(got, body);
  EXPECT_EQ(streams.started(), 2u);
  EXPECT_EQ(Count("GET"), 2u);
}

// Blocks go from one read to the next: once a file has been handed over to
// its end, the next file's GET reads into the same memory rather than into
// fresh pages the system must zero first, a small file's too. A small file
// fills only what it needs of a block.
TEST_F(Sync, AFileHandedOverToItsEndLeavesItsBlocksToTheNextFile) {
  const uint64_t large = 2 * HydrationStreams::kBlock;
  const struct {
    const char* name;
    uint64_t size;
    uint64_t held;  // the blocks' bytes after the read
  } reads[] = {
      {"/Docs/s1.bin", kMiB, kMiB},  {"/Docs/s2.bin", kMiB, kMiB},  {"/Docs/a.bin", large, large},
      {"/Docs/b.bin", large, large}, {"/Docs/s3.bin", kMiB, large},
  };
  for (const auto& r : reads) store_.putFile(r.name, Pattern(r.size, 4));
  pelora::client::files::DavClient client(DavConfig());
  HydrationStreams streams(&client);
  auto deliver = [](const char*, uint64_t, uint64_t) { return true; };
  for (const auto& r : reads) {
    SCOPED_TRACE(r.name);
    ASSERT_TRUE(streams.Serve(r.name, "", r.size, 0, r.size, deliver).ok);
    ASSERT_TRUE(Eventually([&] { return streams.held().running == 0; }));
    EXPECT_EQ(streams.held().bytes, r.held);
  }
  EXPECT_EQ(streams.started(), std::size(reads));
}

// The kept blocks outlast a look at idle streams while files are still
// being read: one file's stream has gone idle, another's is still recent,
// and the next GET takes the kept memory rather than pages the system must
// zero again. They go with the last stream, the idle time after its last
// read (not at the next round of looks, up to that time later).
TEST_F(Sync, KeptBlocksStayWhileFilesAreStillReadAndGoOnceAllIsIdle) {
  const uint64_t size = 2 * HydrationStreams::kBlock;
  for (const char* name : {"/Docs/a.bin", "/Docs/b.bin"}) store_.putFile(name, Pattern(size, 5));
  pelora::client::files::DavClient client(DavConfig());
  HydrationStreams streams(&client);
  auto deliver = [](const char*, uint64_t, uint64_t) { return true; };
  auto read = [&](const char* name) {
    ASSERT_TRUE(streams.Serve(name, "", size, 0, size, deliver).ok);
    ASSERT_TRUE(Eventually([&] { return streams.held().running == 0; }));
  };
  ASSERT_NO_FATAL_FAILURE(read("/Docs/a.bin"));
  pump_->Advance(HydrationStreams::kIdle - 1s);
  ASSERT_NO_FATAL_FAILURE(read("/Docs/b.bin"));
  // The look that lets a.bin's stream go; b.bin's was used a second ago.
  pump_->Advance(1s);
  EXPECT_EQ(streams.held().streams, 1u);
  EXPECT_EQ(streams.held().bytes, size);
  pump_->Advance(HydrationStreams::kIdle - 2s);
  EXPECT_EQ(streams.held().streams, 1u);
  pump_->Advance(1s);  // the idle time after b.bin's read
  EXPECT_EQ(streams.held().streams, 0u);
  EXPECT_EQ(streams.held().bytes, 0u);
}

// The link breaks at an odd byte of a GET, and then stalls: the read hands
// over the whole pages it got, takes the GET up again once from there, and
// fails when that one brings nothing by the time limit, rather than going
// round the ended GET's last odd bytes for ever. Time runs on the client's
// manual clock.
TEST_F(Sync, AReadOnALinkThatBreaksAndThenStallsFailsAfterOneTimeLimit) {
  const std::string body = Pattern(8 * kMiB, 7);
  store_.putFile("/Docs/f.bin", body);
  constexpr size_t kCut = 300000;  // not a whole number of pages
  std::atomic<int> gets{0};
  Script([&](const tw::DavRequestRecord& r) -> std::optional<tw::DavReply> {
    if (r.method != "GET") return std::nullopt;
    if (gets++ > 0) return tw::DavReply::stall();
    tw::DavReply reply = store_.handle(r);
    reply.kind = tw::DavReply::Kind::CloseMidBody;
    reply.bodyBytesSent = kCut;
    return reply;
  });
  std::atomic<int64_t> nowMs{1000};
  pelora::client::files::DavClient client(DavConfig(), {[&] { return nowMs.load(); }, true});
  HydrationStreams streams(&client);
  std::atomic<bool> done{false};
  HydrationStreams::TServed served;
  std::thread reader([&] {
    served = streams.Serve("/Docs/f.bin", "", body.size(), 0, kMiB, [&](const char* data, uint64_t at, uint64_t n) {
      EXPECT_EQ(std::memcmp(data, body.data() + at, n), 0) << at << " +" << n;
      return true;
    });
    done = true;
  });
  // The first GET ends by itself, cut mid-body, and the read asks a second
  // for the rest, which stalls. The clock moves only once the share has that
  // second GET: a GET still bringing its bytes (slowly, on a loaded machine)
  // is never timed out. Then each step moves the client's clock on by a
  // second and lets its watchdog look; the time limit is 10 s.
  EXPECT_TRUE(Eventually([&] { return gets.load() >= 2; }, 60s)) << gets.load() << " GETs";
  for (int step = 0; step < 120 && !done; ++step) {
    nowMs += 1000;
    client.watchdogPass();
    std::this_thread::sleep_for(20ms);
  }
  if (!done) {
    // The reader is stuck with the streams' lock held: nothing can end it.
    std::fprintf(stderr, "the read did not end after 120 s on the clock\n");
    std::_Exit(1);
  }
  reader.join();
  EXPECT_FALSE(served.ok);
  EXPECT_FALSE(served.refused);
  EXPECT_EQ(served.cur, kCut / 4096 * 4096);
  EXPECT_EQ(streams.started(), 2u);
  server_->releaseStalls();
}

TEST_F(Sync, AFetchOfAChangedFileRefreshesItsFolder) {
  store_.putFile("/Docs/f.bin", "first version");
  ASSERT_TRUE(Start());
  ASSERT_TRUE(ListDocs());
  store_.putFile("/Docs/f.bin", "the second, longer version", /*announce=*/false);  // the feed would not say so
  // The fetch that finds another version there has Docs listed again
  // before it answers, and the read then fetches the new version.
  EXPECT_EQ(pf::cloud_files::driver::Read(Root() + L"\\Docs\\f.bin"), "the second, longer version");
  EXPECT_EQ(pf::cloud_files::Inspect(Root() + L"\\Docs\\f.bin").size, 26u);
}

// A file that shrank on the share (the feed would not say so) past where a
// read here asks: the share answers 416, which has the folder listed again,
// and the file takes the share's size.
TEST_F(Sync, AReadPastTheEndOfAFileThatShrankOnTheShareRefreshesIt) {
  store_.putFile("/Docs/f.bin", Pattern(12 << 20));
  ASSERT_TRUE(Start());
  ASSERT_TRUE(ListDocs());
  store_.putFile("/Docs/f.bin", "short", /*announce=*/false);
  // Listed again before the read answers: the read lies past the new end.
  EXPECT_EQ(pf::cloud_files::driver::Read(Root() + L"\\Docs\\f.bin", 10 << 20, 4096), "");
  EXPECT_EQ(pf::cloud_files::Inspect(Root() + L"\\Docs\\f.bin").size, 5u);
  EXPECT_EQ(pf::cloud_files::driver::Read(Root() + L"\\Docs\\f.bin"), "short");
}

struct Answer {
  pf::CF_OPERATION_TYPE type;
  pf::NTSTATUS status;
};

class Callbacks : public Sync {
 protected:
  void Watch() {
    FilesProvider::SetExecuteForTests([this](const pf::CF_OPERATION_INFO* op, pf::CF_OPERATION_PARAMETERS* p) {
      std::lock_guard lk(answersMu_);
      pf::NTSTATUS st = op->Type == pf::CF_OPERATION_TYPE_ACK_DELETE   ? p->AckDelete.CompletionStatus
                        : op->Type == pf::CF_OPERATION_TYPE_ACK_RENAME ? p->AckRename.CompletionStatus
                                                                       : p->TransferPlaceholders.CompletionStatus;
      answers_.push_back({op->Type, st});
      return pf::S_OK;
    });
  }
  void Unwatch() { FilesProvider::SetExecuteForTests(nullptr); }
  // Raises one callback as the service would and gives its one answer.
  Answer Raise(void (*entry)(const pf::CF_CALLBACK_INFO*, const pf::CF_CALLBACK_PARAMETERS*), pf::CF_CALLBACK_INFO info,
               pf::CF_CALLBACK_PARAMETERS params) {
    info.CallbackContext = p_.get();
    {
      std::lock_guard lk(answersMu_);
      answers_.clear();
    }
    Watch();
    entry(&info, &params);
    Unwatch();
    std::lock_guard lk(answersMu_);
    EXPECT_EQ(answers_.size(), 1u);
    return answers_.empty() ? Answer{} : answers_.back();
  }
  std::mutex answersMu_;
  std::vector<Answer> answers_;
};

TEST_F(Callbacks, AnItemThatMapsNowhereIsNeverTheShareRoot) {
  ASSERT_TRUE(Start());
  // The feed's first full refresh lists the root on its own; only what the
  // callbacks ask counts.
  ASSERT_TRUE(Eventually([&] { return Count("PROPFIND") > 0; }));
  const size_t before = Count("DELETE") + Count("MOVE") + Count("PROPFIND");
  const std::wstring elsewhere = L"\\somewhere\\else\\x.txt";
  pf::CF_CALLBACK_INFO info;
  info.NormalizedPath = elsewhere.c_str();
  pf::CF_CALLBACK_PARAMETERS params;
  EXPECT_EQ(Raise(&FilesProvider::OnNotifyDelete, info, params).status, pf::STATUS_UNSUCCESSFUL);
  params.Rename.Flags = pf::CF_CALLBACK_RENAME_FLAG_TARGET_IN_SCOPE;
  const std::wstring target = p_->rootOnVolume() + L"\\y.txt";
  params.Rename.TargetPath = target.c_str();
  EXPECT_EQ(Raise(&FilesProvider::OnNotifyRename, info, params).status, pf::STATUS_UNSUCCESSFUL);
  EXPECT_EQ(Raise(&FilesProvider::OnFetchPlaceholders, info, {}).status, pf::STATUS_UNSUCCESSFUL);
  EXPECT_EQ(Count("DELETE") + Count("MOVE") + Count("PROPFIND"), before);
  // With an identity, the identity names the item.
  const std::string id = MakeIdentity("/Docs/a.txt", "e1");
  info.FileIdentity = id.data();
  info.FileIdentityLength = static_cast<uint32_t>(id.size());
  EXPECT_EQ(Raise(&FilesProvider::OnNotifyDelete, info, {}).status, pf::STATUS_SUCCESS);
  EXPECT_FALSE(store_.exists("/Docs/a.txt"));
}

struct MoveOut {
  const char* name;
  bool hydrate;  // read the whole file first
  bool folder;
  bool refused;
};

class MovesOut : public Callbacks, public ::testing::WithParamInterface<MoveOut> {};

TEST_P(MovesOut, OnlyAWholeFileMayLeaveTheRoot) {
  const MoveOut c = GetParam();
  store_.putFile("/Docs/part.bin", Pattern(64 * 1024));
  ASSERT_TRUE(Start());
  ASSERT_TRUE(ListDocs());
  if (c.hydrate) {
    ASSERT_TRUE(pf::cloud_files::driver::Read(Root() + L"\\Docs\\part.bin"));
  }
  const std::wstring source = p_->rootOnVolume() + (c.folder ? L"\\Docs" : L"\\Docs\\part.bin");
  const std::wstring target = L"\\tmp\\outside";
  pf::CF_CALLBACK_INFO info;
  info.NormalizedPath = source.c_str();
  pf::CF_CALLBACK_PARAMETERS params;
  params.Rename.Flags = c.folder ? pf::CF_CALLBACK_RENAME_FLAG_IS_DIRECTORY : 0;
  params.Rename.TargetPath = target.c_str();
  Answer a = Raise(&FilesProvider::OnNotifyRename, info, params);
  EXPECT_EQ(a.status, c.refused ? pf::STATUS_UNSUCCESSFUL : pf::STATUS_SUCCESS);
  EXPECT_EQ(store_.exists("/Docs/part.bin"), c.refused);
}

INSTANTIATE_TEST_SUITE_P(Faults, MovesOut,
                         ::testing::Values(MoveOut{"partial_file", false, false, true},
                                           MoveOut{"whole_file", true, false, false},
                                           MoveOut{"folder", false, true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The share has the item moved before the platform moves it here: a refresh
// in between finds it gone there and must leave it for the rename.
TEST_F(Callbacks, ARefreshWhileARenameIsUnderWayKeepsItsItem) {
  ASSERT_TRUE(Start());
  ASSERT_TRUE(ListDocs());
  ASSERT_TRUE(pf::cloud_files::Inspect(Root() + L"\\readme.txt").inSync);
  const std::wstring source = p_->rootOnVolume() + L"\\readme.txt";
  const std::wstring target = p_->rootOnVolume() + L"\\Docs\\moved.txt";
  pf::CF_CALLBACK_INFO info;
  info.NormalizedPath = source.c_str();
  pf::CF_CALLBACK_PARAMETERS params;
  params.Rename.Flags = pf::CF_CALLBACK_RENAME_FLAG_TARGET_IN_SCOPE;
  params.Rename.TargetPath = target.c_str();
  ASSERT_EQ(Raise(&FilesProvider::OnNotifyRename, info, params).status, pf::STATUS_SUCCESS);
  ASSERT_TRUE(store_.exists("/Docs/moved.txt"));
  p_->RefreshContainer("/");
  EXPECT_TRUE(pf::cloud_files::Inspect(Root() + L"\\readme.txt").exists);
}

TEST_F(Sync, AFeedContainerOutsideTheRootIsSkipped) {
  ASSERT_TRUE(Start());
  fs::create_directories(Home() / "Other");
  std::ofstream(Home() / "Other" / "keep.txt") << "not ours";
  for (const std::string c : {"/../Other", "/Docs/../../Other", "/.."}) p_->RefreshContainer(c);
  EXPECT_TRUE(fs::exists(Home() / "Other" / "keep.txt"));
  for (auto& r : Requests("PROPFIND")) EXPECT_EQ(r.target.find(".."), std::string::npos) << r.target;
}

// ---- uploads ----------------------------------------------------------------------------

TEST_F(Sync, AnUploadTheShareStoresWithAnotherSizeIsAFailureAndRetried) {
  ASSERT_TRUE(Start());
  ASSERT_TRUE(pf::cloud_files::offline::WriteFile(Root() + L"\\up.txt", "twelve bytes"));
  Script([&](const tw::DavRequestRecord& r) -> std::optional<tw::DavReply> {
    if (r.method == "PUT") {
      store_.putFile("/up.txt", "twelve");  // the share kept only part of it
      return tw::DavReply::answer(201);
    }
    return std::nullopt;
  });
  EXPECT_EQ(p_->Upload(L"up.txt", TLocalKind::PlainFile), FilesProvider::TUploadResult::Failed);
  auto item = pf::cloud_files::Inspect(Root() + L"\\up.txt");
  EXPECT_FALSE(item.inSync);                          // a refresh will not take it for the share's copy
  EXPECT_EQ(p_->FailedPaths().count(L"up.txt"), 1u);  // retried with back-off, the failure shown
  EXPECT_EQ(p_->PendingPaths().count(L"up.txt"), 1u);
}

TEST_F(Sync, AnUploadTheShareListsWithoutASizeIsTakenAtItsWord) {
  ASSERT_TRUE(Start());
  ASSERT_TRUE(pf::cloud_files::offline::WriteFile(Root() + L"\\up.txt", "twelve bytes"));
  Script([&](const tw::DavRequestRecord& r) -> std::optional<tw::DavReply> {
    if (r.method != "PROPFIND" || r.target != "/up.txt") return std::nullopt;
    tw::DavReply reply = store_.handle(r);
    const size_t from = reply.body.find("<D:getcontentlength>");
    const size_t to = reply.body.find("</D:getcontentlength>");
    if (from != std::string::npos && to != std::string::npos)
      reply.body.erase(from, to + std::strlen("</D:getcontentlength>") - from);
    return reply;
  });
  EXPECT_EQ(p_->Upload(L"up.txt", TLocalKind::PlainFile), FilesProvider::TUploadResult::Done);
  EXPECT_EQ(store_.content("/up.txt"), "twelve bytes");
  EXPECT_TRUE(pf::cloud_files::Inspect(Root() + L"\\up.txt").inSync);
  EXPECT_EQ(p_->FailedPaths().count(L"up.txt"), 0u);
}

// A share that lists every tag weak and refuses every write naming one: the
// edit goes up without a condition once the share has refused the version
// it lists itself a few times, and never waits for ever unseen.
TEST_F(Sync, AShareThatRefusesTheTagsItListsStillGetsTheEdit) {
  ASSERT_TRUE(Start());
  ASSERT_TRUE(ListDocs());
  std::atomic<int> refused{0};
  Script([&](const tw::DavRequestRecord& r) -> std::optional<tw::DavReply> {
    if (r.method == "PUT" && !r.header("If-Match").empty()) {
      ++refused;
      return tw::DavReply::answer(412);
    }
    if (r.method != "PROPFIND") return std::nullopt;
    tw::DavReply reply = store_.handle(r);
    for (size_t at = 0; (at = reply.body.find("<D:getetag>", at)) != std::string::npos; at += 13)
      reply.body.insert(at + 11, "W/");
    return reply;
  });
  ASSERT_EQ(pf::cloud_files::driver::Read(Root() + L"\\Docs\\a.txt"), "alpha");
  ASSERT_TRUE(pf::cloud_files::driver::Append(Root() + L"\\Docs\\a.txt", " edited"));
  FilesProvider::TUploadResult result = FilesProvider::TUploadResult::Changed;
  for (int i = 0; i < 10 && result == FilesProvider::TUploadResult::Changed; ++i)
    result = p_->Upload(L"Docs\\a.txt", TLocalKind::FileNotInSync);
  EXPECT_EQ(result, FilesProvider::TUploadResult::Done);
  EXPECT_EQ(store_.content("/Docs/a.txt"), "alpha edited");
  EXPECT_EQ(refused.load(), 3);
  EXPECT_TRUE(p_->PendingPaths().empty());
  EXPECT_TRUE(p_->FailedPaths().empty());
}

// A share that gives no tags: a file listed there is changed and deleted
// from here with no condition to name, also by a provider started again
// (which has not seen the listing itself), never as a name new here.
TEST_F(Sync, AShareWithoutTagsTakesEditsAndDeletesOfWhatWasListed) {
  Script([&](const tw::DavRequestRecord& r) -> std::optional<tw::DavReply> {
    if ((r.method == "PUT" || r.method == "DELETE") && r.header("If-None-Match") == "*" && store_.exists(r.target))
      return tw::DavReply::answer(412);
    if (r.method != "PROPFIND") return std::nullopt;
    tw::DavReply reply = store_.handle(r);
    for (size_t from; (from = reply.body.find("<D:getetag>")) != std::string::npos;)
      reply.body.erase(from, reply.body.find("</D:getetag>", from) + std::strlen("</D:getetag>") - from);
    return reply;
  });
  ASSERT_TRUE(Start());
  ASSERT_TRUE(ListDocs());
  p_->Stop(false);
  p_.reset();
  ASSERT_TRUE(Start());
  ASSERT_TRUE(pf::cloud_files::driver::Append(Root() + L"\\Docs\\a.txt", " more"));
  EXPECT_EQ(p_->Upload(L"Docs\\a.txt", TLocalKind::FileNotInSync), FilesProvider::TUploadResult::Done);
  EXPECT_EQ(store_.content("/Docs/a.txt"), "alpha more");
  EXPECT_FALSE(store_.exists("/Docs/a (2).txt"));
  EXPECT_TRUE(pf::cloud_files::driver::Remove(Root() + L"\\readme.txt"));
  EXPECT_FALSE(store_.exists("/readme.txt"));
}

TEST_F(Sync, AWriteWhileTheUploadIsMarkedInSyncIsNotLost) {
  ASSERT_TRUE(Start());
  ASSERT_TRUE(pf::cloud_files::offline::WriteFile(Root() + L"\\w.txt", "first"));
  std::atomic<bool> once{true};
  FilesProvider::SetBeforeMarkForTests([&](const std::wstring& path) {
    if (path == L"w.txt" && once.exchange(false)) {
      ASSERT_TRUE(pf::cloud_files::driver::Append(Root() + L"\\w.txt", " and more"));
    }
  });
  EXPECT_EQ(p_->Upload(L"w.txt", TLocalKind::PlainFile), FilesProvider::TUploadResult::Changed);
  EXPECT_FALSE(pf::cloud_files::Inspect(Root() + L"\\w.txt").inSync);
  // Not in sync, so the queue sends it again; its new bytes are kept.
  EXPECT_EQ(pf::cloud_files::driver::Read(Root() + L"\\w.txt"), "first and more");
}

// ---- the watcher ------------------------------------------------------------------------

// The watcher passes over the "added" record of each placeholder a listing
// made, once. A name the listing could not make (a local file held it) is
// looked at by the queue even when its record was passed over meanwhile,
// and a removal, lost records, a failed request or a minute without the
// record ends the passing over, so no local change goes unseen.
TEST_F(Sync, TheWatcherPassesOverOnlyThePlaceholdersAListingMade) {
  QuietWatch();
  ASSERT_TRUE(Start());
  ASSERT_TRUE(ListDocs());
  ASSERT_TRUE(pf::cloud_files::offline::WriteFile(Root() + L"\\Docs\\theirs.txt", "mine"));
  const std::vector<std::wstring> names{L"made.txt", L"theirs.txt", L"later.txt", L"gone.txt", L"lost.txt"};
  pf::CF_PLACEHOLDER_CREATE_INFO records[5];
  records[1].Result = static_cast<pf::HRESULT>(0x80070000u | pf::ERROR_ALREADY_EXISTS);
  p_->ExpectMadeHere(L"Docs", names);
  EXPECT_TRUE(p_->TakeMadeHere(L"Docs\\made.txt"));    // its record came before the answer
  EXPECT_TRUE(p_->TakeMadeHere(L"Docs\\theirs.txt"));  // the local file's, taken for one made here
  p_->DropMadeHere(L"Docs\\gone.txt");
  p_->SettleMadeHere(L"Docs", names, records, true);
  EXPECT_FALSE(p_->TakeMadeHere(L"Docs\\made.txt"));  // one record each
  EXPECT_FALSE(p_->TakeMadeHere(L"Docs\\gone.txt"));
  EXPECT_FALSE(p_->TakeMadeHere(L"Docs\\theirs.txt"));
  // The local file goes up all the same.
  EXPECT_TRUE(AdvanceUntil([&] { return store_.content("/Docs/theirs.txt") == "mine"; }));

  p_->ExpectMadeHere(L"Docs", {L"lost.txt"});
  p_->LoseMadeHere();
  EXPECT_FALSE(p_->TakeMadeHere(L"Docs\\lost.txt"));
  p_->ExpectMadeHere(L"Docs", {L"lost.txt"});
  p_->SettleMadeHere(L"Docs", {L"lost.txt"}, records, false);  // the request failed
  EXPECT_FALSE(p_->TakeMadeHere(L"Docs\\lost.txt"));

  // later.txt was made but its record never came: after a minute it is not
  // waited for any more.
  pump_->Advance(61s);
  EXPECT_FALSE(p_->TakeMadeHere(L"Docs\\later.txt"));
}

// A watcher whose first read completes, when the test says, with 0 bytes:
// the records did not fit. Later reads never complete.
struct OverflowControl {
  std::mutex mu;
  pf::Event* first = nullptr;
  int reads = 0;
};

class OverflowingWatcher : public pf::DirectoryWatcher {
 public:
  explicit OverflowingWatcher(OverflowControl* c) : c_(c) {}
  bool Read(void*, uint32_t, bool, uint32_t, pf::Event* done) override {
    std::lock_guard lk(c_->mu);
    if (c_->reads++ == 0) c_->first = done;
    return true;
  }
  bool Result(uint32_t* bytes) override {
    *bytes = 0;
    return true;
  }
  void Cancel() override {}

 private:
  OverflowControl* c_;
};

TEST_F(Sync, LostWatcherEventsRescanPlainFilesToo) {
  OverflowControl control;
  pf::SetDirectoryWatcherFactory([&](std::wstring_view) { return std::make_unique<OverflowingWatcher>(&control); });
  ASSERT_TRUE(Start());
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lk(control.mu);
    return control.first != nullptr;
  }));
  // Written while the events were lost: nothing was seen of it.
  ASSERT_TRUE(pf::cloud_files::offline::WriteFile(Root() + L"\\lost.txt", "unseen"));
  EXPECT_EQ(pf::cloud_files::Inspect(Root() + L"\\lost.txt").placeholder, false);
  {
    std::lock_guard lk(control.mu);
    control.first->Set();
  }
  ASSERT_TRUE(Eventually([&] { return store_.content("/lost.txt") == "unseen"; }));
  EXPECT_TRUE(Eventually([&] { return pf::cloud_files::Inspect(Root() + L"\\lost.txt").inSync; }));
}

// A watch that fails (it cannot be opened, or a read is refused) is opened
// again, after a pause on the clock that doubles from a second when the
// watch could not be started, and what changed meanwhile is found by a rescan.
struct WatchFault {
  const char* name;
  enum class How { CannotOpen, FirstReadRefused, LaterReadRefused } how;
  size_t failingWatches;
  std::vector<std::chrono::seconds> minGaps;  // between one open and the next
};

class FlakyWatcher : public pf::DirectoryWatcher {
 public:
  FlakyWatcher(bool refuseFirst, bool refuseSecond, std::function<void(pf::Event*)> firstRead)
      : refuseFirst_(refuseFirst), refuseSecond_(refuseSecond), firstRead_(std::move(firstRead)) {}
  bool Read(void* buffer, uint32_t size, bool, uint32_t, pf::Event* done) override {
    ++reads_;
    if (reads_ == 1 && refuseFirst_) return false;
    if (reads_ == 2 && refuseSecond_) return false;
    if (reads_ == 1 && refuseSecond_) {
      // One record of a name the provider does not know, when the test says.
      static const char16_t kName[] = u"gone.txt";
      auto* rec = static_cast<pf::FILE_NOTIFY_INFORMATION*>(buffer);
      rec->NextEntryOffset = 0;
      rec->Action = pf::FILE_ACTION_REMOVED;
      rec->FileNameLength = 16;
      std::memcpy(rec->FileName, kName, 16);
      bytes_ = 12 + 16;
      (void)size;
      firstRead_(done);
    }
    return true;  // otherwise it never completes
  }
  bool Result(uint32_t* bytes) override {
    *bytes = bytes_;
    return true;
  }
  void Cancel() override {}

 private:
  bool refuseFirst_, refuseSecond_;
  std::function<void(pf::Event*)> firstRead_;
  int reads_ = 0;
  uint32_t bytes_ = 0;
};

class WatchFaults : public Sync, public ::testing::WithParamInterface<WatchFault> {};

TEST_P(WatchFaults, AFailedWatchIsOpenedAgainAndRescans) {
  const WatchFault c = GetParam();
  std::mutex mu;
  std::vector<pf::Clock::time_point> opens;
  pf::Event* firstRead = nullptr;
  pf::SetDirectoryWatcherFactory([&](std::wstring_view) -> std::unique_ptr<pf::DirectoryWatcher> {
    std::lock_guard lk(mu);
    opens.push_back(pump_->Clock().now());
    const bool failing = opens.size() <= c.failingWatches;
    if (failing && c.how == WatchFault::How::CannotOpen) return nullptr;
    return std::make_unique<FlakyWatcher>(failing && c.how == WatchFault::How::FirstReadRefused,
                                          failing && c.how == WatchFault::How::LaterReadRefused, [&](pf::Event* done) {
                                            std::lock_guard lk2(mu);
                                            firstRead = done;
                                          });
  });
  // The share's feed says nothing, so only the watch moves things here.
  Script([](const tw::DavRequestRecord& r) -> std::optional<tw::DavReply> {
    if (r.method == "REPORT") return tw::DavReply::stall();
    return std::nullopt;
  });
  ASSERT_TRUE(Start());
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lk(mu);
    return !opens.empty();
  }));
  // Written while no watch saw it.
  ASSERT_TRUE(pf::cloud_files::offline::WriteFile(Root() + L"\\lost.txt", "unseen"));
  if (c.how == WatchFault::How::LaterReadRefused) {
    ASSERT_TRUE(Eventually([&] {
      std::lock_guard lk(mu);
      return firstRead != nullptr;
    }));
    std::lock_guard lk(mu);
    firstRead->Set();
  }
  ASSERT_TRUE(AdvanceUntil([&] { return store_.content("/lost.txt") == "unseen"; }));
  std::lock_guard lk(mu);
  ASSERT_EQ(opens.size(), c.failingWatches + 1);
  for (size_t i = 0; i < c.minGaps.size(); ++i) EXPECT_GE(opens[i + 1] - opens[i], c.minGaps[i]) << "open " << i + 2;
  server_->releaseStalls();
}

INSTANTIATE_TEST_SUITE_P(Faults, WatchFaults,
                         ::testing::Values(WatchFault{"cannot_open", WatchFault::How::CannotOpen, 2, {1s, 2s}},
                                           WatchFault{
                                               "first_read_refused", WatchFault::How::FirstReadRefused, 2, {1s, 2s}},
                                           WatchFault{"later_read_refused", WatchFault::How::LaterReadRefused, 1, {}}),
                         [](const auto& info) { return std::string(info.param.name); });

// The walk at start meets plain files left while the program was not
// running, and goes on past 4096 folders.
TEST_F(Sync, TheStartWalkUploadsPlainFilesBeyondFourThousandFolders) {
  Script([](const tw::DavRequestRecord& r) -> std::optional<tw::DavReply> {
    if (r.method == "REPORT") return tw::DavReply::stall();
    return std::nullopt;
  });
  ASSERT_TRUE(Start());
  p_->Stop(false);
  p_.reset();
  // 4100 listed folders, in sync; the last one in name order holds a file
  // written while the program was not running.
  const int kFolders = 4100;
  std::vector<std::wstring> names;
  std::vector<std::string> ids;
  for (int i = 0; i < kFolders; ++i) {
    wchar_t n[16];
    std::swprintf(n, 16, L"f%04d", i);
    names.push_back(n);
    ids.push_back("/" + pf::to_utf8(n));
  }
  std::vector<pf::CF_PLACEHOLDER_CREATE_INFO> creates(names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    creates[i].RelativeFileName = names[i].c_str();
    creates[i].FileIdentity = ids[i].data();
    creates[i].FileIdentityLength = static_cast<uint32_t>(ids[i].size());
    creates[i].FsMetadata.BasicInfo.FileAttributes = pf::FILE_ATTRIBUTE_DIRECTORY;
    creates[i].Flags =
        pf::CF_PLACEHOLDER_CREATE_FLAG_MARK_IN_SYNC | pf::CF_PLACEHOLDER_CREATE_FLAG_DISABLE_ON_DEMAND_POPULATION;
  }
  uint32_t done = 0;
  ASSERT_TRUE(pf::succeeded(pf::CfCreatePlaceholders(FilesRootFolder(L"Work"), creates.data(),
                                                     static_cast<uint32_t>(creates.size()), 0, &done)));
  const std::string last = pf::to_utf8(names.back());
  store_.makeFolder("/" + last);
  ASSERT_TRUE(pf::cloud_files::offline::WriteFile(FilesRootFolder(L"Work") + L"\\" + names.back() + L"\\late.txt",
                                                  "written offline"));
  ASSERT_TRUE(Start());
  EXPECT_TRUE(Eventually([&] { return store_.content("/" + last + "/late.txt") == "written offline"; }))
      << Diag("walk", Count("REPORT"), Count("PROPFIND"), Count("PUT"));
  server_->releaseStalls();
}

}  // namespace
