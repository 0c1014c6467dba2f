// pelora_wait: the loop on a manual clock (how many checks and notifications,
// the deadline, cancellation, a failing check) and the texts of each kind.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli/envs.h"
#include "cli/mcp/tools.h"
#include "cli/mcp/wait.h"

namespace pelora::cli {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A clock that moves only when the loop sleeps.
struct ManualClock {
  // Starts at the epoch of steady_clock; only differences matter, since the loop can learn the
  // time here only through now().
  Clock::time_point t{};
  int sleeps = 0;
  // One entry per notification, holding the progress value and message in the order the loop sent
  // them.
  std::vector<std::pair<double, std::string>> progress;
  // When set, every sleep reports that it was interrupted, so a loop that honours this stops after
  // its first check.
  bool cancelAfterFirst = false;
  // The returned callbacks capture this object by pointer, so it has to stay alive and in place
  // until the loop returns.
  McpWaitClock clock() {
    McpWaitClock c;
    c.now = [this] { return t; };
    c.sleep = [this](const Context&, Clock::duration d) {
      ++sleeps;
      // Time advances by exactly the requested duration, which makes the waited seconds below
      // exact instead of approximate.
      t += d;
      // False is how a sleep tells the loop that the wait was cancelled.
      return !cancelAfterFirst;
    };
    c.progress = [this](double p, double total, const std::string& m) {
      // The total has to be positive even for the shortest wait.
      EXPECT_GT(total, 0);
      progress.push_back({p, m});
    };
    return c;
  }
};

TEST(McpWaitLoop, CountsChecksAndNotifications) {
  struct Case {
    int64_t seconds;
    int checks, notifications;
    int64_t waited;
  };
  // 45 s: checks at 0, 2, ..., 44 and 45.
  const Case cases[] = {{0, 24, 23, 45}, {-5, 24, 23, 45}, {46, 24, 23, 45}, {1, 2, 1, 1}, {3, 3, 2, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seconds);
    ManualClock m;
    int checks = 0;
    McpToolResult out;
    ASSERT_FALSE(mcpWaitLoop(
        Context(), "job", mcpWaitSeconds(c.seconds),
        [&](const Context&, bool& done, std::string& text) {
          ++checks;
          done = false;
          text = "Job j is still running on m, under a minute so far.\n";
          return Error();
        },
        m.clock(), out));
    EXPECT_EQ(checks, c.checks);
    EXPECT_EQ(static_cast<int>(m.progress.size()), c.notifications);
    // Every case pauses at least once, so the first entry exists. The notification carries the
    // check's text without its trailing newline.
    EXPECT_EQ(m.progress[0].second, "Job j is still running on m, under a minute so far.");
    // rfind with position 0 matches only at the start, so this tests a prefix and leaves the rest
    // of the advice free to change.
    EXPECT_EQ(out.text.rfind(
                  "Job j is still running on m, under a minute so far.\nTo keep waiting, call pelora_wait again", 0),
              0u);
    // Dumping and parsing again checks the JSON as serialized and allows lookups by key.
    const nlohmann::json s = nlohmann::json::parse(out.structured->dump());
    EXPECT_EQ(s["done"], false);
    EXPECT_EQ(s["waited_seconds"], c.waited);
    EXPECT_EQ(s["for"], "job");
    EXPECT_FALSE(s.contains("state"));
  }
}

TEST(McpWaitLoop, DoneAtOnceFailureAndCancel) {
  ManualClock m;
  McpToolResult out;
  ASSERT_FALSE(mcpWaitLoop(
      Context(), "machine", 45s,
      [](const Context&, bool& done, std::string& text) {
        done = true;
        text = "train is running.\n";
        return Error();
      },
      m.clock(), out));
  // A check that is done at once returns its text unchanged, with no advice to call again, no
  // notification and no sleep.
  EXPECT_EQ(out.text, "train is running.\n");
  EXPECT_TRUE(m.progress.empty());
  EXPECT_EQ(m.sleeps, 0);

  ManualClock f;
  int n = 0;
  Error e = mcpWaitLoop(
      Context(), "machine", 45s,
      [&](const Context&, bool& done, std::string& text) {
        done = false;
        text = "x\n";
        // The first two checks succeed and the third fails, so the error has to come through after
        // the loop has already slept.
        return ++n == 3 ? newError("gone") : Error();
      },
      f.clock(), out);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.text(), "gone");

