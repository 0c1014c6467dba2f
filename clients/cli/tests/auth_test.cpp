#include "cli/auth.h"

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include "cli/commands.h"
#include "cli/files.h"
#include "cli/loopback_server.h"
#include "helpers.h"
#include "testing/kit/full_disk.h"
#include "testing/kit/ports.h"
#include "testing/kit/reserved_port.h"
#include "testing/kit/server.h"

namespace pelora::cli {
namespace {

using test::FakeWorld;
using test::TempHome;

std::string readText(const std::string& p) {
  std::string s;
  readFile(p, s);
  return s;
}

TEST(Credentials, SavedOwnerOnlyThroughARename) {
  TempHome home;
  // A planted link where a fixed temporary name would be must not be followed.
  std::string target = home.path() + "/target";
  std::ofstream(target) << "keep";
  ASSERT_FALSE(makeDirs(home.path() + "/.pelora/cli"));
  ASSERT_EQ(symlink(target.c_str(), (home.credentials() + ".tmp").c_str()), 0);

  Tokens t;
  t.access = "a";
  t.refresh = "r";
  t.id = "i";
  t.subject = "sub-1";
  t.expiresAt = SystemTime(std::chrono::seconds(1740832496)) + std::chrono::milliseconds(500);
  ASSERT_FALSE(saveTokens(t));
  EXPECT_EQ(readText(target), "keep");
  struct stat st {};
  ASSERT_EQ(lstat(home.credentials().c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat((home.path() + "/.pelora/cli").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  std::string text = readText(home.credentials());
  EXPECT_EQ(text.rfind(R"({"access":"a","refresh":"r","id":"i","expires_at":")", 0), 0u) << text;
  EXPECT_NE(text.find(R"(.5)"), std::string::npos);
  EXPECT_EQ(text.find("email"), std::string::npos);  // left out when empty
  Tokens back;
  ASSERT_FALSE(loadTokens(back));
  EXPECT_EQ(back.expiresAt, t.expiresAt);
  EXPECT_EQ(back.subject, "sub-1");

  ASSERT_FALSE(clearTokens());
  EXPECT_FALSE(clearTokens());  // already gone: still success
}

TEST(Credentials, UnusableFilesMeanSignedOut) {
  TempHome home;
  Tokens t;
  EXPECT_TRUE(isError(loadTokens(t), errNotSignedIn()));
  ASSERT_FALSE(makeDirs(home.path() + "/.pelora/cli"));
  for (const char* content :
       {"", "[]", "{\"access\":\"\"}", "{\"access\":5}", "not json", "{\"access\":\"a\\r\\nX-Injected: yes\"}"}) {
    std::ofstream(home.credentials(), std::ios::trunc) << content;
    EXPECT_TRUE(isError(loadTokens(t), errNotSignedIn())) << content;
  }
  // A read failure other than absence is not "signed out".
  std::filesystem::remove(home.credentials());
  ASSERT_FALSE(makeDirs(home.credentials()));
  Error e = loadTokens(t);
  EXPECT_TRUE(e);
  EXPECT_FALSE(isError(e, errNotSignedIn()));
}

TEST(IdToken, Claims) {
  auto claims = [](std::string_view token) {
    std::string s, e;
    identityFromIDToken(token, s, e);
    return s + "|" + e;
  };
  std::string good = pelora::testing::FakeIdp::MakeIdToken("sub-9", "x@example.com");
  EXPECT_EQ(claims(good), "sub-9|x@example.com");
  EXPECT_EQ(claims("a.b"), "|");
  EXPECT_EQ(claims("a.b.c.d"), "|");
  EXPECT_EQ(claims("a.eyJzdWIiOiJ4In0=.c"), "|");  // fill characters are refused
  EXPECT_EQ(claims("a.eyJzdWIiOiJ4In0.c"), "x|");
  EXPECT_EQ(claims("a.bm90IGpzb24.c"), "|");
}

class AccessTokens : public ::testing::Test {
 protected:
  void SetUp() override {
    fixed = std::chrono::system_clock::now();
    setClockForTests([this] { return fixed; });
  }
  void TearDown() override { setClockForTests({}); }
  void store(std::chrono::seconds left) {
    world.signIn();
    Tokens t;
    ASSERT_FALSE(loadTokens(t));
    t.access = "old-access";
    t.expiresAt = fixed + left;
    ASSERT_FALSE(saveTokens(t));
  }
  int tokenCalls() {
    int n = 0;
    world.idp().WithState([&](pelora::testing::IdpState& s) { n = s.token_calls; });
    return n;
  }
  SystemTime fixed;
  TempHome home;
  FakeWorld world;
};

TEST_F(AccessTokens, RefreshedOnlyWithin30Seconds) {
  store(std::chrono::seconds(31));
  std::string token;
  ASSERT_FALSE(accessToken(Context(), token));
  EXPECT_EQ(token, "old-access");
  EXPECT_EQ(tokenCalls(), 0);

  store(std::chrono::seconds(30));
  Tokens before;
  loadTokens(before);
  ASSERT_FALSE(accessToken(Context(), token));
  EXPECT_EQ(token, "token-ada");
  EXPECT_EQ(tokenCalls(), 1);
  Tokens after;
  ASSERT_FALSE(loadTokens(after));
  EXPECT_EQ(after.refresh, before.refresh);  // the reply had none: the old one stays
  EXPECT_EQ(after.email, "ada@example.com");
}

TEST_F(AccessTokens, RefreshWithoutIdTokenLeavesIdentityEmpty) {
  store(std::chrono::seconds(0));
  world.idp().WithState([](pelora::testing::IdpState& s) { s.omit_id_token = true; });
  std::string token;
  ASSERT_FALSE(accessToken(Context(), token));
  EXPECT_EQ(readText(home.credentials()).find("email"), std::string::npos);
}

TEST_F(AccessTokens, NetworkFailureKeepsTheCredentials) {
  store(std::chrono::seconds(0));
  std::string before = readText(home.credentials());
  setenv("PELORA_COGNITO_DOMAIN", "127.0.0.1:1", 1);
  std::string token;
  Error e = accessToken(Context(), token);
  ASSERT_TRUE(e);
  // Not "session expired": the identity provider never said so.
  EXPECT_EQ(e.text().rfind("could not refresh the sign-in (it is kept; try again): Post \"https://127.0.0.1:1/", 0), 0u)
      << e.text();
  EXPECT_EQ(readText(home.credentials()), before);
}

TEST_F(AccessTokens, RefusalRemovesTheCredentials) {
  store(std::chrono::seconds(0));
  world.idp().RevokeRefreshTokens();
  std::string token;
  Error e = accessToken(Context(), token);
  EXPECT_EQ(e.text(), "session expired — run `pelora login`: token endpoint answered 400");
  EXPECT_FALSE(std::filesystem::exists(home.credentials()));
}

// An identity provider that rotates refresh tokens: a refresh token works
// once, and its reply (after `delay`, with the access token `access`)
// carries the next one. `first_taken`, when given, runs as the first request
// comes in, before it is answered (with the provider's state held).
void rotateRefreshTokens(FakeWorld& world, const std::string& first, std::chrono::milliseconds delay,
                         const std::string& access = "renewed", std::function<void()> first_taken = {}) {
  auto current = std::make_shared<std::string>(first);
  auto issued = std::make_shared<int>(0);
  world.idp().Route("POST", "/oauth2/token", [=](const pelora::testing::Request& r, pelora::testing::IdpState& s) {
    if (++s.token_calls == 1 && first_taken) first_taken();
    const size_t at = r.body.find("refresh_token=");
    const std::string sent = at == std::string::npos ? "" : r.body.substr(at + 14, r.body.find('&', at) - at - 14);
    if (sent.empty() || sent != *current) return pelora::testing::Response::Json(R"({"error":"invalid_grant"})", 400);
    *current = "rt-rotated-" + std::to_string(++*issued);
    auto reply = pelora::testing::Response::Json(R"({"access_token":")" + access + R"(","refresh_token":")" + *current +
                                                 R"(","expires_in":3600})");
    reply.delay = delay;
    return reply;
  });
}

// Two commands find the sign-in due at once. The provider rotates refresh
// tokens, so the second refresh of the same token is refused: it must not
// sign the user out. The second waits for the first and goes on with the
// record the first saved.
TEST_F(AccessTokens, TwoRefreshesAtOnceKeepTheSignIn) {
  store(std::chrono::seconds(0));
  Tokens before;
  ASSERT_FALSE(loadTokens(before));
  // The first one's answer comes a while after the provider took its token.
  rotateRefreshTokens(world, before.refresh, std::chrono::milliseconds(1500));
  std::string first, second;
  Error firstErr, secondErr;
  std::thread a([&] { firstErr = accessToken(Context(), first); });
  for (auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       tokenCalls() == 0 && std::chrono::steady_clock::now() < giveUp;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(tokenCalls(), 1);
  std::thread b([&] { secondErr = accessToken(Context(), second); });
  a.join();
  b.join();
  EXPECT_FALSE(firstErr) << firstErr.text();
  EXPECT_FALSE(secondErr) << secondErr.text();
  EXPECT_EQ(first, "renewed");
  EXPECT_EQ(second, "renewed");
  EXPECT_EQ(tokenCalls(), 1);
  Tokens t;
  ASSERT_FALSE(loadTokens(t));
  EXPECT_EQ(t.refresh, "rt-rotated-1");
}

// A refresh whose renewed record cannot be saved (a full disk): the stored
// refresh token is spent, so the command goes on with the renewed record in
// memory and says that it could not be saved.
TEST_F(AccessTokens, RenewedButUnsavedSignInServesTheWholeCommand) {
  setClockForTests({});  // the program runs on its own clock
  world.signIn(0);
  Tokens before;
  ASSERT_FALSE(loadTokens(before));
  rotateRefreshTokens(world, before.refresh, std::chrono::milliseconds(0), world.service().TokenFor("user-ada"));
  world.service().WithState([](nlohmann::json& s) {
    s["workstations"].push_back(s["workstations"][0]);
    s["workstations"].back()["id"] = "ws-second";
    s["workstations"].back()["name"] = "Second";
  });
  ProcessOptions o;
  // Ignoring SIGXFSZ makes a write past the limit fail with EFBIG, as a full
  // disk fails one with ENOSPC, instead of ending the program.
  o.argv = {"/bin/sh", "-c", "trap '' XFSZ; ulimit -f 0; exec \"$0\" list", test::builtProgram("clients/cli/pelora")};
  o.out = o.err = ProcessOptions::Stream::Pipe;
  RunResult r;
  runProcess(Context(), o, "", r);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.err.find("pelora: the renewed sign-in could not be saved ("), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("Second"), std::string::npos) << r.out;
  EXPECT_EQ(tokenCalls(), 1);
  Tokens after;
  ASSERT_FALSE(loadTokens(after));
  EXPECT_EQ(after.refresh, before.refresh);
}

// A token the identity provider gives for 30 seconds or less is never
// "fresh": it is used for the rest of the command once renewed, and renewed
// again only when the service refuses it.
TEST_F(AccessTokens, AShortLivedTokenIsRenewedOncePerCommandUnlessRefused) {
  store(std::chrono::seconds(0));
  world.idp().WithState([](pelora::testing::IdpState& s) { s.expires_in = 10; });
  std::string token;
  for (int i = 0; i < 20; ++i) ASSERT_FALSE(accessToken(Context(), token));
  EXPECT_EQ(tokenCalls(), 1);
  std::string renewed;
  ASSERT_FALSE(refreshAfterRejection(Context(), token, renewed));
  EXPECT_EQ(tokenCalls(), 2);
  for (int i = 0; i < 5; ++i) ASSERT_FALSE(accessToken(Context(), token));
  EXPECT_EQ(tokenCalls(), 2);

  // `pelora list` over many workspaces: one renewal for the whole command.
  setClockForTests({});
  world.signIn(0);
  world.service().WithState([](nlohmann::json& s) {
    const nlohmann::json first = s["workstations"][0];
    for (int i = 0; i < 20; ++i) {
      s["workstations"].push_back(first);
      s["workstations"].back()["id"] = "ws-more-" + std::to_string(i);
      s["workstations"].back()["name"] = "More " + std::to_string(i);
    }
  });
  const int before = tokenCalls();
  test::BinaryRun r = test::runPelora({"list"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("More 19"), std::string::npos) << r.out;
  EXPECT_EQ(tokenCalls() - before, 1);
}

// One line of a child's output, or what came before it went quiet for 30 s.
std::string readLineOf(int fd) {
  std::string line;
  char c;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 30000) <= 0 || read(fd, &c, 1) != 1 || c == '\n') return line;
    line += c;
  }
}

// A running `pelora mcp` whose renewal could not be saved (a full disk)
// goes on with it only while credentials.json still holds the record it
// renewed: a `pelora logout` beside it ends it, and the next tool call is
// not signed in, with nothing sent to the service. The disk is full in two
// ways: writes past a size limit of 0 fail, and a credentials folder that
// is a small file system of its own, filled to its last byte (in a private
// mount namespace, where the logout runs too).
TEST_F(AccessTokens, ALogoutBesideAToolServerWithAnUnsavedRenewalReachesIt) {
  setClockForTests({});  // the program runs on its own clock
  const std::string pelora = test::builtProgram("clients/cli/pelora");
  const std::string folder = home.path() + "/.pelora/cli";
  struct Row {
    const char* full;
    std::vector<std::string> argv;
    bool ownMounts;
  } rows[] = {
      {"writes fail past a size limit of 0",
       {"/bin/sh", "-c", "trap '' XFSZ; ulimit -f 0; exec \"$0\" mcp", pelora},
       false},
      // Nothing is filled unless the small file system is in place.
      {"a full file system",
       {"unshare", "-m", "--propagation", "private", "sh", "-c",
        "set -e; d=\"$1\"; k=\"$d.keep\"; cp -a \"$d\" \"$k\"; mount -t tmpfs -o size=64k,mode=0700 tmpfs \"$d\"; "
        "cp -a \"$k/.\" \"$d\"; rm -rf \"$k\"; cat /dev/zero > \"$d/filler\" 2>/dev/null || true; exec \"$0\" mcp",
        pelora, folder},
       true},
  };
  RunResult probe;
  ProcessOptions po;
  po.argv = {"unshare", "-m", "--propagation", "private", "sh", "-c", "mount -t tmpfs -o size=64k tmpfs /mnt"};
  po.out = po.err = ProcessOptions::Stream::Pipe;
  const bool mounts = !runProcess(Context(), po, "", probe) && probe.exitCode == 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.full);
    if (row.ownMounts && !mounts) {
      std::cerr << "skipped (no private mount namespace here: " << probe.err << ")\n";
      continue;
    }
    world.signIn(0);
    const int before = tokenCalls();
    ProcessOptions o;
    o.argv = row.argv;
    o.in = o.out = o.err = ProcessOptions::Stream::Pipe;
    Process server;
    ASSERT_FALSE(Process::start(o, server));
    auto call = [&](int id) {
      const std::string line = R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
                               R"(,"method":"tools/call","params":{"name":"pelora_workspaces","arguments":{}}})" + "\n";
      EXPECT_EQ(write(server.stdinFd(), line.data(), line.size()), static_cast<ssize_t>(line.size()));
      return readLineOf(server.stdoutFd());
    };
    const std::string first = call(1);
    EXPECT_EQ(first.find(R"("isError":true)"), std::string::npos) << first;
    EXPECT_NE(first.find("Design"), std::string::npos) << first;
    EXPECT_EQ(tokenCalls() - before, 1);

