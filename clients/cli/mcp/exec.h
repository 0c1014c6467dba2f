// The remote tools: pelora_exec, pelora_read_file and pelora_write_file run
// exactly one command over SSH with the customer's OpenSSH client, this
// computer's key and the generated configuration, on the workspace itself or
// on one machine attached to it.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "cli/context.h"
#include "cli/errors.h"
#include "cli/mcp/mcp.h"
#include "cli/workspace.h"

namespace pelora::cli {

struct MachineView;

struct McpBox {
  Workstation workspace;
  std::string target;   // the workspace's name in the ssh config, or the machine's name
  std::string machine;  // empty: the workspace itself
  std::string host;     // a machine's own host name as the service last gave it (may be empty)
  std::string label() const;
};

struct McpRun {
  std::string out, err;  // err: the proxy's lines removed
  int64_t dropped = 0;   // standard-output bytes lost from the front
  int exitCode = 0;
  bool woke = false;
  std::string failure() const;
};

// Keeps only the last cap bytes written; counts them all.
class TailWriter {
 public:
  explicit TailWriter(size_t cap) : cap_(cap) {}
  void write(std::string_view bytes);
  std::string str() const { return buf_; }
  int64_t dropped() const { return total_ > static_cast<int64_t>(cap_) ? total_ - static_cast<int64_t>(cap_) : 0; }

 private:
  size_t cap_;
  std::string buf_;
  int64_t total_ = 0;
};

constexpr size_t kMcpStreamCap = 65536;
constexpr auto kMcpSSHLimit = std::chrono::seconds(120);

Error mcpResolveBox(const Context& ctx, const McpArgs& args, McpBox& out);
Error mcpPickMachine(const std::vector<MachineView>& machines, const std::string& name, const Workstation& ws,
                     McpBox& out);
// Runs the command line on the box; input is fed to its standard input.
Error mcpSSH(const Context& ctx, const std::string& command, const std::string* input, const McpBox& box, McpRun& out);
// The generated config's path and the destination to put after "--": a
// machine's own host name, or the workspace's name in the config.
Error mcpSSHConfig(const Context& ctx, const McpBox& box, std::string& path, std::string& destination);
Error mcpSSHFailure(const std::string& stderrText, const McpBox& box);
std::string renderMCPRun(const McpRun& run, const McpBox& box);

// Takes the proxy's lines, those that begin with mark and " pelora: ", out of
// ssh's standard error (their text after that into proxy); the rest is other.
void splitProxyChatter(const std::string& text, const std::string& mark, std::string& other,
                       std::vector<std::string>& proxy);
std::string proxyRefusal(const std::vector<std::string>& proxy);
bool proxyWoke(const std::vector<std::string>& proxy);
bool proxyReady(const std::vector<std::string>& proxy);
bool isWakeNotice(const std::string& line);

Error mcpRemotePath(const std::string& arg, std::string& commandPath, std::string& shownPath);
std::string remoteDir(const std::string& path);
std::string firstLine(const std::string& text);
std::string shellArg(const std::string& text);

}  // namespace pelora::cli
