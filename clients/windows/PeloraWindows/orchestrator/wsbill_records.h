/*
 * Holds the plain records of the billing replies and declares the readers that fill them from
 * parsed JSON. A Billing owns its lines, payer and invoices by value, so it stays usable after the
 * JSON is gone. Amounts in cents are whole 64-bit numbers, and an optional member is unset when
 * the reply has no such object.
 */
#pragma once
// A workspace's bill (GET /v1/workspaces/{id}/billing) and who pays for an
// organization (the "org" object of GET /v1/billing/overview).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace pelora::linux_client {

struct PersonRef {
  std::string sub;
  std::string name;
  std::string email;
};

struct WorkspaceRef {
  std::string id;
  std::string name;
};

namespace wsbill {

// ParseBilling fills this by position, so a moved or inserted field must be matched there; two
// swapped texts would still compile.
struct BillingLine {
  std::string key;
  std::string kind;
  std::string label;
  std::string sublabel;
  int64_t cents = 0;
  int64_t units = 0;
};

struct PaymentCard {
  std::string brand;
  std::string last4;
  std::string detail;
};

struct BillingDetails {
  std::string name;
  std::string email;
  std::string line1;
  std::string city;
  std::string postal_code;
  std::string country;
  std::string tax_id;
  std::string tax_type;
};

struct BillingPayer {
  std::string id;
  std::string label;
  BillingDetails details;
  std::optional<PaymentCard> card;
  int64_t credit_cents = 0;
  std::vector<WorkspaceRef> workspaces;
};

struct WorkspaceInvoice {
  std::string id;
  std::string number;
  // Taken as a number from the reply, unlike Billing's period_start, which is converted from a
  // text.
  int64_t period_start = 0;
  int64_t total_cents = 0;
  int64_t part_cents = 0;
  std::string currency;
  std::string status;
  int64_t paid_at = 0;
  std::string hosted_invoice_url;
  std::string pdf_url;
};

struct Billing {
  std::string workspace_id;
  std::string workspace;
  std::string role;
  int64_t spent_cents = 0;
  int64_t budget_cap_cents = 0;
  int64_t budget_spent_cents = 0;
  int64_t budget_warned_at = 0;
  int64_t budget_reached_at = 0;
  int64_t period_start = 0;
  int64_t period_end = 0;
  std::vector<BillingLine> lines;
  std::optional<BillingPayer> payer;
  std::vector<WorkspaceInvoice> invoices;
};

struct Payer {
  std::string id;
  std::string name;
  std::string role;
  bool signup = false;
  bool your_customer = false;
  std::optional<PersonRef> card_added_by;
  bool card_added_by_you = false;
  std::optional<PersonRef> card_holder;
};

// False when v is not an object, with billing left as it was.
bool ParseBilling(const nlohmann::json& v, Billing& billing);
BillingDetails ParseBillingDetails(const nlohmann::json& v);
std::optional<Payer> ParsePayer(const nlohmann::json& v);
PersonRef ParsePersonRef(const nlohmann::json& v);

}  // namespace wsbill
}  // namespace pelora::linux_client