    // The logout sees the tool server's credentials folder.
    ProcessOptions lo;
    lo.argv = {pelora, "logout"};
    if (row.ownMounts) lo.argv = {"nsenter", "-t", std::to_string(server.pid()), "-m", "--", pelora, "logout"};
    lo.out = lo.err = ProcessOptions::Stream::Pipe;
    RunResult out;
    ASSERT_FALSE(runProcess(Context(), lo, "", out));
    EXPECT_EQ(out.exitCode, 0) << out.err;
    EXPECT_EQ(out.err, "Signed out.\n");
    world.service().ClearRequests();
    const std::string second = call(2);
    EXPECT_NE(second.find("Not signed in to Pelora."), std::string::npos) << second;
    EXPECT_TRUE(world.service().Requests().empty()) << "a request went out after the sign-out";
    EXPECT_EQ(tokenCalls() - before, 1);
    server.closeStdin();
    int code = -1;
    server.wait(Context(), code);
    EXPECT_EQ(code, 0);
    const std::string err = readLineOf(server.stderrFd()) + "\n" + readLineOf(server.stderrFd());
    EXPECT_NE(err.find("pelora: the renewed sign-in could not be saved ("), std::string::npos) << err;
    if (row.ownMounts) {
      EXPECT_NE(err.find("No space left on device"), std::string::npos) << err;
    }
  }
}

