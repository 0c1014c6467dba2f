// The provider on the mounted root against Apache through a link that holds
// the share's answer to one request past the answer limit, or stops taking
// an upload's body: the share's state decides what a held change did, other
// names go on meanwhile, and a quit does not wait for the held answer. The
// clients' answer limit runs on a clock of the test's own, moved only once
// the link holds what the test waits for; the rest on the TestPump's clock.
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "PeloraWindows/files/provider.h"
#include "PeloraWindows/files/roots.h"
#include "PeloraWindows/files/tests/files_fixture.h"
#include "testing/webdav/dropping_proxy.h"

using namespace pelora::winclient::files;

namespace {

using test_support::Eventually;
using test_support::Pattern;
using test_support::ShellOut;

class LateAnswers : public test_support::ApacheFilesHome {
 protected:
  void SetUp() override {
    ApacheFilesHome::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    for (const char* f : {"Docs/a.txt", "Docs/e.txt", "Other/b.txt", "Third/c.txt", "Fourth/d.txt", "Fifth/f.txt"})
      rig_->writeFile(f, std::string("file ") + f);
    // Apache calls a tag weak for a second after a write and refuses it then.
    for (const char* f : {"Docs/a.txt", "Docs/e.txt", "Other/b.txt", "Third/c.txt", "Fourth/d.txt", "Fifth/f.txt"})
      fs::last_write_time(rig_->documentRoot() / f, fs::last_write_time(rig_->documentRoot() / f) - 1h);
    link_ = std::make_unique<tw::DroppingProxy>(
        tw::DroppingProxy::Config{rig_->port(), rig_->certPem(), rig_->keyPem(), identity_.certPem, identity_.keyPem});
    FilesProvider::SetDavClockForTests(pelora::client::files::DavClock{[this] { return davMs_.load(); }, true});
  }
  void TearDown() override {
    if (link_) link_->letGo();
    if (p_) p_->Stop(true);
    p_.reset();
    FilesProvider::SetDavClockForTests(std::nullopt);
    link_.reset();
    ApacheFilesHome::TearDown();
  }
  FilesProvider* Start() {
    TFilesConfig c = test_support::WorkRootConfig(link_->port(), identity_.certPem, identity_.keyPem, rig_->certPem());
    std::wstring error;
    p_ = FilesProvider::Start(std::move(c), &error);
    EXPECT_TRUE(p_) << pf::to_utf8(error);
    if (p_) p_->WaitForResumeWalk();
    return p_.get();
  }
  std::string Root() const { return Native(FilesRootFolder(L"Work")); }
  // The held request's client gives up: the answer limit passes on the
  // clients' clock, once at a time, until the link sees that connection
  // end. The clock then stands still, so the looks at the share that follow
  // are never cut.
  bool PassTheAnswerLimit() {
    const int before = link_->heldGivenUp();
    for (int i = 0; i < 5 && link_->heldGivenUp() == before; ++i) {
      davMs_ += 11'000;  // the configured limit is 10 s
      p_->PassDavWatchdogsForTests();
      Eventually([&] { return link_->heldGivenUp() > before; }, 10s);
    }
    return link_->heldGivenUp() > before;
  }
  // Moves the pump's clock a second at a time without waiting for callbacks
  // (one is held on purpose), until `done` holds; a few seconds at most, far
  // within the callbacks' own limit.
  bool Settle(const std::function<bool()>& done, int seconds = 8) {
    for (int i = 0; i < seconds; ++i) {
      if (Eventually(done, 2s)) return true;
      pump_->Advance(1s);
    }
    return Eventually(done, 20s);
  }
  // A shell command started now and run to its end on a thread of its own.
  static std::future<int> Beside(const std::string& cmd) {
    return std::async(std::launch::async, [cmd] {
      int code = -1;
      ShellOut(cmd, &code, 120);
      return code;
    });
  }

