#include "cli/loopback_server.h"

#include <chrono>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace pelora::cli {
namespace {

// Puts the soft descriptor limit back however the test ends.
struct SoftLimitRestorer {
  rlimit saved{};
  ~SoftLimitRestorer() { setrlimit(RLIMIT_NOFILE, &saved); }
};

// A flood of idle connections to the sign-in port must not take every
// descriptor the process has: the browser is started, files are read and the
// token exchange runs beside the listener, and the runtime itself may need a
// pipe at any moment. With few descriptors, the flood is served and the real
// request answered while the rest of the process can still open files.
TEST(LoopbackServerFlood, LeavesTheProcessDescriptorsAndAnswersTheRealRequest) {
  constexpr int kFloodAbove = 2000;  // the flood's own sockets sit above the limit set below
  constexpr int kFlood = 60;         // fits the listener's backlog: every one is accepted
  SoftLimitRestorer restore;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &restore.saved), 0);
  if (restore.saved.rlim_cur < kFloodAbove + 2 * kFlood) {
    rlimit raised = restore.saved;
    raised.rlim_cur = std::min<rlim_t>(restore.saved.rlim_max, 4096);
    if (raised.rlim_cur < kFloodAbove + 2 * kFlood) GTEST_SKIP() << "needs 2,120 descriptors";
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0);
  }
  std::vector<int> flood;
  struct Closer {
    std::vector<int>& fds;
    ~Closer() {
      for (int fd : fds) close(fd);
    }
  } closeFlood{flood};
  for (int i = 0; i < kFlood; ++i) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ASSERT_GE(s, 0);
    int high = fcntl(s, F_DUPFD_CLOEXEC, kFloodAbove);
    close(s);
    ASSERT_GE(high, kFloodAbove);
    flood.push_back(high);
  }

  LoopbackServer server;
  ASSERT_FALSE(server.listen("127.0.0.1", 0));
  // The process gets 40 descriptors more than it has open now.
  int inUse = 0;
  for (int fd = 0; fd < kFloodAbove; ++fd) inUse += fcntl(fd, F_GETFD) >= 0 ? 1 : 0;
  rlimit low{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &low), 0);
  low.rlim_cur = static_cast<rlim_t>(inUse + 40);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  server.serve([](const std::string& path, const Form&) {
    return LoopbackReply{200, "text/plain; charset=utf-8", "reached " + path};
  });

  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(server.port()));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  auto msLeft = [&] {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(giveUp - std::chrono::steady_clock::now());
    return static_cast<int>(std::max<long long>(left.count(), 0));
  };
  for (int fd : flood) connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  // Every flood connection is established (queued for the listener) before the real one.
  for (int fd : flood) {
    pollfd p{fd, POLLOUT, 0};
    ASSERT_EQ(poll(&p, 1, msLeft()), 1);
  }
  int real = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(real, 0);
  flood.push_back(real);
  ASSERT_EQ(connect(real, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const std::string request = "GET /callback?code=c HTTP/1.1\r\nHost: localhost\r\n\r\n";
  ASSERT_EQ(send(real, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  std::string reply;
  for (;;) {
    pollfd p{real, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, msLeft()), 1) << "no reply: " << reply;
    char buf[512];
    ssize_t n = recv(real, buf, sizeof buf, 0);
    if (n <= 0) break;
    reply.append(buf, static_cast<size_t>(n));
  }
  EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << reply;
  EXPECT_NE(reply.find("reached /callback"), std::string::npos) << reply;

  // The flood is still held (its heads may come for ten seconds), and the
  // process can still open what it needs.
  std::vector<int> opened;
  for (int i = 0; i < 8; ++i) {
    int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) opened.push_back(fd);
  }
  EXPECT_EQ(opened.size(), 8u) << "the listener took the process's last descriptors";
  for (int fd : opened) close(fd);
  server.close();
}

}  // namespace
}  // namespace pelora::cli
