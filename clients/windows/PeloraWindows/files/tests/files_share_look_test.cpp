// Changes that remove, replace or take over what the share holds, decided by
// what the share holds now, on the mounted root against Debian's Apache
// mod_dav: a folder empty here that another client has put a file into, new
// files whose size and time are those of another client's, and a save whose
// answer came too late before the next save went. Time moves on the manual
// clock of a TestPump.
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "PeloraWindows/files/provider.h"
#include "PeloraWindows/files/roots.h"
#include "PeloraWindows/files/tests/files_fixture.h"
#include "platform/strings.h"
#include "platform/test_pump.h"
#include "testing/webdav/apache_server.h"
#include "testing/webdav/dropping_proxy.h"

using namespace pelora::winclient::files;

namespace {

namespace fs = std::filesystem;
namespace tw = pelora::testing::webdav;
using namespace std::chrono_literals;
using test_support::Eventually;
using test_support::ShellOut;

class ShareLook : public test_support::ApacheFilesHome {
 protected:
  void TearDown() override {
    if (HasFailure() && std::getenv("PELORA_FILES_LOG"))
      std::cout << ShellOut("cat " + (base_ / "local" / "Pelora" / "files.log").string());
    FilesProvider::SetAfterRefreshListingForTests(nullptr);
    if (p_) p_->Stop(true);
    p_.reset();
    ApacheFilesHome::TearDown();
  }
  // `port`: where the provider reaches the share (0: the rig itself);
  // `timeout`: the seconds a request may go without an answer.
  FilesProvider* Start(uint16_t port = 0, int timeout = 10) {
    TFilesConfig c;
    c.folderName = L"Work";
    c.rootFolder = FilesRootFolder(L"Work");
    c.workspaceId = L"ws-1";
    c.dav.host = "127.0.0.1";
    c.dav.port = port ? port : rig_->port();
    c.dav.clientCertPem = identity_.certPem;
    c.dav.clientKeyPem = identity_.keyPem;
    c.dav.hostCertPem = rig_->certPem();
    c.dav.timeoutSeconds = timeout;
    std::wstring error;
    p_ = FilesProvider::Start(std::move(c), &error);
    EXPECT_TRUE(p_) << pelora::platform::to_utf8(error);
    if (p_) p_->WaitForResumeWalk();
    return p_.get();
  }
  std::string Root() const { return Native(p_->config().rootFolder); }
  bool AdvanceUntil(const std::function<bool()>& done, int seconds = 120, int step = 1) {
    return test_support::AdvanceUntil(*pump_, p_.get(), done, seconds, step);
  }
  bool Settled() { return p_->PendingPaths().empty() && p_->FailedPaths().empty(); }

  // What another client does: writes the file on the share at `seconds`
  // since 1970 (as an archive it unpacked gives it).
  void ShareWritesAt(const std::string& relative, const std::string& content, int64_t seconds) {
    rig_->writeFile(relative, content);
    const fs::path file = rig_->documentRoot() / relative;
    const auto at = std::chrono::file_clock::from_sys(std::chrono::sys_seconds{std::chrono::seconds{seconds}});
    fs::last_write_time(file, at);
  }

