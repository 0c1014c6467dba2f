// Names the service gives (workspaces, organizations, people, machines, jobs,
// applications) that carry terminal escapes, C1 controls and line breaks:
// the real program on a pseudo-terminal writes none of them through, and no
// name adds a row or a line of its own, on a terminal or not.
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "cli/table.h"
#include "cli/tcp.h"
#include "cli/text.h"
#include "helpers.h"

extern char** environ;

namespace pelora::cli {
namespace {

using nlohmann::json;
using test::BinaryRun;
using test::FakeWorld;
using test::runPelora;
using test::TempHome;

// OSC 52 (write the clipboard), a forged line after CR LF, 8-bit CSI both as
// a lone byte and as the UTF-8 of U+009B, DEL, a tab, the bidirectional
// override U+202E and isolate U+2066 and the marks U+200E, U+200F and U+061C
// that reorder what a line shows, and a line after the line separator
// U+2028 and one after the paragraph separator U+2029.
const std::string kEvil =
    "Evil\x1b]52;c;ZXZpbA==\x07\r\nFORGED\x9b"
    "2J\xc2\x9b"
    "1m\x7f\tTAB\xe2\x80\xaeRTL\xe2\x81\xa6ISO\xe2\x80\x8eLRM\xe2\x80\x8fRLM\xd8\x9c"
    "ALM\xe2\x80\xa8SEPARATED\xe2\x80\xa9PARAGRAPH";

// Each of the five marks and separators above, as UTF-8.
const char* const kQuietControls[] = {"\xe2\x80\x8e", "\xe2\x80\x8f", "\xd8\x9c", "\xe2\x80\xa8", "\xe2\x80\xa9"};

struct PtyRun {
  int exitCode = -1;
  std::string out;  // standard output and standard error, as the terminal got them
};

// Runs the program with standard output and standard error on a new
// pseudo-terminal (raw, so the bytes arrive as written) until it ends or a
// minute has gone.
PtyRun runArgvOnTerminal(std::vector<std::string> args, const std::vector<std::string>& extraEnv);
PtyRun runOnTerminal(const std::vector<std::string>& words, const std::vector<std::string>& extraEnv = {}) {
  std::vector<std::string> args = {test::builtProgram("clients/cli/pelora")};
  args.insert(args.end(), words.begin(), words.end());
  return runArgvOnTerminal(args, extraEnv);
}
// A shell line on the terminal, with the program's path as $0.
PtyRun runShellOnTerminal(const std::string& line) {
  return runArgvOnTerminal({"/bin/sh", "-c", line, test::builtProgram("clients/cli/pelora")}, {});
}

PtyRun runArgvOnTerminal(std::vector<std::string> args, const std::vector<std::string>& extraEnv) {
  PtyRun r;
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
    ADD_FAILURE() << "no pseudo-terminal: " << std::strerror(errno);
    return r;
  }
  const std::string slave = ptsname(master);
  // Everything the child needs is made before fork: the test program has
  // threads, so the child may only make async-signal-safe calls.
  // A variable given here takes the place of the one the test has.
  auto given = [&](const char* entry) {
    const std::string_view e(entry);
    const std::string_view name = e.substr(0, e.find('='));
    for (const std::string& x : extraEnv) {
      if (std::string_view(x).substr(0, x.find('=')) == name) return true;
    }
    return false;
  };
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    if (!given(*e)) env.emplace_back(*e);
  }
  env.emplace_back("PELORA_TELEMETRY=off");
  env.emplace_back("PELORA_TEST_POLL_MS=5");
  env.insert(env.end(), extraEnv.begin(), extraEnv.end());
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  struct termios raw {};
  cfmakeraw(&raw);
  pid_t pid = fork();
  if (pid == 0) {
    setsid();
    int fd = open(slave.c_str(), O_RDWR);
    if (fd < 0) _exit(126);
    tcsetattr(fd, TCSANOW, &raw);
    int null = open("/dev/null", O_RDONLY);
    dup2(null, 0);
    dup2(fd, 1);
    dup2(fd, 2);
    close(master);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  char buf[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ADD_FAILURE() << "still running after a minute";
      kill(pid, SIGKILL);
      break;
    }
    struct pollfd p = {master, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    ssize_t n = read(master, buf, sizeof buf);
    if (n <= 0) break;  // EIO once the program and its children closed the terminal
    r.out.append(buf, static_cast<size_t>(n));
  }
  int status = 0;
  waitpid(pid, &status, 0);
  close(master);
  r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// Puts kEvil wherever the fixture has a name, a status or a label.
void poison(FakeWorld& world) {
  world.service().WithState([](json& s) {
    s["workstations"][0]["name"] = kEvil;
    s["orgs"][0]["name"] = kEvil;
    s["users"][1]["name"] = kEvil;  // a member
    for (auto& m : s["machines"]["ws-design"]) {
      m["machine"]["name"] = kEvil;
      m["machine"]["status"] = kEvil;
    }
    for (auto& j : s["jobs"]["ws-design"]) {
      j["machine_name"] = kEvil;
      j["status"] = kEvil;
    }
    s["applications"]["ws-design"]["rows"][0]["name"] = kEvil;
    s["applications"]["ws-design"]["rows"][0]["installed"] = kEvil;
  });
}

// No byte that a terminal takes as a control, and no line of the name's own.
void expectClean(const std::string& text) {
  for (char c : {'\x1b', '\x07', '\r', '\x7f', '\x9b'}) {
    EXPECT_EQ(text.find(c), std::string::npos) << "byte " << int(static_cast<unsigned char>(c)) << " in:\n" << text;
  }
  EXPECT_EQ(text.find("\xc2\x9b"), std::string::npos) << text;
  EXPECT_EQ(text.find("\nFORGED"), std::string::npos) << text;
  EXPECT_EQ(text.find("\tTAB"), std::string::npos) << text;
  EXPECT_EQ(text.find("\xe2\x80\xae"), std::string::npos) << text;
  EXPECT_EQ(text.find("\xe2\x81\xa6"), std::string::npos) << text;
  for (const char* c : kQuietControls) EXPECT_EQ(text.find(c), std::string::npos) << quote(c) << " in:\n" << text;
}

const std::vector<std::vector<std::string>> kCommands = {
    {"list"},
    {"machine", "list", "design"},
    {"org"},
    {"org", "people"},
    {"spend", "design"},
    {"job", "list", "design"},
    {"apps", "design"},
    {"resume", "design"},
    {"env", "promote", "design"},
    {"pause", "design"},
};

TEST(ServiceText, NeverDrivesTheTerminal) {
  TempHome home;
  FakeWorld world;
  world.signIn();
  poison(world);
  for (const auto& words : kCommands) {
    SCOPED_TRACE(joinStrings(words, " "));
    PtyRun r = runOnTerminal(words);
    EXPECT_EQ(r.exitCode, 0) << r.out;
    EXPECT_NE(r.out.find("Evil"), std::string::npos) << r.out;  // the name is still shown
    expectClean(r.out);
  }
  // An error that names the workspace, written as the error line.
  world.service().WithState([](json& s) { s["workstations"][0]["status"] = "deleted"; });
  PtyRun r = runOnTerminal({"resume", "design"});
  EXPECT_EQ(r.exitCode, 1) << r.out;
  EXPECT_NE(r.out.find("pelora: Evil"), std::string::npos) << r.out;
  expectClean(r.out);
}

// A pipe usually ends on a terminal too (`pelora list | grep design`): what
// reaches it through the pipe is as clean as what the program writes to it.
// An error that places an organization's name inside its line keeps to
// that line.
TEST(ServiceText, ThroughAPipeNeverDrivesTheTerminal) {
  TempHome home;
  FakeWorld world;
  world.signIn();
  poison(world);
  std::vector<std::vector<std::string>> commands = kCommands;
  commands.push_back({"billing"});
  for (const auto& words : commands) {
    SCOPED_TRACE(joinStrings(words, " "));
    PtyRun r = runShellOnTerminal("\"$0\" " + joinStrings(words, " ") + " 2>&1 | cat");
    EXPECT_EQ(r.exitCode, 0) << r.out;
    EXPECT_NE(r.out.find("Evil"), std::string::npos) << r.out;
    expectClean(r.out);
  }
  for (const char* line : {"\"$0\" --org org-acme pause", "\"$0\" --org org-acme pause 2>&1 | cat"}) {
    SCOPED_TRACE(line);
    PtyRun r = runShellOnTerminal(line);
    EXPECT_NE(r.out.find("pelora: several workspaces in Evil"), std::string::npos) << r.out;
    expectClean(r.out);
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
  }
}

// `ssh proxy` waking a workspace says its name, and `open` the name of the
// machine it picked: on a terminal, as clean as the rest.
TEST(ServiceText, ProxyAndOpenMessagesNeverDriveTheTerminal) {
  TempHome home;
  FakeWorld world;
  world.signIn();
  poison(world);
  // The woken workspace's SSH server: a listener that takes the connection
  // and closes it, which ends the proxy.
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  socklen_t len = sizeof addr;
  getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  const int port = ntohs(addr.sin_port);
  std::thread server([listener] {
    int c = accept(listener, nullptr, nullptr);
    if (c >= 0) close(c);
  });
  world.service().WithState([](json& s) {
    s["workstations"][1]["name"] = kEvil;
    s["ssh_boot"]["ws-render"] = {{"stages", json::array()},
                                  {"runtime", {{"phase", "running"}, {"node_ip", "127.0.0.1"}}}};
  });
  PtyRun proxy = runOnTerminal({"ssh", "proxy", "ws-render", std::to_string(port)});
  server.join();
  close(listener);
  EXPECT_EQ(proxy.exitCode, 0) << proxy.out;
  EXPECT_NE(proxy.out.find("pelora: Evil"), std::string::npos) << proxy.out;
  EXPECT_NE(proxy.out.find("is asleep. Waking it"), std::string::npos) << proxy.out;
  expectClean(proxy.out);

  // One running machine, so `open` names the one it picked; the stand-in
  // ssh then fails, as an unreachable machine does.
  world.service().WithState([](json& s) {
    s["machines"]["ws-design"][0]["machine"]["status"] = "running";
    s["machines"]["ws-design"][1]["machine"]["status"] = "paused";
  });
  const std::string bin = home.path() + "/bin";
  std::filesystem::create_directories(bin);
  std::ofstream(bin + "/ssh") << "#!/bin/sh\nexit 255\n";
  std::filesystem::permissions(bin + "/ssh", std::filesystem::perms::owner_all);
  std::filesystem::create_directories(home.path() + "/.pelora");
  std::ofstream(home.path() + "/.pelora/ssh_config") << "";
  PtyRun open =
      runOnTerminal({"open", "comfyui", "design", "--no-browser"}, {"PATH=" + bin + ":" + std::getenv("PATH")});
  EXPECT_EQ(open.exitCode, 1) << open.out;
  EXPECT_NE(open.out.find(" is the one machine running, so comfyui opens there."), std::string::npos) << open.out;
  expectClean(open.out);
}

// To a pipe the bytes of a name are the service's own, but a table still has
// one row per record and a message one line per message.
TEST(ServiceText, ANameAddsNoRowOrLineToAPipe) {
  TempHome home;
  FakeWorld world;
  world.signIn();
  poison(world);
  for (const auto& words : kCommands) {
    SCOPED_TRACE(joinStrings(words, " "));
    BinaryRun r = runPelora(words, {{"PELORA_TELEMETRY", "off"}});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out.find("\nFORGED"), std::string::npos) << r.out;
    EXPECT_EQ(r.err.find("\nFORGED"), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("\tTAB"), std::string::npos) << r.out;
    for (const char* c : kQuietControls) {
      EXPECT_EQ(r.out.find(c), std::string::npos) << quote(c) << " in:\n" << r.out;
      EXPECT_EQ(r.err.find(c), std::string::npos) << quote(c) << " in:\n" << r.err;
    }
  }
}

// Texts of the service that a sentence or an error of ours places inside its
// one line: a failed job's reason, the machines a refusal names as running,
// the size an estimate is for and a machine's state in `job logs`. On the
// terminal each stays inside its line and drives nothing.
TEST(ServiceText, TextsPlacedInALineStayInIt) {
  TempHome home;
  FakeWorld world;
  world.signIn();
  struct Row {
    const char* name;
    std::vector<std::string> words;
    std::function<void()> arrange;
    std::vector<std::string> extraEnv;
    int exitCode;
    std::string line;  // the one line (after "pelora: ", when an error) that names the text
  };
  const std::string bin = home.path() + "/bin";
  std::filesystem::create_directories(bin);
  std::ofstream(bin + "/ssh") << "#!/bin/sh\nexit 255\n";
  std::filesystem::permissions(bin + "/ssh", std::filesystem::perms::owner_all);
  std::filesystem::create_directories(home.path() + "/.pelora");
  std::ofstream(home.path() + "/.pelora/ssh_config") << "Host train\n  HostName train.design.ssh.pelora.invalid\n";
  const std::string path = "PATH=" + bin + ":" + std::getenv("PATH");
  const Row rows[] = {
      {"a failed job's reason",
       {"run", "-w", "design", "-m", "train", "x"},
       [&] {
         world.service().WithState([](json& s) {
           s["job_progress"] = {{"steps", {"running", "failed"}}, {"reason", kEvil}};
         });
       },
       {},
       1,
       "pelora: Evil"},
      {"the running machines of a refusal",
       {"machine", "add", "big", "--size", "gpu-24", "design"},
       [&] {
         world.service().AddFailure(pelora::testing::Failure::Answer(
                                        409, json({{"error", "Too many machines run at once."},
                                                   {"code", "machine_limit"},
                                                   {"running_machines", {{{"name", kEvil}, {"workspace", kEvil}}}}})
                                                 .dump(-1, ' ', false, json::error_handler_t::replace))
                                        .On("POST", "/v1/workspaces/ws-design/machines"));
       },
       {},
       1,
       "pelora: POST /v1/workspaces/ws-design/machines → 409 Too many machines run at once.; running now: Evil"},
      {"the size of an estimate",
       {"machine", "quote", "gpu-24"},
       [&] {
         world.service().DefaultHost().Route("GET", "/v1/spend/estimate", [](const pelora::testing::Request&) {
           return pelora::testing::Response::Json(
               json({{"size_id", kEvil}, {"storage_gb", 100}, {"hourly_cents", 120}, {"daily_cents", 2880}})
                   .dump(-1, ' ', false, json::error_handler_t::replace));
         });
       },
       {},
       0,
       "Evil"},
      {"a machine's state in job logs",
       {"job", "logs", "job-1", "design"},
       [&] {
         world.service().WithState([](json& s) {
           s.erase("job_progress");
           for (auto& m : s["machines"]["ws-design"]) {
             if (m["machine"]["name"] == "train") m["machine"]["status"] = kEvil;
           }
         });
       },
       {path},
       1,
       "pelora: train is Evil"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    row.arrange();
    PtyRun r = runOnTerminal(row.words, row.extraEnv);
    world.service().ClearFailures();
    EXPECT_EQ(r.exitCode, row.exitCode) << r.out;
    expectClean(r.out);
    // The text and everything after it in the sentence are on one line.
    const size_t at = r.out.find(row.line);
    ASSERT_NE(at, std::string::npos) << r.out;
    const size_t end = r.out.find('\n', at);
    const std::string line = r.out.substr(at, end == std::string::npos ? std::string::npos : end - at);
    for (const char* word : {"FORGED", "SEPARATED", "PARAGRAPH"}) EXPECT_NE(line.find(word), std::string::npos) << line;
  }
}

TEST(ServiceText, TerminalFilters) {
  struct Row {
    std::string in, safe, line;
  } rows[] = {
      {"plain\ttext\n", "plain\ttext\n", "plain text "},
      {"a\x1b[2Jb\x07", "a[2Jb", "a[2Jb"},
      {"x\r\ny", "x\ny", "x  y"},
      {"c1 \xc2\x9b"
       "31m",
       "c1 31m", "c1 31m"},
      {"lone \x9b"
       "31m",
       "lone \xef\xbf\xbd"
       "31m",
       "lone \xef\xbf\xbd"
       "31m"},
      {"ünïcødé —", "ünïcødé —", "ünïcødé —"},
      {"bidi \xe2\x80\xaa\xe2\x80\xae\xe2\x81\xa6\xe2\x81\xa9!", "bidi !", "bidi !"},
      {"marks \xe2\x80\x8e\xe2\x80\x8f\xd8\x9c!", "marks !", "marks !"},
      {"a\xe2\x80\xa8"
       "b\xe2\x80\xa9"
       "c",
       "a\nb\nc", "a b c"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(quote(r.in));
    EXPECT_EQ(terminalSafe(r.in, true), r.safe);
    EXPECT_EQ(serviceLine(r.in), r.line);
    EXPECT_EQ(terminalSafe(r.in, false), r.in);  // a program's own output, to a pipe
  }
  // A text shown as it came only when nothing in it reorders or breaks the
  // line; else quoted, the marks as escapes.
  EXPECT_EQ(printableText("ada@example.com"), "ada@example.com");
  EXPECT_EQ(printableText("a\xe2\x80\x8f"
                          "b\xd8\x9c"
                          "c\xe2\x80\xae"
                          "d\xe2\x80\xa9"),
            "\"a\\u200fb\\u061cc\\u202ed\\u2029\"");
  // A service text keeps its line breaks but nothing else of the kind.
  EXPECT_EQ(serviceText("a\tb\r\nc\x1b]0;x\x07\xe2\x80\xae"
                        "d\xe2\x81\xa9"),
            "a b\nc]0;xd");
  // A table's cells stay cells whatever they hold.
  std::ostringstream out;
  TableWriter t(out);
  t << "NAME\tSTATUS\n";
  t.row({"a\tb\nc", "ok"});
  t.flush();
  EXPECT_EQ(out.str(), "NAME   STATUS\na b c  ok\n");
}

}  // namespace
}  // namespace pelora::cli
