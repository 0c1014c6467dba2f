// The program against a hostile identity provider, a hostile API server and
// broken local state files. Each row is one behaviour against one command of
// the real program; every row checks the exit code, the message, what was
// sent, and that the stored sign-in is byte-for-byte what it was wherever
// nothing may change it.
#include "testing/kit/hostile.h"

#include <csignal>
#include <fstream>

#include <fcntl.h>
#include <gtest/gtest.h>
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
};

const ApiCommand kApiCommands[] = {
    {{"list"}, "GET", "/v1/workstations", "/v1/workstations", "workstations"},
    {{"org"}, "GET", "/v1/orgs", "/v1/orgs", "orgs"},
    {{"machine", "list", "design"},
     "GET",
     "/v1/workspaces/ws-design/machines",
     "/v1/workspaces/{id}/machines",
     "machines"},
    {{"ssh", "proxy", "design", "22"}, "GET", "/v1/workstations/ws-design", "/v1/workstations/{id}", "workstation"},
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
};

// Each hostile reply is an unreadable reply (exit 1) naming the request, never
// an empty account; the sign-in is untouched; the request went once.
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
      EXPECT_EQ(world.service().RequestsTo(cmd.method, cmd.path).size(), 1u);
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
  // Writing the preference into a named pipe is refused, not waited on.
  std::filesystem::remove_all(org);
  ASSERT_EQ(mkfifo(org.c_str(), 0600), 0);
  Error e = saveOrgPreference("org-bob", "Bob's Lab");
  EXPECT_EQ(e.text(), "write " + org + ": a named pipe, not a regular file");
}

}  // namespace
}  // namespace pelora::cli