  std::unique_ptr<FilesProvider> p_;
};

// A folder listed empty here into which another client has put a file on
// the share since: removing it here, or renaming a folder over it, would
// take that file with it. The share keeps the folder and the file, the
// change here is refused, and the file then shows in the folder here.
TEST_F(ShareLook, AFolderEmptyHereIsNotRemovedOrReplacedWhileTheShareHoldsAFileNeverSeenHere) {
  struct Case {
    std::string folder;
    std::string command;  // run in the root
    std::string theirs;   // what the other client puts into the folder
  };
  const std::vector<Case> cases = {
      {"A", "rmdir A", "A/theirs.txt"},       {"B", "rm -rf B", "B/theirs.txt"},
      {"C", "mv -T Other C", "C/theirs.txt"}, {"D", "rm -rf D && mkdir D", "D/theirs.txt"},
      {"E", "rmdir E", "E/Sub/theirs.txt"},  // in a folder of its own
  };
  for (const Case& c : cases) fs::create_directories(rig_->documentRoot() / c.folder);
  fs::create_directories(rig_->documentRoot() / "F");
  rig_->writeFile("Other/mine.txt", "mine");
  ASSERT_TRUE(Start());
  ASSERT_EQ(ShellOut("cd " + Root() + " && ls A B C D E F Other"),
            "A:\n\nB:\n\nC:\n\nD:\n\nE:\n\nF:\n\nOther:\nmine.txt\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    rig_->writeFile(c.theirs, "theirs");
    int code = -1;
    ShellOut("cd " + Root() + " && " + c.command + " 2>&1", &code);
    EXPECT_NE(code, 0);
    EXPECT_EQ(ServerFile(c.theirs), "theirs");
    EXPECT_TRUE(AdvanceUntil([&] { return ShellOut("cat " + Root() + "/" + c.theirs) == "theirs"; }))
        << ShellOut("ls -R " + Root());
  }
  // A file another client put in the folder's place stays too.
  fs::remove(rig_->documentRoot() / "F");
  rig_->writeFile("F", "a file now");
  int code = -1;
  ShellOut("rmdir " + Root() + "/F", &code);
  EXPECT_NE(code, 0);
  EXPECT_EQ(ServerFile("F"), "a file now");
  EXPECT_EQ(ServerFile("Other/mine.txt"), "mine");
  EXPECT_EQ(ShellOut("cat " + Root() + "/Other/mine.txt"), "mine");
  EXPECT_TRUE(Logged("DELETE").empty()) << Logged("DELETE")[0];
  EXPECT_TRUE(Logged("MOVE").empty()) << Logged("MOVE")[0];
}

// Where nobody else wrote, a folder goes as before: removed and made again,
// or replaced by another through a rename, on the share as here; one the
// share has lost already goes here with nothing sent.
TEST_F(ShareLook, AFolderNobodyElseWroteToIsRemovedAndReplacedAsAsked) {
  fs::create_directories(rig_->documentRoot() / "Lost");
  rig_->writeFile("Site/index.html", "old site");
  rig_->writeFile("Site/Sub/page.html", "old page");
  rig_->writeFile("Web/index.html", "old web");
  rig_->writeFile("Web.new/index.html", "new web");
  ASSERT_TRUE(Start());
  ASSERT_EQ(ShellOut("cd " + Root() + " && ls Lost Site Site/Sub Web Web.new"),
            "Lost:\n\nSite:\nSub\nindex.html\n\nSite/Sub:\npage.html\n\nWeb:\nindex.html\n\nWeb.new:\nindex.html\n");
  fs::remove(rig_->documentRoot() / "Lost");
  int code = -1;
  ShellOut("cd " + Root() + " && rmdir Lost && rm -rf Site && mkdir Site && rm -rf Web && mv Web.new Web", &code);
  ASSERT_EQ(code, 0);
  EXPECT_TRUE(Logged("DELETE /Lost").empty()) << Logged("DELETE /Lost")[0];
  EXPECT_EQ(ServerFile("Web/index.html"), "new web");
  EXPECT_FALSE(fs::exists(rig_->documentRoot() / "Web.new"));
  EXPECT_TRUE(AdvanceUntil([&] { return fs::is_directory(rig_->documentRoot() / "Site") && Settled(); }));
  EXPECT_TRUE(fs::is_empty(rig_->documentRoot() / "Site"));
  EXPECT_EQ(ShellOut("cd " + Root() + " && ls Site && cat Web/index.html && echo && ls"), "new web\nSite\nWeb\n");
}

// A deterministic archive unpacks a second release, every time 1980-01-01,
// into a folder another client has just filled with the first: the same
// names, the same sizes, the same times, other bytes. Each file here goes
// up beside the other client's (which keeps the name), so both releases
// exist; only a file whose bytes are the very ones there is taken for the
// share's copy, and costs no upload when it is large.
TEST_F(ShareLook, NewFilesOfTheSharesSizeAndTimeAreTakenForItsCopyOnlyWhenTheirBytesAreItsOwn) {
  constexpr int64_t k1980 = 315532800;
  const std::string big1(200 * 1024, 'a'), big2(200 * 1024, 'b');
  std::string big3 = big1;
  big3[150 * 1024] = 'z';  // one byte apart, well past the first piece
  const std::string same(100 * 1024, 's');
  struct File {
    std::string name, theirs, mine;
  };
  const std::vector<File> files = {
      {"small.txt", "release one", "release two"},
      {"big.bin", big1, big2},
      {"late.bin", big1, big3},
      {"same.bin", same, same},
      {"tiny.txt", "kept", "kept"},
  };
  fs::create_directories(rig_->documentRoot() / "Rel");
  // The share has no change feed: the start's full listing follows, and is
  // held once it has the root's listing until the archive's files have gone
  // up, so it does not show here beforehand what the other client put in
  // the folder (which this side would then replace as seen).
  struct Hold {
    std::mutex mu;
    std::condition_variable cv;
    bool held = false, released = false;
    void Release() {
      std::lock_guard lk(mu);
      released = true;
      cv.notify_all();
    }
    ~Hold() { Release(); }
  } hold;
  FilesProvider::SetAfterRefreshListingForTests([&](const std::string& folder) {
    std::unique_lock lk(hold.mu);
    if (folder != "/" || hold.held) return;
    hold.held = true;
    hold.cv.wait(lk, [&] { return hold.released; });
  });
  ASSERT_TRUE(Start());
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lk(hold.mu);
    return hold.held;
  }));
  ASSERT_EQ(ShellOut("ls " + Root() + "/Rel"), "");
  for (const File& f : files) ShareWritesAt("Rel/" + f.name, f.theirs, k1980);
  const fs::path staging = base_ / "release2";
  fs::create_directories(staging);
  for (const File& f : files) std::ofstream(staging / f.name, std::ios::binary) << f.mine;
  int code = -1;
  ShellOut("cd " + staging.string() + " && tar --mtime=@" + std::to_string(k1980) +
               " -cf ../release2.tar * && tar -C " + Root() + "/Rel -xf ../release2.tar",
           &code);
  ASSERT_EQ(code, 0);
  EXPECT_TRUE(AdvanceUntil([&] { return Settled() && ServerFile("Rel/late (2).bin") == big3; }))
      << ShellOut("ls " + rig_->documentRoot().string() + "/Rel");
  hold.Release();
  for (const File& f : files) {
    SCOPED_TRACE(f.name);
    // Compared whole, shown by their first bytes only.
    EXPECT_TRUE(ServerFile("Rel/" + f.name) == f.theirs) << ServerFile("Rel/" + f.name).substr(0, 20);
    const std::string kept = pelora::platform::to_utf8(NumberedName(pelora::platform::to_wide(f.name), 2));
    if (f.mine == f.theirs) {
      EXPECT_FALSE(fs::exists(rig_->documentRoot() / "Rel" / kept));
    } else {
      EXPECT_TRUE(ServerFile("Rel/" + kept) == f.mine) << ServerFile("Rel/" + kept).substr(0, 20);
      EXPECT_TRUE(AdvanceUntil([&] { return ShellOut("cat \"" + Root() + "/Rel/" + kept + "\"") == f.mine; }));
    }
    EXPECT_TRUE(ShellOut("cat " + Root() + "/Rel/" + f.name) == f.theirs);
  }
  // The large file whose bytes are the share's went nowhere.
  EXPECT_TRUE(Logged("PUT /Rel/same.bin").empty()) << Logged("PUT /Rel/same.bin")[0];
}

