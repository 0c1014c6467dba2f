// The provider against Debian's Apache mod_dav, which has no change feed,
// with real programs on the mounted root: changes made on the server while
// the mount runs, names that need encoding, and several programs reading one
// cold file at once. Time moves on the manual clock of a TestPump.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "PeloraWindows/files/provider.h"
#include "PeloraWindows/files/roots.h"
#include "PeloraWindows/files/tests/files_fixture.h"
#include "platform/files.h"
#include "platform/test_pump.h"
#include "testing/webdav/apache_server.h"
#include "testing/webdav/dropping_proxy.h"
#include "testing/webdav/test_cert.h"
#include "testing/webdav/trickle_proxy.h"

using namespace pelora::winclient::files;

namespace {

using test_support::Pattern;
using test_support::ShellOut;

class Live : public test_support::ApacheFilesHome {
 protected:
  void SetUp() override {
    ApacheFilesHome::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    rig_->writeFile("Docs/a.txt", "alpha");
    rig_->writeFile("readme.txt", "hello");
  }
  void TearDown() override {
    // With PELORA_FILES_LOG set, a failure shows what the provider did.
    if (HasFailure() && std::getenv("PELORA_FILES_LOG"))
      std::cout << ShellOut("cat " + (base_ / "local" / "Pelora" / "files.log").string());
    pf::cloud_files::driver::SetAfterNotifyAnswerForTests(nullptr);
    FilesProvider::SetBeforeRefreshOpenForTests(nullptr);
    FilesProvider::SetAfterRefreshListingForTests(nullptr);
    FilesProvider::SetBeforeMarkForTests(nullptr);
    if (p_) p_->Stop(true);
    p_.reset();
    ApacheFilesHome::TearDown();
  }
  // `port`: where the provider reaches the share (0: the rig itself).
  FilesProvider* Start(uint16_t port = 0) {
    TFilesConfig c;
    c.folderName = L"Work";
    c.rootFolder = FilesRootFolder(L"Work");
    c.workspaceId = L"ws-1";
    c.dav.host = "127.0.0.1";
    c.dav.port = port ? port : rig_->port();
    c.dav.clientCertPem = identity_.certPem;
    c.dav.clientKeyPem = identity_.keyPem;
    c.dav.hostCertPem = rig_->certPem();
    c.dav.timeoutSeconds = 10;
    std::wstring error;
    p_ = FilesProvider::Start(std::move(c), &error);
    EXPECT_TRUE(p_) << pf::to_utf8(error);
    if (p_) p_->WaitForResumeWalk();
    return p_.get();
  }
  std::string Root() const { return Native(p_->config().rootFolder); }
  // Moves the clock `step` seconds at a time, giving the threads real time, until `done` holds.
  bool AdvanceUntil(const std::function<bool()>& done, int seconds = 120, int step = 1) {
    return test_support::AdvanceUntil(*pump_, p_.get(), done, seconds, step);
  }
  // Waits in real time (threads and sockets) until `done` holds.
  static bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (done()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return done();
  }
  // What another client of the share does: curl with `args` on `relative`.
  std::string Colleague(const std::string& args, const std::string& relative, int* code) {
    const auto dir = base_ / "curl";
    fs::create_directories(dir);
    std::ofstream(dir / "cert.pem") << identity_.certPem;
    std::ofstream(dir / "key.pem") << identity_.keyPem;
    return ShellOut("curl -sS -k --cert " + (dir / "cert.pem").string() + " --key " + (dir / "key.pem").string() + " " +
                        args + " \"https://127.0.0.1:" + std::to_string(rig_->port()) + "/" + relative + "\"",
                    code);
  }
  // `curl -T` of `content` to `relative`.
  void ShareWrites(const std::string& relative, const std::string& content) {
    const auto body = base_ / "curl" / "body";
    fs::create_directories(body.parent_path());
    std::ofstream(body, std::ios::binary) << content;
    int code = -1;
    const std::string out = Colleague("-o /dev/null -w %{http_code} -T " + body.string(), relative, &code);
    ASSERT_EQ(code, 0) << out;
    ASSERT_TRUE(out == "204" || out == "201") << out;
    ASSERT_EQ(ServerFile(relative), content);
  }

  std::unique_ptr<FilesProvider> p_;
};

TEST_F(Live, WithoutAFeedTheFullListingBringsTheServersAddsAndDeletes) {
  ASSERT_TRUE(Start());
  int code = -1;
  ASSERT_EQ(ShellOut("cd " + Root() + " && ls Docs . && cat readme.txt", &code),
            ".:\nDocs\nreadme.txt\n\nDocs:\na.txt\nhello");
  // Apache does not know the feed's request; that is no reason to stop looking.
  ASSERT_TRUE(Eventually([&] { return !Logged("REPORT").empty(); }));
  EXPECT_NE(Logged("REPORT")[0].find(" 501"), std::string::npos) << Logged("REPORT")[0];

  rig_->writeFile("Docs/added.txt", "new on the server");
  fs::remove(rig_->documentRoot() / "readme.txt");
  // The next full listing is due 10 minutes after the first one.
  ASSERT_TRUE(AdvanceUntil([&] { return ShellOut("ls " + Root() + "/Docs") == "a.txt\nadded.txt\n"; }, 660, 10))
      << ShellOut("ls -R " + Root());
  EXPECT_EQ(ShellOut("cat " + Root() + "/Docs/added.txt"), "new on the server");
  EXPECT_TRUE(AdvanceUntil([&] { return ShellOut("ls " + Root()) == "Docs\n"; }, 5));
}

TEST_F(Live, NamesBeyondTheBasicPlaneAndOnesThatNeedEncodingRoundTrip) {
  const std::string odd = "smile \xF0\x9F\x98\x80 #1 %41 ?.txt";
  rig_->writeFile("Docs/" + odd, "from the server");
  ASSERT_TRUE(Start());
  const std::string docs = Root() + "/Docs";
  EXPECT_EQ(ShellOut("ls \"" + docs + "\""), "a.txt\n" + odd + "\n");
  EXPECT_EQ(ShellOut("cat \"" + docs + "/" + odd + "\""), "from the server");

  // A new file with such a name is pending under its own name, then goes up.
  const std::string made = "party \xF0\x9F\x8E\x89 %20 #?.txt";
  std::ofstream(base_ / "made.txt") << "made here";
  int code = -1;
  ShellOut("cp " + (base_ / "made.txt").string() + " \"" + docs + "/" + made + "\"", &code);
  ASSERT_EQ(code, 0);
  const std::wstring relative = L"Docs\\" + pf::to_wide(made);
  EXPECT_TRUE(Eventually([&] { return p_->PendingPaths() == std::set<std::wstring>{relative}; }))
      << pf::to_utf8(p_->PendingPaths().empty() ? L"(none)" : *p_->PendingPaths().begin());
  ASSERT_TRUE(AdvanceUntil([&] { return ServerFile("Docs/" + made) == "made here"; }));
  EXPECT_TRUE(Eventually([&] { return p_->PendingPaths().empty(); }));
  EXPECT_TRUE(p_->FailedPaths().empty());

  // A local change to the server's file goes up under the same name.
  ShellOut("echo again >> \"" + docs + "/" + odd + "\"", &code);
  ASSERT_EQ(code, 0);
  EXPECT_TRUE(AdvanceUntil([&] { return ServerFile("Docs/" + odd) == "from the serveragain\n"; }));
  EXPECT_TRUE(Eventually([&] { return p_->PendingPaths().empty(); }));
}

TEST_F(Live, ConcurrentReadersOfOneColdFileShareEachFetch) {
  const std::string body = Pattern(64 * 1024 * 1024, 4242);
  rig_->writeFile("Docs/big.bin", body);
  std::ofstream(base_ / "big.ref", std::ios::binary) << body;
  const std::string want = ShellOut("sha256sum < " + (base_ / "big.ref").string());
  ASSERT_TRUE(Start());
  ASSERT_EQ(ShellOut("ls " + Root() + "/Docs"), "a.txt\nbig.bin\n");
  const std::string file = Root() + "/Docs/big.bin";
  const std::string out = (base_ / "sum").string();
  int code = -1;
  ShellOut("for i in 1 2 3 4; do (sha256sum < " + file + " > " + out + "$i) & done; wait", &code, 120);
  ASSERT_EQ(code, 0);
  for (int i = 1; i <= 4; ++i) {
    std::ifstream f(out + std::to_string(i));
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(f), {}), want) << "reader " << i;
  }
  // The readers wait for one another's GETs instead of each fetching every
  // range again (a reader that falls far behind may take one of its own).
  const auto gets = Logged("GET /Docs/big.bin");
  EXPECT_GE(gets.size(), 1u);
  EXPECT_LE(gets.size(), 4u) << gets.size() << " GETs, the first " << gets.front();
}

