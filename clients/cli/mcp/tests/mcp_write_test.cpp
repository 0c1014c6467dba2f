// The write tools' texts and confirmation rules that need no service.
#include <gtest/gtest.h>

#include "cli/mcp/write.h"

namespace pelora::cli {
namespace {

TEST(McpWriteTexts, MachineListsAndNotes) {
  // The verb is part of the list's text, so one name takes "is" and two or more take "are", with a
  // comma between all but the last pair.
  EXPECT_EQ(mcpMachineList({"a"}), "a is");
  EXPECT_EQ(mcpMachineList({"a", "b"}), "a and b are");
  EXPECT_EQ(mcpMachineList({"a", "b", "c"}), "a, b and c are");
  EXPECT_EQ(mcpWorkspaceAlreadyPaused("W", {"a", "b", "c"}),
            "W is already paused.\nIts machines were not touched: a, b and c are still running and still billing. "
            "Stopping one is pelora_pause_machine.\n");
  // With no machine running, the text says the workspace costs its disks alone instead of listing
  // machines.
  EXPECT_EQ(mcpPausedWorkspace("W", {}),
            "W is paused. Its disk is kept, so what is installed on it is there tomorrow.\nNo machine of it is "
            "running, so it costs its disks and nothing else.\n");
  EXPECT_EQ(mcpRenamedWorkspace("A", "B", ""), "A is called B now.\n");
  EXPECT_EQ(mcpDescribedEnv("W", 3, ""), "Environment v3 of W has no description now.\n");
  EXPECT_EQ(mcpDescribedEnv("W", 3, "x"), "Environment v3 of W is described as: x\n");
}

TEST(McpWriteConfirmations, WorkspaceFoldsCaseMachineDoesNot) {
  EXPECT_FALSE(mcpConfirmedWorkspace("Render Box", "  render box "));
  // Case and outer spaces are forgiven, but a hyphen does not stand in for a space.
  Error e = mcpConfirmedWorkspace("Render Box", "Render-Box");
  ASSERT_TRUE(e);
  EXPECT_NE(e.text().find(", then call again with confirm: \"Render Box\""), std::string::npos);
  EXPECT_TRUE(mcpConfirmedWorkspace("Render Box", ""));

  McpArgs a;
  a.machine = "gpu-a";
  a.confirm = "GPU-A";
  // A true Error is a refusal, so the case of a machine's name has to match, while the leading
  // space below is accepted.
  EXPECT_TRUE(mcpConfirmed(a));
  a.confirm = " gpu-a";
  EXPECT_FALSE(mcpConfirmed(a));
  a.machine.clear();  // the machine choice refuses an unnamed machine later
  EXPECT_FALSE(mcpConfirmed(a));
}

TEST(McpWriteTexts, SubmittedJob) {
  const std::string t = mcpSubmittedJob("j2", "queued", "train", "j1");
  // Searching backwards from position 0 can match nowhere but the start, so a result of 0 proves
  // the prefix.
  EXPECT_EQ(t.rfind("Job j2 is queued on train. It starts only once job j1 succeeds, and ends without running if that "
                    "one does not. It runs whether or not",
                    0),
            0u);
  EXPECT_NE(t.find("submit that step now with after: j2, or wait for it here with pelora_wait."), std::string::npos);
  // An empty last argument means no earlier job, and the sentence about waiting must go.
  EXPECT_EQ(mcpSubmittedJob("j", "queued", "m", "").find("It starts only once"), std::string::npos);
}

}  // namespace
}  // namespace pelora::cli
