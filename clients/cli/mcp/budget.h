// The invoices tool's texts and the budget write tool. The invoices tool
// itself (mcpInvoices) is declared with the other read tools in tools.h.
//
// A budget only sends e-mails (at 80 per cent and when it is met) and stops
// nothing; every text here says so, so the assistant never promises more.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "cli/context.h"
#include "cli/errors.h"
#include "cli/mcp/mcp.h"
#include "cli/mcp/output.h"

namespace pelora::cli {

struct Workstation;

// The owner's text, and the text of every answer without billing.
std::string renderMCPInvoices(const McpInvoicesOut& inv);
// A member's text: who pays by name only, no invoice list.
std::string renderMCPMemberInvoices(const McpInvoicesOut& inv);

// The largest monthly budget the tool accepts, in dollars. Anything above is
// a slip of the keyboard, not a budget.
constexpr double kMcpMaxBudgetUsd = 1000000.0;
// monthly_usd as whole cents, rounded to the nearest cent (halves upward);
// fails for negative, non-finite and absurd amounts.
Error mcpBudgetCents(double monthlyUsd, int64_t& cents);

// The workspace whose budget is set: the named one; else the only one; else
// none (the organization's budget) unless invoices are split, when the
// workspace must be named.
Error mcpBudgetWorkspace(const Context& ctx, const std::string& arg, std::optional<Workstation>& out);
// The confirmation text; label empty for the organization's budget.
std::string mcpBudgetSet(const std::string& label, int64_t cents);
// pelora_set_budget: fills message, and workspace for a workspace budget.
Error mcpSetBudget(const Context& ctx, const McpArgs& args, McpCommandResult& out);

}  // namespace pelora::cli