TEST_F(Live, OnASlowLinkABigFileOpensAndEachReadIsAnsweredAsItsBytesArrive) {
  // A little over 8 MiB: at about 100 kB/s the whole file takes 90 s, more
  // than the system waits for one answer without progress.
  const std::string body = Pattern(9 * 1024 * 1024, 99);
  rig_->writeFile("Docs/big.bin", body);
  tw::TrickleProxy slow(rig_->port(), 100 * 1000);
  ASSERT_TRUE(Start(slow.port()));
  ASSERT_EQ(ShellOut("ls " + Root() + "/Docs"), "a.txt\nbig.bin\n");
  const std::string file = Root() + "/Docs/big.bin";
  int code = -1;
  EXPECT_EQ(ShellOut("head -c 5000 " + file, &code), body.substr(0, 5000));
  EXPECT_EQ(code, 0);
  // A read in the middle starts its own GET there and is answered as soon
  // as its bytes are in, not after a whole block.
  EXPECT_EQ(ShellOut("dd if=" + file + " bs=1000 skip=7001 count=3 status=none", &code), body.substr(7001000, 3000));
  EXPECT_EQ(code, 0);
}

// A file edited on the share after this side fetched it, then edited here:
// the share's edit keeps the name, the local one goes up beside it under the
// next free name. A local rm of a file changed on the share leaves the
// share's version, which shows up here again.
TEST_F(Live, AnEditOnTheShareSinceTheFetchIsKeptBesideTheLocalOne) {
  ASSERT_TRUE(Start());
  const std::string docs = Root() + "/Docs";
  ASSERT_EQ(ShellOut("cat " + docs + "/a.txt"), "alpha");
  ASSERT_EQ(ShellOut("cat " + Root() + "/readme.txt"), "hello");
  ShareWrites("Docs/a.txt", "theirs, written on the share");

  int code = -1;
  ShellOut("echo mine >> " + docs + "/a.txt", &code);
  ASSERT_EQ(code, 0);
  ASSERT_TRUE(AdvanceUntil([&] { return ServerFile("Docs/a (2).txt") == "alphamine\n"; }))
      << ServerFile("Docs/a.txt") << " | " << ShellOut("ls " + docs);
  EXPECT_EQ(ServerFile("Docs/a.txt"), "theirs, written on the share");
  EXPECT_TRUE(Eventually([&] { return p_->PendingPaths().empty(); }));
  EXPECT_TRUE(p_->FailedPaths().empty());
  EXPECT_EQ(ShellOut("ls " + docs), "a (2).txt\na.txt\n");
  EXPECT_EQ(ShellOut("cat " + docs + "/a.txt"), "theirs, written on the share");
  EXPECT_EQ(ShellOut("cat \"" + docs + "/a (2).txt\""), "alphamine\n");
  // Each name now stands for its own version: an edit of either goes up as usual.
  ShellOut("echo again >> " + docs + "/a.txt", &code);
  ASSERT_EQ(code, 0);
  EXPECT_TRUE(AdvanceUntil([&] { return ServerFile("Docs/a.txt") == "theirs, written on the shareagain\n"; }));
  EXPECT_EQ(ShellOut("ls " + docs), "a (2).txt\na.txt\n");

  ShareWrites("readme.txt", "hello again, from the share");
  ShellOut("rm " + Root() + "/readme.txt", &code);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(ServerFile("readme.txt"), "hello again, from the share");
  EXPECT_TRUE(AdvanceUntil([&] { return ShellOut("cat " + Root() + "/readme.txt") == "hello again, from the share"; }))
      << ShellOut("ls " + Root());
  // A file in step with the share is deleted there as before.
  ShellOut("rm " + Root() + "/readme.txt", &code);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(ServerFile("readme.txt"), "(missing)");
}

