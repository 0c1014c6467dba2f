// pelora_invoices and pelora_set_budget.
#include <cmath>

#include "cli/billing.h"
#include "cli/mcp/budget.h"
#include "cli/mcp/tools.h"
#include "cli/money.h"
#include "cli/settings.h"
#include "cli/spend.h"
#include "cli/text.h"
#include "cli/workspace.h"

namespace pelora::cli {

namespace {

// The opening shared by the owner's and the member's text: the period's total, then one indented
// line per charge, with the detail in brackets only when there is one.
void appendPeriod(std::string& s, const McpInvoicesOut& inv) {
  s += inv.workspace + " this period: " + money(inv.spent_cents) + " so far.\n";
  for (const McpInvoiceLineOut& l : inv.lines) {
    s += "  " + l.label + " \u2014 " + money(l.cents);
    if (!l.detail.empty()) s += " (" + l.detail + ")";
    s += "\n";
  }
}

}  // namespace

// The text for everyone who is not a member, and also for accounts whose invoices are not split.
// In the second case the other fields are not read, and the reader is sent to the account's
// billing page instead.
std::string renderMCPInvoices(const McpInvoicesOut& inv) {
  if (!inv.split) {
    return "Invoices are not split by workspace yet: each monthly invoice covers the whole account, and they are on "
           "the billing page at " +
           websiteOrigin() +
           "/dashboard/billing. pelora_spend says what this month has come to, and pelora_set_budget sets the "
           "account's budget.";
  }
  std::string s;
  appendPeriod(s, inv);
  // Zero stands for no budget, matching mcpBudgetCents, where 0 dollars switches it off.
  if (inv.budget_cents > 0) {
    s += "Its budget is " + money(inv.budget_cents) +
         " a month. It emails at 80% and when it is met, and it stops nothing.\n";
  } else {
    s += "It has no budget set.\n";
  }
  if (!inv.payer.empty()) {
    // The card is added in brackets only when it says something the payer's name does not, which
    // avoids "Billed to X (X)".
    if (inv.card.empty() || inv.card == inv.payer) {
      s += "Billed to " + inv.payer + ".\n";
    } else {
      s += "Billed to " + inv.payer + " (" + inv.card + ").\n";
    }
  }
  if (inv.invoices.empty()) return s + "No invoice has charged for it yet.\n";
  s += "Its part of each monthly invoice:\n";
  for (const McpInvoiceOut& i : inv.invoices) {
    s += "  ";
    // Month and number may each be missing. Every part brings its own trailing comma, so the line
    // still reads properly from the amounts onward.
    if (!i.month.empty()) s += i.month + ", ";
    if (!i.number.empty()) s += "invoice " + i.number + ", ";
    s += money(i.part_cents) + " of " + money(i.total_cents) + ", " + i.status;
    if (!i.pdf_url.empty()) s += " \u2014 " + i.pdf_url;
    s += "\n";
  }
  return s;
}

// The member's version mentions the payer but leaves out the card and the invoice lines. It does
// not check inv.split, so it relies on mcpInvoices calling it only when the workspace's billing
// was fetched.
std::string renderMCPMemberInvoices(const McpInvoicesOut& inv) {
  std::string s;
  appendPeriod(s, inv);
  if (inv.budget_cents > 0) {
    s += "Its budget is " + money(inv.budget_cents) +
         " a month. It emails the owners at 80% and when it is met, and it stops nothing.\n";
  } else {
    s += "It has no budget set.\n";
  }
  if (!inv.payer.empty()) s += "Paid by " + inv.payer + ". ";
  s += "Only an owner sees the card, the invoices and the credit.\n";
  return s;
}

Error mcpInvoices(const Context& ctx, const McpArgs& args, McpToolResult& out) {
  Workstation ws;
  if (Error e = mcpWorkspace(ctx, args.workspace, ws)) return e;
  WorkspaceBilling billing;
  bool have = true;
  if (Error e = fetchWorkspaceBilling(ctx, ws, billing)) {
    // Not being split is an expected answer, not a failure: the call goes on without billing data,
    // and a null pointer tells mcpInvoicesData so. Any other error ends the call.
    if (!isError(e, errNotSplit())) return e;
    have = false;
  }
  McpInvoicesOut data = mcpInvoicesData(mcpWorkspaceName(ws), have ? &billing : nullptr);
  out.text = (have && billing.role == "member") ? renderMCPMemberInvoices(data) : renderMCPInvoices(data);
  out.structured = structured(data);
  return {};
}

// Converts dollars to whole cents, accepting 0 up to kMcpMaxBudgetUsd inclusive. cents is written
// only on success.
Error mcpBudgetCents(double monthlyUsd, int64_t& cents) {
  // The bound check comes first and is written so that NaN fails it too:
  // converting a non-finite or huge double to an integer is undefined.
  if (!(monthlyUsd >= 0 && monthlyUsd <= kMcpMaxBudgetUsd)) {
    return newError("monthly_usd must be a number of dollars from 0 (no budget) to " +
                    money(static_cast<int64_t>(kMcpMaxBudgetUsd) * 100));
  }
  // Rounds to the nearest cent instead of cutting off. 19.99 * 100 comes out just under 1999 in
  // binary floating point; adding 0.5 and taking the floor gives 1999, where a plain cast would
  // give 1998.
  cents = static_cast<int64_t>(std::floor(monthlyUsd * 100 + 0.5));
  return {};
}

// Chooses whose budget is meant. Success with out left empty is a real answer: it tells
// mcpSetBudget to set the account's budget.
Error mcpBudgetWorkspace(const Context& ctx, const std::string& arg, std::optional<Workstation>& out) {
  out.reset();
  if (!arg.empty()) {
    Workstation ws;
    if (Error e = mcpWorkspace(ctx, arg, ws)) return e;
    out = std::move(ws);
    return {};
  }
  std::vector<Workstation> list;
  if (Error e = listWorkstations(ctx, list)) return e;
  if (list.empty()) return {};
  // A sole workspace needs no name. Only with several is it worth asking whether invoices are
  // split.
  if (list.size() == 1) {
    out = list[0];
    return {};
  }
  bool split = false;
  if (Error e = invoicesSplit(ctx, split)) return e;
  // Without split invoices there is one budget for the account, so the choice of workspace does
  // not matter. With them, guessing could change the wrong one, so the error lists the names to
  // pick from.
  if (!split) return {};
  const bool withOrg = mcpSeveralOrgs(list);
  std::vector<std::string> labels;
  for (const Workstation& ws : list) labels.push_back(mcpWorkspaceLabel(ws, withOrg));
  return newError("this account has several workspaces (" + joinStrings(labels, ", ") + ") — name the one you mean");
}

// An empty label means the account's budget, and 0 cents means it was removed.
std::string mcpBudgetSet(const std::string& label, int64_t cents) {
  const std::string whose = label.empty() ? "The budget" : "The budget for " + label;
  if (cents == 0) return whose + " is off. Nothing was stopping anything before, and nothing is now.\n";
  return whose + " is " + money(cents) +
         " a month. It emails at 80% of that and again when it is met, and it stops nothing: work in progress "
         "keeps running and nothing is refused.\n";
}

Error mcpSetBudget(const Context& ctx, const McpArgs& args, McpCommandResult& out) {
  int64_t cents = 0;
  // The amount is validated before anything is looked up or changed.
  if (Error e = mcpBudgetCents(args.monthly_usd, cents)) return e;
  std::optional<Workstation> ws;
  if (Error e = mcpBudgetWorkspace(ctx, args.workspace, ws)) return e;
  std::string orgID;
  if (ws) {
    Error e = setWorkspaceBudget(ctx, cents, *ws);
    if (!e) {
      const std::string label = mcpWorkspaceName(*ws);
      out.message = mcpBudgetSet(label, cents);
      out.workspace = label;
      return {};
    }
    // Only the not-split error falls through to the account-wide cap below; anything else is
    // returned. The organization of the named workspace is kept, so the cap is set there. Without
    // one, orgID stays empty.
    if (!isError(e, errNotSplit())) return e;
    if (ws->org) orgID = ws->org->id;
  }
  if (Error e = setSpendCap(ctx, cents, orgID)) return e;
  // The empty label and the cleared workspace keep the reply from claiming that the budget belongs
  // to the workspace the caller named.
  out.message = mcpBudgetSet("", cents);
  out.workspace.clear();
  return {};
}

}  // namespace pelora::cli
