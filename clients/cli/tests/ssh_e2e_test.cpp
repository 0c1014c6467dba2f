// `pelora ssh setup`, `ssh` through `pelora ssh proxy` and `pelora open`
// against a real sshd (testing/sshd) and the fake service: the key is made
// and registered, the generated config reaches the server, a paused
// workspace is woken with its stage lines, and an application's tunnel
// carries a request to a web server behind it and closes on SIGINT.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cli/process.h"
#include "cli/tcp.h"
#include "helpers.h"
#include "testing/kit/server.h"
#include "testing/sshd/sshd.h"

namespace pelora::cli {
namespace {

using nlohmann::json;

using test::slurp;

// Reads fd until `want` shows up or the deadline passes (bounded wait on a
// real process).
bool readUntil(int fd, std::string& buf, const std::string& want, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (buf.find(want) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, int(left.count())) <= 0) continue;
    char tmp[4096];
    ssize_t n = ::read(fd, tmp, sizeof tmp);
    if (n <= 0) return buf.find(want) != std::string::npos;
    buf.append(tmp, size_t(n));
  }
  return true;
}

std::vector<int> childrenOf(int pid) {
  std::vector<int> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = slurp(e.path() / "stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream in(stat.substr(close + 2));
    char state;
    int ppid;
    in >> state >> ppid;
    if (ppid == pid) out.push_back(std::stoi(name));
  }
  return out;
}

bool alive(int pid) {
  std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty()) return false;
  size_t close = stat.rfind(')');
  return close != std::string::npos && stat[close + 2] != 'Z';
}

class SSHEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!sshd.Start()) GTEST_SKIP() << sshd.SkipReason();
    world.signIn();
    // OpenSSH expands "~" from the user database, not from HOME: this ssh
    // reads the test's home where the generated files point at "~".
    bin = home.path() + "/bin";
    std::filesystem::create_directories(bin);
    // With a FIFO "hold-req" in the home, the first tunnel's ssh (the one
    // with -L) first hands its local port to the test and waits until the
    // test has taken it: the port pelora picked is gone before ssh binds it.
    std::ofstream(bin + "/ssh") << "#!/bin/sh\n"
                                   "if [ -p \"$HOME/hold-req\" ] && [ ! -e \"$HOME/held\" ]; then\n"
                                   "  prev=; fwd=\n"
                                   "  for a in \"$@\"; do [ \"$prev\" = -L ] && fwd=$a; prev=$a; done\n"
                                   "  if [ -n \"$fwd\" ]; then\n"
                                   "    : > \"$HOME/held\"\n"
                                   "    echo \"$fwd\" | cut -d: -f2 > \"$HOME/hold-req\"\n"
                                   "    read ok < \"$HOME/hold-ack\"\n"
                                   "  fi\n"
                                   "fi\n"
                                   "exec /usr/bin/ssh -o UserKnownHostsFile=\"$HOME/.pelora/known_hosts\" "
                                   "-o IdentityFile=\"$HOME/.pelora/id_ed25519\" -o BatchMode=yes "
                                   "-o StrictHostKeyChecking=yes \"$@\"\n";
    std::filesystem::permissions(bin + "/ssh", std::filesystem::perms::owner_all);
    const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
    env = {{"PATH", bin + ":" + path}, {"PELORA_TEST_POLL_MS", "0"}};

    // A paused workspace whose machine "bench" shares its alias; the
    // workspace wakes through three stages to the sshd, and the machine
    // answers directly at localhost.
    world.service().WithState([&](json& s) {
      s["workstations"].push_back({{"id", "ws-bench"},
                                   {"name", "Bench"},
                                   {"slug", "bench"},
                                   {"status", "paused"},
                                   {"region", "us-east-1"},
                                   {"org_id", "org-acme"},
                                   {"user_id", "user-ada"},
                                   {"access", json::array()}});
      s["details"]["ws-bench"] = {{"runtime", {{"phase", "stopped"}, {"ssh", sshd.Access("bench.ssh.test")}}}};
      s["ssh_boot"]["ws-bench"] = {{"stages", {"booting", "getting_gpu", "getting_gpu", "starting_desktop"}},
                                   {"runtime", runningRuntime()}};
      s["machines"]["ws-bench"] =
          json::array({{{"machine", {{"id", "m-bench"}, {"name", "bench"}, {"status", "running"}}},
                        {"ssh", sshd.Access("localhost")}}});
    });
  }

  // The workspace's runtime once it runs: the sshd at its SSH name.
  json runningRuntime() {
    return {{"phase", "running"}, {"node_ip", "127.0.0.1"}, {"ssh", sshd.Access("bench.ssh.test")}};
  }

  test::BinaryRun pelora(const std::vector<std::string>& words) { return test::runPelora(words, env); }

  void setUpSSH() {
    test::BinaryRun r = pelora({"ssh", "setup", "--label", "ci"});
    ASSERT_EQ(0, r.exitCode) << r.err;
    EXPECT_NE(std::string::npos,
              r.err.find("Created an SSH key for this machine: " + home.path() + "/.pelora/id_ed25519"))
        << r.err;
    EXPECT_NE(std::string::npos, r.err.find("Registered it with your account as \"ci\"."));
    EXPECT_NE(std::string::npos, r.err.find("Wrote "));
    EXPECT_EQ("", r.out);
    sshd.AuthorizeKey(slurp(home.path() + "/.pelora/id_ed25519.pub"));
  }

  // SSH set up and the workspace running; the web application on "the
  // machine" (this host's loopback) and the application manager that reports
  // it; then `pelora open` started and read up to its final line.
  // A request to the local port reaches the web server behind the tunnel.
  static void expectTunnelReachesTheApp(int localPort) {
    TcpConn c;
    ASSERT_FALSE(dialTcp(Context(), "127.0.0.1:" + std::to_string(localPort), std::chrono::seconds(5), c));
    const std::string req = "GET / HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    ASSERT_EQ(ssize_t(req.size()), ::send(c.fd(), req.data(), req.size(), MSG_NOSIGNAL));
    std::string reply;
    readUntil(c.fd(), reply, "hello through the tunnel", std::chrono::seconds(20));
    EXPECT_NE(std::string::npos, reply.find("hello through the tunnel")) << reply;
    c.close();
  }

  void startOpen(testing::Server& web, int& appPort, Process& p, std::string& out) {
    setUpSSH();
    if (HasFatalFailure()) return;
    world.service().WithState([&](json& s) { s["details"]["ws-bench"]["runtime"] = runningRuntime(); });
    web.Route("GET", "/", [](const testing::Request&) {
      testing::Response r;
      r.body = "hello through the tunnel";
      return r;
    });
    web.Start();
    const std::string webUrl = web.BaseUrl();
    appPort = std::stoi(webUrl.substr(webUrl.rfind(':') + 1));
    sshd.InstallProgram("pelora-apps",
                        "#!/bin/sh\n"
                        "echo \"warming up\"\n"
                        "printf '{\"event\":\"starting\",\"id\":\"%s\",\"name\":\"Test <App>\",\"port\":" +
                            std::to_string(appPort) +
                            "}\\n' \"$2\"\n"
                            "printf '{\"event\":\"ready\",\"id\":\"%s\",\"name\":\"Test <App>\",\"port\":" +
                            std::to_string(appPort) + ",\"ready\":true,\"started\":true,\"code\":0}\\n' \"$2\"\n");
    ProcessOptions o;
    o.argv = {
        test::builtProgram("clients/cli/pelora"), "open", "it's-app", "ws-bench", "--machine", "bench", "--no-browser"};
    o.in = ProcessOptions::Stream::Null;
    o.out = o.err = ProcessOptions::Stream::Pipe;
    o.env = env;
    ASSERT_FALSE(Process::start(o, p));
    if (!readUntil(p.stdoutFd(), out, "\"event\":\"open\"", std::chrono::seconds(60))) {
      // Why it stopped is on its standard error (read to its end).
      std::string err;
      readUntil(p.stderrFd(), err, std::string(1, '\0'), std::chrono::seconds(10));
      FAIL() << "no \"open\" line; standard output:\n" << out << "\nstandard error:\n" << err;
    }
    readUntil(p.stdoutFd(), out, "}\n", std::chrono::seconds(5));
  }

  testing::SshdRig sshd;
  test::TempHome home;
  test::FakeWorld world;
  std::string bin;
  std::vector<std::pair<std::string, std::string>> env;
};