// Programs save by writing a new file and renaming it over the old one.
// After the share changed the file, such a save keeps both versions as an
// edit in place does: the share's keeps the name, this side's goes up beside
// it. A name the share got after the folder was listed here is kept the same
// way when a program here makes it, or renames a file onto it.
TEST_F(Live, SavesByRenameAndNewNamesNeverReplaceWhatTheShareGotMeanwhile) {
  ASSERT_TRUE(Start());
  const std::string docs = Root() + "/Docs";
  ASSERT_EQ(ShellOut("ls " + docs + " && cat " + docs + "/a.txt " + Root() + "/readme.txt"), "a.txt\nalphahello");
  struct Case {
    std::string name, program, theirs, mine, kept;
  };
  const std::vector<Case> cases = {
      {"Docs/a.txt", "sed -i s/alpha/mine/ " + docs + "/a.txt", "theirs, after the fetch", "mine", "Docs/a (2).txt"},
      {"readme.txt",
       "printf mine > " + Root() + "/readme.txt.new && mv " + Root() + "/readme.txt.new " + Root() + "/readme.txt",
       "theirs too", "mine", "readme (2).txt"},
      {"Docs/notes.txt", "printf mine > " + docs + "/notes.txt", "theirs, new on the share", "mine",
       "Docs/notes (2).txt"},
  };
  for (const auto& c : cases) {
    ShareWrites(c.name, c.theirs);
    int code = -1;
    ShellOut(c.program, &code);
    ASSERT_EQ(code, 0) << c.program;
    EXPECT_TRUE(AdvanceUntil([&] { return ServerFile(c.kept) == c.mine; })) << c.name << ": " << ServerFile(c.name);
    EXPECT_EQ(ServerFile(c.name), c.theirs);
  }
  // Synced files renamed onto a name the share just got, in their folder and in another.
  int code = -1;
  ShellOut("printf b > " + docs + "/b-draft.txt && printf c > " + docs + "/c-draft.txt", &code);
  ASSERT_TRUE(AdvanceUntil([&] {
    return ServerFile("Docs/b-draft.txt") == "b" && ServerFile("Docs/c-draft.txt") == "c" && p_->PendingPaths().empty();
  }));
  ShareWrites("Docs/b.txt", "theirs b");
  ShareWrites("c.txt", "theirs c");
  ShellOut("mv " + docs + "/b-draft.txt " + docs + "/b.txt && mv " + docs + "/c-draft.txt " + Root() + "/c.txt", &code);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(ServerFile("Docs/b.txt"), "theirs b");
  EXPECT_EQ(ServerFile("Docs/b (2).txt"), "b");
  EXPECT_EQ(ServerFile("Docs/b-draft.txt"), "(missing)");
  EXPECT_EQ(ServerFile("c.txt"), "theirs c");
  EXPECT_EQ(ServerFile("c (2).txt"), "c");
  EXPECT_TRUE(AdvanceUntil([&] { return ShellOut("cd " + Root() + " && cat c.txt \"c (2).txt\"") == "theirs cc"; }))
      << ShellOut("ls " + Root());

  // Here too, each name shows its version once the folder is listed again.
  const std::string want = "a (2).txt\na.txt\nb (2).txt\nb.txt\nnotes (2).txt\nnotes.txt\n";
  EXPECT_TRUE(AdvanceUntil([&] { return ShellOut("ls " + docs) == want; }, 660, 10)) << ShellOut("ls " + docs);
  EXPECT_TRUE(AdvanceUntil([&] { return ShellOut("cat " + docs + "/b.txt") == "theirs b"; }, 660, 10));
  EXPECT_EQ(ShellOut("cd " + docs + " && cat a.txt \"a (2).txt\" notes.txt \"notes (2).txt\" \"b (2).txt\""),
            "theirs, after the fetchminetheirs, new on the sharemineb");
  EXPECT_EQ(ShellOut("cd " + Root() + " && cat readme.txt \"readme (2).txt\""), "theirs toomine");

  // A synced file renamed over another replaces it on the share only while
  // the share still holds the version this side has.
  ShareWrites("Docs/b.txt", "theirs b, again");
  ShellOut("cd " + docs + " && mv \"b (2).txt\" b.txt", &code);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(ServerFile("Docs/b.txt"), "theirs b, again");
  EXPECT_EQ(ServerFile("Docs/b (3).txt"), "b");
  EXPECT_TRUE(AdvanceUntil([&] { return ShellOut("cd " + docs + " && cat b.txt \"b (3).txt\"") == "theirs b, againb"; },
                           660, 10));
  ShellOut("cd " + docs + " && mv \"b (3).txt\" b.txt", &code);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(ServerFile("Docs/b.txt"), "b");
  EXPECT_EQ(ServerFile("Docs/b (3).txt"), "(missing)");
  EXPECT_EQ(ServerFile("Docs/b (4).txt"), "(missing)");
  EXPECT_TRUE(Eventually([&] { return p_->PendingPaths().empty(); }));
  EXPECT_TRUE(p_->FailedPaths().empty());
}

// A program appends to the file while the copy that keeps it beside the
// share's newer version goes up: the append is not dropped with the local
// bytes, it goes up in the copy.
TEST_F(Live, AnAppendWhileAConflictCopyGoesUpIsKept) {
  ASSERT_TRUE(Start());
  const std::string docs = Root() + "/Docs";
  ASSERT_EQ(ShellOut("cat " + docs + "/a.txt"), "alpha");
  ShareWrites("Docs/a.txt", "theirs");
  std::atomic<bool> appended{false};
  // Runs once the copy is on the share, before the local bytes are dropped.
  FilesProvider::SetBeforeMarkForTests([&](const std::wstring& relative) {
    if (relative == L"Docs\\a.txt" && !appended.exchange(true)) ShellOut("echo more >> " + docs + "/a.txt");
  });
  int code = -1;
  ShellOut("echo mine >> " + docs + "/a.txt", &code);
  ASSERT_EQ(code, 0);
  EXPECT_TRUE(AdvanceUntil([&] { return ServerFile("Docs/a (2).txt") == "alphamine\nmore\n"; }))
      << ServerFile("Docs/a (2).txt") << " | " << ShellOut("cat " + docs + "/a.txt");
  FilesProvider::SetBeforeMarkForTests(nullptr);
  EXPECT_TRUE(appended);
  EXPECT_EQ(ServerFile("Docs/a.txt"), "theirs");
  EXPECT_TRUE(Eventually([&] { return p_->PendingPaths().empty(); }));
  EXPECT_EQ(ShellOut("ls " + docs), "a (2).txt\na.txt\n");
  EXPECT_EQ(ShellOut("cat " + docs + "/a.txt"), "theirs");
  EXPECT_EQ(ShellOut("cat \"" + docs + "/a (2).txt\""), "alphamine\nmore\n");
}

// The system removes a file only after the provider's answer to its delete.
// A refresh that lists the folder in between still finds the file, held by
// the program deleting it: it leaves it alone, and the share's newer copy
// shows up once the file is gone.
TEST_F(Live, TheSharesNewerCopyOfAFileDeletedHereShowsUpEvenWhenARefreshListsItMidDelete) {
  ASSERT_TRUE(Start());
  const std::string readme = Root() + "/readme.txt";
  // Listed here in full: a look-up of a name the folder lacks asks the provider nothing.
  ASSERT_EQ(ShellOut("ls " + Root()), "Docs\nreadme.txt\n");
  ASSERT_EQ(ShellOut("cat " + readme), "hello");
  std::atomic<bool> listed{false};
  FilesProvider::SetBeforeRefreshOpenForTests([&](const std::wstring& full) {
    if (full.ends_with(L"readme.txt")) listed = true;
  });
  pf::cloud_files::driver::SetAfterNotifyAnswerForTests([&](pf::CF_CALLBACK_TYPE type, const std::wstring& rel) {
    if (type == pf::CF_CALLBACK_TYPE_NOTIFY_DELETE && rel == L"readme.txt") {
      EXPECT_TRUE(Eventually([&] { return listed.load(); })) << "no refresh reached the file";
    }
  });
  ShareWrites("readme.txt", "hello again, from the share");
  int code = -1;
  ShellOut("rm " + readme, &code);
  EXPECT_EQ(code, 0);
  pf::cloud_files::driver::SetAfterNotifyAnswerForTests(nullptr);
  FilesProvider::SetBeforeRefreshOpenForTests(nullptr);
  EXPECT_TRUE(listed);
  EXPECT_EQ(ServerFile("readme.txt"), "hello again, from the share");
  EXPECT_TRUE(AdvanceUntil([&] { return ShellOut("cat " + readme) == "hello again, from the share"; }))
      << ShellOut("ls " + Root());
}