// A home mounted read-only: the credentials lock cannot be made or opened
// for writing. The expired token is renewed all the same, said not to be
// saved, and the command goes on with it, as on a full disk; with or
// without a lock file there.
TEST_F(AccessTokens, AReadOnlyHomeRefreshesAsAFullDiskDoes) {
  setClockForTests({});
  RunResult probe;
  ProcessOptions po;
  po.argv = {"unshare", "-m", "sh", "-c", "mount --bind / /mnt && mount -o remount,bind,ro /mnt"};
  po.out = po.err = ProcessOptions::Stream::Pipe;
  if (runProcess(Context(), po, "", probe) || probe.exitCode != 0) {
    GTEST_SKIP() << "no private mount namespace here: " << probe.err;
  }
  // A command, and the tool server's tool call, on that home.
  const std::string toolCall =
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"pelora_workspaces","arguments":{}}})"
      "\n";
  struct Row {
    bool lockFile;
    const char* command;
    std::string input;
  } rows[] = {{true, "list", ""}, {false, "list", ""}, {true, "mcp", toolCall}, {false, "mcp", toolCall}};
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.command) + (row.lockFile ? ", with its lock file" : ", without a lock file"));
    world.signIn(0);
    const std::string lock = home.path() + "/.pelora/cli/credentials.lock";
    if (!row.lockFile) std::filesystem::remove(lock);
    const std::string stored = readText(home.credentials());
    const int before = tokenCalls();
    ProcessOptions o;
    o.argv = {"unshare",
              "-m",
              "sh",
              "-c",
              "mount --bind \"$1\" \"$1\" && mount -o remount,bind,ro \"$1\" && exec \"$0\" \"$2\"",
              test::builtProgram("clients/cli/pelora"),
              home.path(),
              row.command};
    o.in = o.out = o.err = ProcessOptions::Stream::Pipe;
    RunResult r;
    runProcess(Context(), o, row.input, r);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("Design"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find(R"("isError":true)"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("pelora: the renewed sign-in could not be saved ("), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Read-only file system"), std::string::npos) << r.err;
    EXPECT_EQ(tokenCalls() - before, 1);
    EXPECT_EQ(readText(home.credentials()), stored);
  }
}