TEST_F(SSHEndToEnd, SetupThenSshThroughTheProxyWakesThePausedWorkspace) {
  setUpSSH();
  std::string registered;
  world.service().WithState([&](json& s) { registered = s["ssh_keys"]["user-ada"].dump(); });
  EXPECT_NE(std::string::npos, registered.find("\"label\":\"ci\""));
  const std::string config = home.path() + "/.pelora/ssh_config";
  EXPECT_NE(std::string::npos, slurp(config).find("Host bench bench.ssh.test\n"));
  EXPECT_NE(std::string::npos, slurp(home.path() + "/.pelora/known_hosts")
                                   .find("[bench.ssh.test]:" + std::to_string(sshd.Port()) + " " + sshd.HostKey()));
  EXPECT_NE(std::string::npos, slurp(home.path() + "/.ssh/config").find("Include ~/.pelora/ssh_config"));

  // Second run: nothing new at the service.
  test::BinaryRun again = pelora({"ssh", "setup", "--label", "ci"});
  EXPECT_EQ(0, again.exitCode);
  EXPECT_EQ(std::string::npos, again.err.find("Created"));
  EXPECT_EQ(std::string::npos, again.err.find("Registered"));

  ProcessOptions o;
  o.argv = {bin + "/ssh", "-F", config, "bench", "echo", "ok"};
  o.in = ProcessOptions::Stream::Null;
  o.out = o.err = ProcessOptions::Stream::Pipe;
  o.env = env;
  RunResult r;
  runProcess(Context(), o, "", r);
  EXPECT_EQ(0, r.exitCode) << r.err;
  EXPECT_EQ("ok\n", r.out);
  const std::string stages =
      "pelora: Bench is asleep. Waking it — GPU time is billed from now.\n"
      "pelora: booting the machine…\n"
      "pelora: finding a GPU…\n"
      "pelora: starting the desktop…\n"
      "pelora: ready.\n";
  EXPECT_NE(std::string::npos, r.err.find(stages)) << r.err;
  EXPECT_EQ(1u, world.service().RequestsTo("POST", "/v1/workstations/ws-bench/wake").size());

  // Now running: the proxy says nothing and connects at once.
  r = RunResult();
  runProcess(Context(), o, "", r);
  EXPECT_EQ("ok\n", r.out);
  EXPECT_EQ(std::string::npos, r.err.find("pelora:")) << r.err;
}

TEST_F(SSHEndToEnd, ProxyKeepsReadingAfterInputEnds) {
  setUpSSH();
  // The proxy alone: send the client's banner, end the input, and the
  // server's banner still comes through before the proxy ends by itself.
  world.service().WithState([&](json& s) {
    s["details"]["ws-bench"]["runtime"] = runningRuntime();
    s["workstations"].back()["status"] = "running";
    s["ssh_boot"].erase("ws-bench");
  });
  test::BinaryRun r = pelora({"ssh", "proxy", "ws-bench", std::to_string(sshd.Port())});
  // runPelora closes standard input at once (empty input).
  EXPECT_EQ(0, r.exitCode) << r.err;
  EXPECT_EQ(0u, r.out.find("SSH-2.0-")) << r.out;
}

