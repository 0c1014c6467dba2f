// pelora_applications and pelora_install_applications: a workspace's
// applications from the catalog, what is running, queued or failed, what is
// not in a snapshot yet; and starting an install, update or removal.
#pragma once

#include <string>

#include "cli/context.h"
#include "cli/mcp/mcp.h"
#include "cli/mcp/output.h"

namespace pelora::cli {

struct AppCatalog;
struct AppRow;
struct AppOperation;
struct ApplicationsView;

McpApplicationsOut mcpApplicationsData(const std::string& label, const ApplicationsView& view);
std::string renderMCPApplications(const std::string& label, const ApplicationsView& view, const AppCatalog* catalog,
                                  const std::string& failedTail);
std::string mcpAppState(const AppCatalog* catalog, const AppRow& row);
std::string mcpPlannedAppOperation(const std::string& label, const AppOperation& op, const AppCatalog* catalog);
Error mcpInstallApplications(const Context& ctx, const McpArgs& args, McpCommandResult& out);

}  // namespace pelora::cli