// The share stores a save but its answer comes too late: the client has
// given up on it. Before the retry goes, the program saves again (and the
// provider may stop and start before that save goes up). The retry is
// refused (the share holds the first save, not the version the file was
// fetched as), and that version is this side's own: the second save goes
// over it, with no numbered copy and no step back to the first.
TEST_F(ShareLook, ASecondSaveBeforeTheRetryOfALateAnsweredOneGoesOverItWithNoConflict) {
  const std::vector<std::string> names = {"a.txt", "b.txt"};  // b.txt: with a restart before the second save goes
  // Written an hour ago: a tag Apache calls weak (for a second after a
  // write) it refuses outright.
  const int64_t hourAgo =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch() - 1h)
          .count();
  for (const auto& name : names) ShareWritesAt("Docs/" + name, "alpha", hourAgo);
  tw::DroppingProxy link({rig_->port(), rig_->certPem(), rig_->keyPem(), identity_.certPem, identity_.keyPem});
  ASSERT_TRUE(Start(link.port(), 2));
  ASSERT_EQ(ShellOut("cd " + Root() + "/Docs && cat a.txt b.txt"), "alphaalpha");
  int held = 0;
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    const bool restart = name == "b.txt";
    const std::string file = Root() + "/Docs/" + name;
    // The look that would settle the unanswered PUT is held past the answer
    // limit too, so the share's state stays unknown until the retry.
    link.holdAnswerUntilGivenUpOnce("PUT", [&] { link.holdAnswerOnce("PROPFIND"); });
    int code = -1;
    ShellOut("printf first > " + file, &code);
    ASSERT_EQ(code, 0);
    // The save goes up, and the share stores it; its answer is held until
    // the client has given up on it.
    ASSERT_TRUE(AdvanceUntil([&] { return ServerFile("Docs/" + name) == "first"; }, 30));
    ASSERT_TRUE(Eventually([&] { return link.dropped() == held + 1; }));
    ++held;
    ASSERT_TRUE(Eventually([&] { return link.heldGivenUp() == held; }));
    ASSERT_TRUE(Eventually([&] { return p_->FailedPaths().count(L"Docs\\" + pelora::platform::to_wide(name)) > 0; }));
    ShellOut("printf second > " + file, &code);
    ASSERT_EQ(code, 0);
    if (restart) {
      p_->Stop(false);
      p_.reset();
      ASSERT_TRUE(Start(link.port(), 2));
    }
    EXPECT_TRUE(AdvanceUntil([&] { return ServerFile("Docs/" + name) == "second" && Settled(); }, 300))
        << ServerFile("Docs/" + name);
    // Time for any retry still to come.
    AdvanceUntil([] { return false; }, 30);
    EXPECT_EQ(ServerFile("Docs/" + name), "second");
    EXPECT_EQ(ShellOut("ls " + rig_->documentRoot().string() + "/Docs"), "a.txt\nb.txt\n");
    EXPECT_EQ(ShellOut("ls " + Root() + "/Docs && cat " + file), "a.txt\nb.txt\nsecond");
  }
}