// A refresh of a folder gets the share's listing before saves here go up,
// and looks at the files here only once the uploads have marked them in
// sync with the versions they made (a busy machine holds a refresh up so:
// the one at a start, say, beside the first uploads). The listing is older
// than those versions: the files keep them, so the next saves go over them
// with no numbered copy, as if no refresh had come between. Saves in place
// and by rename.
TEST_F(Live, AListingOlderThanAnUploadNeverTakesTheFileBackToTheVersionItReplaced) {
  struct Case {
    const char* name;
    bool byRename;
  };
  const std::vector<Case> cases = {{"inplace.txt", false}, {"renamed.txt", true}};
  for (const auto& c : cases) rig_->writeFile(std::string("Docs/") + c.name, "old");
  ASSERT_TRUE(Start());
  const std::string docs = Root() + "/Docs";
  int code = -1;
  ShellOut("cd " + docs + " && cat *.txt > /dev/null", &code);
  ASSERT_EQ(code, 0);
  const auto save = [&](const Case& c, const std::string& content) {
    const std::string file = docs + "/" + c.name;
    ShellOut(c.byRename ? "printf " + content + " > " + file + ".tmp && mv " + file + ".tmp " + file
                        : "printf " + content + " > " + file,
             &code);
    EXPECT_EQ(code, 0) << c.name;
  };
  const auto sent = [&](const std::string& content) {
    for (const auto& c : cases)
      if (ServerFile(std::string("Docs/") + c.name) != content) return false;
    return p_->PendingPaths().empty();
  };
  for (const auto& c : cases) save(c, "mine");
  // The refresh runs on a thread of its own and is held once it has the
  // listing, which it got before the clock let the saves settle.
  struct Held {
    std::mutex mu;
    std::condition_variable cv;
    bool listed = false;
    bool released = false;
    std::atomic<std::thread::id> refresher;
    std::thread thread;
    void Release() {
      FilesProvider::SetAfterRefreshListingForTests(nullptr);
      {
        std::lock_guard lk(mu);
        released = true;
      }
      cv.notify_all();
      if (thread.joinable()) thread.join();
    }
    ~Held() { Release(); }
  } held;
  FilesProvider::SetAfterRefreshListingForTests([&](const std::string& folder) {
    if (folder != "/Docs" || std::this_thread::get_id() != held.refresher.load()) return;
    std::unique_lock lk(held.mu);
    held.listed = true;
    held.cv.notify_all();
    held.cv.wait_for(lk, 120s, [&] { return held.released; });
  });
  held.thread = std::thread([&] {
    held.refresher = std::this_thread::get_id();
    p_->RefreshContainer("/Docs");
  });
  {
    std::unique_lock lk(held.mu);
    ASSERT_TRUE(held.cv.wait_for(lk, 20s, [&] { return held.listed; })) << "the refresh got no listing";
  }
  ASSERT_TRUE(AdvanceUntil([&] { return sent("mine"); })) << ShellOut("ls -l " + docs);
  held.Release();
  // The size shown here is that of the version the upload made, not the
  // listed one's (3 bytes). Nothing here reads the files before the next
  // saves: a read of a file that names an older version than the share
  // holds would have it listed again.
  for (const auto& c : cases) EXPECT_EQ(ShellOut("stat -c %s " + docs + "/" + c.name), "4\n") << c.name;
  for (const auto& c : cases) save(c, "again");
  const std::string there = (rig_->documentRoot() / "Docs").string();
  EXPECT_TRUE(AdvanceUntil([&] { return sent("again"); })) << ShellOut("ls " + there);
  EXPECT_EQ(ShellOut("ls " + there), "a.txt\ninplace.txt\nrenamed.txt\n");
  for (const auto& c : cases) EXPECT_EQ(ShellOut("cat " + docs + "/" + c.name), "again") << c.name;
}

// Names a Windows folder would refuse or fold together are plain names on
// this file system and on the share, and go up as they are. A name with a
// backslash cannot be told from a path here nor named on the share: it is
// failed with its reason, also after a restart, until it is renamed.
// A file the refresh updated for the share's new version, and which the
// share then deleted before any program opened it again: the next refresh
// deletes it here too, so it neither lists nor reads (no file left whose
// reads fail).
TEST_F(Live, AFileUpdatedFromTheShareAndThenDeletedThereGoesHereToo) {
  ASSERT_TRUE(Start());
  const std::string docs = Root() + "/Docs";
  ASSERT_EQ(ShellOut("cat " + docs + "/a.txt"), "alpha");
  ShareWrites("Docs/a.txt", "alpha, then beta");
  // Looked at without opening it: a program's open and close would hide
  // what the refresh's own look left behind.
  ASSERT_TRUE(AdvanceUntil([&] { return ShellOut("stat -c %s " + docs + "/a.txt") == "16\n"; }, 660, 10));
  fs::remove(rig_->documentRoot() / "Docs" / "a.txt");
  EXPECT_TRUE(AdvanceUntil([&] { return ShellOut("ls " + docs).empty(); }, 660, 10)) << ShellOut("ls " + docs);
  int code = -1;
  EXPECT_EQ(ShellOut("cat " + docs + "/a.txt", &code), "cat: " + docs + "/a.txt: No such file or directory\n");
}

// Names that are not UTF-8 (Latin-1, as old archives and disks hold them):
// a file and a folder with a file in it made here go up under the very
// bytes of their names, a later edit follows, and the share's own such file
// shows here under its name and reads its bytes; nothing is pending or
// failed once they are up, and a new start finds nothing to send.
TEST_F(Live, NamesThatAreNotUtf8GoUpAndComeDownUnderTheirOwnBytes) {
  const std::string cafe = "caf\xe9.txt", depot = "d\xe9p\xf4t", there = "na\xefve.txt";
  rig_->writeFile("Docs/" + there, "the share's bytes");
  ASSERT_TRUE(Start());
  const std::string docs = Root() + "/Docs";
  EXPECT_EQ(ShellOut("ls " + docs), "a.txt\n" + there + "\n");
  EXPECT_EQ(ShellOut("cat " + docs + "/" + there), "the share's bytes");
  int code = -1;
  ShellOut("printf made-here > " + docs + "/" + cafe + " && mkdir " + docs + "/" + depot + " && printf inside > " +
               docs + "/" + depot + "/" + cafe,
           &code);
  ASSERT_EQ(code, 0);
  EXPECT_TRUE(AdvanceUntil([&] {
    return ServerFile("Docs/" + cafe) == "made-here" && ServerFile("Docs/" + depot + "/" + cafe) == "inside";
  })) << ShellOut("ls -R " + rig_->documentRoot().string());
  EXPECT_TRUE(Eventually([&] { return p_->PendingPaths().empty() && p_->FailedPaths().empty(); }))
      << p_->PendingPaths().size() << " pending, " << p_->FailedPaths().size() << " failed";
  ShellOut("echo again >> " + docs + "/" + cafe + " && echo mine >> " + docs + "/" + there, &code);
  ASSERT_EQ(code, 0);
  EXPECT_TRUE(AdvanceUntil([&] {
    return ServerFile("Docs/" + cafe) == "made-hereagain\n" && ServerFile("Docs/" + there) == "the share's bytesmine\n";
  }));
  EXPECT_TRUE(Eventually([&] { return p_->PendingPaths().empty() && p_->FailedPaths().empty(); }));
  p_->Stop(false);
  p_.reset();
  ASSERT_TRUE(Start());
  EXPECT_EQ(
      ShellOut("ls " + docs + " " + docs + "/" + depot),
      docs + ":\na.txt\n" + cafe + "\n" + depot + "\n" + there + "\n\n" + docs + "/" + depot + ":\n" + cafe + "\n");
  AdvanceUntil([] { return false; }, 10);
  EXPECT_TRUE(p_->PendingPaths().empty() && p_->FailedPaths().empty());
  EXPECT_EQ(ShellOut("ls " + rig_->documentRoot().string() + "/Docs"),
            "a.txt\n" + cafe + "\n" + depot + "\n" + there + "\n");
}

