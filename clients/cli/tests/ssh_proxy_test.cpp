// The proxy's wait for a waking workspace on a manual clock, and the copy
// loop's ends, over real sockets.
#include "cli/ssh_proxy.h"

#include <cerrno>
#include <future>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <sys/ioctl.h>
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

// A refusal the service keeps giving ends the wait at its first answer; a
// passing failure (5xx, 429) is waited through.
TEST_F(ProxyWait, EndsOnARefusalAndWaitsThroughPassingFailures) {
  struct Case {
    int status;
    int times;  // 0: every poll
    int polls;  // pauses before the wait ends
    bool ends;  // with the service's error, not the time limit
  } cases[] = {{403, 0, 1, true}, {400, 0, 1, true}, {409, 0, 1, true}, {503, 3, 241, false}, {429, 2, 241, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    polls = 0;
    world.service().ClearFailures();
    // The first read (before any pause) succeeds; the polls after it fail.
    auto f = testing::Failure::Answer(c.status, R"({"error":"not for you"})").On("GET", "/v1/workstations/ws-slow");
    Reachable r;
    ::testing::internal::CaptureStderr();
    bool first = true;
    setPollWaitForTests([&](const Context& ctx, std::chrono::milliseconds d) {
      clock += d;
      ++polls;
      if (first) world.service().AddFailure(c.times ? f.Times(c.times) : f);
      first = false;
      return ctx.done();
    });
    Error e = awaitReachable(Context(), ws, r);
    ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(e);
    EXPECT_EQ(c.polls, polls) << e.text();
    if (c.ends) {
      EXPECT_NE(e.text().find("not for you"), std::string::npos) << e.text();
    } else {
      EXPECT_EQ("Slow did not come up within 8m0s — check the dashboard", e.text());
    }
  }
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

// Bytes waiting in a pipe, and what the pipe holds at most.
size_t pipeHolds(int readEnd) {
  int n = 0;
  ::ioctl(readEnd, FIONREAD, &n);
  return size_t(n);
}

// ssh that stops reading its input (the proxy's stdout full), or a server
// that stops taking bytes: the copy is held in a write, and an interrupt
// (SIGTERM, Ctrl-C) still ends it at once.
TEST(ProxyShuttle, InterruptEndsAWriteThatCannotGoOn) {
  for (bool toSsh : {true, false}) {
    SCOPED_TRACE(toSsh ? "stdout full" : "server not reading");
    Loop l;
    int in[2], out[2];
    ASSERT_EQ(0, pipe(in));
    ASSERT_EQ(0, pipe(out));
    // Small socket buffers: the server side fills after a few kilobytes.
    int small = 4096;
    ::setsockopt(l.server, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ::setsockopt(l.client.fd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    auto [ctx, cancel] = withCancel(Context());
    std::promise<Error> result;
    auto ended = result.get_future();
    std::thread proxy([&, c = ctx] { result.set_value(shuttle(c, l.client, in[0], out[1])); });
    // Feed the side that cannot drain until the proxy holds a write it
    // cannot finish and the pipe before it is full.
    const int feed = toSsh ? l.server : in[1];
    const int full = toSsh ? out[0] : in[0];
    const size_t capacity = size_t(::fcntl(full, F_GETPIPE_SZ));
    ::fcntl(feed, F_SETFL, ::fcntl(feed, F_GETFL) | O_NONBLOCK);
    const std::string chunk(64 * 1024, 'x');
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Towards the server the proxy is held once its socket takes no more.
    auto held = [&] {
      pollfd sock{l.client.fd(), POLLOUT, 0};
      return pipeHolds(full) == capacity && (toSsh || ::poll(&sock, 1, 0) == 0);
    };
    // Seen once is enough: a loopback socket can take a little more a moment
    // later, and the proxy then moves on to being held again.
    bool wasHeld = false;
    while (!(wasHeld = held()) && std::chrono::steady_clock::now() < giveUp) {
      pollfd p{feed, POLLOUT, 0};
      if (::poll(&p, 1, 10) <= 0) continue;
      if (toSsh) {
        (void)::send(feed, chunk.data(), chunk.size(), MSG_NOSIGNAL);
      } else {
        (void)::write(feed, chunk.data(), chunk.size());
      }
    }
    EXPECT_TRUE(wasHeld);
    cancel();
    const bool gone = ended.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    EXPECT_TRUE(gone) << "still held in its write";
    // Let a held write go on (the old copy loop) so the thread can end.
    std::thread drain([&] {
      char sink[65536];
      ::fcntl(out[0], F_SETFL, ::fcntl(out[0], F_GETFL) | O_NONBLOCK);
      while (ended.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
        (void)::read(out[0], sink, sizeof sink);
        (void)::recv(l.server, sink, sizeof sink, MSG_DONTWAIT);
      }
    });
    proxy.join();
    drain.join();
    Error e = ended.get();
    EXPECT_TRUE(isError(e, errCanceled())) << e.text();
    for (int fd : {in[0], in[1], out[0], out[1]}) ::close(fd);
  }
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