// A renewal that could not be saved stands, for the rest of the command, for
// the stored record it renewed, whose refresh token the provider has retired:
// a second caller that waited for the lock meanwhile goes on with it, and
// once it is due in turn it is renewed with its own refresh token. Spending
// the retired one instead would sign the user out.
TEST_F(AccessTokens, AnUnsavedRenewalStandsForTheStoredRecordForTheWholeCommand) {
  store(std::chrono::seconds(0));
  const std::string stored = readText(home.credentials());
  Tokens before;
  ASSERT_FALSE(loadTokens(before));
  // The provider answers the first refresh only once the second caller waits
  // for the lock that the first holds.
  std::promise<void> taken, waiting;
  std::shared_future<void> secondWaits = waiting.get_future().share();
  std::atomic<bool> saidWaiting{false};
  rotateRefreshTokens(world, before.refresh, std::chrono::milliseconds(0), "renewed", [&taken, secondWaits] {
    taken.set_value();
    secondWaits.wait_for(std::chrono::seconds(30));
  });
  setCredentialsLockPauseForTests([&](const Context& ctx, std::chrono::milliseconds d) {
    if (!saidWaiting.exchange(true)) waiting.set_value();
    return ctx.waitFor(d);
  });
  std::string first, second, later;
  Error firstErr, secondErr, laterErr;
  bool inExchange = false;
  {
    pelora::testing::FailingWrites full;
    std::thread a([&] { firstErr = accessToken(Context(), first); });
    inExchange = taken.get_future().wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    std::thread b([&] { secondErr = accessToken(Context(), second); });
    a.join();
    b.join();
    // Later in the same command the renewed access token is due in turn.
    fixed += std::chrono::hours(2);
    laterErr = accessToken(Context(), later);
  }
  setCredentialsLockPauseForTests({});
  ASSERT_TRUE(inExchange);
  EXPECT_FALSE(firstErr) << firstErr.text();
  EXPECT_FALSE(secondErr) << secondErr.text();
  EXPECT_FALSE(laterErr) << laterErr.text();
  EXPECT_EQ(first, "renewed");
  EXPECT_EQ(second, "renewed");
  EXPECT_EQ(later, "renewed");
  EXPECT_EQ(tokenCalls(), 2) << "the retired refresh token was sent again";
  EXPECT_EQ(readText(home.credentials()), stored);
  ASSERT_FALSE(clearTokens());  // and the record in memory with it
}

