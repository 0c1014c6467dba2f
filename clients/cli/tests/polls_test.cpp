// The loops that follow something on the service (`run` waiting on its job,
// `apps install` following its operation), run as the real program against
// the fake service: a poll that cannot succeed ends the command with its
// error, a passing failure is said and the loop goes on.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli/auth.h"
#include "helpers.h"

namespace pelora::cli {
namespace {

using nlohmann::json;
using test::BinaryRun;
using test::FakeWorld;
using test::TempHome;

// The program under a deadline: a loop that never ends costs the test this
// long, then fails it, instead of hanging it.
constexpr auto kBound = std::chrono::seconds(60);

BinaryRun runBounded(const std::vector<std::string>& words) {
  ProcessOptions o;
  o.argv = {test::builtProgram("clients/cli/pelora")};
  o.argv.insert(o.argv.end(), words.begin(), words.end());
  o.in = o.out = o.err = ProcessOptions::Stream::Pipe;
  o.env = {{"PELORA_TELEMETRY", "off"}, {"PELORA_TEST_POLL_MS", "5"}};
  auto [ctx, cancel] = withTimeout(Context(), kBound);
  RunResult r;
  runProcess(ctx, o, "", r);
  EXPECT_FALSE(ctx.done()) << "still polling after " << kBound.count() << " s:\n" << r.err.substr(0, 2000);
  return {r.exitCode, r.out, r.err};
}

size_t requestsTo(FakeWorld& w, const std::string& method, const std::string& prefix) {
  size_t n = 0;
  for (const auto& r : w.service().Requests()) n += r.method == method && r.path.rfind(prefix, 0) == 0;
  return n;
}

int countOf(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

struct PollCase {
  const char* name;
  int status;            // what every poll (or the first `times`) is answered with
  int times;             // 0: every poll
  int code;              // exit code
  std::string said;      // standard error contains
  bool signedOut;        // the credentials are gone afterwards
  bool revoked = false;  // the identity provider no longer knows the refresh token
};

// Each loop against the same conditions: the thing polled is gone, the
// service refuses the sign-in even after a refresh, and a service that fails
// a few times and then answers.
const PollCase kCases[] = {
    {"gone", 404, 0, 1, "→ 404 ", false},
    {"sign-in refused after a refresh", 401, 0, 1, "pelora: not signed in — run `pelora login`\n", true},
    {"a refresh the identity provider refuses", 401, 0, 1, "pelora: session expired — run `pelora login`: ", true,
     true},
    {"a few server errors, then the answer", 503, 3, 0, "→ 503 ", false},
};

struct Loop {
  const char* name;
  std::vector<std::string> words;
  std::string pollPrefix;  // the GET path of a poll
  void (*arrange)(FakeWorld&);
  std::string finished;  // standard error of a loop that ran to the end
};

const Loop kLoops[] = {
    {"run",
     {"run", "-w", "design", "-m", "train", "python train.py"},
     "/v1/workspaces/ws-design/jobs/",
     [](FakeWorld& w) {
       w.service().WithState([](json& s) { s["job_progress"] = {{"steps", {"running", "succeeded"}}}; });
     },
     "Finished in 0s."},
    {"apps install",
     {"apps", "install", "blender", "-w", "design"},
     "/v1/workspaces/ws-design/applications/operations/",
     [](FakeWorld& w) { w.answerInstallSucceeded(); },
     "Done. Blender is installed on Design."},
};

TEST(Polls, EndOnWhatCannotSucceedAndGoOnThroughPassingFailures) {
  for (const Loop& loop : kLoops) {
    for (const PollCase& c : kCases) {
      SCOPED_TRACE(std::string(loop.name) + " × " + c.name);
      TempHome home;
      FakeWorld world;
      world.signIn();
      if (c.revoked) {
        Tokens t;
        ASSERT_FALSE(loadTokens(t));
        t.refresh = "rt-revoked";
        ASSERT_FALSE(saveTokens(t));
      }
      loop.arrange(world);
      auto f = testing::Failure::Answer(c.status, R"({"error":"not here"})").On("GET", loop.pollPrefix);
      world.service().AddFailure(c.times ? f.Times(c.times) : f);
      BinaryRun r = runBounded(loop.words);
      EXPECT_EQ(r.exitCode, c.code) << r.err;
      EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
      EXPECT_EQ(std::filesystem::exists(home.credentials()), !c.signedOut);
      const size_t polls = requestsTo(world, "GET", loop.pollPrefix);
      if (c.code != 0) {
        // Ended at the first poll (a sign-in refused after a refresh asks
        // twice), and said so once, as the command's error.
        EXPECT_LE(polls, 2u);
        EXPECT_EQ(countOf(r.err, "pelora: "), 1) << r.err;
        EXPECT_EQ(r.err.find(loop.finished), std::string::npos);
      } else {
        EXPECT_EQ(polls, static_cast<size_t>(c.times) + 1 + (loop.name == std::string("run") ? 1 : 0));
        EXPECT_EQ(countOf(r.err, c.said), c.times) << r.err;
        EXPECT_NE(r.err.find(loop.finished), std::string::npos) << r.err;
      }
    }
  }
}

}  // namespace
}  // namespace pelora::cli
