// Tools that are listed in the catalogue but not built yet. Each answers with
// a tool error that says so, so the assistant hears why instead of guessing.
// The definitions here are weak: a file that defines the real tool (mcp_jobs,
// mcp_apps, mcp_billing, mcp_wait, mcp_orgs, mcp_exec, mcp_write) replaces its
// stand-in at link time, and the stand-in can then be deleted here.
#include "cli/mcp/catalog.h"
#include "cli/mcp/tools.h"

namespace pelora::cli {

namespace {

#define PELORA_MCP_PENDING __attribute__((weak))

Error notBuilt(const std::string& tool) {
  return newError(tool + " is not available in this build of pelora yet; the other Pelora tools work.");
}

}  // namespace

PELORA_MCP_PENDING Error mcpRenderJobs(const Context&, const Workstation&, McpToolResult&) { return notBuilt("pelora_jobs"); }
PELORA_MCP_PENDING Error mcpApplications(const Context&, const McpArgs&, McpToolResult&) { return notBuilt("pelora_applications"); }
PELORA_MCP_PENDING Error mcpInvoices(const Context&, const McpArgs&, McpToolResult&) { return notBuilt("pelora_invoices"); }
PELORA_MCP_PENDING Error mcpWait(const Context&, const McpArgs&, McpToolResult&) { return notBuilt("pelora_wait"); }
PELORA_MCP_PENDING Error mcpOrganizations(const Context&, McpToolResult&) { return notBuilt("pelora_organizations"); }
PELORA_MCP_PENDING Error mcpPeople(const Context&, const McpArgs&, McpToolResult&) { return notBuilt("pelora_people"); }

PELORA_MCP_PENDING Error runMCPExecTool(const Context&, const std::string& name, const McpArgs&, McpToolResult&) {
  if (name == "pelora_job_log" || isMCPExecTool(name)) return notBuilt(name);
  return newError("no such tool: " + name);
}

PELORA_MCP_PENDING Error runMCPWriteTool(const Context&, const std::string& name, const McpArgs&, McpToolResult&) {
  for (const std::string& w : mcpWriteToolNames()) {
    if (w == name) return notBuilt(name);
  }
  return newError("no such tool: " + name);
}

}  // namespace pelora::cli
