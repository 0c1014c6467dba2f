// What decides a write outlives the provider's run: against Debian's Apache
// mod_dav, with real programs on the mounted root, a run is stopped (the
// app's quit, or a stop with unregister) or killed (SIGKILL, as a crash
// ends it; the killed run is this test program started again as a child
// that runs only StateChild) and the next start on the same folder must
// write to the share exactly what the first run would have: a save that
// failed on a full disk is still held, a save is sent against the version
// it replaces, and files only read are in step. Also a share whose tags are
// weak for good, and folders deleted through the mount.
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include "PeloraWindows/files/provider.h"
#include "PeloraWindows/files/roots.h"
#include "PeloraWindows/files/tests/files_fixture.h"
#include "platform/files.h"
#include "platform/test_pump.h"
#include "testing/webdav/apache_server.h"
#include "testing/webdav/test_cert.h"

using namespace pelora::winclient::files;

namespace {

using test_support::Pattern;
using test_support::ShellOut;

constexpr const char* kStateChildVar = "PELORA_FILES_STATE_CHILD";

// The run that is killed: the provider on its own manual clock, which never
// moves, so nothing it is told of settles and goes up before the kill. When
// the parent leaves an "ask" file, it answers with the paths pending now.
TEST(StateChild, DISABLED_RunsTheProviderUntilKilled) {
  const char* dir = std::getenv(kStateChildVar);
  if (!dir) GTEST_SKIP() << "runs only as the child of State's tests";
  const fs::path d = dir;
  pf::TestPump pump;
  auto p = FilesProvider::Start(test_support::ChildShareConfig(d));
  ASSERT_TRUE(p);
  p->WaitForResumeWalk();
  ASSERT_TRUE(pf::TryWriteFileAtomic(d / "ready", "1"));
  for (;;) {
    if (fs::exists(d / "ask")) {
      std::string pending;
      for (const auto& path : p->PendingPaths()) pending += pf::to_utf8(path) + "\n";
      fs::remove(d / "ask");
      pf::TryWriteFileAtomic(d / "pending", pending);
    }
    std::this_thread::sleep_for(10ms);
  }
}

class State : public test_support::ApacheFilesHome {
 protected:
  void TearDown() override {
    if (HasFailure() && std::getenv("PELORA_FILES_LOG"))
      std::cout << ShellOut("cat " + (base_ / "local" / "Pelora" / "files.log").string());
    KillChild();
    if (p_) p_->Stop(true);
    p_.reset();
    for (auto it = mounts_.rbegin(); it != mounts_.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
    // A mount of a killed run must not outlive the test.
    const std::string root = Native(FilesRootFolder(L"Work"));
    for (int i = 0; i < 8 && Dead(root); ++i) ::umount2(root.c_str(), MNT_DETACH);
    ApacheFilesHome::TearDown();
  }
  static bool Dead(const std::string& folder) {
    struct stat st {};
    return ::stat(folder.c_str(), &st) != 0 && errno == ENOTCONN;
  }
  TFilesConfig Config() const {
    return test_support::WorkRootConfig(rig_->port(), identity_.certPem, identity_.keyPem, rig_->certPem());
  }
  bool Start() {
    std::wstring error;
    p_ = FilesProvider::Start(Config(), &error);
    EXPECT_TRUE(p_) << pf::to_utf8(error);
    if (p_) p_->WaitForResumeWalk();
    return p_ != nullptr;
  }
  // The app's quit: the provider stops, and so does the process, whose
  // view of the platform goes with it.
  void Quit(bool unregister = false) {
    p_->Stop(unregister);
    p_.reset();
    pf::cloud_files::ForgetProcessState();
  }
  std::string Root() const { return Native(FilesRootFolder(L"Work")); }
  // Starts this program again as a child run of the provider.
  bool StartChild() {
    const fs::path d = ChildDir();
    test_support::WriteChildShare(d, rig_->port(), identity_.certPem, identity_.keyPem, rig_->certPem());
    return test_support::StartChildRun(d, kStateChildVar, "StateChild.*", &child_);
  }
  fs::path ChildDir() const { return base_ / "child"; }
  // What the child has pending now.
  std::string ChildPending() {
    const fs::path d = ChildDir();
    fs::remove(d / "pending");
    pf::TryWriteFileAtomic(d / "ask", "1");
    if (!test_support::Eventually([&] { return fs::exists(d / "pending"); }, 5s)) return "(no answer)";
    return pf::ReadFileBytes(d / "pending").value_or("");
  }
  // SIGKILL, then the kernel's end of its mount.
  void KillChild() {
    if (child_ <= 0) return;
    ::kill(child_, SIGKILL);
    ::waitpid(child_, nullptr, 0);
    child_ = -1;
    EXPECT_TRUE(test_support::Eventually([&] { return Dead(Root()); }, 5s)) << "the killed run's mount is not dead";
  }
  // The provider stopped one way or the other: `kill` is a crash of the
  // child's run, else the in-process run quits.
  void EndRun(bool kill) {
    if (kill)
      KillChild();
    else
      Quit();
  }
  bool AdvanceUntil(const std::function<bool()>& done, int seconds = 120, int step = 1) {
    for (int i = 0; i < seconds; i += step) {
      if (done()) return true;
      pump_->Advance(std::chrono::seconds(step));
      std::this_thread::sleep_for(20ms);
    }
    return done();
  }
  // The share's files whose names carry a copy's number, in name order.
  std::string CopiesOnTheShare() const {
    std::set<std::string> copies;
    for (auto& e : fs::recursive_directory_iterator(rig_->documentRoot()))
      if (e.path().filename().string().find(" (") != std::string::npos)
        copies.insert(fs::relative(e.path(), rig_->documentRoot()).string());
    std::string out;
    for (const auto& c : copies) out += c + "\n";
    return out;
  }
  // What another client of the share does: `curl -T` of `content` to `relative`.
  void ShareWrites(const std::string& relative, const std::string& content) {
    const std::string status =
        test_support::CurlPut(base_ / "curl", identity_.certPem, identity_.keyPem, rig_->port(), relative, content);
    ASSERT_TRUE(status == "204" || status == "201") << status;
    ASSERT_EQ(ServerFile(relative), content);
  }
  // The store's bytes move onto a disk of 256 KiB (the rows stay where
  // they are); `fill` then takes what is left of it.
  bool SmallDisk(fs::path* filler) {
    fs::path data;
    for (auto& e : fs::directory_iterator(base_ / "local" / "Pelora" / "cloud-files"))
      if (e.is_directory() && fs::exists(e.path() / "data")) data = e.path() / "data";
    if (data.empty()) {
      ADD_FAILURE() << "no store";
      return false;
    }
    const fs::path small = base_ / "small";
    fs::create_directories(small);
    if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=256k") != 0) return false;
    mounts_.push_back(small);
    fs::copy(data, small, fs::copy_options::recursive);
    if (::mount(small.c_str(), data.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      ADD_FAILURE() << std::strerror(errno);
      return false;
    }
    mounts_.push_back(data);
    *filler = small / ".filler";
    return true;
  }

  std::unique_ptr<FilesProvider> p_;
  pid_t child_ = -1;
  std::vector<fs::path> mounts_;
};

// How the run with the changes ends: the app's quit, or a crash.
class StateAcrossRuns : public State, public ::testing::WithParamInterface<bool> {};

INSTANTIATE_TEST_SUITE_P(Ends, StateAcrossRuns, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Killed" : "Quit"; });

// Saves over synced files fail on a full disk (a file cut to nothing and a
// write refused, and a copy cut short), and the run ends: with the disk
// freed after a quit, or still full after a crash. The next run sends
// neither, so the share keeps its only good copies, until a save works.
TEST_P(StateAcrossRuns, ASaveThatFailedOnAFullDiskIsStillHeldByTheNextRun) {
  const bool kill = GetParam();
  const std::string big = Pattern(200000, 7);
  rig_->writeFile("Docs/c1.txt", "first good copy");
  rig_->writeFile("Docs/c3.bin", big);
  if (kill)
    ASSERT_TRUE(StartChild());
  else
    ASSERT_TRUE(Start());
  const std::string docs = Root() + "/Docs";
  ASSERT_EQ(ShellOut("cat " + docs + "/c1.txt"), "first good copy");
  ASSERT_EQ(ShellOut("cat " + docs + "/c3.bin | wc -c"), "200000\n");
  fs::path filler;
  if (!SmallDisk(&filler)) GTEST_SKIP() << "no tmpfs";
  std::ofstream(base_ / "new.bin", std::ios::binary) << Pattern(300000, 9);
  int code = -1;
  // Room for part of the copy: once it is used up, the rest is refused.
  ShellOut("dd if=/dev/zero of=" + filler.string() + " bs=4k count=20 status=none", &code);
  ShellOut("cp " + (base_ / "new.bin").string() + " " + docs + "/c3.bin", &code);
  EXPECT_NE(code, 0);
  ShellOut("exec 3>" + docs + "/c1.txt; dd if=/dev/zero of=" + filler.string() +
               " bs=4k oflag=append conv=notrunc status=none 2>/dev/null; echo overwrite >&3",
           &code);
  EXPECT_NE(code, 0);
  EndRun(kill);
  if (!kill) fs::remove(filler);
  ASSERT_TRUE(Start());
  AdvanceUntil([] { return false; }, 30);
  EXPECT_TRUE(Logged("PUT /Docs/c").empty()) << Logged("PUT /Docs/c")[0];
  EXPECT_EQ(ServerFile("Docs/c1.txt"), "first good copy");
  EXPECT_TRUE(ServerFile("Docs/c3.bin") == big);
  // A save that works lets the file go.
  fs::remove(filler);
  ShellOut("echo saved > " + docs + "/c1.txt", &code);
  ASSERT_EQ(code, 0);
  EXPECT_TRUE(AdvanceUntil([&] { return ServerFile("Docs/c1.txt") == "saved\n"; }));
  EXPECT_TRUE(ServerFile("Docs/c3.bin") == big);
}

// The store's whole folder, its rows with the files' bytes, lies on a small
// disk that something else fills up while the run goes on: an edit in place
// (its bytes need no new room), a copy cut short over a synced file, and a
// cold file renamed. After a crash with the disk still full at the next start
// (freed later), or a quit with it freed before: the edit goes up, the cut
// copy does not (the share keeps its good copy), and the renamed file is the
// share's bytes under its new name, never a file of zeros sent up.
TEST_P(StateAcrossRuns, WhatTheStoreLearntOnAFullDiskOutlivesTheRun) {
  const bool kill = GetParam();
  const std::string cold = Pattern(50000, 3);
  rig_->writeFile("Docs/edit.txt", "the share's edit.txt");
  rig_->writeFile("Docs/cut.txt", "first good copy");
  rig_->writeFile("Docs/cold.bin", cold);
  const fs::path store = base_ / "local" / "Pelora" / "cloud-files";
  fs::create_directories(store);
  if (::mount("tmpfs", store.c_str(), "tmpfs", 0, "size=2m") != 0) GTEST_SKIP() << "no tmpfs";
  mounts_.push_back(store);
  if (kill)
    ASSERT_TRUE(StartChild());
  else
    ASSERT_TRUE(Start());
  const std::string docs = Root() + "/Docs";
  ASSERT_EQ(ShellOut("cat " + docs + "/edit.txt " + docs + "/cut.txt"), "the share's edit.txtfirst good copy");
  const fs::path filler = store / ".filler";
  int code = -1;
  ShellOut("dd if=/dev/zero of=" + filler.string() + " bs=4k status=none 2>/dev/null", &code);
  ASSERT_NE(code, 0) << "the disk is not full";
  ShellOut("printf EDIT | dd of=" + docs + "/edit.txt conv=notrunc status=none", &code);
  EXPECT_EQ(code, 0);
  std::ofstream(base_ / "new.bin", std::ios::binary) << Pattern(3 << 20, 9);
  ShellOut("cp " + (base_ / "new.bin").string() + " " + docs + "/cut.txt", &code);
  EXPECT_NE(code, 0);
  ShellOut("mv " + docs + "/cold.bin " + docs + "/renamed.bin", &code);
  EXPECT_EQ(code, 0);
  EndRun(kill);
  if (!kill) fs::remove(filler);
  ASSERT_TRUE(Start());
  EXPECT_TRUE(AdvanceUntil([&] { return ServerFile("Docs/edit.txt") == "EDITshare's edit.txt"; }))
      << ServerFile("Docs/edit.txt");
  fs::remove(filler);
  AdvanceUntil([] { return false; }, 30);
  EXPECT_EQ(ServerFile("Docs/edit.txt"), "EDITshare's edit.txt");
  EXPECT_EQ(ServerFile("Docs/cut.txt"), "first good copy");
  EXPECT_TRUE(Logged("PUT /Docs/cut.txt").empty()) << Logged("PUT /Docs/cut.txt")[0];
  EXPECT_TRUE(Logged("PUT /Docs/renamed.bin").empty()) << Logged("PUT /Docs/renamed.bin")[0];
  EXPECT_TRUE(ServerFile("Docs/renamed.bin") == cold);
  EXPECT_TRUE(ShellOut("cat " + docs + "/renamed.bin") == cold);
  EXPECT_FALSE(fs::exists(docs + "/cold.bin"));
}

// Files a script or a download puts into the Work folder while the program
// is not running (a plain folder then) are there once the next run has
// mounted it, and go up as new files: into a new folder, at the top, and
// into a folder the share has, where one that meets the share's file of its
// name keeps its bytes under a free name and the share's file stays.
TEST_F(State, FilesPutIntoTheBareFolderBeforeAStartAreShownAndSent) {
  rig_->writeFile("Docs/a.txt", "the share's a.txt");
  ASSERT_TRUE(Start());
  ASSERT_EQ(ShellOut("ls " + Root() + "/Docs"), "a.txt\n");
  Quit();
  ASSERT_FALSE(fs::exists(Root() + "/Docs"));
  fs::create_directories(Root() + "/Docs");
  fs::create_directories(Root() + "/Downloads");
  ASSERT_TRUE(pf::TryWriteFileAtomic(Root() + "/new.txt", "made while stopped"));
  ASSERT_TRUE(pf::TryWriteFileAtomic(Root() + "/Docs/a.txt", "the bare a.txt"));
  ASSERT_TRUE(pf::TryWriteFileAtomic(Root() + "/Downloads/report.txt", "a report"));
  ASSERT_TRUE(Start());
  EXPECT_EQ(ShellOut("cat " + Root() + "/new.txt " + Root() + "/Downloads/report.txt"), "made while stoppeda report");
  EXPECT_TRUE(AdvanceUntil([&] {
    return ServerFile("new.txt") == "made while stopped" && ServerFile("Downloads/report.txt") == "a report" &&
           ServerFile("Docs/a (2).txt") == "the bare a.txt";
  })) << ShellOut("ls -R " + Root());
  EXPECT_EQ(ServerFile("Docs/a.txt"), "the share's a.txt");
  EXPECT_EQ(ShellOut("cat " + Root() + "/Docs/a.txt"), "the share's a.txt");
}

// Saves made before the run ended and not sent yet, in place and by
// rename, over files the share kept and over files a colleague changed
// meanwhile; then, right after the next start, saves in place and by
// rename over files that run has never touched, and over a file the
// share got while the provider was away. Only the colleague's changes make
// conflicts: both versions are kept there, and nothing else gets a
// numbered copy.
TEST_P(StateAcrossRuns, SavesAroundARestartConflictOnlyWithARealEdit) {
  const bool kill = GetParam();
  struct Case {
    const char* name;
    bool byRename;
    bool editedThere;
  };
  const std::vector<Case> before = {
      {"inplace.txt", false, false},
      {"renamed.txt", true, false},
      {"inplace-both.txt", false, true},
      {"renamed-both.txt", true, true},
  };
  std::vector<std::string> after;
  for (int i = 1; i <= 16; ++i) after.push_back("later" + std::to_string(i) + ".txt");
  const std::string inPlaceAfter = "later-in-place.txt";
  rig_->writeFile("Docs/" + inPlaceAfter, "old");
  for (const auto& c : before) rig_->writeFile(std::string("Docs/") + c.name, "old");
  for (const auto& name : after) rig_->writeFile("Docs/" + name, "old");
  if (kill)
    ASSERT_TRUE(StartChild());
  else
    ASSERT_TRUE(Start());
  const std::string docs = Root() + "/Docs";
  int code = -1;
  ShellOut("cd " + docs + " && cat *.txt > /dev/null", &code);
  ASSERT_EQ(code, 0);
  const auto save = [&](const std::string& name, bool byRename) {
    const std::string file = docs + "/" + name;
    ShellOut(byRename ? "printf mine > " + file + ".tmp && mv " + file + ".tmp " + file : "printf mine > " + file,
             &code);
    ASSERT_EQ(code, 0) << name;
  };
  for (const auto& c : before) save(c.name, c.byRename);
  // The run has taken in every save before it ends.
  const auto allPending = [&](const std::string& pending) {
    for (const auto& c : before)
      if (pending.find(std::string("Docs\\") + c.name + "\n") == std::string::npos) return false;
    return true;
  };
  if (kill) {
    std::string pending;
    ASSERT_TRUE(test_support::Eventually([&] { return allPending(pending = ChildPending()); })) << pending;
  } else {
    ASSERT_TRUE(test_support::Eventually([&] {
      std::string pending;
      for (const auto& path : p_->PendingPaths()) pending += pf::to_utf8(path) + "\n";
      return allPending(pending);
    }));
  }
  EndRun(kill);
  for (const auto& c : before)
    if (c.editedThere) ShareWrites(std::string("Docs/") + c.name, "theirs");
  rig_->writeFile("Docs/arrived.txt", "new there");
  ASSERT_TRUE(Start());
  // What the new run knows at once of the versions there: a plain file
  // renamed over one of these before the provider saw it (so no callback
  // told of the rename) replaces that version and no other.
  for (const auto& name : after) EXPECT_FALSE(p_->WriteCondition("/Docs/" + name, "").etag.empty()) << name;
  // One program saving many files by rename, each new file written and
  // then renamed over the old one: most of them before the provider has
  // looked at the new files.
  {
    std::string names;
    for (const auto& name : after) names += " " + name;
    ShellOut("cd " + docs +
                 " && perl -e \"for (@ARGV) { open(F, q(>), qq(\\$_.tmp)) or die; print F q(mine); close F } "
                 "for (@ARGV) { rename(qq(\\$_.tmp), \\$_) or die }\"" +
                 names,
             &code);
    ASSERT_EQ(code, 0);
  }
  save(inPlaceAfter, false);
  ASSERT_TRUE(AdvanceUntil([&] { return ShellOut("ls " + docs).find("arrived.txt\n") != std::string::npos; }, 660, 10));
  save("arrived.txt", true);
  // Taken in before the clock moves: the saves before it may all have gone
  // up while the listing that showed the file was on its way.
  ASSERT_TRUE(test_support::Eventually([&] { return p_->PendingPaths().count(L"Docs\\arrived.txt") > 0; }));
  EXPECT_TRUE(AdvanceUntil([&] { return p_->PendingPaths().empty(); }, 300)) << ShellOut("ls " + docs);
  for (const auto& c : before) {
    const std::string stem = std::string(c.name).substr(0, std::strlen(c.name) - 4);
    EXPECT_EQ(ServerFile(std::string("Docs/") + c.name), c.editedThere ? "theirs" : "mine") << c.name;
    if (c.editedThere) {
      EXPECT_EQ(ServerFile("Docs/" + stem + " (2).txt"), "mine") << c.name;
    }
  }
  for (const auto& name : after) EXPECT_EQ(ServerFile("Docs/" + name), "mine") << name;
  EXPECT_EQ(ServerFile("Docs/" + inPlaceAfter), "mine");
  EXPECT_EQ(ServerFile("Docs/arrived.txt"), "mine");
  EXPECT_EQ(CopiesOnTheShare(), "Docs/inplace-both (2).txt\nDocs/renamed-both (2).txt\n");
}

// Folders of thousands of files listed, one of them renamed here, and the
// run ends; the next run has read nothing of them when a program saves a
// spread of those files by rename, each a plain file renamed over the old
// one. Every save replaces the very version listed by the run before (in
// the renamed folder too), so only the file a colleague changed meanwhile
// gets a numbered copy.
TEST_P(StateAcrossRuns, SavesByRenameOverFilesOfABigListingNameTheVersionsTheRunBeforeSaw) {
  const bool kill = GetParam();
  constexpr int kFolders = 3;
  constexpr int kFiles = 2000;
  const auto name = [](int i) {
    char n[16];
    std::snprintf(n, sizeof n, "f%04d.txt", i);
    return std::string(n);
  };
  for (int d = 0; d < kFolders; ++d)
    for (int i = 0; i < kFiles; ++i) rig_->writeFile("Big/d" + std::to_string(d) + "/" + name(i), "old");
  rig_->writeFile("Moved/m.txt", "old");
  if (kill)
    ASSERT_TRUE(StartChild());
  else
    ASSERT_TRUE(Start());
  int code = -1;
  ShellOut("cd " + Root() + " && ls -l Big/d0 Big/d1 Big/d2 Moved | grep -c txt", &code);
  ASSERT_EQ(code, 0);
  ShellOut("cd " + Root() + " && mv Moved Renamed", &code);
  ASSERT_EQ(code, 0);
  ASSERT_TRUE(test_support::Eventually([&] { return ServerFile("Renamed/m.txt") == "old"; }));
  EndRun(kill);
  ASSERT_TRUE(Start());
  std::vector<std::string> saved{"Renamed/m.txt"};
  for (int d = 0; d < kFolders; ++d)
    for (int i : {0, kFiles / 2, kFiles - 1}) saved.push_back("Big/d" + std::to_string(d) + "/" + name(i));
  {
    std::string names;
    for (const auto& path : saved) names += " " + path;
    ShellOut("cd " + Root() +
                 " && perl -e \"for (@ARGV) { open(F, q(>), qq(\\$_.tmp)) or die; print F q(mine); close F; "
                 "rename(qq(\\$_.tmp), \\$_) or die }\"" +
                 names,
             &code);
    ASSERT_EQ(code, 0);
  }
  // A colleague's save lands before this side's go up (they wait for the
  // clock): the start-up listing of the folders may show it or not, but it
  // never comes before the save here, which replaced the version the run
  // before listed.
  ShareWrites("Big/d1/" + name(kFiles / 2), "theirs");
  // Ten uploads, each a PUT the share answers in real time: a slow build
  // (a sanitizer's) needs more steps of the clock than a plain one.
  EXPECT_TRUE(AdvanceUntil([&] { return p_->PendingPaths().empty(); }, 3000));
  const std::string edited = "Big/d1/" + name(kFiles / 2);
  for (const auto& path : saved) EXPECT_EQ(ServerFile(path), path == edited ? "theirs" : "mine") << path;
  EXPECT_EQ(CopiesOnTheShare(), "Big/d1/f1000 (2).txt\n");
  EXPECT_EQ(ServerFile("Big/d1/f1000 (2).txt"), "mine");
}

// The app stops a workspace's provider with unregister, which leaves the
// files here, and later attaches the same folder again: what was only read
// is in step with the share, in the root and in a folder, small and large;
// no numbered copies, and the large ones are not even sent. A file changed
// while no provider ran replaces the version it was fetched as, which the
// share still holds: it goes up over it, with no numbered copy either.
TEST_F(State, AStartOnAFolderLeftByAnUnregisterAdoptsTheFilesOnlyRead) {
  const std::string big = Pattern(300000, 3);
  rig_->writeFile("readme.txt", "hello");
  rig_->writeFile("big.bin", big);
  rig_->writeFile("Docs/a.txt", "alpha");
  rig_->writeFile("Docs/deep.bin", big);
  rig_->writeFile("Docs/edited.txt", "before");
  ASSERT_TRUE(Start());
  int code = -1;
  ShellOut("cd " + Root() + " && cat readme.txt big.bin Docs/a.txt Docs/deep.bin Docs/edited.txt > /dev/null", &code);
  ASSERT_EQ(code, 0);
  Quit(true);
  ASSERT_EQ(ShellOut("cat " + Root() + "/readme.txt"), "hello");
  std::ofstream(Root() + "/Docs/edited.txt", std::ios::trunc) << "changed while away";
  ASSERT_TRUE(Start());
  EXPECT_TRUE(AdvanceUntil([&] { return ServerFile("Docs/edited.txt") == "changed while away"; }));
  EXPECT_TRUE(AdvanceUntil([&] { return p_->PendingPaths().empty(); }));
  EXPECT_EQ(CopiesOnTheShare(), "");
  EXPECT_EQ(Logged("PUT /big.bin").size() + Logged("PUT /Docs/deep.bin").size(), 0u);
  EXPECT_TRUE(ServerFile("big.bin") == big);
  EXPECT_EQ(ShellOut("cd " + Root() + " && cat readme.txt Docs/a.txt"), "helloalpha");
  EXPECT_TRUE(p_->FailedPaths().empty());
}

// A share file whose time is ahead of the server's clock has a tag the
// share calls weak for good and never matches. After the refusals the first
// save goes up once without a condition; then a colleague saves, and the
// next change here, whatever it is, names the version it replaces again:
// the colleague's version stays.
TEST_F(State, AfterAWeakTagsRefusalsTheNextChangeNamesItsVersionAgain) {
  struct Case {
    const char* name;
    const char* change;  // a shell command in the folder; $f is the file
  };
  // The removal last: the share keeps its copy, and the folder's listing
  // that then shows it here again would bring the colleague's versions of
  // files not yet changed here too, which a change then rightly replaces.
  const std::vector<Case> cases = {
      {"rename.txt", "printf again > $f.tmp && mv $f.tmp $f"},
      {"edit.txt", "printf again > $f"},
      {"remove.txt", "rm $f"},
  };
  const auto ahead = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()) + 86400;
  for (const auto& c : cases) {
    rig_->writeFile(std::string("Docs/") + c.name, "from an archive");
    const struct utimbuf times = {ahead, ahead};
    ASSERT_EQ(::utime((rig_->documentRoot() / "Docs" / c.name).c_str(), &times), 0);
  }
  ASSERT_TRUE(Start());
  const std::string docs = Root() + "/Docs";
  int code = -1;
  for (const auto& c : cases) {
    ShellOut("printf mine > " + docs + "/" + c.name, &code);
    ASSERT_EQ(code, 0);
  }
  ASSERT_TRUE(AdvanceUntil([&] {
    for (const auto& c : cases)
      if (ServerFile(std::string("Docs/") + c.name) != "mine") return false;
    return p_->PendingPaths().empty();
  }));
  for (const auto& c : cases) ShareWrites(std::string("Docs/") + c.name, "the colleague's");
  for (const auto& c : cases) {
    ShellOut("cd " + docs + " && f=" + c.name + " && " + c.change, &code);
    EXPECT_EQ(code, 0) << c.name;
  }
  AdvanceUntil([&] { return p_->PendingPaths().empty(); });
  AdvanceUntil([] { return false; }, 10);
  for (const auto& c : cases) EXPECT_EQ(ServerFile(std::string("Docs/") + c.name), "the colleague's") << c.name;
}

// Folders deleted through the mount are deleted on the share, and what
// programs do next with the name works: a new folder of that name, or
// another folder renamed to it; and a folder renamed over an empty one.
TEST_F(State, FoldersDeletedThroughTheMountAreGoneFromTheShare) {
  struct Case {
    const char* command;
    std::vector<std::pair<std::string, std::string>> share;  // what the share then holds
    std::vector<std::string> gone;
  };
  rig_->writeFile("out/o1.txt", "one");
  rig_->writeFile("out/sub/o2.txt", "two");
  rig_->writeFile("site/index.html", "old site");
  rig_->writeFile("site/img/logo.png", "old logo");
  rig_->writeFile("site.new/index.html", "new site");
  rig_->writeFile("pub/p.txt", "published");
  fs::create_directories(rig_->documentRoot() / "www");
  const std::vector<Case> cases = {
      {"rm -rf out && mkdir out", {}, {"out/o1.txt", "out/sub"}},
      {"rm -rf site && mv site.new site", {{"site/index.html", "new site"}}, {"site/img", "site/site.new", "site.new"}},
      {"mv -T pub www", {{"www/p.txt", "published"}}, {"pub", "www/pub"}},
  };
  ASSERT_TRUE(Start());
  for (const auto& c : cases) {
    int code = -1;
    const std::string out = ShellOut("cd " + Root() + " && ls -R > /dev/null && " + c.command, &code);
    EXPECT_EQ(code, 0) << c.command << ": " << out;
    for (const auto& [path, content] : c.share)
      EXPECT_TRUE(AdvanceUntil([&] { return ServerFile(path) == content; }, 10)) << c.command << ": " << path;
    for (const auto& path : c.gone) EXPECT_FALSE(fs::exists(rig_->documentRoot() / path)) << c.command << ": " << path;
  }
  EXPECT_TRUE(AdvanceUntil([&] { return fs::is_directory(rig_->documentRoot() / "out"); }, 10));
  AdvanceUntil([] { return false; }, 5);
  EXPECT_EQ(ShellOut("cd " + Root() + " && ls -R out site www"), "out:\n\nsite:\nindex.html\n\nwww:\np.txt\n");
  EXPECT_FALSE(fs::exists(rig_->documentRoot() / "out" / "o1.txt"));
}

}  // namespace
