// The structured results of the 36 tools: one record per read or remote
// execution tool, McpCommandResult for every write tool. Each record's
// table (mcp_output.cpp) gives its encoder, decoder and output schema, so
// what a tool sends and what its descriptor promises are the same members.
//
// Members named as their JSON keys; a key that is a C++ word has a trailing
// underscore (for_).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cli/json.h"
#include "cli/mcp/records.h"

namespace pelora::cli {

struct Workstation;
struct MachineView;
struct CatalogResponse;
struct SpendView;
struct WorkspaceBilling;

#define PELORA_MCP_RECORD static const RecordTable& table()

struct McpSizeOut {
  std::string id, vram_label, ram_label;
  int64_t hourly_cents = 0;
  bool available = false;
  PELORA_MCP_RECORD;
};
struct McpPricesOut {
  double workspace_hourly_usd = 0;
  std::vector<McpSizeOut> sizes;
  double storage_cents_per_gb_month = 0, shared_cents_per_gb_month = 0;
  std::string note;
  PELORA_MCP_RECORD;
};

struct McpWorkspaceOut {
  std::string id, name, slug, status, state, region, hostname, organization, role;
  PELORA_MCP_RECORD;
};
struct McpWorkspacesOut {
  std::vector<McpWorkspaceOut> workspaces;
  PELORA_MCP_RECORD;
};

struct McpMachineOut {
  std::string name, size;
  int64_t disk_used_gb = 0;
  std::string status, hostname;
  PELORA_MCP_RECORD;
};
struct McpMachinesOut {
  std::string workspace;
  std::vector<McpMachineOut> machines;
  int64_t max_per_workspace = 0;
  PELORA_MCP_RECORD;
};

struct McpJobOut {
  std::string id, command, machine, status;
  std::optional<int64_t> exit_code;  // written while the job has one, 0 included
  int64_t running_seconds = 0;
  std::string after;
  PELORA_MCP_RECORD;
};
struct McpJobsOut {
  std::string workspace;
  std::vector<McpJobOut> jobs;
  PELORA_MCP_RECORD;
};
struct McpJobLogOut {
  std::string job, status, tail;
  bool truncated = false;
  int64_t age_seconds = 0;
  bool final = false, reachable = false;
  PELORA_MCP_RECORD;
};

struct McpSpendUnitOut {
  std::string kind, name, size;
  int64_t hourly_cents = 0;
  std::string state;
  PELORA_MCP_RECORD;
};
struct McpSpendOut {
  int64_t hourly_cents = 0, daily_cents = 0;
  std::vector<McpSpendUnitOut> units;
  int64_t period_to_date_cents = 0, budget_cents = 0;
  bool budget_enforced = false;
  PELORA_MCP_RECORD;
};

struct McpInvoiceLineOut {
  std::string label, detail;
  int64_t cents = 0;
  PELORA_MCP_RECORD;
};
struct McpInvoiceOut {
  std::string id, number, month;
  int64_t part_cents = 0, total_cents = 0;
  std::string status, pdf_url;
  PELORA_MCP_RECORD;
};
struct McpInvoicesOut {
  std::string workspace;
  bool split = false;
  int64_t spent_cents = 0, budget_cents = 0;
  std::vector<McpInvoiceLineOut> lines;
  std::string payer, card;
  std::vector<McpInvoiceOut> invoices;
  PELORA_MCP_RECORD;
};

struct McpTopicOut {
  std::string slug, title, summary;
  PELORA_MCP_RECORD;
};
struct McpTopicsOut {
  std::vector<McpTopicOut> topics;
  PELORA_MCP_RECORD;
};
struct McpExplainOut {
  std::string slug, title, body;
  PELORA_MCP_RECORD;
};

struct McpAppOut {
  std::string id, name, state;
  PELORA_MCP_RECORD;
};
struct McpApplicationsOut {
  std::string workspace;
  std::vector<McpAppOut> applications;
  std::vector<std::string> unsaved;
  int64_t current_version = 0;
  std::string operation;
  PELORA_MCP_RECORD;
};

struct McpWaitOut {
  std::string for_;
  bool done = false;
  int64_t waited_seconds = 0;
  std::string state, message;
  PELORA_MCP_RECORD;
};

struct McpOrganizationOut {
  std::string id, name, role;
  bool signup = false;
  int64_t workspaces = 0, people = 0;
  std::vector<std::string> owners;
  PELORA_MCP_RECORD;
};
struct McpOrganizationsOut {
  std::vector<McpOrganizationOut> organizations;
  std::string default_organization;
  PELORA_MCP_RECORD;
};

struct McpPersonOut {
  std::string name, email, role;
  bool you = false, every_workspace = false;
  std::vector<std::string> workspaces;
  PELORA_MCP_RECORD;
};
struct McpInviteOut {
  std::string email, role;
  std::vector<std::string> workspaces;
  std::string invited_by, invited_via, expires_at;
  PELORA_MCP_RECORD;
};
struct McpPeopleOut {
  std::string organization, role;
  std::vector<McpPersonOut> people;
  std::vector<McpInviteOut> invitations;
  PELORA_MCP_RECORD;
};

struct McpExecOut {
  std::string box, command;
  int64_t exit_code = 0;
  std::string stdout_, stderr_;
  bool truncated = false;
  PELORA_MCP_RECORD;
};
struct McpReadFileOut {
  std::string box, path, content;
  bool truncated = false;
  PELORA_MCP_RECORD;
};
struct McpWriteFileOut {
  std::string box, path;
  int64_t bytes = 0;
  PELORA_MCP_RECORD;
};

// What every write tool answers; action is the tool's name without
// "pelora_".
struct McpCommandResult {
  std::string action, workspace, machine, job, organization, person, state, message;
  PELORA_MCP_RECORD;
};

#undef PELORA_MCP_RECORD

// --- schemas ----------------------------------------------------------------------

// The sixteen read and remote execution tools' schemas, by tool name.
std::map<std::string, json::Value> mcpOutputSchemas();
// The schema of McpCommandResult with "action" fixed (const) to the word.
json::Value mcpCommandSchema(const std::string& action);
// One entry per write tool, keyed by its full name.
std::map<std::string, json::Value> mcpCommandSchemas();
// The schema of the named tool; none outside the catalogue.
std::optional<json::Value> mcpOutputSchema(const std::string& tool);
// The action word of a tool: its name without a leading "pelora_".
std::string mcpActionWord(const std::string& tool);

// --- builders: service records to structured results ------------------------------

std::vector<McpWorkspaceOut> mcpWorkspacesData(const std::vector<Workstation>& list);
McpMachinesOut mcpMachinesData(const std::vector<MachineView>& machines, int64_t limit, const Workstation& ws);
// billing is null when the account's invoices are not split by workspace.
McpInvoicesOut mcpInvoicesData(const std::string& workspace, const WorkspaceBilling* billing);
McpSpendOut mcpSpendData(const SpendView& spend);
McpPricesOut mcpPricesData(const CatalogResponse& catalog);

}  // namespace pelora::cli
