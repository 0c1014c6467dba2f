// `pelora open`'s pieces that need no server: its arguments, the machine
// choice, and the application manager's output read through a scripted
// `ssh` on PATH (long lines, missing manager, final event codes).
#include "cli/tunnel_open.h"

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "cli/output.h"
#include "cli/tcp.h"
#include "helpers.h"

namespace pelora::cli {
namespace {

// Options and plain words may be mixed: the first plain word is the application, the second the
// workspace, wherever the options stand. A false result means the arguments were accepted.
TEST(OpenArgs, ParsesAndRefuses) {
  OpenArgs a;
  ASSERT_FALSE(parseOpenArgs({"comfyui", "--port", "8189", "-m", "gpu", "ws", "--install", "--no-browser"}, a));
  EXPECT_EQ("comfyui", a.application);
  EXPECT_EQ("ws", a.workspace);
  EXPECT_EQ("gpu", a.machine);
  EXPECT_EQ(8189, a.port);
  EXPECT_TRUE(a.install && a.noBrowser);
  // A value that starts with a dash counts as missing, so "--machine -x" is refused rather than
  // taking -x as a name. Each refusal names the argument at fault.
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"app", "--port", "0"}, "--port \"0\" is not a port number"},
      {{"app", "--port", "70000"}, "--port \"70000\" is not a port number"},
      {{"app", "--port", "web"}, "--port \"web\" is not a port number"},
      {{"app", "--port"}, "--port needs a number"},
      {{"app", "--machine", "-x"}, "--machine needs the name of a machine"},
      {{"app", "ws", "third"}, "unexpected argument \"third\""},
      {{"app", "--fast"}, "unknown option \"--fast\""},
      {{}, "usage: pelora open <application> [--machine <name>] [workspace] [--install] [--port N] [--no-browser]"},
  };
  for (const Case& c : cases) {
    OpenArgs o;
    EXPECT_EQ(c.error, parseOpenArgs(c.args, o).text());
  }
}

// Sets only the name and status, which the choices below turn on; the rest keeps its defaults.
MachineView machine(std::string name, std::string status) {
  MachineView m;
  m.machine.name = std::move(name);
  m.machine.status = std::move(status);
  return m;
}

// With no name given, the one running machine is taken even when a paused one is listed first. Two
// running machines are never guessed between, and a named machine that is paused is refused rather
// than started, because starting it costs money.
TEST(OpenMachine, Choice) {
  Workstation ws;
  ws.id = "ws-1";
  ws.name = "Box";
  MachineView out;
  EXPECT_FALSE(machineForOpen({machine("a", "paused"), machine("b", "running")}, "", "app", ws, out));
  EXPECT_EQ("b", out.machine.name);
  EXPECT_EQ("several machines are running (a, b) — name one: pelora open app --machine <name>",
            machineForOpen({machine("a", "running"), machine("b", "running")}, "", "app", ws, out).text());
  EXPECT_EQ("Box has no machine called c; it has a, b",
            machineForOpen({machine("a", "running"), machine("b", "running")}, "c", "app", ws, out).text());
  EXPECT_EQ(
      "a is paused, so there is nothing to open on it. `pelora machine resume a` starts it, and it bills from the "
      "minute it runs",
      machineForOpen({machine("a", "paused")}, "a", "app", ws, out).text());
}

// An event is parsed and written anew, not copied through. The unknown key "extra" is dropped,
// absent keys appear with empty values, and the order is fixed, so readers of the relayed line can
// count on one shape.
TEST(OpenServeEvent, LineKeepsKeyOrderAndEscapes) {
  ServeEvent ev;
  ASSERT_TRUE(parseServeEvent(R"({"event":"installing","name":"A&B","download":"2 GB","extra":1})", ev));
  EXPECT_EQ(R"({"event":"installing","id":"","name":"A\u0026B","installing":"","download":"2 GB","port":0,)"
            R"("ready":false,"started":false,"code":0,"error":""})"
            "\n",
            serveEventLine(ev));
  // An empty event name, a port given as text and a line that is not JSON are each refused as
  // events.
  EXPECT_FALSE(parseServeEvent(R"({"event":""})", ev));
  EXPECT_FALSE(parseServeEvent(R"({"event":"ready","port":"80"})", ev));
  EXPECT_FALSE(parseServeEvent("plain text", ev));
}