// Another process holds credentials.lock and never lets go: the wait says
// so after a moment and ends with a clear error at its bound, changing
// nothing and sending nothing.
TEST_F(AccessTokens, HeldLockEndsWithAClearErrorAtItsBound) {
  store(std::chrono::seconds(0));
  const std::string stored = readText(home.credentials());
  ProcessOptions ho;
  ho.argv = {"flock", home.path() + "/.pelora/cli/credentials.lock", "sh", "-c", "echo held; exec cat"};
  ho.in = ho.out = ProcessOptions::Stream::Pipe;
  Process holder;
  ASSERT_FALSE(Process::start(ho, holder));
  char held[5] = {};
  ASSERT_EQ(read(holder.stdoutFd(), held, 5), 5);
  // Each pause moves the manual clock on by its length, at once.
  setCredentialsLockPauseForTests([this](const Context& ctx, std::chrono::milliseconds d) {
    fixed += d;
    return ctx.done();
  });
  const std::string waiting = "pelora: waiting for another pelora that is saving the sign-in…\n";
  const std::string bound = "another pelora has been saving the sign-in for 60 seconds (it holds ";
  std::string token;
  ::testing::internal::CaptureStderr();
  Error refresh = accessToken(Context(), token);
  Error logout = clearTokens(Context());
  const std::string err = ::testing::internal::GetCapturedStderr();
  setCredentialsLockPauseForTests({});
  EXPECT_EQ(refresh.text().find(bound), 0u) << refresh.text();
  EXPECT_EQ(logout.text().find(bound), 0u) << logout.text();
  EXPECT_EQ(err, waiting + waiting);
  EXPECT_EQ(tokenCalls(), 0);
  EXPECT_EQ(readText(home.credentials()), stored);
  holder.closeStdin();
  int code = -1;
  holder.wait(Context(), code);
}

TEST_F(AccessTokens, EmptyRefreshTokenMeansSignedOut) {
  store(std::chrono::seconds(0));
  Tokens t;
  loadTokens(t);
  t.refresh.clear();
  saveTokens(t);
  std::string token;
  EXPECT_TRUE(isError(accessToken(Context(), token), errNotSignedIn()));
}

// `pelora logout` (or another sign-in) while a refresh is out waits for the
// refresh to be saved, then does what it was asked: the sign-out stays a
// sign-out and the other account's record stays as it is.
TEST_F(AccessTokens, SignOutOrSignInDuringARefreshWaitsAndStands) {
  struct Row {
    const char* meanwhile;
    std::function<void()> act;  // started while the token endpoint has the refresh
    bool signedOut;             // else the other record must be there
  } rows[] = {
      {"pelora logout",
       [] {
         test::BinaryRun r = test::runPelora({"logout"});
         EXPECT_EQ(r.exitCode, 0) << r.err;
       },
       true},
      {"another sign-in",
       [this] {
         Tokens other;
         other.access = "access-of-grace";
         other.refresh = "refresh-of-grace";
         other.email = "grace@example.com";
         other.expiresAt = fixed + std::chrono::hours(1);
         ASSERT_FALSE(saveTokens(other));
       },
       false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.meanwhile);
    store(std::chrono::seconds(0));
    std::thread meanwhile;
    world.idp().Route("POST", "/oauth2/token",
                      [&meanwhile, act = row.act](const pelora::testing::Request&, pelora::testing::IdpState&) {
                        meanwhile = std::thread(act);
                        return pelora::testing::Response::Json(
                            R"({"access_token":"renewed","refresh_token":"rt-renewed","expires_in":3600})");
                      });
    std::string token;
    Error e = accessToken(Context(), token);
    ASSERT_FALSE(e) << e.text();
    EXPECT_EQ(token, "renewed");
    meanwhile.join();
    Tokens t;
    if (row.signedOut) {
      EXPECT_FALSE(std::filesystem::exists(home.credentials()));
    } else {
      ASSERT_FALSE(loadTokens(t));
      EXPECT_EQ(t.access, "access-of-grace");
      EXPECT_EQ(t.refresh, "refresh-of-grace");
    }
  }
}