TEST_F(SSHEndToEnd, ProxyStopsAtOnceForADeletedWorkspace) {
  world.signIn();
  world.service().WithState([&](json& s) {
    s["workstations"].back()["status"] = "provisioning";
    s["ssh_boot"].erase("ws-bench");
  });
  // The workspace disappears while the proxy waits for it.
  testing::Failure gone;
  gone.status = 404;
  gone.body = R"({"error":"workspace not found"})";
  gone.method = "GET";
  gone.path_prefix = "/v1/workstations/ws-bench";
  // First details read succeeds (not running yet), then it is gone.
  world.service().WithState([](json& s) { s["details"]["ws-bench"]["runtime"] = {{"phase", "starting"}}; });
  test::BinaryRun r;
  {
    // Let the first read through: the failure counts from the second.
    ProcessOptions o;
    o.argv = {test::builtProgram("clients/cli/pelora"), "ssh", "proxy", "ws-bench", "22"};
    o.in = ProcessOptions::Stream::Null;
    o.out = o.err = ProcessOptions::Stream::Pipe;
    o.env = env;
    o.env.push_back({"PELORA_TEST_POLL_MS", "50"});
    Process p;
    ASSERT_FALSE(Process::start(o, p));
    // Wait for the first details request, then remove the workspace.
    for (int i = 0; i < 400 && world.service().RequestsTo("GET", "/v1/workstations/ws-bench").empty(); ++i) {
      ::usleep(10000);
    }
    world.service().AddFailure(gone);
    std::string err;
    readUntil(p.stderrFd(), err, "has been deleted", std::chrono::seconds(30));
    int code;
    p.wait(Context(), code);
    r.exitCode = code;
    r.err = err;
  }
  EXPECT_EQ(1, r.exitCode);
  EXPECT_NE(std::string::npos, r.err.find("pelora: Bench has been deleted")) << r.err;
}

TEST_F(SSHEndToEnd, ProxyStopsPollingWhenItsSSHIsGone) {
  world.signIn();
  world.service().WithState([&](json& s) {
    s["workstations"].back()["status"] = "provisioning";
    s["ssh_boot"].erase("ws-bench");
    s["details"]["ws-bench"]["runtime"] = {{"phase", "starting"}};
  });
  ProcessOptions o;
  o.argv = {test::builtProgram("clients/cli/pelora"), "ssh", "proxy", "ws-bench", "22"};
  o.in = o.out = o.err = ProcessOptions::Stream::Pipe;
  o.env = env;
  o.env.push_back({"PELORA_TEST_POLL_MS", "20"});
  Process p;
  ASSERT_FALSE(Process::start(o, p));
  // Let it poll a few times, then go away as ssh does: the pipe hangs up.
  for (int i = 0; i < 1000 && world.service().RequestsTo("GET", "/v1/workstations/ws-bench").size() < 3; ++i) {
    ::usleep(10000);
  }
  ASSERT_GE(world.service().RequestsTo("GET", "/v1/workstations/ws-bench").size(), 3u);
  p.closeStdin();
  std::string err;
  readUntil(p.stderrFd(), err, "is gone", std::chrono::seconds(30));
  int code = -1;
  p.wait(Context(), code);
  EXPECT_EQ(1, code);
  EXPECT_NE(std::string::npos, err.find("pelora: the ssh that started this proxy is gone; stopped waiting for Bench"))
      << err;
}

TEST_F(SSHEndToEnd, OpenRelaysEventsTunnelsToTheAppAndClosesOnInterrupt) {
  testing::Server web;
  int appPort = 0;
  Process p;
  std::string out;
  startOpen(web, appPort, p, out);
  if (HasFatalFailure()) return;
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  ASSERT_EQ(3u, lines.size()) << out;
  EXPECT_EQ(
      "{\"event\":\"starting\",\"id\":\"it's-app\",\"name\":\"Test "
      "\\u003cApp\\u003e\",\"installing\":\"\",\"download\":\"\","
      "\"port\":" +
          std::to_string(appPort) + ",\"ready\":false,\"started\":false,\"code\":0,\"error\":\"\"}",
      lines[0]);
  json final = json::parse(lines[2]);
  EXPECT_EQ("open", final["event"]);
  EXPECT_EQ("it's-app", final["id"]);
  EXPECT_EQ(appPort, final["remote_port"]);
  const int localPort = final["local_port"];
  EXPECT_NE(appPort, localPort);  // the app's port is taken here by the web server itself
  EXPECT_EQ("http://127.0.0.1:" + std::to_string(localPort) + "/", final["url"]);

  expectTunnelReachesTheApp(localPort);

  std::vector<int> kids = childrenOf(p.pid());
  ASSERT_FALSE(kids.empty());
  ::kill(p.pid(), SIGINT);
  int code = -1;
  p.wait(Context(), code);
  EXPECT_EQ(0, code);
  std::string err;
  readUntil(p.stderrFd(), err, "closing the tunnel", std::chrono::seconds(10));
  EXPECT_NE(std::string::npos, err.find("pelora: starting Test <App>…")) << err;
  EXPECT_NE(std::string::npos, err.find("(port " + std::to_string(appPort) + " on this machine was busy, so this is " +
                                        std::to_string(localPort) + ")"));
  EXPECT_NE(std::string::npos, err.find("pelora: closing the tunnel.")) << err;
  for (int k : kids) EXPECT_FALSE(alive(k)) << "child " << k << " outlived pelora";
  web.Stop();
}