// The folder is detached (its registration goes, its files stay as plain
// ones) and a program edits one of them there; the folder is then attached
// again, through a share whose listings of one item carry another entry
// too. The edit goes up over the version it was made from, and the files
// nobody touched are taken for the share's copies (the large one without
// an upload): no numbered copy, no name taken back to the share's version.
// Only a file another client changed meanwhile too is kept twice.
TEST_F(ShareLook, EditsInADetachedFolderGoUpOverTheirVersionsWhenItIsAttachedAgain) {
  const std::string big(300 * 1024, 'b');
  rig_->writeFile("Docs/big.bin", big);
  rig_->writeFile("Docs/small.txt", "small");
  rig_->writeFile("Docs/edited.txt", "edit me");
  rig_->writeFile("Docs/both.txt", "both");
  // Written an hour ago: Apache calls a tag weak for a second after a write.
  for (const char* name : {"big.bin", "small.txt", "edited.txt", "both.txt"}) {
    const fs::path file = rig_->documentRoot() / "Docs" / name;
    fs::last_write_time(file, fs::last_write_time(file) - 1h);
  }
  tw::DroppingProxy link({rig_->port(), rig_->certPem(), rig_->keyPem(), identity_.certPem, identity_.keyPem});
  link.listExtraEntries();
  ASSERT_TRUE(Start(link.port()));
  const std::string docs = Root() + "/Docs";
  ASSERT_EQ(ShellOut("cd " + docs + " && cat small.txt edited.txt both.txt && cat big.bin | wc -c"),
            "smalledit meboth307200\n");
  const std::string root = Root();
  p_->Stop(true);
  p_.reset();
  int code = -1;
  ShellOut("printf \", edited while detached\" >> " + root + "/Docs/edited.txt", &code);
  ASSERT_EQ(code, 0);
  ShellOut("printf \" here\" >> " + root + "/Docs/both.txt", &code);
  ASSERT_EQ(code, 0);
  rig_->writeFile("Docs/both.txt", "both there");
  ASSERT_TRUE(Start(link.port()));
  EXPECT_TRUE(AdvanceUntil([&] {
    return ServerFile("Docs/edited.txt") == "edit me, edited while detached" && Settled();
  })) << ServerFile("Docs/edited.txt");
  AdvanceUntil([] { return false; }, 30);
  EXPECT_TRUE(AdvanceUntil([&] {
    return ShellOut("ls " + docs) == "big.bin\nboth (2).txt\nboth.txt\nedited.txt\nsmall.txt\n";
  })) << ShellOut("ls " + docs);
  EXPECT_EQ(ShellOut("ls " + rig_->documentRoot().string() + "/Docs"),
            "big.bin\nboth (2).txt\nboth.txt\nedited.txt\nsmall.txt\n");
  EXPECT_EQ(ServerFile("Docs/both.txt"), "both there");
  EXPECT_EQ(ServerFile("Docs/both (2).txt"), "both here");
  EXPECT_EQ(ShellOut("cd " + docs + " && cat small.txt edited.txt both.txt"),
            "smalledit me, edited while detachedboth there");
  EXPECT_TRUE(ServerFile("Docs/big.bin") == big);
  EXPECT_TRUE(Logged("PUT /Docs/big.bin").empty()) << Logged("PUT /Docs/big.bin")[0];
  EXPECT_TRUE(Settled());
}

}  // namespace
