// The tools behind runMCPTool, by group. Each fills the McpToolResult (text
// and structured record) or returns the error the assistant is told (through
// mcpErrorText).
#pragma once

#include <string>
#include <vector>

#include "cli/context.h"
#include "cli/errors.h"
#include "cli/mcp/mcp.h"

namespace pelora::cli {

struct Workstation;
struct MachineView;
struct CatalogResponse;
struct SpendView;
struct OrgView;
struct OrgList;

// --- prices, workspaces, machines, spend (mcp_read.cpp) -----------------------

std::string renderMCPPrices(const CatalogResponse& catalog);
std::string renderMCPWorkspaces(const std::vector<Workstation>& list);
// The status, said the way a person should hear it (a stop for non-payment
// is not a pause).
std::string mcpWorkspaceState(const Workstation& ws);
std::string mcpWorkspaceOrgNote(const Workstation& ws, bool severalOrgs);
std::string renderMCPMachines(const std::vector<MachineView>& machines, int64_t limit, const Workstation& ws);
std::string renderMCPSpend(const SpendView& spend);
std::string mcpMonthToDateLine(const SpendView& spend);
Error mcpSpend(const Context& ctx, const McpArgs& args, McpToolResult& out);

// --- documentation (docs.cpp) ---------------------------------------------------

struct ProductDoc {
  std::string slug, title, summary, body;
};
Error decodeJson(const json::Value& v, ProductDoc& out);
// GET /v1/docs and /v1/docs/{slug} on apiBase(), without sign-in.
Error fetchDocList(const Context& ctx, std::vector<ProductDoc>& out);
Error fetchDoc(const Context& ctx, const std::string& slug, ProductDoc& out);
Error mcpTopicsAnswer(const Context& ctx, McpToolResult& out);
Error mcpExplainAnswer(const Context& ctx, const std::string& topic, McpToolResult& out);
std::string renderDocListFrom(const std::vector<ProductDoc>& docs);
// "no", "one" ... "fifteen", then digits.
std::string spelledOut(int64_t n);

// --- organizations (mcp_orgs.cpp) -------------------------------------------------

// Which organizations a call may pick when none is named.
enum class McpOrgMode { Any = 0, Owned = 1, OwnedForTransfer = 2 };
// The organization of a call: org.json's when it is a candidate and none is
// named, else mcpPickOrg over the customer's organizations.
Error mcpOrg(const Context& ctx, const std::string& arg, McpOrgMode mode, OrgView& out);
Error mcpPickOrg(const OrgList& list, const std::string& arg, McpOrgMode mode, OrgView& out);
std::string mcpOrgNames(const OrgList& list);

// --- the SSH configuration (mcp_ssh_files.cpp) -------------------------------------

// Rewrites ~/.pelora/ssh_config and ~/.pelora/known_hosts from the service,
// and nothing else: the remote tools call this (never writeSSHConfig, which
// also edits the user's ~/.ssh/config) when their target is not in the file
// yet. When a workspace cannot be read, the files are left as they were.
Error mcpRefreshSSHConfig(const Context& ctx);

// --- the other tool groups, one file each ------------------------------------------

Error mcpRenderJobs(const Context& ctx, const Workstation& ws, McpToolResult& out);
Error mcpApplications(const Context& ctx, const McpArgs& args, McpToolResult& out);
Error mcpInvoices(const Context& ctx, const McpArgs& args, McpToolResult& out);
Error mcpWait(const Context& ctx, const McpArgs& args, McpToolResult& out);
Error mcpOrganizations(const Context& ctx, McpToolResult& out);
Error mcpPeople(const Context& ctx, const McpArgs& args, McpToolResult& out);
// pelora_exec, pelora_read_file, pelora_write_file and pelora_job_log.
Error runMCPExecTool(const Context& ctx, const std::string& name, const McpArgs& args, McpToolResult& out);
// The twenty write tools; any other name fails with "no such tool: <name>".
Error runMCPWriteTool(const Context& ctx, const std::string& name, const McpArgs& args, McpToolResult& out);

}  // namespace pelora::cli