// The port pelora picked is taken by someone else before the tunnel's ssh
// binds it: ssh gives up on the forward, and pelora tunnels through another
// free port of the range instead of failing.
TEST_F(SSHEndToEnd, OpenTriesAnotherPortWhenThePickedOneIsTakenFirst) {
  const std::string reqPath = home.path() + "/hold-req", ackPath = home.path() + "/hold-ack";
  ASSERT_EQ(0, ::mkfifo(reqPath.c_str(), 0600));
  ASSERT_EQ(0, ::mkfifo(ackPath.c_str(), 0600));
  // Read-write: neither open waits for the script, and the answer stays in
  // the FIFO until the script reads it.
  int reqFd = ::open(reqPath.c_str(), O_RDWR | O_CLOEXEC);
  int ackFd = ::open(ackPath.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(reqFd, 0);
  ASSERT_GE(ackFd, 0);
  int taken = 0, holder = -1;
  std::thread hold([&] {
    std::string line;
    if (!readUntil(reqFd, line, "\n", std::chrono::seconds(60))) return;
    taken = std::stoi(line);
    holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(taken));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Should this bind fail, someone else holds the port: the same condition.
    (void)::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a);
    (void)::listen(holder, 1);
    (void)!::write(ackFd, "ok\n", 3);
  });
  testing::Server web;
  int appPort = 0;
  Process p;
  std::string out;
  startOpen(web, appPort, p, out);
  hold.join();
  auto cleanUp = [&] {
    if (holder >= 0) ::close(holder);
    ::close(reqFd);
    ::close(ackFd);
  };
  if (HasFatalFailure()) {
    cleanUp();
    return;
  }
  ASSERT_NE(0, taken) << "the tunnel never asked for its port to be taken";
  std::istringstream in(out);
  std::string last;
  for (std::string l; std::getline(in, l);) last = l;
  json final = json::parse(last);
  const int localPort = final["local_port"];
  EXPECT_NE(taken, localPort);
  EXPECT_GE(localPort, appPort);
  EXPECT_LE(localPort, appPort + 19);

  expectTunnelReachesTheApp(localPort);

  ::kill(p.pid(), SIGINT);
  int code = -1;
  p.wait(Context(), code);
  EXPECT_EQ(0, code);
  std::string err;
  readUntil(p.stderrFd(), err, "closing the tunnel", std::chrono::seconds(10));
  EXPECT_NE(std::string::npos, err.find("pelora: port " + std::to_string(taken) +
                                        " was taken before the tunnel could use it; trying another."))
      << err;
  cleanUp();
  web.Stop();
}

// However pelora ends, even by SIGKILL, its tunnel's ssh ends with it.
TEST_F(SSHEndToEnd, TunnelEndsWhenPeloraIsKilled) {
  testing::Server web;
  int appPort = 0;
  Process p;
  std::string out;
  startOpen(web, appPort, p, out);
  if (HasFatalFailure()) return;
  std::vector<int> kids = childrenOf(p.pid());
  ASSERT_FALSE(kids.empty());
  ::kill(p.pid(), SIGKILL);
  int code;
  p.wait(Context(), code);
  // Bounded wait for the kernel to deliver the parent-death signal.
  for (int i = 0; i < 500; ++i) {
    bool any = false;
    for (int k : kids) any = any || alive(k);
    if (!any) break;
    ::usleep(10000);
  }
  for (int k : kids) EXPECT_FALSE(alive(k)) << "ssh " << k << " outlived a killed pelora";
  web.Stop();
}

}  // namespace
}  // namespace pelora::cli