TEST_F(Live, OddNamesGoUpAndABackslashNameIsFailedWithItsReason) {
  const std::vector<std::string> odd = {"a:b.txt",     "CON",      "nul.txt",   "trail.",    "trail ",
                                        " lead.txt",   "q?.txt",   "star*.txt", "pipe|.txt", "angle<>.txt",
                                        "quote\".txt", "Case.txt", "case.txt"};
  ASSERT_TRUE(Start());
  const std::string docs = Root() + "/Docs";
  ASSERT_EQ(ShellOut("ls " + docs), "a.txt\n");
  for (const auto& name : odd) std::ofstream(docs + "/" + name) << "made as " << name;
  std::ofstream(docs + "/back\\slash.txt") << "made with a backslash";
  for (const auto& name : odd)
    EXPECT_TRUE(AdvanceUntil([&] { return ServerFile("Docs/" + name) == "made as " + name; })) << "[" << name << "]";
  const std::set<std::wstring> failed{L"Docs\\back\\slash.txt"};
  EXPECT_TRUE(Eventually([&] { return p_->PendingPaths().empty() && p_->FailedPaths() == failed; }))
      << p_->PendingPaths().size() << " pending, " << p_->FailedPaths().size() << " failed";
  const auto status = pf::cloud_files::RecordedFor(p_->config().rootFolder).syncStatusText;
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status,
            L"Couldn't upload back\\slash.txt: a name with a backslash can't go to the share. Rename it to "
            L"upload it.");
  EXPECT_FALSE(fs::exists(rig_->documentRoot() / "Docs" / "back\\slash.txt"));
  for (const auto& name : odd)
    EXPECT_EQ(ShellOut("cat \"" + docs + "/" + (name == "quote\".txt" ? std::string("quote\\\".txt") : name) + "\""),
              "made as " + name);

  // A new start finds it again.
  p_->Stop(false);
  p_.reset();
  ASSERT_TRUE(Start());
  EXPECT_TRUE(Eventually([&] { return p_->FailedPaths() == failed; }));

  // Renamed, it goes up and the failure is gone.
  int code = -1;
  ShellOut("mv \"" + docs + "/back\\\\slash.txt\" " + docs + "/backslash.txt", &code);
  ASSERT_EQ(code, 0);
  EXPECT_TRUE(AdvanceUntil([&] { return ServerFile("Docs/backslash.txt") == "made with a backslash"; }));
  EXPECT_TRUE(Eventually([&] { return p_->FailedPaths().empty() && p_->PendingPaths().empty(); }));
  EXPECT_FALSE(pf::cloud_files::RecordedFor(p_->config().rootFolder).syncStatusText.has_value());
}

// A file changed on the share while a program here holds it open: the read
// that finds the new version there has its file updated, so reads give the
// share's new bytes while the program still holds it.
TEST_F(Live, AShareSideChangeIsReadWhileAnotherProgramHoldsTheFileOpen) {
  const std::string before = Pattern(300000, 1), after = Pattern(420000, 2);
  rig_->writeFile("Docs/held.bin", before);
  ASSERT_TRUE(Start());
  const std::string file = Root() + "/Docs/held.bin";
  ASSERT_EQ(ShellOut("ls " + Root() + "/Docs"), "a.txt\nheld.bin\n");
  // The holder: a program that keeps the file open (as a viewer or tail does).
  struct Holder {
    FILE* f = nullptr;
    pid_t pid = 0;
    ~Holder() {
      if (pid > 0) ::kill(pid, SIGTERM);
      if (f) ::pclose(f);
    }
  } holder;
  holder.f = ::popen(("exec 3<\"" + file + "\"; echo $$; exec sleep 60").c_str(), "r");
  ASSERT_NE(holder.f, nullptr);
  char line[32] = {};
  ASSERT_NE(std::fgets(line, sizeof line, holder.f), nullptr);
  holder.pid = static_cast<pid_t>(std::atoi(line));
  ASSERT_GT(holder.pid, 0);
  ShareWrites("Docs/held.bin", after);
  std::ofstream(base_ / "after.ref", std::ios::binary) << after;
  const std::string want = ShellOut("sha256sum < " + (base_ / "after.ref").string());
  // The first read may still meet the old version; the refresh it asks for
  // updates the file though the holder has it open.
  EXPECT_TRUE(Eventually([&] { return ShellOut("sha256sum < " + file) == want; })) << ShellOut("sha256sum < " + file);
  // The reads' own opens end when the kernel sends their release, which it
  // does after the reading program has gone; the holder's stays.
  const auto opens = [&] {
    return pf::cloud_files::Inspect(p_->config().rootFolder + L"\\Docs\\held.bin").opensThroughMount;
  };
  EXPECT_TRUE(Eventually([&] { return opens() == 1; })) << opens();
}

