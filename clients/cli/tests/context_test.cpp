#include "cli/context.h"

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cli/auth.h"
#include "cli/errors.h"
#include "cli/files.h"
#include "cli/process.h"
#include "cli/signals.h"
#include "cli/text.h"
#include "cli/workspace.h"
#include "helpers.h"

namespace pelora::cli {
namespace {

TEST(Errors, WrappingAndKinds) {
  Error base = newError("boom");
  Error wrapped = wrapError("while doing x: ", wrapError("inner: ", base));
  EXPECT_EQ(wrapped.text(), "while doing x: inner: boom");
  EXPECT_TRUE(isError(wrapped, base));
  EXPECT_FALSE(isError(wrapped, newError("boom")));  // identity, not text
  Error job = wrapError("run: ", jobExitError(3));
  ASSERT_NE(errorAs<JobExitError>(job), nullptr);
  EXPECT_EQ(errorAs<JobExitError>(job)->code, 3);
  EXPECT_EQ(errorAs<FileError>(job), nullptr);
  EXPECT_FALSE(Error());
}

TEST(Context, CancelReachesChildrenNotParents) {
  auto [parent, cancelParent] = withCancel(Context());
  auto [child, cancelChild] = withCancel(parent);
  cancelChild();
  EXPECT_TRUE(child.done());
  EXPECT_FALSE(parent.done());
  auto [child2, cancel2] = withCancel(parent);
  std::atomic<int> calls{0};
  auto sub = child2.onDone([&] { ++calls; });
  cancelParent();
  EXPECT_TRUE(child2.done());
  EXPECT_TRUE(isError(child2.err(), errCanceled()));
  EXPECT_EQ(calls.load(), 1);
  // Registering on an ended context runs at once.
  auto late = child2.onDone([&] { ++calls; });
  EXPECT_EQ(calls.load(), 2);
}

TEST(Context, DeadlineEndsAndWakesWaiters) {
  auto [ctx, cancel] = withTimeout(Context(), std::chrono::milliseconds(50));
  // A bounded wait for a real event, with a generous limit.
  EXPECT_TRUE(ctx.waitFor(std::chrono::seconds(30)));
  EXPECT_TRUE(isError(ctx.err(), errDeadlineExceeded()));
  // An earlier deadline of the parent stays in force.
  auto [outer, c1] = withTimeout(Context(), std::chrono::seconds(5));
  auto [inner, c2] = withTimeout(outer, std::chrono::seconds(20));
  EXPECT_EQ(inner.deadline(), outer.deadline());
  auto [past, c3] = withDeadline(Context(), std::chrono::steady_clock::now() - std::chrono::seconds(1));
  EXPECT_TRUE(past.done());
}

// Releasing a subscription while its callback runs on another thread waits
// for the callback to finish: what the callback touches (a wake-up pipe, a
// transfer) is closed by its owner straight after the release, and the
// descriptor's number may already be a file's by then.
TEST(Context, ReleasingASubscriptionWaitsForItsRunningCallback) {
  ContextWithCancel cc = withCancel(Context());
  std::mutex m;
  std::condition_variable cv;
  bool entered = false, releasing = false;
  std::atomic<bool> finished{false};
  DoneSubscription sub = cc.ctx.onDone([&] {
    std::unique_lock lk(m);
    entered = true;
    cv.notify_all();
    // (The limit only keeps a broken release from hanging the test.)
    cv.wait_for(lk, std::chrono::seconds(30), [&] { return releasing; });
    lk.unlock();
    finished = true;
  });
  std::thread ender([&] { cc.cancel(); });
  {
    std::unique_lock lk(m);
    cv.wait(lk, [&] { return entered; });
    releasing = true;
  }
  cv.notify_all();
  sub.reset();
  EXPECT_TRUE(finished) << "released while its callback was still running";
  ender.join();

  // A callback released before its turn does not run at all, and one that
  // releases its own subscription does not wait for itself.
  ContextWithCancel cc2 = withCancel(Context());
  DoneSubscription later;
  std::atomic<int> laterRuns{0};
  DoneSubscription first = cc2.ctx.onDone([&] { later.reset(); });
  later = cc2.ctx.onDone([&] { ++laterRuns; });
  DoneSubscription self;
  self = cc2.ctx.onDone([&] { self.reset(); });
  cc2.cancel();
  EXPECT_EQ(laterRuns, 0);
}

TEST(Context, Values) {
  static const int keyA = 0, keyB = 0;
  Context c = withValue(Context(), &keyA, std::make_shared<std::string>("a"));
  auto [d, cancel] = withCancel(c);
  ASSERT_TRUE(d.value<std::string>(&keyA));
  EXPECT_EQ(*d.value<std::string>(&keyA), "a");
  EXPECT_FALSE(d.value<std::string>(&keyB));
}

// Signals sent to the process, as kill and the terminal send them: the
// system may pick any thread that does not block them, so the check runs in
// a process of its own where no other test has left a thread.
void firstSignalCancelsThenDefaultsReturn() {
  SignalContext sc = signalContext(Context());
  if (sc.ctx.done()) std::_Exit(2);
  kill(getpid(), SIGINT);
  if (!sc.ctx.waitFor(std::chrono::seconds(30)) || !isError(sc.ctx.err(), errCanceled())) std::_Exit(3);
  kill(getpid(), SIGTERM);  // swallowed while bound
  sc.binding.release();
  struct sigaction sa {};
  sigaction(SIGINT, nullptr, &sa);
  if (sa.sa_handler != SIG_DFL) std::_Exit(4);
  sigset_t mask;
  pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  if (sigismember(&mask, SIGINT) || sigismember(&mask, SIGTERM)) std::_Exit(5);
  // The default meaning is back: this one ends the process.
  kill(getpid(), SIGTERM);
  std::_Exit(6);
}

TEST(Signals, FirstSignalCancelsThenDefaultsReturn) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(firstSignalCancelsThenDefaultsReturn(), ::testing::KilledBySignal(SIGTERM), "");
}

// With no descriptor left for the signal watcher, the command runs on with
// signals at their defaults: its context must not end as if interrupted
// (`pelora auth import` under `ulimit -n 4` used to exit 130 at once).
TEST(Signals, NoDescriptorForTheWatcherLeavesTheContextAlive) {
#if defined(__SANITIZE_ADDRESS__)
  // The undefined-behaviour checker reads the memory behind a virtual call
  // through a descriptor of its own, and with none left it takes the
  // watcher thread's start for a bad object.
  GTEST_SKIP() << "a sanitizer build needs descriptors of its own";
#endif
  auto [ctx, cancel] = withCancel(Context());
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  // The lowest free number: below it every descriptor is taken.
  const int lowestFree = fcntl(0, F_DUPFD_CLOEXEC, 0);
  ASSERT_GE(lowestFree, 0);
  close(lowestFree);
  rlimit full = saved;
  full.rlim_cur = static_cast<rlim_t>(lowestFree);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &full), 0);
  SignalBinding binding = bindSignals(std::move(cancel));
  setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_FALSE(ctx.done()) << ctx.err().text();
  binding.release();
}