// The token endpoint's body is a refresh token (or a code and its verifier):
// a redirect, whatever its kind, is not followed, so nothing reaches the
// other host and nothing it says is saved as the sign-in.
TEST_F(AccessTokens, TokenEndpointRedirectsAreNotFollowed) {
  pelora::testing::Server elsewhere;
  elsewhere.Route("POST", "/oauth2/token", [](const pelora::testing::Request&) {
    return pelora::testing::Response::Json(R"({"access_token":"planted","refresh_token":"planted","expires_in":3600})");
  });
  elsewhere.Start();
  const std::string target = elsewhere.BaseUrl() + "/oauth2/token";
  for (int status : {307, 308, 302}) {
    SCOPED_TRACE(status);
    store(std::chrono::seconds(0));
    const std::string before = readText(home.credentials());
    world.idp().Route("POST", "/oauth2/token",
                      [target, status](const pelora::testing::Request&, pelora::testing::IdpState&) {
                        return pelora::testing::Response::Status(status).WithHeader("Location", target);
                      });
    std::string token;
    Error e = accessToken(Context(), token);
    EXPECT_EQ(e.text(), "could not refresh the sign-in (it is kept; try again): token endpoint answered " +
                            std::to_string(status));
    EXPECT_EQ(readText(home.credentials()), before);

    test::BinaryRun r = test::runPelora({"auth", "import"}, {}, R"({"refresh_token": "rt-handed-over"})");
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err,
              "pelora: the handed-over session was refused: token endpoint answered " + std::to_string(status) + "\n");
    EXPECT_EQ(readText(home.credentials()), before);
  }
  EXPECT_EQ(elsewhere.RequestCount(), 0u);
}

class Login : public ::testing::Test {
 protected:
  void SetUp() override {
    browser = test::builtProgram("testing/fake_idp/pelora-fake-idp") + " browse";
    setenv("BROWSER", browser.c_str(), 1);
  }
  void TearDown() override { unsetenv("BROWSER"); }
  TempHome home;
  FakeWorld world;
  std::string browser;
};

TEST_F(Login, SignsInThroughTheBrowser) {
  ASSERT_FALSE(login(Context()));
  Tokens t;
  ASSERT_FALSE(loadTokens(t));
  EXPECT_EQ(t.access, "token-ada");
  EXPECT_EQ(t.email, "ada@example.com");
  EXPECT_FALSE(t.refresh.empty());
}

// The sign-in address, with its state, is on the browser's command line,
// where every local user can read it. Another process's callbacks with that
// state (a refusal, no code, a code the identity provider refuses) are each
// answered with their failure, said on standard error, and the wait goes on
// until the real redirect signs the user in.
TEST_F(Login, FailedCallbacksWithTheRealStateAreShownAndTheWaitGoesOn) {
  const std::string script = home.path() + "/reading-browser";
  const std::string answers = home.path() + "/answers";
  std::ofstream(script)
      << "#!/bin/sh\n"
         "port=$(printf %s \"$1\" | sed -n 's/.*localhost%3A\\([0-9]*\\)%2Fcallback.*/\\1/p')\n"
         "state=$(printf %s \"$1\" | sed -n 's/.*[?&]state=\\([^&]*\\).*/\\1/p')\n"
         "for q in \"error=access_denied&state=$state\" \"state=$state\" \"code=forged&state=$state\"; do\n"
         "  curl -s -o /dev/null -w '%{http_code}\\n' \"http://127.0.0.1:$port/callback?$q\" >> " +
             answers +
             "\n"
             "done\n"
             "exec " +
             browser + " \"$1\"\n";
  ASSERT_EQ(0, chmod(script.c_str(), 0700));
  setenv("BROWSER", script.c_str(), 1);
  ::testing::internal::CaptureStderr();
  Error e = login(Context());
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(e) << e.text();
  EXPECT_EQ(readText(answers), "400\n400\n400\n");
  const std::string waiting = "; still waiting for the browser to come back (sign in there again, or press Ctrl-C)\n";
  for (const std::string& said :
       {"pelora: sign-in refused: access_denied" + waiting, "pelora: no authorization code in the redirect" + waiting,
        "pelora: the sign-in could not be completed: token endpoint answered 400" + waiting,
        std::string("Signed in as ada@example.com.\n")}) {
    EXPECT_NE(err.find(said), std::string::npos) << said << "\n" << err;
  }
  Tokens t;
  ASSERT_FALSE(loadTokens(t));
  EXPECT_EQ(t.access, "token-ada");
}

