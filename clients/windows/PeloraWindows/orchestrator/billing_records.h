/*
 * Plain value types for billing, referral, key and device data, with the functions that fill them
 * from reply text. Most scalars start at zero or false and optionals start empty, so a new record
 * is usable before a reader touches it. Readers of a single record return bool and write through a
 * reference, while the two list readers return their vector by value.
 */
#pragma once
// Billing overview, spend cap, referrals, SSH keys and signed-in devices.
// Reading rules: see workstation_records.h; in addition every element of a
// list must be an object (another element raises ReadError).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "PeloraWindows/orchestrator/read_error.h"

namespace pelora::orchestrator {

struct BillingPaymentMethod {
  std::wstring brand;
  std::wstring last4;
  int32_t exp_month = 0;
  int32_t exp_year = 0;
  std::wstring detail;
};

struct BillingUsageLine {
  std::wstring id;
  std::wstring label;
  std::wstring sublabel;
  // The line carries no currency of its own; BillingUsage holds one currency beside its lines and
  // total.
  int64_t amount = 0;
};

struct BillingUsage {
  int64_t period_start = 0;
  int64_t period_end = 0;
  std::wstring currency;
  std::vector<BillingUsageLine> line_items;
  int64_t estimated_total = 0;
};

struct BillingInvoice {
  std::wstring id;
  std::wstring number;
  // A number in spite of its name, unlike the text labels in the neighbouring types.
  int64_t period_label = 0;
  int64_t amount_due = 0;
  std::wstring currency;
  std::wstring status;
  std::wstring summary;
  std::wstring hosted_invoice_url;
  std::wstring pdf_url;
};

struct BillingSpendCap {
  int64_t cap_cents = 0;
  int64_t spent_cents = 0;
  bool reached = false;
  int64_t reached_at = 0;
  bool fixed = false;
};

struct BillingOverview {
  bool configured = false;
  // An empty optional keeps "no payment method" distinct from a method whose fields are all blank.
  std::optional<BillingPaymentMethod> payment_method;
  std::optional<BillingUsage> usage;
  std::vector<BillingInvoice> invoices;
  std::optional<BillingSpendCap> spend_cap;
  int64_t credit_balance_cents = 0;
};

struct ReferralEntry {
  std::wstring id;
  std::wstring masked_email;
  std::wstring state = L"pending";
  int64_t cleared_cents = 0;
  int64_t earned_cents = 0;
  int64_t granted_cents = 0;
  int64_t created_at = 0;
  int64_t qualified_at = 0;
  int64_t window_ends_at = 0;
  int64_t credit_at = 0;
};

struct ReferralsOverview {
  std::wstring code;
  std::wstring link;
  int64_t credit_balance_cents = 0;
  int64_t pending_cents = 0;
  // These terms start non-zero, so a new ReferralsOverview already states 10 percent, 90 days,
  // 5000 cents and 5 per year.
  int32_t rate_percent = 10;
  int32_t window_days = 90;
  int64_t referrer_min_boost_cents = 5000;
  int32_t max_per_year = 5;
  int32_t qualified_this_year = 0;
  std::vector<ReferralEntry> referrals;
};

struct SSHKeyItem {
  std::wstring id;
  std::wstring label;
  std::wstring fingerprint;
  std::wstring key_type;
  // Text here, but an integer in ReferralEntry, so the two created_at fields cannot be compared
  // directly.
  std::wstring created_at;
};

struct DeviceSession {
  std::wstring id;
  std::wstring label;
  std::wstring platform;
  std::wstring created_at;
  std::wstring last_seen;
  bool current = false;
};

bool ParseBillingOverview(const std::wstring& text, BillingOverview& overview);
// Takes JSON that is already parsed, whereas ParseSpendCap starts from text.
bool ReadSpendCap(const nlohmann::json& parent, BillingSpendCap& cap);
bool ParseSpendCap(const std::wstring& text, BillingSpendCap& cap);
bool ParseReferrals(const std::wstring& text, ReferralsOverview& referrals);
std::vector<SSHKeyItem> ParseSshKeys(const std::wstring& text);
std::vector<DeviceSession> ParseDeviceSessions(const std::wstring& text);

}  // namespace pelora::orchestrator