TEST(Process, CapturesOutputAndStatus) {
  ProcessOptions o;
  o.argv = {"sh", "-c", "cat; echo err >&2; exit 3"};
  o.in = o.out = o.err = ProcessOptions::Stream::Pipe;
  RunResult r;
  Error e = runProcess(Context(), o, "hello", r);
  EXPECT_EQ(r.out, "hello");
  EXPECT_EQ(r.err, "err\n");
  EXPECT_EQ(r.exitCode, 3);
  ASSERT_NE(errorAs<ExitStatusError>(e), nullptr);
  EXPECT_EQ(e.text(), "exit status 3");
  o.argv = {"no-such-program-pelora"};
  EXPECT_TRUE(runProcess(Context(), o, "", r));
}

// A child gets its three standard streams and no other descriptor of the
// process: not a kept connection's, not the socket pair libcurl's kept
// handle makes for its wake-ups, not one some library opened without
// close-on-exec.
TEST(Process, ChildrenGetOnlyTheirStandardStreams) {
  test::TempHome home;
  test::FakeWorld world;
  world.signIn();
  std::string token;
  ASSERT_FALSE(accessToken(Context(), token));
  std::vector<Workstation> list;
  ASSERT_FALSE(listWorkstations(Context(), list));  // its connection and handle are kept
  int stray[2];
  ASSERT_EQ(pipe(stray), 0);  // no close-on-exec
  ProcessOptions o;
  // ls, a child of the shell, lists the shell's descriptors.
  o.argv = {"sh", "-c", "ls -l /proc/$$/fd"};
  o.out = ProcessOptions::Stream::Pipe;
  RunResult r;
  ASSERT_FALSE(runProcess(Context(), o, "", r));
  close(stray[0]);
  close(stray[1]);
  int listed = 0;
  for (const std::string& line : splitString(r.out, '\n')) {
    const size_t arrow = line.find(" -> ");
    if (arrow == std::string::npos) continue;
    const size_t at = line.rfind(' ', arrow - 1);
    const int fd = std::atoi(line.c_str() + at + 1);
    EXPECT_LE(fd, 2) << r.out;
    ++listed;
  }
  EXPECT_EQ(listed, 3) << r.out;
}

TEST(Process, KilledWhenTheContextEnds) {
  ProcessOptions o;
  o.argv = {"sleep", "600"};
  Process p;
  ASSERT_FALSE(Process::start(o, p));
  auto [ctx, cancel] = withCancel(Context());
  std::thread t([&cancel = cancel] { cancel(); });
  int code = 0;
  Error e = p.wait(ctx, code);
  t.join();
  EXPECT_TRUE(isError(e, errCanceled()));
  EXPECT_EQ(code, -1);
}

TEST(Files, AtomicReplaceIsOwnerOnlyAndFollowsNoLink) {
  test::TempHome home;
  std::string dir = home.path() + "/state";
  ASSERT_FALSE(makeDirs(dir, 0700));
  std::string path = dir + "/f.json";
  ASSERT_FALSE(writeFileAtomic(path, "one"));
  ASSERT_FALSE(writeFileAtomic(path, "two"));
  std::string got;
  ASSERT_FALSE(readFile(path, got));
  EXPECT_EQ(got, "two");
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(isNotExist(readFile(dir + "/missing", got)));
  EXPECT_FALSE(removeFile(dir + "/missing"));
  // Nothing but the file itself is left in the folder.
  int entries = 0;
  for (auto& e : std::filesystem::directory_iterator(dir)) entries += e.path().filename() != "f.json";
  EXPECT_EQ(entries, 0);
}

}  // namespace
}  // namespace pelora::cli