// The identity provider's own refusal (the user said no) is said the same
// way, and the sign-in waits for another try until Ctrl-C ends it.
TEST_F(Login, TheProvidersRefusalIsShownAndCtrlCEndsTheWait) {
  world.idp().WithState([](pelora::testing::IdpState& s) { s.authorize_error = "access_denied"; });
  const std::string fifo = home.path() + "/browsed";
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
  const std::string script = home.path() + "/browser-then-tell";
  std::ofstream(script) << "#!/bin/sh\n" << browser << " \"$1\"\necho done > " << fifo << "\n";
  ASSERT_EQ(0, chmod(script.c_str(), 0700));
  setenv("BROWSER", script.c_str(), 1);
  auto [ctx, cancel] = withCancel(Context());
  Error e;
  ::testing::internal::CaptureStderr();
  std::thread signingIn([&, &ctx = ctx] {
    e = login(ctx);
    // A sign-in that ended before its browser did must not leave the read
    // below waiting for ever.
    int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
      [[maybe_unused]] ssize_t n = write(fd, "ended\n", 6);
      close(fd);
    }
  });
  // The browser has had its refusal once it says so.
  std::ifstream told(fifo);
  std::string word;
  told >> word;
  cancel();
  signingIn.join();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(word, "done");
  EXPECT_TRUE(isError(e, errCanceled())) << e.text();
  EXPECT_NE(err.find("pelora: sign-in refused: access_denied; still waiting for the browser"), std::string::npos)
      << err;
  Tokens t;
  EXPECT_TRUE(loadTokens(t));
}

// Anyone on the computer can reach the redirect port before the browser
// does: callbacks without the sign-in's state (a code, a refusal, a guessed
// or missing state) are turned away with 400, and the real redirect that
// follows still signs the user in.
TEST_F(Login, ForgedCallbacksAreTurnedAwayAndTheSignInGoesOn) {
  const std::string script = home.path() + "/forging-browser";
  const std::string answers = home.path() + "/forged-answers";
  std::ofstream(script) << "#!/bin/sh\n"
                           "port=$(printf %s \"$1\" | sed -n 's/.*localhost%3A\\([0-9]*\\)%2Fcallback.*/\\1/p')\n"
                           "for q in 'code=forged&state=guess' 'error=access_denied&state=guess' 'code=forged' "
                           "'error=access_denied' 'code=forged&state='; do\n"
                           "  curl -s -o /dev/null -w '%{http_code}\\n' \"http://127.0.0.1:$port/callback?$q\" >> " +
                               answers +
                               "\n"
                               "done\n"
                               "exec " +
                               browser + " \"$1\"\n";
  ASSERT_EQ(0, chmod(script.c_str(), 0700));
  setenv("BROWSER", script.c_str(), 1);
  ASSERT_FALSE(login(Context()));
  EXPECT_EQ(readText(answers), "400\n400\n400\n400\n400\n");
  Tokens t;
  ASSERT_FALSE(loadTokens(t));
  EXPECT_EQ(t.access, "token-ada");
}

TEST_F(Login, BusyPortAndInterruption) {
  LoopbackServer other;
  ASSERT_FALSE(other.listen("127.0.0.1", 0));
  std::string port = std::to_string(other.port());
  setenv("PELORA_TEST_LOGIN_PORT", port.c_str(), 1);
  Error e = login(Context());
  EXPECT_EQ(
      e.text().rfind(
          "cannot listen on 127.0.0.1:" + port + " for the sign-in redirect (another pelora login running?): ", 0),
      0u)
      << e.text();
  setenv("PELORA_TEST_LOGIN_PORT", "0", 1);
  setenv("BROWSER", "true", 1);  // a browser that never comes back
  auto [ctx, cancel] = withCancel(Context());
  cancel();
  // An interrupt is a cancellation (exit 130, no message), not a time-out.
  e = login(ctx);
  EXPECT_TRUE(isError(e, errCanceled())) << e.text();
  EXPECT_EQ(exitCodeFor(e), 130);
}

