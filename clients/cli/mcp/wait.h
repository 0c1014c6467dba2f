// pelora_wait: one call re-checks something the service does on its own
// every 2 seconds for at most 45, with a progress notification after each
// check that does not end it. The loop takes its clock, so tests run it on a
// manual one.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "cli/context.h"
#include "cli/errors.h"
#include "cli/mcp/mcp.h"

namespace pelora::cli {

struct AppCatalog;
struct EnvVersion;

// One check: done flag and text (ending in a line feed), asked afresh.
using McpWaitCheck = std::function<Error(const Context& ctx, bool& done, std::string& text)>;

// Where the loop's time comes from. sleep returns false when the context
// ended meanwhile.
struct McpWaitClock {
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<bool(const Context& ctx, std::chrono::steady_clock::duration d)> sleep;
  std::chrono::steady_clock::duration interval = std::chrono::seconds(2);
  // Progress after a check that did not end the wait.
  std::function<void(double progress, double total, const std::string& message)> progress;
};
// The real clock, the call's progress token and the check interval
// (PELORA_TEST_POLL_MS replaces it in tests of the program).
McpWaitClock mcpRealWaitClock(const Context& ctx);

std::chrono::seconds mcpWaitSeconds(int64_t seconds);
Error mcpWaitLoop(const Context& ctx, const std::string& kind, std::chrono::steady_clock::duration duration,
                  const McpWaitCheck& check, const McpWaitClock& clock, McpToolResult& out);

std::string mcpWaitDuration(int64_t runningSeconds);
bool mcpWaitJobText(const std::string& id, const std::string& machine, const std::string& status,
                    const std::string& reason, const std::string& after, std::optional<int64_t> exitCode,
                    int64_t runningSeconds, const std::string& machineStatus, std::string& text);
bool mcpWaitMachineText(const std::string& name, const std::string& status, std::string& text);
bool mcpWaitWorkspaceText(const std::string& label, const std::string& status, const std::string& state,
                          std::string& text);
std::string mcpWaitAppsStill(const std::string& label, const std::string& verb, const std::vector<std::string>& plan,
                             const std::string& current, const AppCatalog* catalog);
void mcpNewestSnapshot(const std::vector<EnvVersion>& versions, int64_t& version, bool& completed);
bool mcpWaitSnapshotText(const std::string& label, int64_t version, bool completed, std::string& text);

}  // namespace pelora::cli
