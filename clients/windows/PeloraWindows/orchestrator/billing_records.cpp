/*
 * Parses the text of billing, referral, SSH key and device session responses into records. Each
 * parser first turns the text into a JSON object and gives up if that fails, before writing any
 * output. The billing and referral parsers fill a record owned by the caller and return whether
 * the body was usable, while the key and session parsers return a list. Optional sections are
 * written only when present with the right type.
 */
#include "PeloraWindows/orchestrator/billing_records.h"

#include "PeloraWindows/orchestrator/detail/json_read.h"

namespace pelora::orchestrator {

using namespace detail;

// Builds the cap in a local and assigns it whole, so cap is untouched when false is returned.
// Shared by ParseSpendCap and ParseBillingOverview.
bool ReadSpendCap(const Json& parent, BillingSpendCap& cap) {
  const Json* obj = TObject(parent, "spend_cap");
  if (obj == nullptr) return false;
  BillingSpendCap c;
  c.cap_cents = PInt64(*obj, "cap_cents");
  c.spent_cents = PInt64(*obj, "spent_cents");
  c.reached = PBool(*obj, "reached");
  c.reached_at = PInt64(*obj, "reached_at");
  c.fixed = PBool(*obj, "fixed");
  cap = c;
  return true;
}

// False means either an unusable body or one without a spend_cap object; the caller cannot tell
// which.
bool ParseSpendCap(const std::wstring& text, BillingSpendCap& cap) {
  Json body;
  if (!ParseObjectBody(text, body)) return false;
  return ReadSpendCap(body, cap);
}

// A missing section does not make the parse fail and leaves that member of o as the caller passed
// it. Pass a fresh record if old values must not show through.
bool ParseBillingOverview(const std::wstring& text, BillingOverview& o) {
  Json body;
  if (!ParseObjectBody(text, body)) return false;
  o.configured = PBool(body, "configured");
  if (const Json* pm = TObject(body, "payment_method")) {
    BillingPaymentMethod m;
    m.brand = PText(*pm, "brand");
    m.last4 = PText(*pm, "last4");
    m.exp_month = PInt(*pm, "exp_month");
    m.exp_year = PInt(*pm, "exp_year");
    m.detail = PText(*pm, "detail");
    o.payment_method = m;
  }
  if (const Json* u = TObject(body, "usage")) {
    BillingUsage usage;
    usage.period_start = PInt64(*u, "period_start");
    usage.period_end = PInt64(*u, "period_end");
    usage.currency = PText(*u, "currency");
    usage.estimated_total = PInt64(*u, "estimated_total");
    // The callback appends to the local usage by reference, so the lines have to be collected
    // before usage is moved into o.
    ForEachObject(*u, "line_items", [&](const Json& el) {
      BillingUsageLine line;
      line.id = PText(el, "id");
      line.label = PText(el, "label");
      line.sublabel = PText(el, "sublabel");
      line.amount = PInt64(el, "amount");
      usage.line_items.push_back(std::move(line));
    });
    o.usage = std::move(usage);
  }
  // Tested separately so that an empty array stores an empty list, while a missing one leaves
  // o.invoices alone.
  if (TArray(body, "invoices") != nullptr) {
    std::vector<BillingInvoice> invoices;
    ForEachObject(body, "invoices", [&](const Json& el) {
      BillingInvoice inv;
      inv.id = PText(el, "id");
      inv.number = PText(el, "number");
      // Read as a 64-bit number despite its name, not as display text.
      inv.period_label = PInt64(el, "period_label");
      inv.amount_due = PInt64(el, "amount_due");
      inv.currency = PText(el, "currency");
      inv.status = PText(el, "status");
      inv.summary = PText(el, "summary");
      inv.hosted_invoice_url = PText(el, "hosted_invoice_url");
      inv.pdf_url = PText(el, "pdf_url");
      invoices.push_back(std::move(inv));
    });
    o.invoices = std::move(invoices);
  }
  BillingSpendCap cap;
  // Here a missing cap is normal and the result stays true, unlike in ParseSpendCap.
  if (ReadSpendCap(body, cap)) o.spend_cap = cap;
  o.credit_balance_cents = PInt64(body, "credit_balance_cents");
  return true;
}

bool ParseReferrals(const std::wstring& text, ReferralsOverview& r) {
  Json body;
  if (!ParseObjectBody(text, body)) return false;
  r.code = PText(body, "code");
  r.link = PText(body, "link");
  r.credit_balance_cents = PInt64(body, "credit_balance_cents");
  r.pending_cents = PInt64(body, "pending_cents");
  if (const Json* terms = TObject(body, "terms")) {
    // The present value is passed as the fallback, so terms already in r survive when the response
    // leaves them out.
    r.rate_percent = PInt(*terms, "rate_percent", r.rate_percent);
    r.window_days = PInt(*terms, "window_days", r.window_days);
    r.referrer_min_boost_cents = PInt64(*terms, "referrer_min_boost_cents", r.referrer_min_boost_cents);
    r.max_per_year = PInt(*terms, "max_per_year", r.max_per_year);
    // Falls back to 0, not to the earlier value as the terms above do; without a terms object it
    // is not touched at all.
    r.qualified_this_year = PInt(*terms, "qualified_this_year", 0);
  }
  if (TArray(body, "referrals") != nullptr) {
    std::vector<ReferralEntry> list;
    ForEachObject(body, "referrals", [&](const Json& el) {
      ReferralEntry e;
      e.id = PText(el, "id");
      e.masked_email = PText(el, "masked_email");
      // An entry without a usable state counts as pending.
      e.state = PText(el, "state", L"pending");
      e.cleared_cents = PInt64(el, "cleared_cents");
      e.earned_cents = PInt64(el, "earned_cents");
      e.granted_cents = PInt64(el, "granted_cents");
      e.created_at = PInt64(el, "created_at");
      e.qualified_at = PInt64(el, "qualified_at");
      e.window_ends_at = PInt64(el, "window_ends_at");
      e.credit_at = PInt64(el, "credit_at");
      list.push_back(std::move(e));
    });
    r.referrals = std::move(list);
  }
  return true;
}

// An unusable body gives an empty list, the same result as a body with no keys.
std::vector<SSHKeyItem> ParseSshKeys(const std::wstring& text) {
  std::vector<SSHKeyItem> out;
  Json body;
  if (!ParseObjectBody(text, body)) return out;
  RequiredList(body, "keys", [&](const Json& el) {
    SSHKeyItem k;
    k.id = PText(el, "id");
    k.label = PText(el, "label");
    k.fingerprint = PText(el, "fingerprint");
    k.key_type = PText(el, "key_type");
    // Text here and in the device sessions, whereas created_at of a referral is read as a number.
    k.created_at = PText(el, "created_at");
    out.push_back(std::move(k));
  });
  return out;
}

// Works like ParseSshKeys, including the empty list for an unusable body.
std::vector<DeviceSession> ParseDeviceSessions(const std::wstring& text) {
  std::vector<DeviceSession> out;
  Json body;
  if (!ParseObjectBody(text, body)) return out;
  RequiredList(body, "sessions", [&](const Json& el) {
    DeviceSession s;
    s.id = PText(el, "id");
    s.label = PText(el, "label");
    s.platform = PText(el, "platform");
    s.created_at = PText(el, "created_at");
    s.last_seen = PText(el, "last_seen");
    s.current = PBool(el, "current");
    out.push_back(std::move(s));
  });
  return out;
}

}  // namespace pelora::orchestrator
