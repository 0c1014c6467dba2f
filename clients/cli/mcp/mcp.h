// `pelora mcp`: the assistant tool server. JSON-RPC 2.0 over standard input
// and output, one message per line; four methods (initialize, ping,
// tools/list, tools/call); every failure of a tool is a tool result with
// isError true, never a JSON-RPC error.
//
// Layers, bottom up:
//   records.h       field tables: each structured record's encoder, decoder and schema
//   output.h        the structured records of the 36 tools, their schemas, the builders
//   catalog.h       the tool descriptors that tools/list answers
//   mcp.h (here)    the line loop, the methods, the tool-call envelope, progress,
//                   the error texts; runMCPTool and the workspace choice
//   tools.h         the tools behind runMCPTool, one group per file
//
// A tool is a function (context, arguments, result) → error. It fills
// McpToolResult's text (what the assistant reads) and, on success, its
// structured record (see records.h: structured(record)).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/context.h"
#include "cli/errors.h"
#include "cli/json.h"
#include "cli/mcp/records.h"

namespace pelora::cli {

struct Workstation;

// The arguments of every tool call; each tool reads what it needs. Absent
// and null members stay empty.
struct McpArgs {
  std::string workspace, topic, machine, name, size, command, job, confirm;
  double monthly_usd = 0;
  std::string path, content;
  int64_t version = 0;
  std::string description, verb;
  std::vector<std::string> apps;
  std::string after, stdin_, for_;
  int64_t seconds = 0;
  std::string organization, email, role;
  std::vector<std::string> workspaces, add, remove;
  static const RecordTable& table();
};

// What a successful tool call answers.
struct McpToolResult {
  std::string text;
  Structured structured;  // none for a tool without a record
};

// Values of the request context.
// The notifier: writes one message (a JSON object) through the server's writer.
using McpNotifier = std::function<void(const json::Ordered& message)>;
// The progress reporter of the current call (only when it carried a token).
using McpProgress = std::function<void(double progress, double total, const std::string& message)>;
extern const char mcpNotifierKey;
extern const char mcpProgressKey;

// The `mcp` command: no words; serves standard input and output.
Error mcpCommand(const Context& ctx, const std::vector<std::string>& words);

// The line loop over two file descriptors. Ends with success at the end of
// input, with the failure of a read or a write, and with the context's error
// when it is cancelled (interrupt or terminate) — also while it waits for a
// line.
Error serveMCP(const Context& ctx, int inFd, int outFd);

// One line (line end included): the response as written (without its line
// end), or none for a notification (and for the line null).
std::optional<std::string> handleMCPMessage(const Context& ctx, std::string_view line);

// The tools/call handler; rawId and rawParams are the members' JSON texts
// as they arrived (empty when absent).
json::Ordered callMCPTool(const Context& ctx, std::string_view rawId, std::string_view rawParams);

// The context of a tool call that carried a progress token (its raw JSON
// text): a reporter bound to the token, writing through the context's
// notifier. Without a notifier or a token the context is returned as it is.
Context withMCPProgress(const Context& ctx, std::string_view rawToken);

// A progress notification for the current call when it carried a progress
// token; otherwise nothing.
void mcpReportProgress(const Context& ctx, double progress, double total, const std::string& message);

// The text in which a failed tool call is reported to the assistant.
std::string mcpErrorText(const Error& err);
// The failure of a documentation request as the documentation tools report it.
Error docsFailure(const Error& err);

// The server's instructions to the assistant (initialize).
const std::string& mcpInstructions();

// --- tool dispatch (mcp_read.cpp) ---------------------------------------------

// Runs the named tool: the read tools, the remote execution tools, else the
// write-tool dispatcher (which refuses names no tool bears).
Error runMCPTool(const Context& ctx, const std::string& name, const McpArgs& args, McpToolResult& out);

// The workspace a tool call names (id, slug, host name or display name; the
// only one when the argument is empty). Reads the list afresh every time.
Error mcpWorkspace(const Context& ctx, const std::string& arg, Workstation& out);
// The workspace's name, else its slug, else its id.
std::string mcpWorkspaceName(const Workstation& ws);
// mcpWorkspaceName, with " in " and the organization's name when asked for.
std::string mcpWorkspaceLabel(const Workstation& ws, bool withOrg);
// Whether the workspaces belong to more than one organization.
bool mcpSeveralOrgs(const std::vector<Workstation>& list);

}  // namespace pelora::cli
