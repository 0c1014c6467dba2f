// The write tools' common entry: which tool runs for which name, the
// confirmations of the tools that delete, the machine choice shared with the
// wait tool, and the texts of the thirteen workspace, machine, job and
// environment tools done in mcp_write.cpp. The budget and people tools are
// routed to budget.h and people.h.
#pragma once

#include <string>
#include <vector>

#include "cli/context.h"
#include "cli/errors.h"
#include "cli/mcp/mcp.h"
#include "cli/mcp/output.h"

namespace pelora::cli {

struct Workstation;

// Runs one write tool by its exact name; fills out on success.
Error dispatchMCPWrite(const Context& ctx, const std::string& name, const McpArgs& args, McpCommandResult& out);
// The workspace of a machine tool; fails unless a machine is named.
Error mcpMachineTarget(const Context& ctx, const McpArgs& args, Workstation& out);
// The price note after attaching or resuming a machine; never fails.
std::string mcpQuote(const Context& ctx, const std::string& size, int64_t diskGB, const Workstation& ws);
Error mcpNotUnderThePaywall(const Workstation& ws);
Error mcpConfirmedWorkspace(const std::string& label, const std::string& confirm);
Error mcpConfirmed(const McpArgs& args);

std::string mcpRenamedWorkspace(const std::string& oldLabel, const std::string& newName, const std::string& slug);
std::string mcpMachineList(const std::vector<std::string>& names);
std::string mcpMachinesLeftRunning(const std::string& first, const std::vector<std::string>& running);
std::string mcpPausedWorkspace(const std::string& label, const std::vector<std::string>& running);
std::string mcpWorkspaceAlreadyPaused(const std::string& label, const std::vector<std::string>& running);
std::string mcpPromotedEnv(const std::string& label, int64_t version, const std::string& description);
std::string mcpDescribedEnv(const std::string& label, int64_t version, const std::string& description);
// The text after a job was submitted.
std::string mcpSubmittedJob(const std::string& id, const std::string& status, const std::string& machine,
                            const std::string& after);

}  // namespace pelora::cli