// A scripted `ssh` first on PATH: prints the given output and exits.
class ScriptedSsh : public ::testing::Test {
 protected:
  // Can be called again with another body, but only after TearDown: otherwise oldPath would record
  // a PATH that already starts with this directory. The old PATH stays behind it so the scripts
  // still find head, tr and sleep.
  void script(const std::string& body) {
    dir = home.path() + "/bin";
    std::filesystem::create_directories(dir);
    // The temporary stream closes at the end of this statement, so the script is whole on disk
    // before it is run.
    std::ofstream(dir + "/ssh") << "#!/bin/sh\n" << body;
    std::filesystem::permissions(dir + "/ssh", std::filesystem::perms::owner_all);
    oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
    setenv("PATH", (dir + ":" + oldPath).c_str(), 1);
  }
  // Safe to run twice, since it sets the same saved value; a test that loops over scripts calls it
  // itself before the framework does.
  void TearDown() override {
    if (!oldPath.empty()) setenv("PATH", oldPath.c_str(), 1);
  }
  // Standard output is captured because the events are relayed there; ev receives the final event
  // and the returned error the outcome.
  Error serve(ServeEvent& ev) {
    ::testing::internal::CaptureStdout();
    Error e = serveOnMachine(Context(), "/dev/null", "gpu", "gpu.ssh.example", "app", false, ev);
    stdoutText = ::testing::internal::GetCapturedStdout();
    return e;
  }
  test::TempHome home;
  std::string dir, oldPath, stdoutText;
};

// The first line is 200000 characters with no newline until its end. The reader must discard
// through that newline, or the rest of the line would run into the ready event and spoil it.
TEST_F(ScriptedSsh, OverlongLineIsDrainedAndTheFinalEventStillCounts) {
  script(
      "head -c 200000 /dev/zero | tr '\\0' x; echo\n"
      "echo '{\"event\":\"ready\",\"id\":\"app\",\"name\":\"App\",\"port\":8188,\"code\":0}'\n");
  ServeEvent ev;
  Error e = serve(ev);
  ASSERT_FALSE(e) << e.text();
  EXPECT_EQ(8188, ev.port);
  EXPECT_NE(std::string::npos, stdoutText.find("\"event\":\"ready\""));
}

// An exit status of 127 is the shell's "command not found", and 255 is ssh's own failure. Lines
// that are no events are joined with spaces into the message. Where two error events arrive, the
// later one decides: code 0 and then 4 reports the missing web interface.
TEST_F(ScriptedSsh, OutcomesWithoutSuccess) {
  struct Case {
    std::string body, error;
  } cases[] = {
      {"exit 127\n", "gpu's image has no `pelora-apps` — open the application from its desktop instead"},
      {"echo hello; echo world\n", "gpu answered something unexpected: \"hello world\""},
      {"echo '{\"event\":\"error\",\"id\":\"app\",\"name\":\"App\",\"code\":3}'\n",
       "App is not installed on gpu — pass --install to install it, open it from Pelora Apps on the machine's desktop, "
       "or run: ssh gpu pelora-apps install app"},
      {"echo '{\"event\":\"error\",\"name\":\"App\",\"code\":0}'; echo "
       "'{\"event\":\"error\",\"name\":\"App\",\"code\":4}'\n",
       "App has no web interface to open"},
      {"echo '{\"event\":\"error\",\"name\":\"App\",\"code\":5,\"error\":\"out of disk\"}'\n", "App: out of disk"},
      {"exit 255\n", "could not reach gpu: exit status 255"},
  };
  for (const Case& c : cases) {
    script(c.body);
    ServeEvent ev;
    EXPECT_EQ(c.error, serve(ev).text()) << c.body;
    // Puts the original PATH back so that the next script() saves that one and not its own
    // addition.
    TearDown();
  }
}

