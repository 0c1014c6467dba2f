// The program against a hostile identity provider, a hostile API server and
// broken local state files. Each row is one behaviour against one command of
// the real program; every row checks the exit code, the message, what was
// sent, and that the stored sign-in is byte-for-byte what it was wherever
// nothing may change it.
#include "testing/kit/hostile.h"

#include <atomic>
#include <csignal>
#include <cstring>
#include <fstream>
#include <thread>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cli/api.h"
#include "cli/auth.h"
#include "cli/commands.h"
#include "cli/files.h"
#include "cli/http.h"
#include "cli/orgs.h"
#include "cli/text.h"
#include "helpers.h"
#include "testing/fake_service/model.h"
#include "testing/kit/ports.h"

namespace pelora::cli {
namespace {

using pelora::testing::Hostile;
using pelora::testing::HostileName;
using pelora::testing::IdpState;
using test::BinaryRun;
using test::FakeWorld;
using test::runPelora;
using test::slurp;
using test::TempHome;

// What every failing row's standard error must be: one line of our own,
// short, valid UTF-8, with nothing of the server's that a terminal would act
// on.
void expectOneCleanLine(const std::string& err, const std::string& row) {
  SCOPED_TRACE(row);
  ASSERT_FALSE(err.empty());
  EXPECT_EQ(err.rfind("pelora: ", 0), 0u) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_EQ(err.back(), '\n');
  EXPECT_LE(err.size(), 400u) << err;
  EXPECT_EQ(err.find('\x1b'), std::string::npos) << err;
  EXPECT_EQ(err.find('\x07'), std::string::npos) << err;
  EXPECT_TRUE(validUtf8(err)) << err;
}

std::string contains(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) == std::string::npos ? "missing " + quote(needle) + " in " + quote(haystack) : "";
}

int grantsOf(const pelora::testing::Server& s, const std::string& grant) {
  int n = 0;
  for (const auto& r : s.RequestsTo("POST", "/oauth2/token")) {
    if (r.body.find("grant_type=" + grant) != std::string::npos) ++n;
  }
  return n;
}

class HostileWorld : public ::testing::Test {
 protected:
  void hostileTokens(std::optional<Hostile> h) {
    world.idp().WithState([&](IdpState& s) { s.token_hostile = h; });
  }
  TempHome home;
  FakeWorld world;
};

// --- the token endpoint -----------------------------------------------------------

struct TokenRow {
  Hostile behaviour;
  std::string says;  // part of the message after the command's own words
};

const TokenRow kTokenRows[] = {
    {Hostile::Status500, "token endpoint answered 500"},
    {Hostile::Status502Html, "token endpoint answered 502"},
    {Hostile::Html, "the token endpoint's reply is unreadable (not a JSON object: \"<!DOCTYPE html>"},
    {Hostile::Garbage, "the token endpoint's reply is unreadable (not a JSON object: \"this is not json at all\")"},
    {Hostile::Escapes, R"(unreadable (not a JSON object: "\x1b]0;owned\a\x1b[2J\xff\xfe<not json>"))"},
    {Hostile::Null, "the token endpoint's reply is unreadable (not a JSON object: \"null\")"},
    {Hostile::EmptyObject, "the token endpoint's reply is unreadable (no access token in it)"},
    {Hostile::EmptyBody, "the token endpoint's reply is unreadable (not a JSON object: empty)"},
    {Hostile::NoAccessToken, "the token endpoint's reply is unreadable (no access token in it)"},
    {Hostile::EmptyAccessToken, "the token endpoint's reply is unreadable (no access token in it)"},
    {Hostile::NumberAccessToken,
     "the token endpoint's reply is unreadable (field \"access_token\": json: cannot read number as string)"},
    {Hostile::HeaderInAccessToken,
     "the token endpoint's reply is unreadable (its access token holds characters no token has)"},
    {Hostile::Huge, "the token endpoint's reply is unreadable (larger than 1 MiB)"},
    {Hostile::Endless, "the token endpoint's reply is unreadable (larger than 1 MiB)"},
    {Hostile::Reset, "Post \"https://127.0.0.1:"},
    {Hostile::CutAfterHeaders, "Post \"https://127.0.0.1:"},
};

// A refresh that gets anything but tokens keeps the stored sign-in as it is,
// sends no API request with an empty (or any) token, and does not say
// "session expired".
TEST_F(HostileWorld, RefreshKeepsTheSignInWhateverTheTokenEndpointSends) {
  world.signIn(0);  // due for a refresh
  const std::string stored = slurp(home.credentials());
  ASSERT_FALSE(stored.empty());
  for (const TokenRow& row : kTokenRows) {
    const std::string name = std::string("list × ") + HostileName(row.behaviour);
    SCOPED_TRACE(name);
    world.idp().Http().ClearRequests();
    world.service().ClearRequests();
    hostileTokens(row.behaviour);
    BinaryRun r = runPelora({"list"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
    expectOneCleanLine(r.err, name);
    EXPECT_EQ(r.err.rfind("pelora: could not refresh the sign-in (it is kept; try again): ", 0), 0u) << r.err;
    EXPECT_EQ(contains(r.err, row.says), "");
    EXPECT_EQ(r.err.find("session expired"), std::string::npos);
    EXPECT_EQ(grantsOf(world.idp().Http(), "refresh_token"), 1);
    EXPECT_TRUE(world.service().RequestsTo("GET", "/v1/workstations").empty());
    EXPECT_EQ(slurp(home.credentials()), stored);
  }
  // The one row where the identity provider did say so: the grant is refused.
  hostileTokens(std::nullopt);
  world.idp().RevokeRefreshTokens();
  BinaryRun r = runPelora({"list"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "pelora: session expired — run `pelora login`: token endpoint answered 400\n");
  EXPECT_FALSE(std::filesystem::exists(home.credentials()));
}

// A sign-in whose code exchange gets anything but tokens fails with a message
// and leaves the sign-in stored before exactly as it was.
TEST_F(HostileWorld, LoginKeepsThePreviousSignInWhateverTheTokenEndpointSends) {
  world.signIn();
  const std::string stored = slurp(home.credentials());
  const std::string browser = test::builtProgram("testing/fake_idp/pelora-fake-idp") + " browse";
  for (const TokenRow& row : kTokenRows) {
    const std::string name = std::string("login × ") + HostileName(row.behaviour);
    SCOPED_TRACE(name);
    world.idp().Http().ClearRequests();
    hostileTokens(row.behaviour);
    BinaryRun r = runPelora({"login"}, {{"BROWSER", browser}});
    EXPECT_EQ(r.exitCode, 1);
    const std::string opening = "Opening your browser to sign in…\n";
    ASSERT_EQ(r.err.rfind(opening, 0), 0u) << r.err;
    // The scripted browser, a child of the program, says a word of its own.
    std::string last;
    for (const std::string& line : splitString(r.err.substr(opening.size()), '\n')) {
      if (!line.empty() && line.rfind("pelora-fake-idp", 0) != 0) last += line + "\n";
    }
    expectOneCleanLine(last, name);
    EXPECT_EQ(contains(last, row.says), "");
    EXPECT_EQ(r.err.find("Signed in as"), std::string::npos);
    EXPECT_EQ(grantsOf(world.idp().Http(), "authorization_code"), 1);
    EXPECT_EQ(slurp(home.credentials()), stored);
  }
}

TEST_F(HostileWorld, AuthImportKeepsThePreviousSignInWhateverTheTokenEndpointSends) {
  world.signIn();
  const std::string stored = slurp(home.credentials());
  for (Hostile h : {Hostile::Status500, Hostile::NoAccessToken, Hostile::EmptyAccessToken, Hostile::Html}) {
    const std::string name = std::string("auth import × ") + HostileName(h);
    SCOPED_TRACE(name);
    world.idp().Http().ClearRequests();
    hostileTokens(h);
    BinaryRun r = runPelora({"auth", "import"}, {}, R"({"refresh_token": "rt-handed-over"})");
    EXPECT_EQ(r.exitCode, 1);
    expectOneCleanLine(r.err, name);
    EXPECT_EQ(grantsOf(world.idp().Http(), "refresh_token"), 1);
    EXPECT_EQ(slurp(home.credentials()), stored);
  }
}

// A token endpoint that never answers: the refresh ends at its deadline and
// keeps the sign-in; the login's code exchange has 20 seconds of its own, not
// what is left of the five minutes it waited for the browser.
TEST_F(HostileWorld, TokenEndpointThatNeverAnswers) {
  world.signIn(0);
  const std::string stored = slurp(home.credentials());
  hostileTokens(Hostile::Hang);
  auto [shortCtx, cancelShort] = withTimeout(Context(), std::chrono::milliseconds(300));
  std::string token;
  Error e = accessToken(shortCtx, token);
  EXPECT_TRUE(isError(e, errDeadlineExceeded())) << e.text();
  EXPECT_EQ(e.text().rfind("could not refresh the sign-in (it is kept; try again): Post \"https://", 0), 0u)
      << e.text();
  EXPECT_EQ(slurp(home.credentials()), stored);

  std::mutex m;
  std::optional<double> exchangeSeconds;
  auto [ctx, cancel] = withCancel(Context());
  setHttpObserverForTests([&, cancelLogin = &cancel](const HttpRequest& req, std::optional<SteadyTime> deadline) {
    if (!hasSuffix(req.url, "/oauth2/token")) return;
    std::lock_guard lk(m);
    exchangeSeconds =
        deadline ? std::chrono::duration<double>(*deadline - std::chrono::steady_clock::now()).count() : -1.0;
    (*cancelLogin)();  // seen what it runs under: end the wait now
  });
  setenv("BROWSER", (test::builtProgram("testing/fake_idp/pelora-fake-idp") + " browse").c_str(), 1);
  e = login(ctx);
  unsetenv("BROWSER");
  setHttpObserverForTests({});
  EXPECT_TRUE(isError(e, errCanceled())) << e.text();
  std::lock_guard lk(m);
  ASSERT_TRUE(exchangeSeconds);
  EXPECT_GT(*exchangeSeconds, 15);
  EXPECT_LE(*exchangeSeconds, 20);
  EXPECT_EQ(slurp(home.credentials()), stored);
}

// Ctrl-C while `pelora login` waits for the browser ends it like every other
// command: exit code 130 and no error line.
TEST_F(HostileWorld, InterruptedLoginExitsWith130AndNoMessage) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    ProcessOptions o;
    o.argv = {test::builtProgram("clients/cli/pelora"), "login"};
    o.in = ProcessOptions::Stream::Null;
    o.out = ProcessOptions::Stream::Null;
    o.err = ProcessOptions::Stream::Pipe;
    o.env = {{"BROWSER", "true"}};  // a browser that never comes back
    Process p;
    ASSERT_FALSE(Process::start(o, p));
    // Once it says it opened the browser, it waits.
    std::string err;
    char buf[512];
    while (err.find("Opening your browser to sign in…\n") == std::string::npos) {
      ssize_t n = read(p.stderrFd(), buf, sizeof buf);
      ASSERT_GT(n, 0) << err;
      err.append(buf, static_cast<size_t>(n));
    }
    ASSERT_EQ(::kill(p.pid(), sig), 0);
    for (ssize_t n; (n = read(p.stderrFd(), buf, sizeof buf)) > 0;) err.append(buf, static_cast<size_t>(n));
    int code = -1;
    auto [ctx, cancel] = withTimeout(Context(), std::chrono::seconds(60));
    p.wait(ctx, code);
    EXPECT_EQ(code, 130);
    EXPECT_EQ(err.find("pelora:"), std::string::npos) << err;
    EXPECT_EQ(err.find("timed out"), std::string::npos) << err;
  }
}

// --- the API ----------------------------------------------------------------------

struct ApiCommand {
  std::vector<std::string> words;
  std::string method, path, pattern, list;
  // The request goes on a connection an earlier request of the command
  // kept: closed before any reply, it goes once more on a new one.
  bool onKeptConnection = false;
};

const ApiCommand kApiCommands[] = {
    {{"list"}, "GET", "/v1/workstations", "/v1/workstations", "workstations"},
    {{"org"}, "GET", "/v1/orgs", "/v1/orgs", "orgs"},
    {{"machine", "list", "design"},
     "GET",
     "/v1/workspaces/ws-design/machines",
     "/v1/workspaces/{id}/machines",
     "machines",
     true},
    {{"ssh", "proxy", "design", "22"},
     "GET",
     "/v1/workstations/ws-design",
     "/v1/workstations/{id}",
     "workstation",
     true},
};

struct ApiRow {
  Hostile behaviour;
  // The message after "pelora: <METHOD> <path>"; {list} stands for the key.
  std::string says;
};

const ApiRow kApiRows[] = {
    {Hostile::Status500, " → 500 internal error"},
    {Hostile::Status502Html, " → 502 \"<!DOCTYPE html><html><head><title>502 Bad Gateway</title></head>\"…\n"},
    {Hostile::Html, ": unreadable reply (not JSON: \"<!DOCTYPE html>"},
    {Hostile::Garbage, ": unreadable reply (not JSON: \"this is not json at all\")"},
    {Hostile::Escapes, R"(: unreadable reply (not JSON: "\x1b]0;owned\a\x1b[2J\xff\xfe<not json>"))"},
    {Hostile::Null, ": unreadable reply (null)"},
    {Hostile::EmptyObject, ": unreadable reply (no \"{list}\" in it)"},
    {Hostile::EmptyBody, ": unreadable reply (empty: unexpected end of JSON input)"},
    {Hostile::Huge, ": unreadable reply (larger than 64 MiB)"},
    {Hostile::Endless, ": unreadable reply (larger than 64 MiB)"},
    {Hostile::NulFirst, R"(: unreadable reply (not JSON: "\x00{\"workstations\":[]}"))"},
};

// Each hostile reply is an unreadable reply (exit 1) naming the request, never
// an empty account; the sign-in is untouched; the request went once (a GET
// whose kept connection closed before any reply, once more on a new one).
class HostileApi : public ::testing::TestWithParam<ApiCommand> {};

TEST_P(HostileApi, RepliesThatAreNotWhatTheCommandNeeds) {
  TempHome home;
  FakeWorld world;
  world.signIn();
  const std::string stored = slurp(home.credentials());
  {
    const ApiCommand& cmd = GetParam();
    for (const ApiRow& row : kApiRows) {
#if defined(__SANITIZE_THREAD__)
      // The size bound is no matter of threads, and ThreadSanitizer makes the
      // 64 MiB read run past the command's 20 s call limit on a busy machine.
      if (row.behaviour == Hostile::Huge || row.behaviour == Hostile::Endless) continue;
#endif
      const std::string name =
          cmd.words[0] + (cmd.words.size() > 1 ? " " + cmd.words[1] : "") + " × " + HostileName(row.behaviour);
      SCOPED_TRACE(name);
      world.service().ClearRequests();
      world.service().AnswerHostile(cmd.method, cmd.pattern, row.behaviour);
      BinaryRun r = runPelora(cmd.words);
      EXPECT_EQ(r.exitCode, 1);
      EXPECT_EQ(r.out, "");
      expectOneCleanLine(r.err, name);
      std::string says = row.says;
      if (size_t at = says.find("{list}"); at != std::string::npos) says.replace(at, 6, cmd.list);
      EXPECT_EQ(contains(r.err, "pelora: " + cmd.method + " " + cmd.path + says), "");
      auto sent = world.service().RequestsTo(cmd.method, cmd.path);
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_EQ(sent[0].HeaderValue("Authorization"), "Bearer token-ada");
      EXPECT_EQ(slurp(home.credentials()), stored);
    }
    // Transport failures name the request too.
    for (Hostile h : {Hostile::Reset, Hostile::CutAfterHeaders}) {
      SCOPED_TRACE(cmd.words[0] + " × " + HostileName(h));
      world.service().ClearRequests();
      world.service().AnswerHostile(cmd.method, cmd.pattern, h);
      BinaryRun r = runPelora(cmd.words);
      EXPECT_EQ(r.exitCode, 1);
      expectOneCleanLine(r.err, HostileName(h));
      EXPECT_EQ(contains(r.err, "pelora: " + std::string("Get") + " \"" + world.service().DefaultBaseUrl() + cmd.path +
                                    "\": "),
                "");
      const size_t times = h == Hostile::Reset && cmd.onKeptConnection ? 2 : 1;
      EXPECT_EQ(world.service().RequestsTo(cmd.method, cmd.path).size(), times);
      EXPECT_EQ(slurp(home.credentials()), stored);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Commands, HostileApi, ::testing::ValuesIn(kApiCommands),
                         [](const ::testing::TestParamInfo<ApiCommand>& info) {
                           std::string name;
                           for (const auto& w : info.param.words) {
                             if (std::isalpha(static_cast<unsigned char>(w[0]))) name += w;
                           }
                           return name;
                         });

TEST_F(HostileWorld, ApiServerThatNeverAnswersEndsAtTheDeadline) {
  world.signIn();
  const std::string stored = slurp(home.credentials());
  world.service().AnswerHostile("GET", "/v1/workstations", Hostile::Hang);
  auto [ctx, cancel] = withTimeout(Context(), std::chrono::milliseconds(300));
  Error e = callBody(ctx, "GET", apiBase(), "/v1/workstations", nullptr, [](const json::Value&) { return Error(); });
  EXPECT_TRUE(isError(e, errDeadlineExceeded())) << e.text();
  EXPECT_EQ(e.text(), "Get \"" + world.service().DefaultBaseUrl() + "/v1/workstations\": context deadline exceeded");
  EXPECT_EQ(slurp(home.credentials()), stored);
}

// An address from the environment is quoted, not echoed byte for byte.
TEST_F(HostileWorld, InvalidUtf8ApiAddressIsEscaped) {
  world.signIn();
  BinaryRun r = runPelora({"list"}, {{"PELORA_API", "https://\xff\x1b[2J.example"}});
  EXPECT_EQ(r.exitCode, 1);
  expectOneCleanLine(r.err, "PELORA_API");
  EXPECT_EQ(contains(r.err, R"("https://\xff\x1b[2J.example/v1/workstations")"), "");
}

// --- standard input, names, lifetimes --------------------------------------------

// Whether the process holds SIGINT and SIGTERM blocked yet, read from /proc:
// from then on a signal waits for the binding's watcher rather than killing
// the program.
bool holdsStopSignals(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("SigBlk:", 0) != 0) continue;
    unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
    return (mask & (1ull << (SIGINT - 1))) && (mask & (1ull << (SIGTERM - 1)));
  }
  return false;
}

// Waits (a bounded while) until the child can take an interrupt as the
// program means to, rather than die of it.
void awaitSignalBinding(const Process& p) {
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!holdsStopSignals(p.pid()) && std::chrono::steady_clock::now() < giveUp) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_TRUE(holdsStopSignals(p.pid()));
}

std::string readAll(int fd) {
  std::string out;
  char buf[4096];
  for (ssize_t n; fd >= 0 && (n = read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  return out;
}

// `auth import` behind a writer that stalls halfway (or at a terminal):
// Ctrl-C or SIGTERM ends it at once with 130, says nothing, sends nothing and
// stores nothing.
TEST_F(HostileWorld, AuthImportWaitingOnStdinGivesWayToInterrupts) {
  world.signIn();
  const std::string stored = slurp(home.credentials());
  for (const char* sent : {"", R"({"refresh_token": "rt-hal)"}) {
    for (int sig : {SIGINT, SIGTERM}) {
      SCOPED_TRACE(std::string(sent) + " × signal " + std::to_string(sig));
      world.idp().Http().ClearRequests();
      ProcessOptions o;
      o.argv = {test::builtProgram("clients/cli/pelora"), "auth", "import"};
      o.in = o.out = o.err = ProcessOptions::Stream::Pipe;
      Process p;
      ASSERT_FALSE(Process::start(o, p));
      ASSERT_EQ(write(p.stdinFd(), sent, std::strlen(sent)), static_cast<ssize_t>(std::strlen(sent)));
      awaitSignalBinding(p);
      ASSERT_EQ(::kill(p.pid(), sig), 0);
      int code = -1;
      // Far more than it takes; the old reader never returned at all.
      auto [ctx, cancel] = withTimeout(Context(), std::chrono::seconds(10));
      p.wait(ctx, code);
      EXPECT_FALSE(ctx.done()) << "still waiting on its input";
      EXPECT_EQ(code, 130);
      EXPECT_EQ(readAll(p.stdoutFd()), "");
      EXPECT_EQ(readAll(p.stderrFd()), "");
      EXPECT_EQ(grantsOf(world.idp().Http(), "refresh_token"), 0);
      EXPECT_EQ(slurp(home.credentials()), stored);
    }
  }
}

// Another pelora holds credentials.lock and does not let go (stopped with
// Ctrl-Z mid-save, a network home whose lock service hangs). A command that
// must change the sign-in says that it waits, and Ctrl-C or SIGTERM ends it
// at once with 130, with nothing sent to the identity provider and nothing
// changed.
TEST_F(HostileWorld, HeldCredentialsLockGivesWayToSignals) {
  world.signIn(0);  // due for a refresh
  const std::string stored = slurp(home.credentials());
  const std::string lock = home.path() + "/.pelora/cli/credentials.lock";
  // The holder: another process, holding the lock until its input closes.
  ProcessOptions ho;
  ho.argv = {"flock", lock, "sh", "-c", "echo held; exec cat"};
  ho.in = ho.out = ProcessOptions::Stream::Pipe;
  Process holder;
  ASSERT_FALSE(Process::start(ho, holder));
  char held[5] = {};
  ASSERT_EQ(read(holder.stdoutFd(), held, 5), 5);
  ASSERT_EQ(std::string(held, 5), "held\n");

  const std::string mcpCall =
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"pelora_workspaces","arguments":{}}})"
      "\n";
  struct Row {
    std::vector<std::string> words;
    std::string input;
  };
  const std::string handedOver = world.idp().IssueRefreshToken("user-ada");
  const Row rows[] = {{{"logout"}, ""},
                      {{"list"}, ""},
                      {{"auth", "import"}, R"({"refresh_token": ")" + handedOver + R"("})"},
                      {{"mcp"}, mcpCall}};
  const std::string waiting = "pelora: waiting for another pelora that is saving the sign-in…\n";
  for (const Row& row : rows) {
    for (int sig : {SIGINT, SIGTERM}) {
      SCOPED_TRACE(row.words[0] + " × signal " + std::to_string(sig));
      world.idp().Http().ClearRequests();
      ProcessOptions o;
      o.argv = {test::builtProgram("clients/cli/pelora")};
      o.argv.insert(o.argv.end(), row.words.begin(), row.words.end());
      o.in = o.out = o.err = ProcessOptions::Stream::Pipe;
      Process p;
      ASSERT_FALSE(Process::start(o, p));
      ASSERT_EQ(write(p.stdinFd(), row.input.data(), row.input.size()), static_cast<ssize_t>(row.input.size()));
      // Once it says it waits, it is in the wait the signal must end.
      std::string err;
      char buf[512];
      while (err.find(waiting) == std::string::npos) {
        ssize_t n = read(p.stderrFd(), buf, sizeof buf);
        ASSERT_GT(n, 0) << err;
        err.append(buf, static_cast<size_t>(n));
      }
      ASSERT_EQ(::kill(p.pid(), sig), 0);
      int code = -1;
      auto [ctx, cancel] = withTimeout(Context(), std::chrono::seconds(20));
      p.wait(ctx, code);
      EXPECT_FALSE(ctx.done()) << "still waiting for the lock";
      EXPECT_EQ(code, 130);
      err += readAll(p.stderrFd());
      EXPECT_EQ(err, (row.words[0] == "mcp" ? "pelora mcp: serving on stdio\n" : "") + waiting);
      EXPECT_EQ(grantsOf(world.idp().Http(), "refresh_token"), 0);
      EXPECT_EQ(slurp(home.credentials()), stored);
    }
  }
  holder.closeStdin();
  int code = -1;
  holder.wait(Context(), code);
  // Let go, the same sign-out goes through.
  BinaryRun r = runPelora({"logout"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_FALSE(std::filesystem::exists(home.credentials()));
}

// Input that never ends (and never makes a JSON value) is read only up to
// the cap: a clear error, memory that does not grow, nothing sent.
TEST_F(HostileWorld, AuthImportEndlessInputEndsWithAClearError) {
  world.signIn();
  const std::string stored = slurp(home.credentials());
  const std::string pelora = test::builtProgram("clients/cli/pelora");
  const std::string said =
      "pelora: reading the credentials on stdin: more than 64 KiB, far more than {\"refresh_token\": \"...\"} takes\n";
  // NUL bytes without end, as /dev/zero gives them.
  {
    ProcessOptions o;
    o.argv = {"sh", "-c", "exec \"$0\" auth import < /dev/zero", pelora};
    o.in = ProcessOptions::Stream::Null;
    o.out = o.err = ProcessOptions::Stream::Pipe;
    RunResult r;
    auto [ctx, cancel] = withTimeout(Context(), std::chrono::seconds(60));
    runProcess(ctx, o, "", r);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, said);
  }
  // White space without end from a writer that keeps going, as `yes ' '` does.
  {
    std::signal(SIGPIPE, SIG_IGN);  // the writer learns of the end from EPIPE
    ProcessOptions o;
    o.argv = {pelora, "auth", "import"};
    o.in = o.out = o.err = ProcessOptions::Stream::Pipe;
    Process p;
    ASSERT_FALSE(Process::start(o, p));
    std::atomic<bool> stop{false};
    std::thread writer([&, fd = p.stdinFd()] {
      const std::string spaces(65536, ' ');
      while (!stop && write(fd, spaces.data(), spaces.size()) > 0) {
      }
    });
    int code = -1;
    auto [ctx, cancel] = withTimeout(Context(), std::chrono::seconds(60));
    p.wait(ctx, code);
    stop = true;
    // The program has gone, so the writer's next write fails; its pipe is
    // closed only after, never under a write in progress.
    writer.join();
    p.closeStdin();
    EXPECT_EQ(code, 1);
    EXPECT_EQ(readAll(p.stdoutFd()), "");
    EXPECT_EQ(readAll(p.stderrFd()), said);
  }
  EXPECT_EQ(world.idp().Http().RequestsTo("POST", "/oauth2/token").size(), 0u);
  EXPECT_EQ(slurp(home.credentials()), stored);
}

// Started with standard input closed (`<&-`): the program reads /dev/null
// in its place, so a command that reads stdin ends at once instead of
// reading the pipe its signal watcher opened there (and sitting deaf to
// SIGTERM). Output and error closed likewise do not take a file's place.
TEST_F(HostileWorld, ClosedStandardDescriptorsReadAsNothing) {
  world.signIn();
  const std::string stored = slurp(home.credentials());
  const std::string pelora = test::builtProgram("clients/cli/pelora");
  struct Row {
    const char* shell;  // run by sh with $0 the program
    int exitCode;
  } rows[] = {
      {"exec \"$0\" auth import <&-", 1},
      {"exec \"$0\" mcp <&-", 0},
      {"exec \"$0\" auth import <&- >&- 2>&-", 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.shell);
    ProcessOptions o;
    o.argv = {"sh", "-c", row.shell, pelora};
    o.in = ProcessOptions::Stream::Pipe;
    o.out = o.err = ProcessOptions::Stream::Pipe;
    Process p;
    ASSERT_FALSE(Process::start(o, p));
    int code = -1;
    // Far more than it takes; the old program never ended.
    auto [ctx, cancel] = withTimeout(Context(), std::chrono::seconds(30));
    p.wait(ctx, code);
    EXPECT_FALSE(ctx.done()) << "still reading a standard input that was closed";
    EXPECT_EQ(code, row.exitCode);
    const std::string err = readAll(p.stderrFd());
    if (std::string(row.shell).find("2>&-") == std::string::npos && row.exitCode == 1) {
      EXPECT_EQ(err, "pelora: reading the credentials on stdin: unexpected end of JSON input\n");
    }
  }
  EXPECT_EQ(grantsOf(world.idp().Http(), "refresh_token"), 0);
  EXPECT_EQ(slurp(home.credentials()), stored);
}

// Input that is not JSON: the message says where it went wrong and never
// quotes what was read (the token, which the desktop program keeps and
// shows with this message).
TEST_F(HostileWorld, AuthImportParseErrorsLeaveTheInputOut) {
  struct Row {
    std::string input, says;
  } rows[] = {
      {R"({"refresh_token": "RT-secret" x})", "parse error at line 1, column 31"},
      {"{\"refresh_token\": \"RT-secret\ttab\"}", "parse error at line 1, column 29"},
      {"RT-secret", "parse error at line 1, column 1"},
      {"{\"refresh_token\" RT-secret}", "parse error at line 1, column 18"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.input);
    BinaryRun r = runPelora({"auth", "import"}, {}, row.input);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "pelora: reading the credentials on stdin: not JSON (" + row.says + ")\n");
    EXPECT_EQ(r.err.find("RT-"), std::string::npos);
    EXPECT_EQ(r.err.find("secret"), std::string::npos);
  }
  EXPECT_EQ(world.idp().Http().RequestsTo("POST", "/oauth2/token").size(), 0u);
}

// A token reply whose ID token names nobody, or names someone with terminal
// escapes and a line break: the sign-in works, and the name is said cleanly
// by auth import, login and whoami.
TEST_F(HostileWorld, AccountNamesFromTheIdTokenReachTheTerminalClean) {
  struct Row {
    Hostile behaviour;
    std::string signedIn;  // the confirmation on standard error
    std::string whoamiOut, whoamiErr;
  } rows[] = {
      {Hostile::NoIdToken, "Signed in; the identity provider gave no name.\n", "",
       "signed in; the identity provider gave no name\n"},
      {Hostile::IdTokenEscapes, "Signed in as " + quote(pelora::testing::kHostileEmail) + ".\n",
       quote(pelora::testing::kHostileEmail) + "\n", ""},
  };
  const std::string browser = test::builtProgram("testing/fake_idp/pelora-fake-idp") + " browse";
  for (const Row& row : rows) {
    hostileTokens(row.behaviour);
    for (const char* how : {"auth import", "login"}) {
      SCOPED_TRACE(std::string(how) + " × " + HostileName(row.behaviour));
      std::filesystem::remove(home.credentials());
      BinaryRun r = std::string(how) == "login"
                        ? runPelora({"login"}, {{"BROWSER", browser}})
                        : runPelora({"auth", "import"}, {}, R"({"refresh_token": "rt-handed-over"})");
      EXPECT_EQ(r.exitCode, 0) << r.err;
      std::string said = r.err;
      // The scripted browser, a child of login, says a word of its own.
      if (std::string(how) == "login") {
        said.clear();
        for (const std::string& line : splitString(r.err, '\n')) {
          if (!line.empty() && line.rfind("pelora-fake-idp", 0) != 0 && line.rfind("Opening", 0) != 0) {
            said += line + "\n";
          }
        }
      }
      EXPECT_EQ(said, row.signedIn);
      EXPECT_EQ(r.err.find('\x1b'), std::string::npos);
      EXPECT_EQ(r.err.find('\x07'), std::string::npos);
      BinaryRun who = runPelora({"whoami"});
      EXPECT_EQ(who.exitCode, 0) << who.err;
      EXPECT_EQ(who.out, row.whoamiOut);
      EXPECT_EQ(who.err, row.whoamiErr);
    }
  }
  // Credentials that no command can use any more are no sign-in to whoami
  // either: an access token long expired, and nothing to renew it with.
  Tokens dead;
  dead.access = "token-old";
  dead.email = "ada@example.com";
  ASSERT_FALSE(saveTokens(dead));
  BinaryRun who = runPelora({"whoami"});
  EXPECT_EQ(who.exitCode, 1);
  EXPECT_EQ(who.out, "");
  EXPECT_EQ(who.err, "pelora: not signed in — run `pelora login`\n");
}

// An expires_in far beyond any clock is cut to a year: the stored expiry is
// a year ahead (never in the past, never a wrapped-around date), and the
// token is used without a refresh.
TEST_F(HostileWorld, TokenLifetimesBeyondAnyClockAreCutToAYear) {
  for (int64_t lifetime : {int64_t(1000000000000), int64_t(9300000000), INT64_MAX}) {
    SCOPED_TRACE(lifetime);
    world.idp().WithState([&](IdpState& s) { s.expires_in = lifetime; });
    const std::string refresh = world.idp().IssueRefreshToken("user-ada");
    BinaryRun r = runPelora({"auth", "import"}, {}, R"({"refresh_token": ")" + refresh + R"("})");
    ASSERT_EQ(r.exitCode, 0) << r.err;
    Tokens t;
    ASSERT_FALSE(loadTokens(t));
    const auto ahead = std::chrono::duration_cast<std::chrono::seconds>(t.expiresAt - now());
    EXPECT_GT(ahead, kMaxTokenLifetime - std::chrono::minutes(5)) << formatRFC3339(t.expiresAt);
    EXPECT_LE(ahead, kMaxTokenLifetime) << formatRFC3339(t.expiresAt);
    world.idp().Http().ClearRequests();
    r = runPelora({"list"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(grantsOf(world.idp().Http(), "refresh_token"), 0);
  }
}

// A credentials file others may read is made owner-only when it is read, and
// the user is told once; one that belongs to someone else is not used.
TEST_F(HostileWorld, CredentialsOthersCanReadAreTightenedOrRefused) {
  world.signIn();
  const std::string path = home.credentials();
  for (mode_t mode : {0644, 0666, 0640, 0604}) {
    SCOPED_TRACE(mode);
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
    BinaryRun r = runPelora({"whoami"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, "ada@example.com\n");
    EXPECT_EQ(r.err, "Made " + path + " readable by you only: other users could read your sign-in.\n");
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    r = runPelora({"list"});  // read several times over: nothing more to say
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.err, "");
  }
  if (geteuid() != 0) GTEST_SKIP() << "making a file another user's takes root";
  const std::string stored = slurp(path);
  ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
  world.service().ClearRequests();
  for (const char* cmd : {"whoami", "list"}) {
    SCOPED_TRACE(cmd);
    BinaryRun r = runPelora({cmd});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "pelora: read " + path +
                         ": it belongs to another user (uid 65534), so it is not used; remove it to sign in again\n");
  }
  EXPECT_EQ(slurp(path), stored);
  EXPECT_TRUE(world.service().RequestsTo("GET", "/v1/workstations").empty());
}

// An unknown tool-server method of 10 MB is named by a short excerpt.
// One workspace named with a lone surrogate escape ("\ud800", no character at
// all) costs that name a U+FFFD, not the reply: the list, and the tool
// server's workspace tool, answered with its request's id.
TEST_F(HostileWorld, ALoneSurrogateInANameCostsTheNameNotTheReply) {
  world.signIn();
  world.service().Route("GET", "/v1/workstations", [](const pelora::testing::Request&, pelora::testing::Call& c) {
    nlohmann::json v = pelora::testing::fake::WorkspaceListView(c.state, c.sub);
    v["workstations"][0]["name"] = "LONE-HALF";
    std::string text = v.dump();
    text.replace(text.find("LONE-HALF"), 9, "De\\ud800sign");
    return pelora::testing::Response::Json(text);
  });
  BinaryRun list = runPelora({"list"});
  EXPECT_EQ(list.exitCode, 0) << list.err;
  EXPECT_NE(list.out.find("De\xef\xbf\xbdsign"), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("Render farm"), std::string::npos) << list.out;

  BinaryRun mcp = runPelora(
      {"mcp"}, {},
      R"({"jsonrpc":"2.0","id":"call-1","method":"tools/call","params":{"name":"pelora_workspaces","arguments":{}}})"
      "\n");
  ASSERT_EQ(mcp.exitCode, 0) << mcp.err;
  nlohmann::json answer = nlohmann::json::parse(mcp.out);
  EXPECT_EQ(answer["id"], "call-1") << mcp.out;
  EXPECT_EQ(answer["result"]["isError"], false) << mcp.out;
  EXPECT_EQ(answer["result"]["structuredContent"]["workspaces"][0]["name"], "De\xef\xbf\xbdsign") << mcp.out;
}

// The service closes a kept connection just as the command's next request
// arrives on it: a GET goes again on a new connection and the command
// succeeds; a POST, which the service may have acted on, is not sent twice.
TEST_F(HostileWorld, AKeptConnectionClosedAsTheNextRequestArrives) {
  world.signIn();
  using pelora::testing::Failure;
  world.service().AddFailure(
      Failure::Of(Failure::Kind::Drop).OnExactly("GET", "/v1/workspaces/ws-design/machines").Times(1));
  BinaryRun list = runPelora({"machine", "list", "design"}, {{"PELORA_TELEMETRY", "off"}});
  EXPECT_EQ(list.exitCode, 0) << list.err;
  EXPECT_NE(list.out.find("train"), std::string::npos) << list.out;
  EXPECT_EQ(world.service().RequestsTo("GET", "/v1/workspaces/ws-design/machines").size(), 2u);

  world.service().ClearRequests();
  world.service().AddFailure(
      Failure::Of(Failure::Kind::Drop).OnExactly("POST", "/v1/workspaces/ws-design/machines").Times(1));
  BinaryRun add = runPelora({"machine", "add", "big", "--size", "gpu-24", "design"}, {{"PELORA_TELEMETRY", "off"}});
  EXPECT_EQ(add.exitCode, 1) << add.err;
  EXPECT_NE(add.err.find("the connection closed before any reply"), std::string::npos) << add.err;
  EXPECT_EQ(world.service().RequestsTo("POST", "/v1/workspaces/ws-design/machines").size(), 1u);
}

TEST_F(HostileWorld, UnknownMcpMethodIsEchoedAsAShortExcerpt) {
  const std::string name(10 << 20, 'm');
  BinaryRun r = runPelora({"mcp"}, {}, R"({"jsonrpc":"2.0","id":1,"method":")" + name + "\"}\n");
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"method not found: )" +
                       std::string(64, 'm') + "…\"}}\n");
}

// --- the sign-in listener -----------------------------------------------------------

// A flood of connections to the sign-in port that never send a request,
// under a low descriptor limit: the listener keeps accepting, and the
// browser's real callback after them signs in.
TEST_F(HostileWorld, SignInListenerFloodThenTheRealCallback) {
  // This test program holds the flood's sockets itself.
  rlimit lim{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
  if (lim.rlim_cur < 1400) {
    rlimit raised = lim;
    raised.rlim_cur = std::min<rlim_t>(lim.rlim_max, 4096);
    if (raised.rlim_cur < 1400) GTEST_SKIP() << "needs 1,400 descriptors";
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0);
  }
  const int port = pelora::testing::FreeLoopbackPort();
  char dirTmpl[] = "/tmp/pelora-flood-XXXXXX";
  const std::string dir = mkdtemp(dirTmpl);
  const std::string go = dir + "/go";
  ASSERT_EQ(mkfifo(go.c_str(), 0600), 0);
  // The browser waits until the flood is in, then follows the sign-in.
  const std::string browser = dir + "/browser";
  std::ofstream(browser) << "#!/bin/sh\nread x < '" << go << "'\nexec '"
                         << test::builtProgram("testing/fake_idp/pelora-fake-idp") << "' browse \"$1\"\n";
  ASSERT_EQ(chmod(browser.c_str(), 0700), 0);

  ProcessOptions o;
  // The program gets far fewer descriptors than the flood has connections.
  o.argv = {"sh", "-c", "ulimit -n 48 && exec \"$0\" login", test::builtProgram("clients/cli/pelora")};
  o.in = ProcessOptions::Stream::Null;
  o.out = ProcessOptions::Stream::Null;
  o.err = ProcessOptions::Stream::Pipe;
  o.env = {{"BROWSER", browser}, {"PELORA_TEST_LOGIN_PORT", std::to_string(port)}};
  Process p;
  ASSERT_FALSE(Process::start(o, p));
  std::string err;
  char buf[512];
  while (err.find("Opening your browser to sign in…\n") == std::string::npos) {
    ssize_t n = read(p.stderrFd(), buf, sizeof buf);
    ASSERT_GT(n, 0) << err;
    err.append(buf, static_cast<size_t>(n));
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::vector<int> flood;
  for (int i = 0; i < 1100; ++i) {
    // Not waited on: a listener that stopped accepting leaves them pending.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    flood.push_back(fd);
  }
  {
    std::ofstream(go) << "go\n";  // the browser may go on
  }
  int code = -1;
  // The scripted browser gives up after 30 seconds; the old listener never answered.
  auto [ctx, cancel] = withTimeout(Context(), std::chrono::seconds(60));
  p.wait(ctx, code);
  err += readAll(p.stderrFd());
  for (int fd : flood) close(fd);
  std::filesystem::remove_all(dir);
  EXPECT_FALSE(ctx.done()) << "still waiting for the browser";
  EXPECT_EQ(code, 0) << err;
  EXPECT_NE(err.find("Signed in as ada@example.com.\n"), std::string::npos) << err;
  EXPECT_NE(slurp(home.credentials()).find("ada@example.com"), std::string::npos);
}

// --- the SSH proxy and smaller faults ------------------------------------------------

// SIGTERM or Ctrl-C to a proxy that copies bytes for a stuck ssh ends it at
// once with 130, as while it waits; also when ssh stopped reading and the
// proxy is held writing to its full standard output.
TEST_F(HostileWorld, ProxyThatIsCopyingEndsOnInterrupt) {
  world.signIn();
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const int port = ntohs(addr.sin_port);
  world.service().WithState([&](nlohmann::json& s) {
    s["details"]["ws-design"]["runtime"] = {{"phase", "running"}, {"node_ip", "127.0.0.1"}, {"ssh", {{"port", port}}}};
  });
  for (auto [sig, stdoutFull] : {std::pair{SIGTERM, false}, {SIGINT, false}, {SIGTERM, true}, {SIGINT, true}}) {
    SCOPED_TRACE(std::to_string(sig) + (stdoutFull ? " × stdout full" : ""));
    ProcessOptions o;
    o.argv = {test::builtProgram("clients/cli/pelora"), "ssh", "proxy", "ws-design", std::to_string(port)};
    o.in = o.out = o.err = ProcessOptions::Stream::Pipe;  // ssh keeps its side open and says nothing
    Process p;
    ASSERT_FALSE(Process::start(o, p));
    pollfd waitConn{listener, POLLIN, 0};
    ASSERT_EQ(::poll(&waitConn, 1, 30000), 1);
    int server = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(server, 0);
    // Bytes from the server reach standard output: the copy is running.
    ASSERT_EQ(send(server, "SSH-2.0-stuck\r\n", 15, MSG_NOSIGNAL), 15);
    std::string out;
    char buf[64];
    while (out.size() < 15) {
      ssize_t n = read(p.stdoutFd(), buf, sizeof buf);
      ASSERT_GT(n, 0);
      out.append(buf, static_cast<size_t>(n));
    }
    EXPECT_EQ(out, "SSH-2.0-stuck\r\n");
    if (stdoutFull) {
      // ssh reads no more: the server's bytes fill the proxy's stdout pipe,
      // and the proxy holds the rest in a write.
      const int capacity = fcntl(p.stdoutFd(), F_GETPIPE_SZ);
      const std::string flood(64 * 1024, 'f');
      const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      int queued = 0;
      while ((ioctl(p.stdoutFd(), FIONREAD, &queued), queued) < capacity && std::chrono::steady_clock::now() < giveUp) {
        pollfd room{server, POLLOUT, 0};
        if (::poll(&room, 1, 10) == 1) (void)send(server, flood.data(), flood.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      }
      ASSERT_EQ(queued, capacity);
    }
    ASSERT_EQ(::kill(p.pid(), sig), 0);
    int code = -1;
    auto [ctx, cancel] = withTimeout(Context(), std::chrono::seconds(10));
    p.wait(ctx, code);
    EXPECT_FALSE(ctx.done()) << "still copying";
    EXPECT_EQ(code, 130);
    EXPECT_EQ(readAll(p.stderrFd()), "");
    close(server);
  }
  close(listener);
}

// An address whose scheme is neither https nor http is named as such.
TEST_F(HostileWorld, UnsupportedSchemeIsNamed) {
  world.signIn();
  for (const char* base : {"ftp://127.0.0.1", "FTP://example.com:21/x"}) {
    SCOPED_TRACE(base);
    BinaryRun r = runPelora({"list"}, {{"PELORA_API", base}});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "pelora: Get " + quote(std::string(base) + "/v1/workstations") + ": unsupported scheme ftp\n");
  }
}

// The user's own OpenSSH configuration may be larger than any file of ours:
// one of 5 MiB gets its Include line; one past 64 MiB is refused with a
// message about that file, not about ours.
TEST_F(HostileWorld, LargeUserSSHConfigHasALimitOfItsOwn) {
  world.signIn();
  const std::string dir = home.path() + "/.ssh", config = dir + "/config";
  ASSERT_FALSE(makeDirs(dir));
  auto plant = [&](off_t size) {
    int fd = open(config.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "Host old\n", 9), 9);
    ASSERT_EQ(ftruncate(fd, size), 0);  // sparse: costs no disk
    close(fd);
  };
  plant(5 << 20);
  BinaryRun r = runPelora({"ssh", "config"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  std::string text = slurp(config);
  EXPECT_EQ(
      text.rfind(
          "# Pelora workspaces. Regenerate with `pelora ssh config`.\nInclude ~/.pelora/ssh_config\n\nHost old\n", 0),
      0u);
  EXPECT_EQ(text.size(), (size_t(5) << 20) + 88);
  plant(off_t(65) << 20);
  r = runPelora({"ssh", "config"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "pelora: read " + config +
                       ": larger than 64 MiB, which is no OpenSSH configuration; add the line \"Include "
                       "~/.pelora/ssh_config\" to it yourself\n");
}

// --- local state files -------------------------------------------------------------

// A credentials or organization file that is a named pipe, a link to a
// device, a folder or far too large: every command ends at once with a clear
// error (or, for the organization preference, reads as none), and nothing
// waits or grows.
TEST_F(HostileWorld, StateFilesThatAreNotSmallRegularFiles) {
  const std::string dir = home.path() + "/.pelora/cli";
  ASSERT_FALSE(makeDirs(dir));
  struct Row {
    std::string name;
    std::function<void(const std::string& path)> plant;
    std::string says;
  } rows[] = {
      {"named pipe", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }, "a named pipe"},
      {"link to /dev/zero", [](const std::string& p) { ASSERT_EQ(symlink("/dev/zero", p.c_str()), 0); },
       "a character device"},
      {"folder", [](const std::string& p) { ASSERT_EQ(mkdir(p.c_str(), 0700), 0); }, "a folder"},
      {"200 MB",
       [](const std::string& p) {
         int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(ftruncate(fd, 200 << 20), 0);  // sparse: costs no disk
         close(fd);
       },
       "larger than 4 MiB"},
  };
  const std::string creds = home.credentials();
  const std::string org = dir + "/org.json";
  for (const Row& row : rows) {
    for (const std::vector<std::string>& words : {std::vector<std::string>{"whoami"}, {"list"}}) {
      SCOPED_TRACE(words[0] + " × credentials " + row.name);
      std::filesystem::remove_all(creds);
      row.plant(creds);
      BinaryRun r = runPelora(words);
      EXPECT_EQ(r.exitCode, 1);
      EXPECT_EQ(r.err,
                "pelora: read " + creds + ": " + row.says +
                    (row.says.rfind("larger", 0) == 0 ? ", which no file of ours is\n" : ", not a regular file\n"));
      EXPECT_TRUE(world.service().RequestsTo("GET", "/v1/workstations").empty());
    }
  }
  std::filesystem::remove_all(creds);
  world.signIn();
  for (const Row& row : rows) {
    SCOPED_TRACE("org.json " + row.name);
    std::filesystem::remove_all(org);
    row.plant(org);
    BinaryRun r = runPelora({"list"});  // no preference: every workspace
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("Design"), std::string::npos) << r.out;
  }
  // Saving the preference over a named pipe never waits on it: the new
  // file takes the pipe's place, as a replaced file takes the old one's.
  std::filesystem::remove_all(org);
  ASSERT_EQ(mkfifo(org.c_str(), 0600), 0);
  Error e = saveOrgPreference("org-bob", "Bob's Lab");
  EXPECT_FALSE(e) << e.text();
  EXPECT_TRUE(std::filesystem::is_regular_file(org));
  EXPECT_EQ(slurp(org), R"({"id":"org-bob","name":"Bob's Lab"})");
}

}  // namespace
}  // namespace pelora::cli