  ManualClock c;
  c.cancelAfterFirst = true;
  n = 0;
  McpToolResult cancelled;
  // Cancellation is not an error: the result still holds the last text and the advice to keep
  // waiting.
  ASSERT_FALSE(mcpWaitLoop(
      Context(), "workspace", 45s,
      [&](const Context&, bool& done, std::string& text) {
        ++n;
        done = false;
        text = "W is still starting.\n";
        return Error();
      },
      c.clock(), cancelled));
  EXPECT_EQ(n, 1);
  EXPECT_NE(cancelled.text.find("To keep waiting"), std::string::npos);
}

TEST(McpWaitTexts, Jobs) {
  struct Case {
    std::string status, reason, after;
    std::optional<int64_t> exit;
    int64_t running;
    std::string machineStatus;
    bool done;
    std::string text;
  };
  // Done means that more waiting would not help, not that the job succeeded. A job queued on a
  // paused machine therefore counts as done, while one queued on a provisioning machine does not.
  const Case cases[] = {
      {"failed", "", "", 3, 59, "", true,
       "Job j exited 3 on m after under a minute. pelora_job_log has what it printed.\n"},
      {"failed", "", "", std::nullopt, 0, "", true,
       "Job j on m failed without exiting on its own: it did not finish.\n"},
      {"failed", "machine deleted", "", std::nullopt, 0, "", true,
       "Job j on m failed without exiting on its own: machine deleted.\n"},
      {"running", "", "", std::nullopt, 5, "", false, "Job j is still running on m, under a minute so far.\n"},
      {"canceled", "", "", std::nullopt, 0, "", true, "Job j was cancelled.\n"},
      {"queued", "", "", std::nullopt, 0, "paused", true,
       "Job j is queued on m, which is paused, so it does not start until the machine is resumed with "
       "pelora_resume_machine.\n"},
      {"queued", "", "", std::nullopt, 0, "provisioning", false, "Job j is queued on m and has not started yet.\n"},
      {"queued", "", "j0", std::nullopt, 0, "", false, "Job j is queued on m and starts once job j0 succeeds.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string text;
    EXPECT_EQ(mcpWaitJobText("j", "m", c.status, c.reason, c.after, c.exit, c.running, c.machineStatus, text), c.done);
    EXPECT_EQ(text, c.text);
  }
  // Both sides of the boundary: 59 seconds is still under a minute, 60 is not.
  EXPECT_EQ(mcpWaitDuration(59), "under a minute");
  EXPECT_NE(mcpWaitDuration(60), "under a minute");
}

TEST(McpWaitTexts, MachinesWorkspacesSnapshots) {
  std::string t;
  EXPECT_TRUE(mcpWaitMachineText("m", "no_capacity", t));
  EXPECT_EQ(t, "m could not start: there is no capacity for its size right now.\n");
  EXPECT_FALSE(mcpWaitMachineText("m", "provisioning", t));
  EXPECT_TRUE(mcpWaitWorkspaceText("W", "paused", "stopped by Pelora because the credit ran out", t));
  EXPECT_EQ(t, "W is stopped by Pelora because the credit ran out.\n");
  EXPECT_FALSE(mcpWaitWorkspaceText("W", "provisioning", "provisioning", t));

  std::vector<EnvVersion> versions(2);
  versions[0].version = 3;
  versions[0].completed = true;
  versions[1].version = 4;
  // Both outputs start with values opposite to the expected ones, so the checks fail if the
  // function leaves either untouched.
  int64_t v = 0;
  bool completed = true;
  mcpNewestSnapshot(versions, v, completed);
  EXPECT_EQ(v, 4);
  EXPECT_FALSE(completed);
  EXPECT_FALSE(mcpWaitSnapshotText("W", v, completed, t));
  EXPECT_EQ(t, "Snapshot v4 of W is still being saved.\n");
  // An empty list has to reset what the previous call stored; a leftover 4 and false would again
  // read as still being saved.
  mcpNewestSnapshot({}, v, completed);
  EXPECT_TRUE(mcpWaitSnapshotText("W", v, completed, t));
  EXPECT_EQ(t, "W has no saved snapshot, and none is being saved.\n");
  EXPECT_EQ(mcpWaitAppsStill("W", "remove", {"a", "b"}, "b", nullptr), "Still removing a, then b on W, on b now.\n");
}

TEST(McpWaitArgs, KindsAndJob) {
  McpArgs a;
  // Kinds are case-sensitive, so the upper-case form is refused with the list of valid ones.
  a.for_ = "JOB";
  McpToolResult out;
  Error e = mcpWait(Context(), a, out);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.text(), "say what to wait for: one of job, machine, workspace, applications, snapshot");
  // The kind is now valid but no job id was given, so the next check refuses it.
  a.for_ = "job";
  e = mcpWait(Context(), a, out);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.text(), "say which job to wait for, by the id pelora_jobs lists");
}

}  // namespace
}  // namespace pelora::cli