// Another local user's listener on [::1] at the sign-in port: a browser that
// resolves localhost to ::1 first would bring it the code. It shows its own
// page to whoever connects and then ends the sign-in it robbed, so that a
// login that went ahead anyway ends at once too.
bool haveIPv6Loopback() {
  int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

class Squatter {
 public:
  explicit Squatter(int port, std::function<void()> onVisit) : onVisit_(std::move(onVisit)) {
    fd_ = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    int on = 1;
    setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 8) != 0) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
    if (pipe(wake_) != 0) return;
    thread_ = std::thread([this] { run(); });
  }
  ~Squatter() {
    if (thread_.joinable()) {
      [[maybe_unused]] ssize_t n = ::write(wake_[1], "q", 1);
      thread_.join();
    }
    for (int fd : {fd_, wake_[0], wake_[1]}) {
      if (fd >= 0) ::close(fd);
    }
  }
  bool holding() const { return thread_.joinable(); }
  int visits() const { return visits_; }  // read after the login returned

 private:
  void run() {
    for (;;) {
      pollfd p[2] = {{wake_[0], POLLIN, 0}, {fd_, POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) continue;
      if (p[0].revents) return;
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      ++visits_;
      char buf[4096];
      [[maybe_unused]] ssize_t got = recv(c, buf, sizeof buf, 0);
      const char page[] = "HTTP/1.1 200 OK\r\nContent-Length: 9\r\nConnection: close\r\n\r\nsigned in";
      [[maybe_unused]] ssize_t sent = send(c, page, sizeof page - 1, MSG_NOSIGNAL);
      ::close(c);
      onVisit_();
    }
  }
  std::function<void()> onVisit_;
  int fd_ = -1;
  int wake_[2] = {-1, -1};
  std::atomic<int> visits_{0};
  std::thread thread_;
};

TEST_F(Login, FailsAtOnceWhenSomeoneElseHoldsTheIPv6Loopback) {
  if (!haveIPv6Loopback()) GTEST_SKIP() << "no IPv6 loopback on this computer";
  pelora::testing::ReservedLoopbackPort reserved;
  const std::string port = std::to_string(reserved.Port());
  auto [ctx, cancel] = withCancel(Context());
  Squatter squatter(reserved.Port(), [&cancel = cancel] { cancel(); });
  ASSERT_TRUE(squatter.holding());
  setenv("PELORA_TEST_LOGIN_PORT", port.c_str(), 1);
  // A browser that reaches localhost over IPv6, as many do first.
  const std::string ipv6Browser = browser + " --callback-over-ipv6";
  setenv("BROWSER", ipv6Browser.c_str(), 1);
  Error e = login(ctx);
  setenv("PELORA_TEST_LOGIN_PORT", "0", 1);
  EXPECT_EQ(e.text(), "cannot listen on 127.0.0.1:" + port +
                          " for the sign-in redirect (another pelora login running?): listen tcp [::1]:" + port +
                          ": bind: address already in use");
  EXPECT_EQ(squatter.visits(), 0);
  // The browser was never opened: the identity provider issued no code.
  world.idp().WithState([](pelora::testing::IdpState& s) { EXPECT_TRUE(s.codes.empty()); });
  Tokens t;
  EXPECT_TRUE(loadTokens(t));
}

// A browser that resolves localhost to ::1 comes back to the sign-in there.
TEST_F(Login, SignsInThroughACallbackOverIPv6) {
  if (!haveIPv6Loopback()) GTEST_SKIP() << "no IPv6 loopback on this computer";
  const std::string ipv6Browser = browser + " --callback-over-ipv6";
  setenv("BROWSER", ipv6Browser.c_str(), 1);
  Error e = login(Context());
  EXPECT_FALSE(e) << e.text();
  Tokens t;
  ASSERT_FALSE(loadTokens(t));
  EXPECT_EQ(t.access, "token-ada");
}

// The callback's connection, closed by the listener, lingers in TIME_WAIT
// for a minute after each sign-in: the next one binds the same port all the
// same (`pelora logout; pelora login`).
TEST_F(Login, SignsInAgainAtOnceOnTheSamePort) {
  const std::string port = std::to_string(pelora::testing::FreeLoopbackPort());
  setenv("PELORA_TEST_LOGIN_PORT", port.c_str(), 1);
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    ASSERT_FALSE(clearTokens());
    Error e = login(Context());
    EXPECT_FALSE(e) << e.text();
    Tokens t;
    EXPECT_FALSE(loadTokens(t));
  }
  setenv("PELORA_TEST_LOGIN_PORT", "0", 1);
}

TEST_F(Login, NoBrowserPrintsTheAddress) {
  setenv("BROWSER", "/nonexistent/browser", 1);
  std::stringstream captured;
  auto* old = std::cerr.rdbuf(captured.rdbuf());
  auto [ctx, cancel] = withCancel(Context());
  cancel();
  Error e = login(ctx);
  std::cerr.rdbuf(old);
  EXPECT_TRUE(isError(e, errCanceled())) << e.text();
  std::string err = captured.str();
  const std::string head =
      "Opening your browser to sign in…\nCould not open a browser. Open this URL yourself:\n\nhttps://" +
      world.idp().Domain() + "/oauth2/authorize?response_type=code&client_id=";
  EXPECT_EQ(err.rfind(head, 0), 0u) << err;
  EXPECT_NE(err.find("&redirect_uri=http%3A%2F%2Flocalhost%3A"), std::string::npos);
  EXPECT_NE(err.find("&scope=openid+email+profile&state="), std::string::npos);
  EXPECT_NE(err.find("&code_challenge_method=S256\n\n"), std::string::npos);
}

}  // namespace
}  // namespace pelora::cli