// Ends the test program when a scenario has not finished by its deadline: a
// hung mount would otherwise hold the test (and the machine's FUSE
// connection) for ever. The mount's connection is aborted first, which
// fails every read still waiting on it, so nothing is left hanging.
class HangGuard {
 public:
  HangGuard(std::string root, std::chrono::seconds limit, std::function<void()> before)
      : root_(std::move(root)), before_(std::move(before)), thread_([this, limit] {
          std::unique_lock lk(mu_);
          if (cv_.wait_for(lk, limit, [&] { return done_; })) return;
          std::fprintf(stderr, "HangGuard: not done after %llds; aborting the mount at %s\n",
                       static_cast<long long>(limit.count()), root_.c_str());
          // The mount's device, from the mount table: a stat of the root
          // could wait on the mount itself.
          std::ifstream table("/proc/self/mountinfo");
          for (std::string line; std::getline(table, line);) {
            std::istringstream fields(line);
            std::string id, parent, device, inside, point;
            fields >> id >> parent >> device >> inside >> point;
            if (point != root_) continue;
            const std::string minor = device.substr(device.find(':') + 1);
            std::ofstream("/sys/fs/fuse/connections/" + minor + "/abort") << "1";
          }
          ::umount2(root_.c_str(), MNT_DETACH);
          if (before_) before_();
          // Only stderr: the test's own thread may hold a pipe's stream.
          std::fflush(stderr);
          std::_Exit(1);
        }) {}
  ~HangGuard() {
    {
      std::lock_guard lk(mu_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  std::string root_;
  std::function<void()> before_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

// The share dies while a program streams a cold file from it: the read
// fails (it does not hang, nor does it take the mount with it), and once
// the share is back the next read of the file gets it whole; the provider
// stops at the end.
TEST_F(Live, AShareThatDiesDuringAStreamedReadFailsThatReadAndTheNextOneAfterItIsBackSucceeds) {
  const std::string body = Pattern(64 * 1024 * 1024, 61);
  rig_->writeFile("Docs/big.bin", body);
  std::ofstream(base_ / "big.ref", std::ios::binary) << body;
  const std::string want = ShellOut("sha256sum < " + (base_ / "big.ref").string());
  ASSERT_TRUE(Start());
  const std::string root = Root();
  HangGuard guard(root, 120s, [&] {
    rig_->kill();
    std::error_code ec;
    fs::remove_all(base_, ec);
  });
  ASSERT_EQ(ShellOut("ls " + root + "/Docs"), "a.txt\nbig.bin\n");
  const std::string file = root + "/Docs/big.bin";
  // The first page starts the file's GET, which runs on ahead of the reader
  // and waits there with its connection open.
  ASSERT_EQ(ShellOut("head -c 4096 " + file), body.substr(0, 4096));
  rig_->kill();
  int code = -1;
  const std::string failed = ShellOut("sha256sum < " + file, &code, 170);
  EXPECT_NE(code, 0) << failed;
  EXPECT_NE(failed, want);
  ASSERT_TRUE(rig_->restart()) << rig_->errorLog();
  EXPECT_EQ(ShellOut("sha256sum < " + file, &code, 170), want);
  EXPECT_EQ(code, 0);
  p_->Stop(true);
}

// Edits here in a folder that was deleted on the share: the folder is made
// again and the edits go up; what the folder held in step with the share
// goes here too.
TEST_F(Live, EditsInAFolderDeletedOnTheShareMakeItAgain) {
  rig_->writeFile("Docs/b.txt", "beta");
  rig_->writeFile("Docs/Sub/c.txt", "gamma");
  ASSERT_TRUE(Start());
  const std::string docs = Root() + "/Docs";
  ASSERT_EQ(ShellOut("cat " + docs + "/a.txt " + docs + "/b.txt " + docs + "/Sub/c.txt"), "alphabetagamma");
  // The edit first: the start's own full listing may still be under way,
  // and were the folder gone from the share before it, that listing would
  // take the whole folder away here (nothing in it held changes yet).
  int code = -1;
  ShellOut("echo more >> " + docs + "/a.txt", &code);
  ASSERT_EQ(code, 0);
  fs::remove_all(rig_->documentRoot() / "Docs");
  ASSERT_TRUE(AdvanceUntil([&] { return ServerFile("Docs/a.txt") == "alphamore\n"; })) << ShellOut("ls -R " + docs);
  EXPECT_TRUE(Eventually([&] { return p_->PendingPaths().empty(); }));
  EXPECT_TRUE(p_->FailedPaths().empty());
  // The next full listing removes what the share lost with the folder.
  EXPECT_TRUE(AdvanceUntil([&] { return ShellOut("ls -R " + docs) == docs + ":\na.txt\n"; }, 660, 10))
      << ShellOut("ls -R " + docs);
  EXPECT_EQ(ShellOut("cat " + docs + "/a.txt"), "alphamore\n");
}

// mv -T of a folder onto a folder that holds something fails here
// ("Directory not empty"), and the share hears nothing of it: no MOVE
// replaces the share's folder, and both stay as they were.
TEST_F(Live, AFolderRenameRefusedHereSendsNothing) {
  rig_->writeFile("Other/o.txt", "other");
  ASSERT_TRUE(Start());
  ASSERT_EQ(ShellOut("ls " + Root() + "/Docs " + Root() + "/Other"),
            Root() + "/Docs:\na.txt\n\n" + Root() + "/Other:\no.txt\n");
  int code = -1;
  const std::string out = ShellOut("mv -T " + Root() + "/Docs " + Root() + "/Other 2>&1", &code);
  EXPECT_NE(code, 0);
  EXPECT_NE(out.find("Directory not empty"), std::string::npos) << out;
  AdvanceUntil([] { return false; }, 5);
  EXPECT_TRUE(Logged("MOVE").empty()) << Logged("MOVE")[0];
  EXPECT_EQ(ServerFile("Other/o.txt"), "other");
  EXPECT_EQ(ServerFile("Docs/a.txt"), "alpha");
  EXPECT_EQ(ShellOut("cat " + Root() + "/Docs/a.txt " + Root() + "/Other/o.txt"), "alphaother");
}

// The store's disk is full when a program saves over a synced file (the
// file cut to nothing, then a write that fails with ENOSPC): the share's
// copy, the only good one, stays; nothing empty is sent. A save that
// works once there is room goes up as usual.
TEST_F(Live, AFailedSaveOnAFullDiskSendsNothingEmptyToTheShare) {
  ASSERT_TRUE(Start());
  const std::string file = Root() + "/Docs/a.txt";
  ASSERT_EQ(ShellOut("cat " + file), "alpha");
  fs::path data;
  for (auto& e : fs::directory_iterator(base_ / "local" / "Pelora" / "cloud-files"))
    if (e.is_directory() && fs::exists(e.path() / "data")) data = e.path() / "data";
  ASSERT_FALSE(data.empty());
  const fs::path small = base_ / "small";
  fs::create_directories(small);
  if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=256k") != 0)
    GTEST_SKIP() << "no tmpfs: " << std::strerror(errno);
  struct Unmount {
    std::vector<fs::path> at;
    ~Unmount() {
      for (auto it = at.rbegin(); it != at.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
    }
  } unmount{{small}};
  fs::copy(data, small, fs::copy_options::recursive);
  ASSERT_EQ(::mount(small.c_str(), data.c_str(), nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
  unmount.at.push_back(data);
  // The save opens (cutting the file) first; the disk fills before it writes.
  int code = -1;
  ShellOut("exec 3>" + file + "; dd if=/dev/zero of=" + (small / ".filler").string() +
               " bs=4k status=none 2>/dev/null; echo x >&3",
           &code);
  EXPECT_NE(code, 0);
  AdvanceUntil([] { return false; }, 30);
  EXPECT_TRUE(Logged("PUT /Docs/a.txt").empty()) << Logged("PUT /Docs/a.txt")[0];
  EXPECT_EQ(ServerFile("Docs/a.txt"), "alpha");
  fs::remove(small / ".filler");
  ShellOut("echo saved > " + file, &code);
  ASSERT_EQ(code, 0);
  EXPECT_TRUE(AdvanceUntil([&] { return ServerFile("Docs/a.txt") == "saved\n"; }));
}

// A cold file the share changed after the listing, to a larger or a smaller
// size: the first read finds the new version, and the program reads the
// share's new bytes whole, neither an error nor the old length.
TEST_F(Live, AColdFileTheShareChangedReadsTheNewBytesWholeTheFirstTime) {
  struct Case {
    const char* name;
    std::string before, after;
  };
  const std::vector<Case> cases = {
      {"grows.bin", Pattern(20000, 1), Pattern(300000, 2)},
      {"shrinks.bin", Pattern(300000, 3), "fresh"},
      {"grows-in-a-page.txt", std::string(100, 'a'), std::string(200, 'b')},
  };
  for (const auto& c : cases) rig_->writeFile(std::string("Docs/") + c.name, c.before);
  ASSERT_TRUE(Start());
  ASSERT_EQ(ShellOut("ls " + Root() + "/Docs"), "a.txt\ngrows-in-a-page.txt\ngrows.bin\nshrinks.bin\n");
  for (const auto& c : cases) ShareWrites(std::string("Docs/") + c.name, c.after);
  for (const auto& c : cases) {
    int code = -1;
    const std::string read = ShellOut("cat " + Root() + "/Docs/" + c.name, &code);
    EXPECT_EQ(code, 0) << c.name;
    EXPECT_EQ(read.size(), c.after.size()) << c.name;
    EXPECT_TRUE(read == c.after) << c.name;
  }
}

// The link loses the share's answer to a change the share made. A folder
// renamed here is renamed on the share, and the rename is done here too: the
// program sees no error, the folder's cold files read under the new name,
// and an edit in it goes up there, with no old folder made again.
TEST_F(Live, ARenameWhoseAnswerWasLostIsDoneHereAsOnTheShare) {
  tw::DroppingProxy link({rig_->port(), rig_->certPem(), rig_->keyPem(), identity_.certPem, identity_.keyPem});
  ASSERT_TRUE(Start(link.port()));
  ASSERT_EQ(ShellOut("ls " + Root() + " " + Root() + "/Docs"),
            Root() + ":\nDocs\nreadme.txt\n\n" + Root() + "/Docs:\na.txt\n");
  link.dropAnswerOnce("MOVE");
  int code = -1;
  EXPECT_EQ(ShellOut("mv " + Root() + "/Docs " + Root() + "/Papers", &code), "");
  EXPECT_EQ(code, 0);
  EXPECT_EQ(link.dropped(), 1);
  EXPECT_EQ(ServerFile("Papers/a.txt"), "alpha");
  EXPECT_FALSE(fs::exists(rig_->documentRoot() / "Docs"));
  EXPECT_EQ(ShellOut("ls " + Root()), "Papers\nreadme.txt\n");
  EXPECT_EQ(ShellOut("cat " + Root() + "/Papers/a.txt", &code), "alpha");
  EXPECT_EQ(code, 0);

  ShellOut("echo more >> " + Root() + "/Papers/a.txt", &code);
  ASSERT_EQ(code, 0);
  EXPECT_TRUE(AdvanceUntil([&] { return ServerFile("Papers/a.txt") == "alphamore\n"; })) << ServerFile("Papers/a.txt");
  EXPECT_TRUE(Eventually([&] { return p_->PendingPaths().empty(); }));
  EXPECT_FALSE(fs::exists(rig_->documentRoot() / "Docs"));
  EXPECT_TRUE(p_->FailedPaths().empty());
}

// The link loses the share's answer to a saved file. The share holds the
// bytes saved, so the save is done: no error, no second copy. When another
// client wrote the file before the answer came, the share holds other
// bytes: both versions are kept, the other client's under the name.
TEST_F(Live, ASaveWhoseAnswerWasLostGoesUpOnceUnlessTheShareHoldsAnotherVersion) {
  rig_->writeFile("Docs/b.txt", "bravo");
  // Apache refuses a tag it calls weak, as it does for a second after a write.
  for (const char* name : {"a.txt", "b.txt"}) {
    const fs::path file = rig_->documentRoot() / "Docs" / name;
    fs::last_write_time(file, fs::last_write_time(file) - 1h);
  }
  tw::DroppingProxy link({rig_->port(), rig_->certPem(), rig_->keyPem(), identity_.certPem, identity_.keyPem});
  ASSERT_TRUE(Start(link.port()));
  const std::string docs = Root() + "/Docs";
  ASSERT_EQ(ShellOut("cat " + docs + "/a.txt " + docs + "/b.txt"), "alphabravo");

  struct Case {
    std::string name;
    std::string theirs;  // what another client writes before the answer comes; empty: nothing
    std::string listed;  // the folder at the end, here and on the share
  };
  const std::vector<Case> cases = {
      {"a.txt", "", "a.txt\nb.txt\n"},
      {"b.txt", "theirs, of the same size", "a.txt\nb (2).txt\nb.txt\n"},
  };
  int dropped = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string mine = std::string(c.theirs.empty() ? 10 : c.theirs.size(), 'm');
    std::function<void()> meanwhile;
    if (!c.theirs.empty()) meanwhile = [&] { rig_->writeFile("Docs/" + c.name, c.theirs); };
    link.dropAnswerOnce("PUT", meanwhile);
    int code = -1;
    ShellOut("printf " + mine + " > " + docs + "/" + c.name, &code);
    ASSERT_EQ(code, 0);
    // The watcher has seen the save; the upload follows once it settled.
    ASSERT_TRUE(Eventually([&] { return p_->PendingPaths().count(L"Docs\\" + pf::to_wide(c.name)) > 0; }));
    ASSERT_TRUE(AdvanceUntil([&] { return link.dropped() == dropped + 1; }, 30));
    ++dropped;
    if (c.theirs.empty()) {
      // Done with the one PUT: nothing failed, nothing waits for a retry.
      EXPECT_TRUE(Eventually([&] { return p_->PendingPaths().empty() && p_->FailedPaths().empty(); }));
    }
    // Time for every retry an upload could still have coming.
    EXPECT_TRUE(AdvanceUntil([&] { return p_->PendingPaths().empty() && p_->FailedPaths().empty(); }, 120));
    for (int i = 0; i < 60; ++i) pump_->Advance(1s);
    EXPECT_TRUE(Eventually([&] { return p_->PendingPaths().empty(); }));
    EXPECT_EQ(ServerFile("Docs/" + c.name), c.theirs.empty() ? mine : c.theirs);
    if (!c.theirs.empty()) {
      EXPECT_EQ(ServerFile("Docs/b (2).txt"), mine);
    }
    EXPECT_TRUE(AdvanceUntil([&] { return ShellOut("ls " + docs) == c.listed; }, 660, 10)) << ShellOut("ls " + docs);
    EXPECT_EQ(ShellOut("ls " + rig_->documentRoot().string() + "/Docs"), c.listed);
    EXPECT_EQ(ShellOut("cat " + docs + "/" + c.name), c.theirs.empty() ? mine : c.theirs);
  }
  EXPECT_EQ(Logged("PUT /Docs/a.txt ").size(), 1u);
}

// What a program holding a file open reads at `offset`: the bytes, or
// nothing when the read failed (EIO).
std::optional<std::string> ReadAt(int fd, uint64_t offset, size_t n) {
  std::string out(n, '\0');
  const ssize_t got = ::pread(fd, out.data(), n, static_cast<off_t>(offset));
  if (got < 0) return std::nullopt;
  out.resize(static_cast<size_t>(got));
  return out;
}

// A program reads the start of a cold file; a colleague saves a new version
// of the same size; the program reads further on. Whatever the program
// reads from then on is the version it began on or an error, never the new
// one's bytes; a new open reads one version whole, and in the end the new.
TEST_F(Live, AFileReadAcrossAColleaguesSaveIsNeverAssembledFromTwoVersions) {
  constexpr size_t kMiB = 1 << 20;
  const std::string before = Pattern(32 * kMiB, 71), after = Pattern(32 * kMiB, 72);
  rig_->writeFile("Docs/big.bin", before);
  std::ofstream(base_ / "before.ref", std::ios::binary) << before;
  std::ofstream(base_ / "after.ref", std::ios::binary) << after;
  const std::string newSum = ShellOut("sha256sum < " + (base_ / "after.ref").string());
  ASSERT_TRUE(Start());
  const std::string file = Root() + "/Docs/big.bin";
  ASSERT_EQ(ShellOut("ls " + Root() + "/Docs"), "a.txt\nbig.bin\n");
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  ASSERT_TRUE(ReadAt(fd, 0, 4 * kMiB) == before.substr(0, 4 * kMiB));
  ShareWrites("Docs/big.bin", after);
  // Each read of the first open: its own version, or an error.
  const auto oldOrFailed = [&](uint64_t at, const char* what) {
    const std::optional<std::string> got = ReadAt(fd, at, kMiB);
    if (got) {
      EXPECT_TRUE(*got == before.substr(at, kMiB)) << what << ": bytes of another version";
    }
  };
  oldOrFailed(20 * kMiB, "at 20 MiB");
  // A new open reads one version whole (or fails); the next ones the new.
  int code = -1;
  const fs::path copy = base_ / "copy.bin";
  ShellOut("cat " + file + " > " + copy.string(), &code, 120);
  if (code == 0) {
    const std::string whole = pf::ReadFileBytes(copy).value_or("");
    // Which version each MiB of the copy is: o, n, or neither (?).
    std::string map;
    for (size_t at = 0; at < whole.size(); at += kMiB) {
      const std::string piece = whole.substr(at, kMiB);
      map += piece == before.substr(at, piece.size()) ? 'o' : piece == after.substr(at, piece.size()) ? 'n' : '?';
    }
    EXPECT_TRUE(whole == before || whole == after) << "a new open read a mix: " << map << " (" << whole.size() << ")";
  }
  EXPECT_TRUE(AdvanceUntil([&] { return ShellOut("sha256sum < " + file, &code, 120) == newSum; }, 660, 10));
  oldOrFailed(12 * kMiB, "at 12 MiB");
  oldOrFailed(kMiB, "at 1 MiB");
  EXPECT_TRUE(ReadAt(fd, 2 * kMiB, kMiB) == before.substr(2 * kMiB, kMiB)) << "what the first open had read is gone";
  EXPECT_EQ(ShellOut("sha256sum < " + file, &code, 120), newSum);
}

// A program holds a file open while the share refuses changes of it
// (unreachable, or locked by a colleague's office program); `mv` of another
// file onto it is refused. The program's writes through what it holds then
// go to the file itself: a new open reads them at once, and once the share
// takes changes again, after a restart in between, they go up.
TEST_F(Live, ARenameRefusedOntoAnOpenFileLeavesItsProgramWritingTheLiveFile) {
  std::string token;
  struct Case {
    const char* name;
    std::string target, source;
    std::function<void()> refuse, allow;
  };
  const std::vector<Case> cases = {
      {"unreachable", "a.txt", "b.txt", [&] { rig_->kill(); },
       [&] { ASSERT_TRUE(rig_->restart()) << rig_->errorLog(); }},
      {"locked", "c.txt", "d.txt",
       [&] {
         int code = -1;
         const std::string out = Colleague(
             "-i -X LOCK -H \"Timeout: Second-3600\" -H \"Content-Type: application/xml\" --data "
             "\"<?xml version=\\\"1.0\\\"?><D:lockinfo xmlns:D=\\\"DAV:\\\"><D:lockscope><D:exclusive/></D:lockscope>"
             "<D:locktype><D:write/></D:locktype><D:owner>colleague</D:owner></D:lockinfo>\"",
             "Docs/c.txt", &code);
         const size_t at = out.find("<opaquelocktoken:");
         ASSERT_NE(at, std::string::npos) << out;
         token = out.substr(at, out.find('>', at) + 1 - at);
       },
       [&] {
         int code = -1;
         const std::string out =
             Colleague("-o /dev/null -w %{http_code} -X UNLOCK -H \"Lock-Token: " + token + "\"", "Docs/c.txt", &code);
         ASSERT_EQ(out, "204");
       }},
  };
  for (const Case& c : cases) {
    rig_->writeFile("Docs/" + c.target, "old " + c.target);
    rig_->writeFile("Docs/" + c.source, c.source);
  }
  ASSERT_TRUE(Start());
  const std::string docs = Root() + "/Docs";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string target = docs + "/" + c.target, source = docs + "/" + c.source;
    int code = -1;
    ASSERT_EQ(ShellOut("cat " + target + " " + source), "old " + c.target + c.source);
    const int fd = ::open(target.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    c.refuse();
    const std::string refused = ShellOut("mv " + source + " " + target + " 2>&1", &code);
    EXPECT_NE(code, 0) << refused;
    const std::string edit = "edited by the program that held " + c.target + "\n";
    EXPECT_EQ(::ftruncate(fd, 0), 0) << std::strerror(errno);
    EXPECT_EQ(::pwrite(fd, edit.data(), edit.size(), 0), static_cast<ssize_t>(edit.size())) << std::strerror(errno);
    struct stat st {};
    EXPECT_EQ(::fstat(fd, &st), 0) << std::strerror(errno);
    EXPECT_EQ(st.st_size, static_cast<off_t>(edit.size()));
    EXPECT_EQ(::fsync(fd), 0) << std::strerror(errno);
    EXPECT_EQ(ShellOut("cat " + target, &code), edit);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(::close(fd), 0);
    EXPECT_EQ(ShellOut("cat " + target + " " + source, &code), edit + c.source);
    // A restart while the share still refuses, then it takes changes again.
    p_->Stop(false);
    p_.reset();
    c.allow();
    ASSERT_TRUE(Start());
    EXPECT_TRUE(AdvanceUntil([&] { return ServerFile("Docs/" + c.target) == edit; })) << ServerFile("Docs/" + c.target);
    EXPECT_EQ(ServerFile("Docs/" + c.source), c.source);
    EXPECT_EQ(ShellOut("cat " + target + " " + source, &code), edit + c.source);
  }
}

// A program writes a scratch file, deletes it and keeps using it, and then
// its folder is renamed or removed: the program's calls on the file still
// work, and after its last close nothing of the file stays open here.
TEST_F(Live, AFileDeletedWhileOpenOutlivesItsFoldersRenameOrRemovalUntilItsLastClose) {
  ASSERT_TRUE(Start());
  const std::string body = Pattern(1 << 20, 91);
  // The descriptors of this process (which serves the mount) on a file
  // named scratch.bin that no name leads to any more.
  const auto kept = [] {
    int n = 0;
    for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      const std::string target = fs::read_symlink(e.path(), ec).string();
      if (!ec && target.find("scratch.bin") != std::string::npos && target.find("(deleted)") != std::string::npos) ++n;
    }
    return n;
  };
  struct Case {
    const char* folder;
    const char* then;  // what happens to the folder, %s its path
  };
  for (const Case& c : {Case{"Renamed", "mv %s %s-moved"}, Case{"Removed", "rm -rf %s"}}) {
    SCOPED_TRACE(c.folder);
    const std::string folder = Root() + "/" + c.folder;
    int code = -1;
    ShellOut("mkdir " + folder, &code);
    ASSERT_EQ(code, 0);
    const std::string file = folder + "/scratch.bin";
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ASSERT_EQ(::pwrite(fd, body.data(), body.size(), 0), static_cast<ssize_t>(body.size()));
    ASSERT_EQ(::unlink(file.c_str()), 0) << std::strerror(errno);
    char command[512];
    std::snprintf(command, sizeof command, c.then, folder.c_str(), folder.c_str());
    ShellOut(command, &code);
    EXPECT_EQ(code, 0) << command;
    struct stat st {};
    if (std::string(c.folder) == "Renamed") {
      EXPECT_EQ(::fstat(fd, &st), 0) << std::strerror(errno);
      EXPECT_EQ(st.st_size, static_cast<off_t>(body.size()));
    }
    EXPECT_TRUE(ReadAt(fd, 0, body.size()) == body);
    EXPECT_GE(kept(), 1);
    EXPECT_EQ(::close(fd), 0);
    EXPECT_TRUE(Eventually([&] { return kept() == 0; })) << kept() << " descriptors of the deleted file stay";
  }
}

}  // namespace
