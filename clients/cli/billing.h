// Prepaid credit, workspace billing and invoices: records, endpoints, the
// money texts of the billing command and the out-of-credit explanations.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cli/clock.h"
#include "cli/orgs.h"
#include "cli/workspace.h"

namespace pelora::cli {

// Declares the records that billing replies are decoded into, the calls that fetch or change them,
// and the functions that turn them into text. A fetch returns its outcome as an Error and hands
// the record back through an out parameter, which then goes to the text functions. Amounts are
// integers counted in cents, and numeric members start at zero, so an optional member is what
// tells absent from zero.
struct AutoRechargeRule {
  int64_t thresholdCents = 0, amountCents = 0;
};
struct CreditTier {
  int64_t level = 0, machinesAtOnce = 0, creditPer30DaysCents = 0, needPaidCents = 0, needDays = 0;
};
struct CreditView {
  int64_t availableCents = 0;
  std::optional<AutoRechargeRule> autoRecharge;
  CreditTier tier;
  std::optional<CreditTier> next;
  int64_t paidCents = 0;
  // Kept as text, so it has to be parsed into a SystemTime before daysSince can take it.
  std::optional<std::string> firstPaidAt;
  int64_t added30DaysCents = 0, roomCents = 0;
};
struct WorkspaceBudget {
  int64_t capCents = 0, spentCents = 0;
};
struct BillingLine {
  std::string key, kind, label, sublabel;
  int64_t cents = 0;
};
struct BillingCard {
  std::string brand, last4;
};
struct BillingPayer {
  std::string id, label;
  std::optional<BillingCard> card;
};
struct WorkspaceInvoice {
  std::string id, number;
  int64_t periodStart = 0, totalCents = 0, partCents = 0;
  std::string currency, status, hostedInvoiceURL, pdfURL;
};
struct WorkspaceBilling {
  std::string role, workspaceID, workspace;
  int64_t spentCents = 0;
  WorkspaceBudget budget;
  std::vector<BillingLine> lines;
  std::optional<BillingPayer> payer;
  std::vector<WorkspaceInvoice> invoices;
};
Error decodeJson(const json::Value& v, AutoRechargeRule& out);
Error decodeJson(const json::Value& v, CreditTier& out);
Error decodeJson(const json::Value& v, CreditView& out);
Error decodeJson(const json::Value& v, WorkspaceBudget& out);
Error decodeJson(const json::Value& v, BillingLine& out);
Error decodeJson(const json::Value& v, BillingCard& out);
Error decodeJson(const json::Value& v, BillingPayer& out);
Error decodeJson(const json::Value& v, WorkspaceInvoice& out);
Error decodeJson(const json::Value& v, WorkspaceBilling& out);

// Tested by identity.
const Error& errNotPrepaid();  // "not on prepaid credit"
const Error& errNotSplit();    // "invoices are not split by workspace yet"

Error fetchCredit(const Context& ctx, const std::string& orgID, CreditView& out);
Error fetchWorkspaceBilling(const Context& ctx, const Workstation& ws, WorkspaceBilling& out);
// Only an Error comes back: a caller that wants to show the resulting budget has to fetch it.
Error setWorkspaceBudget(const Context& ctx, int64_t cents, const Workstation& ws);
// The answer is in split and a failure is in the returned Error, so check the Error first.
Error invoicesSplit(const Context& ctx, bool& split);

std::string thousands(int64_t n);
std::string usd(int64_t cents);
std::string usdRound(int64_t cents);
// The caller supplies now, so one reading of the clock can serve a whole text.
int64_t daysSince(const std::optional<SystemTime>& t, SystemTime now);
std::string cardBrand(const std::string& brand);
std::string billedTo(const BillingPayer* payer);
std::string workspaceBudgetLine(const std::string& name, const WorkspaceBudget& b);
std::string renderCredit(const OrgView& org, const CreditView& c, SystemTime now);
Error creditOutError(const OrgView& org);
// Has the signature of ErrorExplainer in commands.h, so it can be registered as one.
Error explainCreditExhausted(const Context& ctx, const Error& err);

}  // namespace pelora::cli