// ssh hands its command to a shell on the far side, so the application is quoted for that shell:
// it's becomes 'it'\''s'. The bar after each argument shows where one ends, proving that the whole
// remote command travels as a single argument.
TEST_F(ScriptedSsh, RemoteCommandQuotesTheApplicationAndPutsTheHostAfterDashes) {
  script("for a in \"$@\"; do printf '%s|' \"$a\"; done > \"$HOME/args\"\n");
  ServeEvent ev;
  ::testing::internal::CaptureStdout();
  // The result is ignored: this script prints no event, and only the arguments it recorded matter.
  serveOnMachine(Context(), "/cfg", "gpu", "gpu.ssh.example", "it's", true, ev);
  ::testing::internal::GetCapturedStdout();
  std::ifstream in(home.path() + "/args");
  std::string args((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ("-F|/cfg|--|gpu.ssh.example|pelora-apps serve 'it'\\''s' --json --timeout 420 --install|", args);
}

// A parent that stops reading `pelora open`'s events: the relay waits for
// room in a full standard output, and the end of the context (Ctrl-C,
// SIGTERM) still ends the command.
TEST_F(ScriptedSsh, EndingTheContextEndsARelayOnAFullStdout) {
  // Relayed in full, each line grows to 131 bytes, so 4000 of them make about 524 KB, far more
  // than a default 64 KiB pipe. The sleep keeps ssh alive so the command cannot end by itself, and
  // exec makes it replace the shell, leaving one process to stop.
  script("yes '{\"event\":\"progress\",\"name\":\"App\"}' | head -n 4000\nexec sleep 600\n");
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const int savedOut = ::dup(STDOUT_FILENO);
  ASSERT_GE(savedOut, 0);
  ASSERT_EQ(::dup2(fds[1], STDOUT_FILENO), STDOUT_FILENO);
  auto [ctx, cancel] = withCancel(Context());
  std::promise<Error> result;
  std::future<Error> done = result.get_future();
  // The context is copied into c because a C++17 lambda cannot capture a structured binding by
  // reference.
  std::thread relayThread([&, c = ctx] {
    ServeEvent ev;
    result.set_value(serveOnMachine(c, "/dev/null", "gpu", "gpu.ssh.example", "app", false, ev));
  });
  // Half the pipe taken: the relay writes on into it and then waits for
  // room, with more lines read than the rest of the pipe can hold.
  const int full = ::fcntl(fds[0], F_GETPIPE_SZ) / 2;
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // FIONREAD counts the waiting bytes without taking them, so watching the pipe makes no room in
  // it.
  for (int queued = 0; queued < full && std::chrono::steady_clock::now() < limit;) {
    if (::ioctl(fds[0], FIONREAD, &queued) != 0) break;
    std::this_thread::yield();
  }
  const bool filled = std::chrono::steady_clock::now() < limit;
  cancel();
  const bool ended = done.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  if (!ended) {
    // Drain the pipe so that the relay ends and the thread can be joined.
    ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
    char buf[4096];
    while (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) (void)::read(fds[0], buf, sizeof buf);
  }
  // Joined before standard output is put back, or late events would land in the test's own output.
  relayThread.join();
  // Reported once standard output is the test's own again.
  ::dup2(savedOut, STDOUT_FILENO);
  ::close(savedOut);
  EXPECT_TRUE(filled) << "the pipe never filled";
  EXPECT_TRUE(ended) << "the relay stayed in its write";
  // After the draining above, the relay's result says nothing about cancelling, so it is checked
  // only when the command ended by itself.
  if (ended) {
    Error e = done.get();
    EXPECT_TRUE(isError(e, errCanceled())) << e.text();
  }
  ::close(fds[0]);
  ::close(fds[1]);
}

// An event that could not be written to standard output (a full disk) is
// the command's failure when it ends, as any output is.
TEST_F(ScriptedSsh, AnEventThatCouldNotBeWrittenFailsTheCommand) {
  script("echo '{\"event\":\"ready\",\"id\":\"app\",\"name\":\"App\",\"port\":8188,\"code\":0}'\n");
  // On Linux each write to this device fails with "no space left", which gives a full disk without
  // filling one.
  const int full = ::open("/dev/full", O_WRONLY);
  ASSERT_GE(full, 0);
  const int savedOut = ::dup(STDOUT_FILENO);
  ASSERT_GE(savedOut, 0);
  ASSERT_EQ(::dup2(full, STDOUT_FILENO), STDOUT_FILENO);
  Error served, written;
  ServeEvent ev;
  {
    // finishOutput runs while standard output is still the full device, and the block ends the
    // streams before it is restored. The serve itself succeeds and fills in the port; the failed
    // write shows only in the error from finishOutput.
    StandardStreams streams;
    served = serveOnMachine(Context(), "/dev/null", "gpu", "gpu.ssh.example", "app", false, ev);
    written = streams.finishOutput();
  }
  ::dup2(savedOut, STDOUT_FILENO);
  ::close(savedOut);
  ::close(full);
  EXPECT_FALSE(served) << served.text();
  EXPECT_EQ(ev.port, 8188);
  EXPECT_EQ(written.text(), "write standard output: No space left on device");
}

// Binding to port 0 lets the kernel choose a free port, which the listening socket then holds. The
// search goes upwards from the port asked for: with 40000 taken, the answer lies between 40001 and
// 40019.
TEST(OpenPorts, PickSkipsTakenPorts) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(0, ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a));
  ::listen(fd, 1);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const int taken = ntohs(a.sin_port);
  EXPECT_FALSE(loopbackPortFree(uint16_t(taken)));
  int picked = 0;
  ASSERT_FALSE(pickLocalPort(taken, picked));
  EXPECT_GT(picked, taken);
  EXPECT_LE(picked, taken + 19);
  ::close(fd);
}

}  // namespace
}  // namespace pelora::cli
