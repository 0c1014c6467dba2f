// The application tools' texts from service records.
#include <gtest/gtest.h>

#include "cli/apps.h"
#include "cli/mcp/apps_tools.h"

namespace pelora::cli {
namespace {

// One view fills nearly every part of the text at once. The opening is pinned as an exact prefix,
// while the later sentences are only searched for, so their order is not fixed here.
TEST(McpAppsText, RowsOperationsFailureUnsavedAndCatalog) {
  ApplicationsView v;
  // The last value of the second row is an id, yet the text must say "after Blender", so the id
  // has to be turned into the row's name.
  v.rows = {{"blender", "Blender", "unsaved", "4.1", "", 0, ""}, {"comfy", "ComfyUI", "queued", "", "", 0, "blender"}};
  AppOperation running;
  running.verb = "install";
  running.status = "running";
  running.plan = {"blender", "comfy"};
  running.current = "comfy";
  // Shown as "about 2.4 GB", which counts a gigabyte as 1,000,000,000 bytes.
  running.downloadBytes = 2400000000;
  AppOperation queued = running;
  queued.status = "queued";
  queued.verb = "remove";
  v.operation = running;
  // The running operation is in this list too but must not be announced as queued; the two equal
  // queued ones each get a line.
  v.operations = {running, queued, queued};
  AppOperation failed = running;
  failed.status = "failed";
  failed.id = "op-1";
  v.lastOperation = failed;
  v.unsaved = {"blender", "comfy"};
  v.currentVersion = 3;
  v.setup.machineStarted = true;
  v.capable = true;
  AppCatalog cat;
  cat.apps = {{"blender", "Blender", "", "", "300 MB", {}}, {"comfy", "ComfyUI", "", "", "", {}}};
  // Of the 5000 characters of output only the last 2000 survive behind an ellipsis, and the two
  // trailing newlines shrink to one.
  const std::string t = renderMCPApplications("W", v, &cat, std::string(5000, 'x') + "\n\n");
  EXPECT_EQ(t.rfind("Applications on W:\n  Blender 4.1 \u2014 installed, and not in a snapshot yet\n"
                    "  ComfyUI \u2014 next, after Blender\n"
                    "Installing now: Blender, then ComfyUI, about 2.4 GB to download. It is on ComfyUI.\n"
                    "Queued after it: Blender, then ComfyUI.\nQueued after it: Blender, then ComfyUI.\n"
                    "The last install, of Blender, then ComfyUI, failed.\nThe end of its output:\n\u2026" +
                        std::string(2000, 'x') + "\n",
                    0),
            0u)
      << t;
  EXPECT_NE(t.find("Blender and ComfyUI are not in v3. A machine starts from a snapshot, so save the workspace with "
                   "pelora_promote_environment or the next machine will not have them.\n"),
            std::string::npos);
  EXPECT_NE(
      t.find(
          "The catalog, by the ids pelora_install_applications takes: Blender (blender, ~300 MB), ComfyUI (comfy).\n"),
      std::string::npos);

  // With no rows, no operations and no catalog, the whole text is this single sentence.
  ApplicationsView empty;
  empty.setup.machineStarted = true;
  empty.capable = true;
  EXPECT_EQ(renderMCPApplications("W", empty, nullptr, ""), "Nothing from the Pelora catalog is installed on W yet.\n");
}

TEST(McpAppsText, Plans) {
  AppOperation op;
  op.verb = "update";
  op.plan = {"blender"};
  op.downloadBytes = 0;
  EXPECT_NE(mcpPlannedAppOperation("W", op, nullptr).find("keep the old version.\n"), std::string::npos);
  op.verb = "install";
  // With no catalog to look names up in, the ids themselves appear in the text.
  op.plan = {"a", "b"};
  EXPECT_NE(mcpPlannedAppOperation("W", op, nullptr).find("will not have them.\n"), std::string::npos);
  op.verb = "remove";
  EXPECT_EQ(mcpPlannedAppOperation("W", op, nullptr),
            "Removing a, then b from W. pelora_applications says when it is done; a snapshot already saved keeps "
            "them until the workspace is saved again.\n");
  // Neither a home nor a service is set up here, so the refusal has to come from the arguments
  // alone.
  McpArgs none;
  McpCommandResult r;
  EXPECT_EQ(mcpInstallApplications(Context(), none, r).text(),
            "name at least one application, by the ids pelora_applications lists");
}

}  // namespace
}  // namespace pelora::cli
