/*
 * Copies a workspace's bill and an organization's payer out of JSON that is already parsed.
 * ParseBilling walks the reply from top to bottom and uses ParseBillingDetails for the payer's
 * address data, while ParsePayer uses ParsePersonRef for the people behind the card. The payer,
 * its card and those people are tested to be objects and stay unset otherwise; the other values go
 * through the Member readers with no check here.
 */
#include "PeloraWindows/orchestrator/wsbill_records.h"

#include <nlohmann/json.hpp>

#include "PeloraWindows/orchestrator/field_readers.h"
#include "PeloraWindows/orchestrator/orgs_records.h"

namespace pelora::linux_client::wsbill {

using Json = nlohmann::json;

PersonRef ParsePersonRef(const Json& v) {
  return PersonRef{MemberText(v, "sub"), MemberText(v, "name"), MemberText(v, "email")};
}

BillingDetails ParseBillingDetails(const Json& v) {
  BillingDetails d;
  d.name = MemberText(v, "name");
  d.email = MemberText(v, "email");
  const Json& addr = MemberObject(v, "address");
  d.line1 = MemberText(addr, "line1");
  d.city = MemberText(addr, "city");
  d.postal_code = MemberText(addr, "postal_code");
  d.country = MemberText(addr, "country");
  // The tax fields sit beside the address in the reply, so they are read from v and not from addr.
  d.tax_id = MemberText(v, "tax_id");
  d.tax_type = MemberText(v, "tax_type");
  return d;
}

// Returns false for JSON that is not an object. The bill is built in a local and moved out at the
// end, so on false, or if a reader throws, the caller's billing keeps its earlier content.
bool ParseBilling(const Json& v, Billing& billing) {
  if (!v.is_object()) return false;
  Billing b;
  b.workspace_id = MemberText(v, "workspace_id");
  b.workspace = MemberText(v, "workspace");
  b.role = MemberText(v, "role");
  b.spent_cents = MemberInt64(v, "spent_cents");
  const Json& budget = MemberObject(v, "budget");
  b.budget_cap_cents = MemberInt64(budget, "cap_cents");
  b.budget_spent_cents = MemberInt64(budget, "spent_cents");
  // The budget and period times arrive as texts and are converted here; the invoices further down
  // carry theirs as numbers.
  b.budget_warned_at = ParseTimestampNarrow(MemberText(budget, "warned_at"));
  b.budget_reached_at = ParseTimestampNarrow(MemberText(budget, "reached_at"));
  const Json& period = MemberObject(v, "period");
  b.period_start = ParseTimestampNarrow(MemberText(period, "start"));
  b.period_end = ParseTimestampNarrow(MemberText(period, "end"));
  for (const Json& el : MemberArray(v, "lines")) {
    b.lines.push_back(BillingLine{MemberText(el, "key"), MemberText(el, "kind"), MemberText(el, "label"),
                                  MemberText(el, "sublabel"), MemberInt64(el, "cents"), MemberInt64(el, "units")});
  }
  // The end test must come first, since an end iterator may not be dereferenced. A missing or null
  // payer leaves b.payer unset.
  if (auto p = v.find("payer"); p != v.end() && p->is_object()) {
    BillingPayer payer;
    payer.id = MemberText(*p, "id");
    payer.label = MemberText(*p, "label");
    payer.details = ParseBillingDetails(MemberObject(*p, "details"));
    if (auto c = p->find("card"); c != p->end() && c->is_object()) {
      payer.card = PaymentCard{MemberText(*c, "brand"), MemberText(*c, "last4"), MemberText(*c, "detail")};
    }
    payer.credit_cents = MemberInt64(*p, "credit_cents");
    payer.workspaces = ParseNameList(*p, "workspaces");
    b.payer = std::move(payer);
  }
  for (const Json& el : MemberArray(v, "invoices")) {
    WorkspaceInvoice inv;
    inv.id = MemberText(el, "id");
    inv.number = MemberText(el, "number");
    inv.period_start = MemberInt64(el, "period_start");
    inv.total_cents = MemberInt64(el, "total_cents");
    inv.part_cents = MemberInt64(el, "part_cents");
    inv.currency = MemberText(el, "currency");
    inv.status = MemberText(el, "status");
    inv.paid_at = MemberInt64(el, "paid_at");
    inv.hosted_invoice_url = MemberText(el, "hosted_invoice_url");
    inv.pdf_url = MemberText(el, "pdf_url");
    b.invoices.push_back(std::move(inv));
  }
  billing = std::move(b);
  return true;
}

// Expects the whole reply and reads its "org" member; without that object there is no payer. The
// id is not tested, so a caller that depends on it has to check it.
std::optional<Payer> ParsePayer(const Json& v) {
  if (!v.is_object()) return std::nullopt;
  auto org = v.find("org");
  if (org == v.end() || !org->is_object()) return std::nullopt;
  Payer p;
  p.id = MemberText(*org, "id");
  p.name = MemberText(*org, "name");
  p.role = MemberText(*org, "role");
  p.signup = MemberBool(*org, "signup");
  p.your_customer = MemberBool(*org, "your_customer");
  if (auto c = org->find("card_added_by"); c != org->end() && c->is_object()) p.card_added_by = ParsePersonRef(*c);
  p.card_added_by_you = MemberBool(*org, "card_added_by_you");
  if (auto c = org->find("card_holder"); c != org->end() && c->is_object()) p.card_holder = ParsePersonRef(*c);
  return p;
}

}  // namespace pelora::linux_client::wsbill