  std::atomic<int64_t> davMs_{1'000'000};
  std::unique_ptr<tw::DroppingProxy> link_;
  std::unique_ptr<FilesProvider> p_;
};

// A rename and a delete the share carried out but answered past the answer
// limit: while each is held, a rename, a delete, a listing of a folder not
// listed yet and an upload in other folders all finish; once the limit has
// passed the share shows the change done, so it is done here too.
TEST_F(LateAnswers, AHeldRenameOrDeleteHoldsOnlyItsOwnNamesAndTheShareDecidesIt) {
  ASSERT_TRUE(Start());
  const std::string root = Root();
  ASSERT_EQ(ShellOut("ls " + root + "/Docs " + root + "/Other " + root + "/Third"),
            root + "/Docs:\na.txt\ne.txt\n\n" + root + "/Other:\nb.txt\n\n" + root + "/Third:\nc.txt\n");
  struct Case {
    const char* method;
    std::string held;       // the command whose answer is held
    std::string besideMv;   // a rename in another folder
    std::string besideRm;   // a delete in another folder
    std::string listed;     // a folder not listed yet, in another folder
    std::string newFile;    // a file written in another folder, to go up
    std::string docsAfter;  // Docs at the end, here and on the share
  };
  const Case cases[] = {
      {"MOVE", "mv " + root + "/Docs/a.txt " + root + "/Docs/a2.txt",
       "mv " + root + "/Other/b.txt " + root + "/Other/b2.txt", "rm " + root + "/Third/c.txt", "Fourth",
       "Third/new1.txt", "a2.txt\ne.txt\n"},
      {"DELETE", "rm " + root + "/Docs/e.txt", "mv " + root + "/Other/b2.txt " + root + "/Other/b3.txt",
       "rm " + root + "/Fourth/d.txt", "Fifth", "Other/new2.txt", "a2.txt\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    link_->holdAnswerOnce(c.method);
    const int heldBefore = link_->held();
    const int givenUpBefore = link_->heldGivenUp();
    auto held = Beside(c.held);
    ASSERT_TRUE(Eventually([&] { return link_->held() == heldBefore + 1; }, 60s)) << "the share never got it";

    // Beside it, on other names, each finishes while the held one waits.
    int code = -1;
    ShellOut(c.besideMv, &code, 60);
    EXPECT_EQ(code, 0) << c.besideMv;
    ShellOut(c.besideRm, &code, 60);
    EXPECT_EQ(code, 0) << c.besideRm;
    EXPECT_NE(ShellOut("ls " + root + "/" + c.listed, &code, 60), "");
    EXPECT_EQ(code, 0);
    ShellOut("printf fresh > " + root + "/" + c.newFile, &code, 60);
    ASSERT_EQ(code, 0);
    EXPECT_TRUE(Settle([&] { return ServerFile(c.newFile) == "fresh"; })) << ServerFile(c.newFile);
    EXPECT_EQ(link_->heldGivenUp(), givenUpBefore) << "the held request ended before the others were done";
    EXPECT_EQ(held.wait_for(0s), std::future_status::timeout) << "the held command ended before the others";

    // The limit passes: the share shows the change done.
    ASSERT_TRUE(PassTheAnswerLimit());
    ASSERT_EQ(held.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(held.get(), 0) << c.held;
    EXPECT_EQ(ShellOut("ls " + root + "/Docs"), c.docsAfter);
    EXPECT_EQ(ShellOut("ls " + rig_->documentRoot().string() + "/Docs"), c.docsAfter);
    link_->letGo();  // the late answer finds nobody waiting
  }
  EXPECT_EQ(ShellOut("ls " + rig_->documentRoot().string() + "/Other"), "b3.txt\nnew2.txt\n");
  EXPECT_EQ(ShellOut("cat " + root + "/Docs/a2.txt"), "file Docs/a.txt");
  EXPECT_TRUE(p_->FailedPaths().empty());
}

// The turns' order, request by request: a change holds back what touches its
// names (a folder above it, a name inside it) and nothing else; a look that
// waits holds back nobody after it, and looks run side by side.
TEST_F(LateAnswers, TurnsHoldBackOnlyRequestsOnRelatedNames) {
  ASSERT_TRUE(Start());
  using Kind = FilesProvider::TTurnKind;
  struct Step {
    const char* name;
    std::string path;
    Kind kind;
  };
  // The first one holds its turn until told.
  const std::vector<Step> steps = {
      {"change of /A/b, held", "/A/b", Kind::Change},
      {"look at /A", "/A", Kind::Look},
      {"change of /Z", "/Z", Kind::Change},
      {"change of /A/b/c", "/A/b/c", Kind::Change},
      {"look at /", "/", Kind::Look},
      {"change of /Q", "/Q", Kind::Change},
      {"change of /A/bc", "/A/bc", Kind::Change},
  };
  std::vector<std::atomic<bool>> got(steps.size());
  std::atomic<bool> release{false};
  std::vector<std::thread> threads;
  for (size_t i = 0; i < steps.size(); ++i) {
    threads.emplace_back([&, i] {
      FilesProvider::DavTurn turn(*p_, {steps[i].path}, steps[i].kind);
      got[i] = true;
      if (i == 0)
        while (!release) std::this_thread::sleep_for(1ms);
    });
    // The others come after the held one, in any order among themselves:
    // none of them holds back another.
    if (i == 0) EXPECT_TRUE(Eventually([&] { return got[0].load(); }));
  }
  // Unrelated to the held change, and to any change waiting before them.
  for (size_t i : {2u, 5u, 6u}) EXPECT_TRUE(Eventually([&] { return got[i].load(); })) << steps[i].name;
  for (size_t i : {1u, 3u, 4u}) EXPECT_FALSE(got[i]) << steps[i].name << " ran beside the held change";
  release = true;
  for (auto& t : threads) t.join();
}

// A quit while the share holds its answer to a delete ends without waiting
// for it (the clients' clock never moves). The next start finds the file
// gone from the share, and it goes here too.
TEST_F(LateAnswers, AQuitWhileAnAnswerIsHeldEndsAndTheNextStartSettlesIt) {
  ASSERT_TRUE(Start());
  const std::string root = Root();
  ASSERT_EQ(ShellOut("ls " + root + "/Docs"), "a.txt\ne.txt\n");
  link_->holdAnswerOnce("DELETE");
  auto held = Beside("rm " + root + "/Docs/e.txt");
  ASSERT_TRUE(Eventually([&] { return link_->held() == 1; }, 60s));
  ASSERT_FALSE(fs::exists(rig_->documentRoot() / "Docs" / "e.txt"));
  auto stopped = std::async(std::launch::async, [&] { p_->Stop(false); });
  ASSERT_EQ(stopped.wait_for(60s), std::future_status::ready) << "the quit waited for the held answer";
  EXPECT_EQ(link_->heldGivenUp(), 1);
  EXPECT_EQ(davMs_.load(), 1'000'000) << "the answer limit never passed";
  ASSERT_EQ(held.wait_for(60s), std::future_status::ready);
  p_.reset();

  ASSERT_TRUE(Start());
  EXPECT_TRUE(test_support::AdvanceUntil(*pump_, p_.get(), [&] {
    return ShellOut("ls " + root + "/Docs") == "a.txt\n";
  })) << ShellOut("ls " + root + "/Docs");
  EXPECT_TRUE(p_->FailedPaths().empty());
}

// An upload the share stored but answered past the limit is done when the
// share holds its bytes: sent once, no copy beside it, nothing failed.
TEST_F(LateAnswers, AnUploadAnsweredPastTheLimitIsDoneWhenTheShareHoldsItsBytes) {
  ASSERT_TRUE(Start());
  const std::string root = Root();
  ASSERT_EQ(ShellOut("cat " + root + "/Docs/a.txt"), "file Docs/a.txt");
  link_->holdAnswerOnce("PUT");
  int code = -1;
  ShellOut("printf edited > " + root + "/Docs/a.txt", &code);
  ASSERT_EQ(code, 0);
  ASSERT_TRUE(test_support::AdvanceUntil(
      *pump_, p_.get(), [&] { return link_->held() == 1; }, 60));
  ASSERT_TRUE(PassTheAnswerLimit());
  EXPECT_TRUE(Eventually([&] { return p_->PendingPaths().empty(); }, 60s));
  // Time for any retry an upload could have coming.
  test_support::AdvanceUntil(
      *pump_, p_.get(), [] { return false; }, 40);
  EXPECT_TRUE(p_->FailedPaths().empty());
  EXPECT_EQ(ServerFile("Docs/a.txt"), "edited");
  EXPECT_EQ(ShellOut("ls " + rig_->documentRoot().string() + "/Docs"), "a.txt\ne.txt\n");
  EXPECT_EQ(Logged("PUT /Docs/a.txt ").size(), 1u);
}

// A link that stops taking one upload's body holds that upload only: a
// file saved after it goes up meanwhile. Once the answer limit passes with
// no byte taken the stalled upload is ended and sent again.
TEST_F(LateAnswers, AnUploadTheLinkStopsTakingHoldsNoOther) {
  ASSERT_TRUE(Start());
  const std::string root = Root();
  const std::string big = Pattern(24u << 20, 99);
  link_->stallBodyOnce("PUT");
  ASSERT_TRUE(pf::TryWriteFileAtomic(fs::path(root) / "Other" / "big.bin", big));
  ASSERT_TRUE(test_support::AdvanceUntil(
      *pump_, p_.get(), [&] { return link_->stalledBodies() == 1; }, 60));
  int code = -1;
  ShellOut("printf small > " + root + "/Third/small.txt", &code);
  ASSERT_EQ(code, 0);
  EXPECT_TRUE(test_support::AdvanceUntil(
      *pump_, p_.get(), [&] { return ServerFile("Third/small.txt") == "small"; }, 30))
      << "the small file waited for the stalled upload";
  EXPECT_EQ(link_->stalledBodies(), 1);
  EXPECT_EQ(ServerFile("Other/big.bin"), "(missing)");

  // No byte moves: one answer limit on the clients' clock ends it, and the
  // retry sends it whole.
  for (int i = 0; i < 5 && !p_->FailedPaths().count(L"Other\\big.bin"); ++i) {
    davMs_ += 11'000;
    p_->PassDavWatchdogsForTests();
    Eventually([&] { return p_->FailedPaths().count(L"Other\\big.bin") > 0; }, 10s);
  }
  EXPECT_TRUE(p_->FailedPaths().count(L"Other\\big.bin"));
  EXPECT_TRUE(test_support::AdvanceUntil(
      *pump_, p_.get(), [&] { return ServerFile("Other/big.bin") == big; }, 120));
  EXPECT_TRUE(Eventually([&] { return p_->FailedPaths().empty() && p_->PendingPaths().empty(); }, 30s));
}

}  // namespace
