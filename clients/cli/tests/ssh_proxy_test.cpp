// The proxy's wait for a waking workspace on a manual clock, and the copy
// loop's ends, over real sockets.
#include "cli/ssh_proxy.h"

#include <cerrno>
#include <system_error>
#include <thread>

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <nlohmann/json.hpp>
#include <sys/socket.h>
#include <unistd.h>

#include "cli/auth.h"
#include "cli/clock.h"
#include "cli/commands.h"
#include "helpers.h"

namespace pelora::cli {
namespace {

using nlohmann::json;

class ProxyWait : public ::testing::Test {
 protected:
  void SetUp() override {
    world.signIn();
    // Each pause moves the manual clock on by its length, at once.
    clock = std::chrono::system_clock::now();
    setClockForTests([this] { return clock; });
    setPollWaitForTests([this](const Context& ctx, std::chrono::milliseconds d) {
      clock += d;
      ++polls;
      return ctx.done();
    });
    world.service().WithState([](json& s) {
      s["workstations"].push_back({{"id", "ws-slow"},
                                   {"name", "Slow"},
                                   {"slug", "slow"},
                                   {"status", "provisioning"},
                                   {"region", "us-east-1"},
                                   {"org_id", "org-acme"},
                                   {"user_id", "user-ada"},
                                   {"access", json::array()}});
      s["details"]["ws-slow"] = {{"runtime", {{"phase", "starting"}, {"stage", "booting"}}}};
    });
    ws.id = "ws-slow";
    ws.name = "Slow";
    ws.status = "provisioning";
  }
  void TearDown() override {
    setPollWaitForTests({});
    setClockForTests({});
  }
  test::TempHome home;
  test::FakeWorld world;
  SystemTime clock;
  int polls = 0;
  Workstation ws;
};

TEST_F(ProxyWait, GivesUpAfterEightMinutesPrintingAStageOnce) {
  Reachable r;
  ::testing::internal::CaptureStderr();
  Error e = awaitReachable(Context(), ws, r);
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(e);
  EXPECT_EQ("Slow did not come up within 8m0s — check the dashboard", e.text());
  EXPECT_EQ("pelora: booting the machine…\n", err);
  EXPECT_EQ(241, polls);  // every 2 s up to and including the 480th
  EXPECT_TRUE(world.service().RequestsTo("POST", "/v1/workstations/ws-slow/wake").empty());
}

TEST(ProxyMark, OnlyAHexTokenIsUsed) {
  struct Case {
    const char* value;  // nullptr: unset
    std::string mark;
  } cases[] = {{nullptr, ""},
               {"", ""},
               {"0123456789abcdef", "0123456789abcdef "},
               {"0123456789ABCDEF0123", "0123456789ABCDEF0123 "},
               {"0123456789abcde", ""},  // too short
               {"0123456789abcdeg", ""},
               {"0123456789abcdef pelora: ", ""}};
  for (const Case& c : cases) {
    if (c.value)
      ::setenv(kProxyMarkVariable, c.value, 1);
    else
      ::unsetenv(kProxyMarkVariable);
    EXPECT_EQ(proxyMark(), c.mark) << (c.value ? c.value : "unset");
  }
  ::unsetenv(kProxyMarkVariable);
}

TEST_F(ProxyWait, MarksItsLinesWhenAsked) {
  ::setenv(kProxyMarkVariable, "00ff00ff00ff00ff", 1);
  Reachable r;
  ::testing::internal::CaptureStderr();
  Error e = awaitReachable(Context(), ws, r);
  std::string err = ::testing::internal::GetCapturedStderr();
  ::unsetenv(kProxyMarkVariable);
  ASSERT_TRUE(e);
  EXPECT_EQ("00ff00ff00ff00ff pelora: booting the machine…\n", err);
}

TEST_F(ProxyWait, StopsWithoutAskingAgainOnceAbandoned) {
  Reachable r;
  int asked = 0;
  const size_t before = world.service().RequestsTo("GET", "/v1/workstations/ws-slow").size();
  Error e = awaitReachable(Context(), ws, r, [&] { return ++asked == 3; });
  ASSERT_TRUE(e);
  EXPECT_EQ("the ssh that started this proxy is gone; stopped waiting for Slow", e.text());
  EXPECT_EQ(1, exitCodeFor(e));
  EXPECT_EQ(3, polls);
  // The first read and one after each of the two pauses before the third.
  EXPECT_EQ(before + 3, world.service().RequestsTo("GET", "/v1/workstations/ws-slow").size());
}

TEST(ProxyAbandoned, ParentChangeOrHungUpInput) {
  int fds[2];
  ASSERT_EQ(0, ::pipe(fds));
  EXPECT_FALSE(proxyAbandoned(::getppid(), fds[0]));  // writer still there
  EXPECT_TRUE(proxyAbandoned(::getppid() + 1, fds[0]));
  ASSERT_EQ(1, ::write(fds[1], "x", 1));
  ::close(fds[1]);
  EXPECT_TRUE(proxyAbandoned(::getppid(), fds[0]));  // hung up, even with a byte unread
  char c = 0;
  EXPECT_EQ(1, ::read(fds[0], &c, 1));  // and the byte was left in place
  ::close(fds[0]);
}

TEST_F(ProxyWait, StopsAtOnceWhenSignedOut) {
  Reachable r;
  bool first = true;
  setPollWaitForTests([&](const Context&, std::chrono::milliseconds d) {
    clock += d;
    ++polls;
    if (first) clearTokens();  // the sign-in is gone before the next poll
    first = false;
    return false;
  });
  Error e = awaitReachable(Context(), ws, r);
  EXPECT_TRUE(isError(e, errNotSignedIn())) << e.text();
  EXPECT_EQ(1, polls);
}

TEST_F(ProxyWait, StoppedForCreditIsNotWoken) {
  world.service().WithState([](json& s) {
    s["workstations"].back()["status"] = "paused";
    s["workstations"].back()["stop_reason"] = "subscription";
    s["details"]["ws-slow"] = {{"runtime", nullptr}};
  });
  ws.status = "paused";
  ws.stopReason = "subscription";
  Reachable r;
  Error e = awaitReachable(Context(), ws, r);
  ASSERT_TRUE(e);
  EXPECT_EQ(0u, e.text().find("Slow is stopped: the subscription ended.")) << e.text();
  EXPECT_TRUE(world.service().RequestsTo("POST", "/v1/workstations/ws-slow/wake").empty());
}

// A loopback server socket and the proxy's copy loop between two pipes.
struct Loop {
  int listener = -1, server = -1;
  TcpConn client;
  Loop() {
    listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
      throw std::system_error(errno, std::generic_category(), "bind");
    ::listen(listener, 1);
    socklen_t len = sizeof a;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    EXPECT_FALSE(dialTcp(Context(), "127.0.0.1:" + std::to_string(ntohs(a.sin_port)), std::chrono::seconds(5), client));
    server = ::accept(listener, nullptr, nullptr);
  }
  ~Loop() {
    ::close(server);
    ::close(listener);
  }
};

TEST(ProxyShuttle, AfterInputEndsTheServersBytesStillArrive) {
  Loop l;
  int in[2], out[2];
  ASSERT_EQ(0, pipe(in));
  ASSERT_EQ(0, pipe(out));
  ::close(in[1]);  // input ends at once
  std::thread serverSide([&] {
    char b[16];
    EXPECT_EQ(0, ::recv(l.server, b, sizeof b, 0));  // the proxy half-closed
    ::send(l.server, "late reply", 10, MSG_NOSIGNAL);
    ::close(l.server);
    l.server = -1;
  });
  Error e = shuttle(Context(), l.client, in[0], out[1]);
  serverSide.join();
  EXPECT_FALSE(e) << e.text();
  ::close(out[1]);
  char buf[64];
  ssize_t n = ::read(out[0], buf, sizeof buf);
  EXPECT_EQ("late reply", std::string(buf, size_t(std::max<ssize_t>(n, 0))));
  ::close(in[0]);
  ::close(out[0]);
}

TEST(ProxyShuttle, ServerThatNeverClosesIsLeftAfterTheDrainLimit) {
  Loop l;
  int in[2], out[2];
  ASSERT_EQ(0, pipe(in));
  ASSERT_EQ(0, pipe(out));
  ::close(in[1]);
  Error e = shuttle(Context(), l.client, in[0], out[1], std::chrono::milliseconds(50));
  EXPECT_FALSE(e) << e.text();
  ::close(in[0]);
  ::close(out[0]);
  ::close(out[1]);
}

TEST(ProxyDial, SetsNoDelay) {
  Loop l;
  int v = 0;
  socklen_t len = sizeof v;
  ASSERT_EQ(0, ::getsockopt(l.client.fd(), IPPROTO_TCP, TCP_NODELAY, &v, &len));
  EXPECT_NE(0, v);
}

}  // namespace
}  // namespace pelora::cli
